// The fake service's game library, as routes on a FakeService:
//  - GET /games: the games a test listed, each in the object or the array form (or any answer
//    the test writes itself), announced with a length or sent in chunks without one;
//  - GET /art/{key}: pictures a test put, with their content type, announced or not; no token;
//  - GET /games/{id}/manifest and GET /games/{id}/chunks/{hash}: the signed games a test
//    published (see signed_game.hpp), the signature in "x-ulvo-signature".
//
//   fake::FakeService fake;
//   fake::FakeAuth auth(fake);
//   fake::FakeLibrary library(fake, &auth);      // the game routes want a token auth issued
//   library.list({{.id = "g1", .name = "One", .version = 3, .access = true}});
//   library.list_for(ann, {{.id = "g2", .name = "Two", .access = true}});  // what ann alone gets
//   library.put_art("cover/g1", png_bytes, "image/png");
//
// Scripts of the FakeService still take precedence per request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "service.hpp"
#include "signed_game.hpp"

namespace ulvo::fake {

struct ListedGame {
  std::string id = {};
  std::string name = {};
  std::uint32_t version = 1;
  std::uint64_t size = 0;
  std::vector<std::string> notes = {};
  bool access = false;
  std::optional<std::string> cover = {}, hero = {}, logo = {};

  // {"id", "name", "version", "size", "notes", "access", "art": {"cover", "hero", "logo"}},
  // absent art keys left out.
  nlohmann::json object_form() const;
  // All seven values in order, the art as its three values (null for an absent one).
  nlohmann::json array_form() const;
};

enum class ListForm { Object, Array };

// The account a request's bearer token belongs to (Accounts::account_of), or none.
using AccountOf = std::function<std::optional<std::string>(const Request&)>;

class FakeLibrary {
 public:
  // With an auth, the game routes answer 401 to a request without a token it issued. With
  // account_of, GET /games answers each account the list set for it, if any.
  explicit FakeLibrary(FakeService& svc, FakeAuth* auth = nullptr, AccountOf account_of = nullptr);

  // GET /games answers these games in the form given.
  void list(const std::vector<ListedGame>& games, ListForm form = ListForm::Object);
  // GET /games answers these games to the account, in the object form, in place of list().
  void list_for(const std::string& account, const std::vector<ListedGame>& games);
  // GET /games answers this JSON text as it stands.
  void list_raw(std::string body);
  // GET /games is sent without a length (chunked) when on.
  void set_list_unannounced(bool on);

  // GET /art/{key} answers these bytes with that content type (empty: no content-type header),
  // without a length when `announced` is false.
  void put_art(std::string key, std::string bytes, std::string content_type, bool announced = true);

  // Serves the game's manifest (with its signature header) and its chunks.
  void publish(const SignedGame& game);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ulvo::fake

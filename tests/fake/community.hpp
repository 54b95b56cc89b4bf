// The fake service's community side, over the accounts of an Accounts: friends lists, friend
// requests by code or user name with their answers and blocks, friend codes, presence, reports,
// invites that grant a game, and the find-me setting (PATCH /me).
//
//   fake::FakeService fake;
//   fake::Accounts accounts(fake);
//   fake::Community community(fake, accounts);          // installs the routes on `fake`
//   auto ann = accounts.add({...}), bob = accounts.add({...});
//   community.make_friends(ann, bob);
//   ... ann's client asks GET /friends ...
//
// The service checks what a real one would: the bearer token, the proofs of work ("friend",
// "report", "redeem"), that a request names someone who can be found (a current friend code, or
// a user name whose owner lets others find them), blocks, and the invite's uses and days. Ids in
// paths are percent-decoded. Scripts of the FakeService still take precedence per request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts.hpp"
#include "service.hpp"

namespace ulvo::fake {

// What an account last reported with POST /presence.
struct Presence {
  std::string state;
  std::optional<std::string> game;
  std::uint64_t since = 0;     // Unix seconds: when this state began
  std::uint64_t reported = 0;  // Unix seconds: the last report
};

struct Report {
  std::string from;  // the reporting account
  std::string user;  // the reported one, as sent
  std::string reason;
  std::string note;
  bool block = false;
  std::uint64_t created = 0;
};

class Community {
 public:
  Community(FakeService& svc, Accounts& accounts);
  Community(const Community&) = delete;
  Community& operator=(const Community&) = delete;

  // ---- set-up and inspection, by account id ----
  void make_friends(const std::string& a, const std::string& b);
  void add_request(const std::string& from, const std::string& to);
  std::set<std::string> friends_of(const std::string& id) const;
  // Requests as (from, to).
  std::set<std::pair<std::string, std::string>> requests() const;
  bool blocked(const std::string& who, const std::string& whom) const;
  // The account's friend code now; one is made on first use, as GET /friends/code does.
  std::string friend_code(const std::string& id);
  std::optional<Presence> presence(const std::string& id) const;
  std::vector<Report> reports() const;
  // An invite as POST /invites makes it; 0 uses or 0 days means no limit.
  void add_invite(const std::string& code, const std::string& game, std::uint32_t uses, std::uint32_t days);
  // The games the account's redeemed invites granted, in order.
  std::vector<std::string> granted(const std::string& id) const;
  // Called with the account and the game of every redeemed invite (a library fake grants it).
  void on_redeem(std::function<void(const std::string& account, const std::string& game)> sink);
  // Friends' `since` and `last_seen` in milliseconds (the default) or seconds.
  void set_times_in_milliseconds(bool on);

 private:
  struct Invite {
    std::string game;
    std::uint32_t uses = 0;
    std::uint32_t days = 0;
    std::uint32_t used = 0;
    std::uint64_t created = 0;
  };

  void install_friend_routes(FakeService& svc);
  void install_community_routes(FakeService& svc);

  // Everything below runs with m_ held.
  nlohmann::json person(const std::string& id, std::optional<std::uint64_t> since) const;
  nlohmann::json friend_entry(const std::string& id) const;
  std::string new_code();
  void unfriend(const std::string& a, const std::string& b);

  Accounts& accounts_;
  mutable std::mutex m_;
  std::set<std::pair<std::string, std::string>> friendships_;  // both orders
  std::map<std::pair<std::string, std::string>, std::uint64_t> requests_;  // (from, to) -> when
  std::set<std::pair<std::string, std::string>> blocks_;       // (who, whom)
  std::map<std::string, std::string> codes_;                   // account -> code
  std::map<std::string, Presence> presence_;
  std::vector<Report> reports_;
  std::map<std::string, Invite> invites_;                      // by code
  std::map<std::string, std::vector<std::string>> granted_;
  std::function<void(const std::string&, const std::string&)> redeem_sink_;
  bool times_ms_ = true;
};

}  // namespace ulvo::fake

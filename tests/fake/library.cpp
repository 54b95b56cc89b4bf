/*
 * Answers the game list, art pictures, manifests and chunks from tables that a test fills through
 * the FakeLibrary methods. The handlers and the FakeLibrary share one State, and its mutex guards
 * the tables, so content can be swapped while requests run. Publishing a game does not list it:
 * the list, the art and the published games are filled separately.
 */
#include "library.hpp"

#include <map>
#include <mutex>

namespace ulvo::fake {
namespace {

nlohmann::json or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// The body starts as an array, so no games gives "[]" rather than "null".
std::string list_text(const std::vector<ListedGame>& games, ListForm form) {
  nlohmann::json body = nlohmann::json::array();
  for (const auto& g : games) body.push_back(form == ListForm::Object ? g.object_form() : g.array_form());
  return body.dump();
}

}  // namespace

nlohmann::json ListedGame::object_form() const {
  nlohmann::json art = nlohmann::json::object();
  if (cover) art["cover"] = *cover;
  if (hero) art["hero"] = *hero;
  if (logo) art["logo"] = *logo;
  return {{"id", id}, {"name", name}, {"version", version}, {"size", size},
          {"notes", notes}, {"access", access}, {"art", art}};
}

// Fields are known by position here, so a missing picture holds its place as null: a game with
// only a hero gets [null, hero, null], where object_form() just leaves the keys out.
nlohmann::json ListedGame::array_form() const {
  return nlohmann::json::array(
      {id, name, version, size, notes, access, nlohmann::json::array({or_null(cover), or_null(hero), or_null(logo)})});
}

struct FakeLibrary::State {
  std::mutex m;
  // Not owned, so it must outlive the requests served. Like account_of, it is set before the
  // routes are installed and then read without the lock.
  FakeAuth* auth = nullptr;
  AccountOf account_of;
  std::string games = "[]";
  std::map<std::string, std::string> games_of;  // by account
  bool games_unannounced = false;
  struct Picture {
    std::string bytes;
    std::string type;
    bool announced = true;
  };
  std::map<std::string, Picture> art;
  struct Published {
    std::string manifest;
    std::string signature_b64;
    std::map<std::string, std::string> chunks;
  };
  std::map<std::string, Published> games_by_id;

  // Whether the request carries a token the auth issued (always, without an auth).
  bool signed_in(const Request& req) const {
    if (!auth) return true;
    auto h = req.header("authorization");
    if (!h || !h->starts_with("Bearer ")) return false;
    // Skips the 7 characters of "Bearer ", so "Bearer tok-1" looks up "tok-1". A removed device's
    // token finds nothing and is refused.
    return auth->token_device(h->substr(7)).has_value();
  }
};

FakeLibrary::FakeLibrary(FakeService& svc, FakeAuth* auth, AccountOf account_of)
    : state_(std::make_shared<State>()) {
  state_->auth = auth;
  state_->account_of = std::move(account_of);
  // The handlers capture this copy and not `this`, so they stay valid after the FakeLibrary is
  // gone.
  auto st = state_;
  svc.route("GET", "/games", [st](const Request& req, const std::smatch&, FakeService&) {
    if (!st->signed_in(req)) return Answer::error(401, "unauthorized", "");
    // Runs before the lock is taken, so the callback may itself call methods that lock the state.
    const auto who = st->account_of ? st->account_of(req) : std::nullopt;
    std::lock_guard l(st->m);
    // An account's own list replaces the shared one, even when it is empty; end() stands for both
    // an unknown account and one without a list.
    auto own = who ? st->games_of.find(*who) : st->games_of.end();
    Answer a = Answer::text(200, own != st->games_of.end() ? own->second : st->games, "application/json");
    a.unannounced = st->games_unannounced;
    return a;
  });
  // Pictures need no token, and their keys may contain slashes, unlike the ids in the other
  // routes.
  svc.route("GET", "/art/(.+)", [st](const Request&, const std::smatch& m, FakeService&) {
    std::lock_guard l(st->m);
    auto it = st->art.find(m[1].str());
    if (it == st->art.end()) return Answer::error(404, "not_found", "No such picture.");
    Answer a = Answer::text(200, it->second.bytes, it->second.type);
    a.unannounced = !it->second.announced;
    return a;
  });
  svc.route("GET", "/games/([^/]+)/manifest", [st](const Request& req, const std::smatch& m, FakeService&) {
    if (!st->signed_in(req)) return Answer::error(401, "unauthorized", "");
    std::lock_guard l(st->m);
    auto it = st->games_by_id.find(m[1].str());
    if (it == st->games_by_id.end()) return Answer::error(404, "not_found", "No such game.");
    Answer a = Answer::text(200, it->second.manifest, "application/json");
    a.headers.emplace_back("x-ulvo-signature", it->second.signature_b64);
    return a;
  });
  svc.route("GET", "/games/([^/]+)/chunks/([^/]+)", [st](const Request& req, const std::smatch& m, FakeService&) {
    if (!st->signed_in(req)) return Answer::error(401, "unauthorized", "");
    std::lock_guard l(st->m);
    auto game = st->games_by_id.find(m[1].str());
    if (game == st->games_by_id.end()) return Answer::error(404, "not_found", "No such game.");
    // Looked up within the one game, so a hash that only another game holds gives 404.
    auto chunk = game->second.chunks.find(m[2].str());
    if (chunk == game->second.chunks.end()) return Answer::error(404, "not_found", "No such chunk.");
    return Answer::text(200, chunk->second, "application/octet-stream");
  });
}

void FakeLibrary::list(const std::vector<ListedGame>& games, ListForm form) { list_raw(list_text(games, form)); }

void FakeLibrary::list_for(const std::string& account, const std::vector<ListedGame>& games) {
  std::string text = list_text(games, ListForm::Object);
  std::lock_guard l(state_->m);
  state_->games_of[account] = std::move(text);
}

// The text is not parsed, so a test can serve a malformed list.
void FakeLibrary::list_raw(std::string body) {
  std::lock_guard l(state_->m);
  state_->games = std::move(body);
}

void FakeLibrary::set_list_unannounced(bool on) {
  std::lock_guard l(state_->m);
  state_->games_unannounced = on;
}

void FakeLibrary::put_art(std::string key, std::string bytes, std::string content_type, bool announced) {
  std::lock_guard l(state_->m);
  state_->art[std::move(key)] = State::Picture{std::move(bytes), std::move(content_type), announced};
}

void FakeLibrary::publish(const SignedGame& game) {
  std::lock_guard l(state_->m);
  // Replaces the whole entry: chunks that only the earlier publication had are answered with 404
  // from then on.
  state_->games_by_id[game.setup.game] = State::Published{game.manifest_bytes, game.signature_b64, game.chunks};
}

}  // namespace ulvo::fake

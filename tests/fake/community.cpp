/*
 * Keeps the social tables in memory and answers the routes that read and change them. A handler
 * first resolves the request to an account, then checks what was sent, and touches the tables
 * under m_, so its checks and its change are one step to other requests. Some account lookups run
 * while m_ is held, and the mutex is not recursive, so Accounts must not call back into this class
 * from them. Times are stored in whole Unix seconds, and staleness and expiry are worked out when
 * a request asks, with no timer.
 */
#include "community.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace ulvo::fake {
namespace {

using nlohmann::json;

// A report older than this reads as gone offline.
constexpr std::uint64_t kPresenceFresh = 120;
// 31 characters, without 0, 1, I, L and O, which are easily mistaken for one another.
constexpr std::string_view kCodeChars = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
constexpr const char* kReasons[] = {"cheating", "harassment", "spam", "impersonation", "avatar", "other"};

std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Answer unauthorized() { return Answer::error(401, "unauthorized", "Sign in again."); }
Answer bad_request() { return Answer::error(400, "bad_request", "The request was not understood."); }
Answer ok() { return Answer::json(json::object()); }

bool has_text(const json& body, const char* key) {
  // The order matters: indexing a const json object by a key it lacks is undefined, so contains()
  // has to come first.
  return body.is_object() && body.contains(key) && body[key].is_string();
}

std::string percent_decoded(const std::string& s) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape without two hex digits is copied as it stands: "a%3Ab" becomes "a:b" (3 * 16 + 10
    // = 58), while "50%" stays "50%". A plus sign is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Gives 0 to n - 1; n must not be 0.
std::uint32_t random_below(std::uint32_t n) {
  std::uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) throw std::runtime_error("random");
  return r % n;
}

}  // namespace

// The handlers capture this object and reach the accounts through it, so both must outlive the
// last request the service can still answer.
Community::Community(FakeService& svc, Accounts& accounts) : accounts_(accounts) {
  install_friend_routes(svc);
  install_community_routes(svc);
}

// ---- set-up and inspection -----------------------------------------------------------------

void Community::make_friends(const std::string& a, const std::string& b) {
  std::lock_guard l(m_);
  // Pending requests go in both directions, so a pair made friends here is not also listed as
  // waiting. The friendship is stored in both orders, which lets one lookup answer for either
  // side.
  requests_.erase({a, b});
  requests_.erase({b, a});
  friendships_.insert({a, b});
  friendships_.insert({b, a});
}

void Community::add_request(const std::string& from, const std::string& to) {
  std::lock_guard l(m_);
  // Overwrites without any of the route's checks, and a repeat renews the time, whereas the route
  // keeps the first one.
  requests_[{from, to}] = now_unix();
}

std::set<std::string> Community::friends_of(const std::string& id) const {
  std::lock_guard l(m_);
  std::set<std::string> out;
  for (const auto& [a, b] : friendships_)
    if (a == id) out.insert(b);
  return out;
}

std::set<std::pair<std::string, std::string>> Community::requests() const {
  std::lock_guard l(m_);
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& [pair, when] : requests_) out.insert(pair);
  return out;
}

bool Community::blocked(const std::string& who, const std::string& whom) const {
  std::lock_guard l(m_);
  // A block has a direction: that a blocked b says nothing about b having blocked a.
  return blocks_.contains({who, whom});
}

std::string Community::friend_code(const std::string& id) {
  std::lock_guard l(m_);
  // An empty string marks an account without a code. The fresh empty entry is already in the map
  // while new_code() searches it, but it cannot match a nine-character code.
  auto& code = codes_[id];
  if (code.empty()) code = new_code();
  return code;
}

// Gives the last report however old it is; only friend_entry() turns a stale one into "offline".
std::optional<Presence> Community::presence(const std::string& id) const {
  std::lock_guard l(m_);
  auto it = presence_.find(id);
  if (it == presence_.end()) return std::nullopt;
  return it->second;
}

std::vector<Report> Community::reports() const {
  std::lock_guard l(m_);
  return reports_;
}

void Community::add_invite(const std::string& code, const std::string& game, std::uint32_t uses, std::uint32_t days) {
  std::lock_guard l(m_);
  // Adding a code again replaces the invite and sets its used count back to 0.
  invites_[code] = Invite{game, uses, days, 0, now_unix()};
}

std::vector<std::string> Community::granted(const std::string& id) const {
  std::lock_guard l(m_);
  auto it = granted_.find(id);
  return it == granted_.end() ? std::vector<std::string>{} : it->second;
}

void Community::on_redeem(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard l(m_);
  redeem_sink_ = std::move(sink);
}

void Community::set_times_in_milliseconds(bool on) {
  std::lock_guard l(m_);
  times_ms_ = on;
}

// ---- with m_ held ----------------------------------------------------------------------------

std::string Community::new_code() {
  // Draws four characters, a dash and four more, such as "7KQM-X2PD", until no account holds the
  // result as its friend code.
  for (;;) {
    std::string code;
    for (int i = 0; i < 9; ++i) code.push_back(i == 4 ? '-' : kCodeChars[random_below(kCodeChars.size())]);
    const bool taken = std::any_of(codes_.begin(), codes_.end(), [&](const auto& e) { return e.second == code; });
    if (!taken) return code;
  }
}

json Community::person(const std::string& id, std::optional<std::uint64_t> since) const {
  // An id without an account still gives an entry, with an empty user name, so the lists keep
  // their length.
  auto a = accounts_.account(id);
  json out = {{"id", id}, {"username", a ? a->username : std::string()}};
  if (a && a->avatar) out["avatar"] = *a->avatar;
  if (since) out["since"] = *since;
  return out;
}

json Community::friend_entry(const std::string& id) const {
  json out = person(id, std::nullopt);
  // The added 999 keeps the value inside its second: 1700000000 becomes 1700000000999, which gives
  // the same second when divided and truncated, but the next one when rounded.
  auto time = [&](std::uint64_t s) { return times_ms_ ? s * 1000 + 999 : s; };
  auto p = presence_.find(id);
  // The limit is inclusive: a report made at 1000 still counts at 1120 and reads as offline at
  // 1121. An account that never reported is offline without a "last_seen".
  if (p != presence_.end() && now_unix() - p->second.reported <= kPresenceFresh) {
    out["state"] = p->second.state;
    if (p->second.game) out["game"] = *p->second.game;
    out["since"] = time(p->second.since);
  } else {
    out["state"] = "offline";
    if (p != presence_.end()) out["last_seen"] = time(p->second.reported);
  }
  return out;
}

// Clears every tie between the two except blocks, so callers that block add the block themselves.
void Community::unfriend(const std::string& a, const std::string& b) {
  friendships_.erase({a, b});
  friendships_.erase({b, a});
  requests_.erase({a, b});
  requests_.erase({b, a});
}

// ---- routes ------------------------------------------------------------------------------------

void Community::install_friend_routes(FakeService& svc) {
  svc.route("GET", "/friends", [this](const Request& req, const std::smatch&, FakeService&) {
    auto me = accounts_.account_of(req);
    if (!me) return unauthorized();
    std::lock_guard l(m_);
    json lists = {{"friends", json::array()}, {"incoming", json::array()}, {"outgoing", json::array()}};
    for (const auto& [a, b] : friendships_)
      if (a == *me) lists["friends"].push_back(friend_entry(b));
    for (const auto& [pair, when] : requests_) {
      // Request times go out in seconds whatever times_ms_ says; only friend_entry() converts.
      if (pair.second == *me) lists["incoming"].push_back(person(pair.first, when));
      if (pair.first == *me) lists["outgoing"].push_back(person(pair.second, when));
    }
    return Answer::json(lists);
  });

  svc.route("POST", "/friends/request", [this](const Request& req, const std::smatch&, FakeService& s) {
    auto me = accounts_.account_of(req);
    if (!me) return unauthorized();
    auto body = req.json();
    // Exactly one of the two must be given: with both or neither the two sides are equal and the
    // request is refused.
    if (!body.is_object() || has_text(body, "code") == has_text(body, "username")) return bad_request();
    // Checked before any lookup, so a bad proof gets the same answer whether or not the target
    // exists.
    if (!body.contains("pow") || !s.check_pow(body["pow"], "friend")) return FakeService::pow_invalid();

    std::optional<std::string> target;
    if (has_text(body, "username")) {
      target = accounts_.find_username(body["username"].get<std::string>());
      // Someone who does not let others find them by name is not found that way.
      if (target) {
        auto a = accounts_.account(*target);
        if (a && a->by_username == false) target.reset();
      }
      if (!target) return Answer::error(404, "not_found", "No one can be found by that user name.");
    }
    // Held to the end, so when two players ask each other at once, one request is stored and the
    // other finds it and makes them friends.
    std::lock_guard l(m_);
    if (has_text(body, "code")) {
      const std::string code = body["code"].get<std::string>();
      // The map is keyed by account, so a code is found by scanning the values. A replaced code is
      // no longer among them and stops working at once.
      auto it = std::find_if(codes_.begin(), codes_.end(), [&](const auto& e) { return e.second == code; });
      if (it == codes_.end()) return Answer::error(404, "not_found", "No one has that friend code.");
      target = it->first;
    }
    if (*target == *me) return Answer::error(400, "self", "That is your own account.");
    if (blocks_.contains({*target, *me})) return Answer::error(404, "not_found", "No one has that friend code.");
    if (friendships_.contains({*me, *target})) return Answer::error(409, "already_friends", "You are friends already.");
    // Asking someone lifts one's own block on them, but only after the refusals above; a request
    // turned down there leaves the block in place.
    blocks_.erase({*me, *target});
    if (requests_.contains({*target, *me})) {
      // They asked first: asking back is an answer.
      requests_.erase({*target, *me});
      friendships_.insert({*me, *target});
      friendships_.insert({*target, *me});
    } else {
      // emplace leaves an existing entry alone, so asking twice succeeds and keeps the first time.
      requests_.emplace(std::make_pair(*me, *target), now_unix());
    }
    return ok();
  });

  svc.route("POST", "/friends/([^/]*)/accept", [this](const Request& req, const std::smatch& m, FakeService&) {
    auto me = accounts_.account_of(req);
    if (!me) return unauthorized();
    const std::string other = percent_decoded(m[1].str());
    std::lock_guard l(m_);
    // Only a request from the other side counts, so nobody can accept their own. The erase is both
    // test and removal, so a second accept gets 404.
    if (!requests_.erase({other, *me})) return Answer::error(404, "not_found", "That request is not waiting any more.");
    friendships_.insert({*me, other});
    friendships_.insert({other, *me});
    return ok();
  });

  svc.route("POST", "/friends/([^/]*)/block", [this](const Request& req, const std::smatch& m, FakeService&) {
    auto me = accounts_.account_of(req);
    if (!me) return unauthorized();
    const std::string other = percent_decoded(m[1].str());
    // An existing account is enough; the two need no tie beforehand, so strangers can be blocked
    // too.
    if (!accounts_.account(other)) return Answer::error(404, "not_found", "No such player.");
    std::lock_guard l(m_);
    unfriend(*me, other);
    blocks_.insert({*me, other});
    return ok();
  });

  svc.route("DELETE", "/friends/([^/]*)", [this](const Request& req, const std::smatch& m, FakeService&) {
    auto me = accounts_.account_of(req);
    if (!me) return unauthorized();
    const std::string other = percent_decoded(m[1].str());
    std::lock_guard l(m_);
    // One route ends a friendship, withdraws a sent request and declines a received one, so any of
    // the three ties will do. It has to be read before unfriend() removes them.
    const bool known = friendships_.contains({*me, other}) || requests_.contains({*me, other}) ||
                       requests_.contains({other, *me});
    if (!known) return Answer::error(404, "not_found", "That player is not on your lists.");
    unfriend(*me, other);
    return ok();
  });

  auto code = [this](bool make_new) {
    // Captured by value, because the handler lives on after make_new has gone out of scope. GET
    // keeps returning the same code, while POST replaces it each time.
    return [this, make_new](const Request& req, const std::smatch&, FakeService&) {
      auto me = accounts_.account_of(req);
      if (!me) return unauthorized();
      std::lock_guard l(m_);
      auto& current = codes_[*me];
      if (current.empty() || make_new) current = new_code();
      return Answer::json({{"code", current}});
    };
  };
  svc.route("GET", "/friends/code", code(false));
  svc.route("POST", "/friends/code", code(true));
}

void Community::install_community_routes(FakeService& svc) {
  svc.route("POST", "/presence", [this](const Request& req, const std::smatch&, FakeService&) {
    auto me = accounts_.account_of(req);
    if (!me) return unauthorized();
    auto body = req.json();
    if (!has_text(body, "state")) return bad_request();
    const std::string state = body["state"].get<std::string>();
    std::optional<std::string> game;
    if (has_text(body, "game")) game = body["game"].get<std::string>();
    // A game must come with "in_game" and with no other state. A game that is not a string was
    // left out above and counts as missing.
    if ((state != "online" && state != "in_game" && state != "away") || (state == "in_game") != game.has_value())
      return bad_request();
    std::lock_guard l(m_);
    const std::uint64_t now = now_unix();
    auto& p = presence_[*me];
    // Compared before the fields are overwritten. Reports at 1000, 1060 and 1120 in one state keep
    // since at 1000; the next at 1241 comes 121 seconds later and starts anew. A first report
    // finds reported at 0 and so starts here too.
    if (p.state != state || p.game != game || now - p.reported > kPresenceFresh) p.since = now;
    p.state = state;
    p.game = std::move(game);
    p.reported = now;
    return ok();
  });

  svc.route("POST", "/reports", [this](const Request& req, const std::smatch&, FakeService& s) {
    auto me = accounts_.account_of(req);
    if (!me) return unauthorized();
    auto body = req.json();
    if (!has_text(body, "user") || !has_text(body, "reason") || !has_text(body, "note") || !body.contains("block") ||
        !body["block"].is_boolean())
      return bad_request();
    if (!body.contains("pow") || !s.check_pow(body["pow"], "report")) return FakeService::pow_invalid();
    const std::string reason = body["reason"].get<std::string>();
    if (std::find(std::begin(kReasons), std::end(kReasons), reason) == std::end(kReasons)) return bad_request();
    const std::string user = body["user"].get<std::string>();
    if (!accounts_.account(user)) return Answer::error(404, "not_found", "No such player.");
    std::lock_guard l(m_);
    const bool block = body["block"].get<bool>();
    reports_.push_back(Report{*me, user, reason, body["note"].get<std::string>(), block, now_unix()});
    if (block) {
      // The same steps as the block route, under the lock that stored the report, so nobody sees
      // the report without its block.
      unfriend(*me, user);
      blocks_.insert({*me, user});
    }
    return ok();
  });

  svc.route("GET", "/reports", [this](const Request& req, const std::smatch&, FakeService&) {
    auto me = accounts_.account_of(req);
    if (!me) return unauthorized();
    auto a = accounts_.account(*me);
    if (!a || a->role != "owner") return Answer::error(403, "forbidden", "Your account cannot read reports.");
    std::size_t limit = 50;
    // Read only when the query begins with it; otherwise the limit stays 50.
    if (req.query.starts_with("limit=")) limit = std::stoul(req.query.substr(6));
    std::lock_guard l(m_);
    json list = json::array();
    // Reports are appended as they come, so walking backwards gives the newest first and the limit
    // drops the oldest.
    for (auto it = reports_.rbegin(); it != reports_.rend() && list.size() < limit; ++it)
      list.push_back({{"from", it->from},
                      {"user", it->user},
                      {"reason", it->reason},
                      {"note", it->note},
                      {"block", it->block},
                      {"created", it->created}});
    return Answer::json({{"reports", list}});
  });

  svc.route("POST", "/invites", [this](const Request& req, const std::smatch&, FakeService&) {
    auto me = accounts_.account_of(req);
    if (!me) return unauthorized();
    auto body = req.json();
    // The unsigned test turns away negative numbers and fractions, such as -1 or 1.5, but lets 0
    // through.
    if (!has_text(body, "game") || !body.contains("uses") || !body["uses"].is_number_unsigned() ||
        !body.contains("days") || !body["days"].is_number_unsigned())
      return bad_request();
    auto a = accounts_.account(*me);
    if (!a || a->role != "owner") return Answer::error(403, "forbidden", "Only the owner can make invites.");
    std::lock_guard l(m_);
    std::string code = "INV-" + new_code();
    invites_[code] = Invite{body["game"].get<std::string>(), body["uses"].get<std::uint32_t>(),
                            body["days"].get<std::uint32_t>(), 0, now_unix()};
    return Answer::json({{"code", code}});
  });

  svc.route("POST", "/invites/redeem", [this](const Request& req, const std::smatch&, FakeService& s) {
    auto me = accounts_.account_of(req);
    if (!me) return unauthorized();
    auto body = req.json();
    if (!has_text(body, "code")) return bad_request();
    if (!body.contains("pow") || !s.check_pow(body["pow"], "redeem")) return FakeService::pow_invalid();
    std::function<void(const std::string&, const std::string&)> sink;
    std::string game;
    {
      std::lock_guard l(m_);
      auto it = invites_.find(body["code"].get<std::string>());
      if (it == invites_.end()) return Answer::error(404, "bad_invite", "That invite code is not valid.");
      Invite& inv = it->second;
      // Widened to 64 bits before multiplying, since 50000 days are 4320000000 seconds, more than
      // 32 bits hold. An invite of 1 day created at 1000 works up to 87400 and has expired at
      // 87401.
      if (inv.days > 0 && now_unix() > inv.created + std::uint64_t{inv.days} * 86400)
        return Answer::error(410, "invite_expired", "That invite has expired.");
      if (inv.uses > 0 && inv.used >= inv.uses) return Answer::error(410, "invite_used", "That invite was used up.");
      // Counted only once both checks have passed, so a refused attempt costs nothing. With uses
      // at 1, the first redeem finds 0 used and passes, the second finds 1 and gets 410. The same
      // account redeeming twice spends two uses.
      ++inv.used;
      game = inv.game;
      granted_[*me].push_back(game);
      sink = redeem_sink_;
    }
    // Called from a copy after m_ is released, so the sink may call back into this object, for
    // example granted(), without deadlock. The grant is already recorded by then.
    if (sink) sink(*me, game);
    return Answer::json({{"game", game}});
  });

  svc.route("PATCH", "/me", [this](const Request& req, const std::smatch&, FakeService&) {
    auto me = accounts_.account_of(req);
    if (!me) return unauthorized();
    auto body = req.json();
    if (!body.is_object() || !body.contains("by_username") || !body["by_username"].is_boolean()) return bad_request();
    // No table here changes, so m_ is not taken. Friend requests read the setting at each lookup
    // by name, so it applies from the next one; friend codes work regardless.
    accounts_.set_by_username(*me, body["by_username"].get<bool>());
    return ok();
  });
}

}  // namespace ulvo::fake

/*
 * Moves the friends lists between JSON and their structs. Reading fills the structs field by
 * field, a separate step brings the times of accepted friends to seconds, and writing builds the
 * lists from the single-friend writer. The time step has to run between reading and writing for
 * the output to carry seconds.
 */
#include "friends/records.hpp"

#include "auth/approval.hpp"

namespace ulvo {
namespace {

// Both branches are wrapped in a Record because a value and nullptr share no common type for the
// conditional.
template <class T>
json::Record nullable(const std::optional<T>& v) {
  return v ? json::Record(*v) : json::Record(nullptr);
}

}  // namespace

void read_record(json::Reader& r, Friend& out) {
  r.required("id", out.id);
  r.required("username", out.username);
  r.optional("avatar", out.avatar);
  r.defaulted("state", out.state, std::string());
  r.optional("game", out.game);
  r.optional("since", out.since);
  r.optional("last_seen", out.last_seen);
}

void read_record(json::Reader& r, FriendsResp& out) {
  r.defaulted("friends", out.friends, std::vector<Friend>{});
  r.defaulted("incoming", out.incoming, std::vector<Friend>{});
  r.defaulted("outgoing", out.outgoing, std::vector<Friend>{});
}

void friend_times_to_seconds(FriendsResp& lists) {
  // The same rule as the approvals' `created`: from 100000000001 on, the value is milliseconds.
  for (Friend& f : lists.friends) {
    // Absent times stay absent, and values already in seconds lie below the bound and pass
    // unchanged.
    if (f.since) f.since = created_seconds(*f.since);
    if (f.last_seen) f.last_seen = created_seconds(*f.last_seen);
  }
}

json::Record serialize_friend(const Friend& f) {
  json::Record r = json::Record::object();
  r["id"] = f.id;
  r["username"] = f.username;
  r["avatar"] = nullable(f.avatar);
  r["state"] = f.state;
  r["game"] = nullable(f.game);
  r["since"] = nullable(f.since);
  r["last_seen"] = nullable(f.last_seen);
  return r;
}

// Starting from an explicit array makes an empty list come out as an empty array, not as null.
json::Record write_friend_list(const std::vector<Friend>& list) {
  json::Record a = json::Record::array();
  for (const auto& f : list) a.push_back(serialize_friend(f));
  return a;
}

json::Record serialize_friends_resp(const FriendsResp& r) {
  json::Record o = json::Record::object();
  o["friends"] = write_friend_list(r.friends);
  o["incoming"] = write_friend_list(r.incoming);
  o["outgoing"] = write_friend_list(r.outgoing);
  return o;
}

}  // namespace ulvo

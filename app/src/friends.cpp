/*
 * Writes the friends lists as JSON records, each level building on the one below: optional field,
 * friend, list, response.
 */
#include "friends.hpp"

namespace ulvo {
namespace {

template <class T>
json::Record nullable(const std::optional<T>& v) {
  // Both arms are built as Record because the conditional operator needs one common type.
  return v ? json::Record(*v) : json::Record(nullptr);
}

}  // namespace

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

json::Record write_friend_list(const std::vector<Friend>& list) {
  // Starts as an array, so that an empty list is still written as [].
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

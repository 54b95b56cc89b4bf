// The friends lists: the records the service sends and the page is shown, and the order in
// which refreshes may replace the copy kept in Core.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace ulvo {

struct Friend {
  std::string id;
  std::string username;
  std::optional<std::string> avatar;
  std::string state;  // "online", "in_game", "away", "offline", or whatever else the service says
  std::optional<std::string> game;
  std::optional<std::uint64_t> since;      // Unix seconds
  std::optional<std::uint64_t> last_seen;  // Unix seconds
  bool operator==(const Friend&) const = default;
};

struct FriendsResp {
  std::vector<Friend> friends;
  std::vector<Friend> incoming;  // requests waiting for this user's answer
  std::vector<Friend> outgoing;  // requests this user sent
  bool operator==(const FriendsResp&) const = default;
};

// A missing `state` is the empty text, but a null one is refused; a missing list is empty, but a
// null one is refused.
void read_record(json::Reader& r, Friend& out);
void read_record(json::Reader& r, FriendsResp& out);

// The service may send the times of accepted friends in milliseconds; the page always gets
// seconds. Requests keep their times as they came.
void friend_times_to_seconds(FriendsResp& lists);

// Seven keys in field order, an absent value as null.
json::Record serialize_friend(const Friend& f);
json::Record write_friend_list(const std::vector<Friend>& list);
// The object with "friends", "incoming" and "outgoing", in this order.
json::Record serialize_friends_resp(const FriendsResp& r);

// Each refresh of the lists takes the next ticket when it starts. `stored` is the ticket of the
// refresh whose lists Core.friends holds; it changes only under that field's lock, so that an
// answer that was overtaken by a newer one is never put back.
struct RefreshOrder {
  std::atomic<std::uint64_t> issued{0};
  std::atomic<std::uint64_t> stored{0};
};

}  // namespace ulvo

// The friends lists kept in Core.
#pragma once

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
  std::string state;
  std::optional<std::string> game;
  std::optional<std::uint64_t> since;
  std::optional<std::uint64_t> last_seen;
  bool operator==(const Friend&) const = default;
};

struct FriendsResp {
  std::vector<Friend> friends;
  std::vector<Friend> incoming;
  std::vector<Friend> outgoing;
  bool operator==(const FriendsResp&) const = default;
};

// Seven keys in field order, an absent value as null.
json::Record serialize_friend(const Friend& f);
json::Record write_friend_list(const std::vector<Friend>& list);
// The object with "friends", "incoming" and "outgoing", in this order.
json::Record serialize_friends_resp(const FriendsResp& r);

}  // namespace ulvo

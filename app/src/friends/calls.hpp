// The endpoint calls of friends and community, and the answer records they read.
//
// Each call is one request on the shared request path with the caller's token (from
// access_token); it returns the decoded answer or the ApiError unchanged. The calls that carry a
// bot-check proof take it as `pow`.
#pragma once

#include <cstdint>
#include <string>

#include "api/request.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "friends/records.hpp"
#include "state.hpp"

namespace ulvo {

// {"code"}: a friend code or an invite code.
struct CodeAnswer {
  std::string code;
};
// {"game"}: the game a redeemed invite unlocked.
struct GameAnswer {
  std::string game;
};
void read_record(json::Reader& r, CodeAnswer& out);
void read_record(json::Reader& r, GameAnswer& out);

// GET /friends.
rt::Task<std::expected<FriendsResp, ApiError>> api_friends(CoreRef c, Secret token);

// POST /friends/request: `target` holds "code" or "username"; the proof is added as "pow".
rt::Task<std::expected<void, ApiError>> api_friend_request(CoreRef c, Secret token, json::Value target,
                                                           json::Value pow);

enum class FriendAction { Accept, Block, Remove };
// POST /friends/{id}/accept {}, POST /friends/{id}/block {}, DELETE /friends/{id}; the id is one
// escaped path segment, whatever it holds.
rt::Task<std::expected<void, ApiError>> api_friend_action(CoreRef c, Secret token, FriendAction action,
                                                          std::string id);

// GET /friends/code, or POST /friends/code {} for a new one.
rt::Task<std::expected<CodeAnswer, ApiError>> api_friend_code(CoreRef c, Secret token, bool make_new);

// POST /reports {"block", "note", "pow", "reason", "user"}.
struct ReportBody {
  std::string user;
  std::string reason;
  std::string note;
  bool block = false;
};
rt::Task<std::expected<void, ApiError>> api_report(CoreRef c, Secret token, ReportBody report, json::Value pow);

// GET /reports?limit=100: whatever JSON value the service answers.
rt::Task<std::expected<json::Value, ApiError>> api_reports(CoreRef c, Secret token);

// POST /invites {"days", "game", "uses"}.
rt::Task<std::expected<CodeAnswer, ApiError>> api_invite_create(CoreRef c, Secret token, std::string game,
                                                                std::uint32_t uses, std::uint32_t days);

// POST /invites/redeem {"code", "pow"}.
rt::Task<std::expected<GameAnswer, ApiError>> api_invite_redeem(CoreRef c, Secret token, std::string code,
                                                                json::Value pow);

// PATCH /me {"by_username"}.
rt::Task<std::expected<void, ApiError>> api_set_by_username(CoreRef c, Secret token, bool on);

}  // namespace ulvo

/*
 * Turns each friends and community action into one ApiRequest and awaits the shared request path
 * with it. Three helpers carry the requests: api_call fills a typed record through the read_record
 * overloads, api_call_ack serves the calls that have no answer to hand back, and api_call_value
 * passes the JSON on unread. Nothing is kept between calls and nothing is retried here, so a
 * caller that needs a fresh proof or token has to call again.
 */
#include "friends/calls.hpp"

namespace ulvo {

void read_record(json::Reader& r, CodeAnswer& out) { r.required("code", out.code); }
void read_record(json::Reader& r, GameAnswer& out) { r.required("game", out.game); }

// Each request is named before its co_await: g++ 12 relocates a temporary of a co_await
// expression bytewise, which breaks the short strings inside it.

rt::Task<std::expected<FriendsResp, ApiError>> api_friends(CoreRef c, Secret token) {
  // The token is a by-value parameter, so it lives in the coroutine frame and stays valid while
  // the caller's own copy goes away; here it moves on into the request.
  ApiRequest req{.method = Method::Get, .path = "/friends", .token = std::move(token)};
  co_return co_await api_call<FriendsResp>(std::move(c), std::move(req));
}

rt::Task<std::expected<void, ApiError>> api_friend_request(CoreRef c, Secret token, json::Value target,
                                                           json::Value pow) {
  // target is this call's own object, so adding the proof does not change what the caller holds.
  target["pow"] = std::move(pow);
  ApiRequest req{.method = Method::Post, .path = "/friends/request", .token = std::move(token), .body = std::move(target)};
  co_return co_await api_call_ack(std::move(c), std::move(req));
}

rt::Task<std::expected<void, ApiError>> api_friend_action(CoreRef c, Secret token, FriendAction action,
                                                          std::string id) {
  std::string path = "/friends/" + escape_segment(id);
  // POST is the starting method and the path stays empty until the switch fills it; only Remove
  // changes the method.
  ApiRequest req{.method = Method::Post, .path = {}, .token = std::move(token)};
  switch (action) {
    case FriendAction::Accept:
      req.path = path + "/accept";
      // Accept and Block post an empty JSON object, while Remove leaves the body unset. An id of
      // "u1" gives "/friends/u1/accept" here and plain "/friends/u1" for Remove.
      req.body = json::Value::object();
      break;
    case FriendAction::Block:
      req.path = path + "/block";
      req.body = json::Value::object();
      break;
    case FriendAction::Remove:
      req.method = Method::Delete;
      req.path = std::move(path);
      break;
  }
  co_return co_await api_call_ack(std::move(c), std::move(req));
}

rt::Task<std::expected<CodeAnswer, ApiError>> api_friend_code(CoreRef c, Secret token, bool make_new) {
  ApiRequest req{.method = Method::Get, .path = "/friends/code", .token = std::move(token)};
  // Reading the current code is a GET without a body; asking for a new one turns the same request
  // into a POST with an empty object. Both answers decode as CodeAnswer.
  if (make_new) {
    req.method = Method::Post;
    req.body = json::Value::object();
  }
  co_return co_await api_call<CodeAnswer>(std::move(c), std::move(req));
}

rt::Task<std::expected<void, ApiError>> api_report(CoreRef c, Secret token, ReportBody report, json::Value pow) {
  json::Value body = {{"block", report.block},
                      {"note", std::move(report.note)},
                      {"pow", std::move(pow)},
                      {"reason", std::move(report.reason)},
                      {"user", std::move(report.user)}};
  ApiRequest req{.method = Method::Post, .path = "/reports", .token = std::move(token), .body = std::move(body)};
  co_return co_await api_call_ack(std::move(c), std::move(req));
}

rt::Task<std::expected<json::Value, ApiError>> api_reports(CoreRef c, Secret token) {
  // One page of at most 100: the list has no paging.
  ApiRequest req{.method = Method::Get, .path = "/reports?limit=100", .token = std::move(token)};
  co_return co_await api_call_value(std::move(c), std::move(req));
}

rt::Task<std::expected<CodeAnswer, ApiError>> api_invite_create(CoreRef c, Secret token, std::string game,
                                                                std::uint32_t uses, std::uint32_t days) {
  // Neither number is range-checked here; both go out as the caller gave them.
  json::Value body = {{"days", days}, {"game", std::move(game)}, {"uses", uses}};
  ApiRequest req{.method = Method::Post, .path = "/invites", .token = std::move(token), .body = std::move(body)};
  co_return co_await api_call<CodeAnswer>(std::move(c), std::move(req));
}

rt::Task<std::expected<GameAnswer, ApiError>> api_invite_redeem(CoreRef c, Secret token, std::string code,
                                                                json::Value pow) {
  json::Value body = {{"code", std::move(code)}, {"pow", std::move(pow)}};
  ApiRequest req{.method = Method::Post, .path = "/invites/redeem", .token = std::move(token), .body = std::move(body)};
  co_return co_await api_call<GameAnswer>(std::move(c), std::move(req));
}

rt::Task<std::expected<void, ApiError>> api_set_by_username(CoreRef c, Secret token, bool on) {
  json::Value body = {{"by_username", on}};
  ApiRequest req{.method = Method::Patch, .path = "/me", .token = std::move(token), .body = std::move(body)};
  co_return co_await api_call_ack(std::move(c), std::move(req));
}

}  // namespace ulvo

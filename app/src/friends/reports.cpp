/*
 * Sends a report about another player and fetches the list of reports. A report's reason is
 * checked before the access token is asked for, so a wrong one ends the command early, while a
 * note is never refused, only trimmed and cut. The report goes out through send_with_proof, which
 * is given a callback that makes the call from a proof value; the list needs just the token.
 */
#include "friends/reports.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "auth/text.hpp"
#include "auth/token.hpp"
#include "commands/bodies.hpp"
#include "friends/calls.hpp"
#include "friends/proof.hpp"
#include "friends/refresh.hpp"

namespace ulvo {
namespace {

constexpr std::array<std::string_view, 6> kReasons = {"cheating", "harassment", "spam",
                                                      "impersonation", "avatar", "other"};

}  // namespace

bool is_report_reason(std::string_view reason) { return std::ranges::find(kReasons, reason) != kReasons.end(); }

std::string report_note(std::string_view note) {
  const std::string_view trimmed = trim_white_space(note);
  const auto* s = reinterpret_cast<const uint8_t*>(trimmed.data());
  const auto n = static_cast<int64_t>(trimmed.size());
  int64_t end = 0;
  // U8_NEXT moves end past one whole character, so the cut never splits one: 501 two-byte letters
  // stop at kept 500 with end 1000. An ill-formed sequence counts as a character too.
  for (std::size_t kept = 0; end < n && kept < kReportNoteMax; ++kept) {
    UChar32 ch;
    U8_NEXT(s, end, n, ch);
  }
  return std::string(trimmed.substr(0, static_cast<std::size_t>(end)));
}

CommandTask friend_report(CoreRef c, std::string id, std::string reason, std::string note, bool block) {
  if (!is_report_reason(reason)) co_return fail("error", "Choose a reason.");
  ReportBody report{.user = std::move(id), .reason = std::move(reason), .note = report_note(note), .block = block};
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));

  const Secret bearer = std::move(*token);
  std::string purpose = "report";
  // Captures by reference, which holds because this coroutine keeps bearer and report until
  // send_with_proof is done. Neither is moved from, so the callback can run more than once.
  auto send = [&](json::Value pow) { return api_report(c, bearer, report, std::move(pow)); };
  auto sent = co_await send_with_proof(c, purpose, send);
  if (!sent) co_return fail(std::move(sent.error()));
  // A block changes the lists; the refresh reports its own outcome and leaves the answer alone.
  if (block) co_await refresh_friends(c);
  co_return json::JsonText::null();
}

CommandTask reports_list(CoreRef c) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  auto reports = co_await api_reports(c, std::move(*token));
  if (!reports) co_return fail(std::move(reports.error().error));
  co_return json::JsonText(*reports);
}

}  // namespace ulvo

// Feeds arbitrary requests to the Discord loopback listener's handler and arbitrary queries to
// query_param, and compares both with a plain reading of the rules: only "GET /callback" with
// the Host "127.0.0.1:{port}" is served, a callback whose "state" is not the expected one ends
// nothing, and one that carries it ends the wait with its raw "code" (or as not completed).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/loopback.hpp"
#include "fuzz_check.hpp"

using namespace ulvo;

namespace {

// The loop runs one step past the end to push the last part, so there is always at least one part
// and index 0 is valid even for empty text. "a&&b" gives "a", "" and "b". The parts are views into
// `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  return out;
}

// The first part with that name wins, and a part without '=' never matches. The value is
// everything after the first '=', undecoded: "code=a=b" gives "a=b".
std::optional<std::string_view> reference_param(std::string_view query, std::string_view name) {
  for (std::string_view part : split(query, '&')) {
    const auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
  }
  return std::nullopt;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. Zero marks a stray
    // continuation byte or an impossible lead.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the lead's payload bits, five for a length of two. 0xC3 0xA9 gives 3, then 3
    // << 6 | 0x29, which is 0xE9.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the last code point: 0xC0 0x80 decodes to
    // 0, below the minimum of 0x80 for two bytes.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  while (!s.empty() && ws.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && ws.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first two bytes form the port, high byte first: 0x1F 0x90 is 8080.
  const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  // The first line of the input names the expected state and, for query_param, the name.
  const auto nl = rest.find('\n');
  // Without a newline the expected state is empty and everything after the port is the request.
  const std::string_view state = rest.substr(0, nl == std::string_view::npos ? 0 : nl);
  const std::string_view request = nl == std::string_view::npos ? rest : rest.substr(nl + 1);

  FUZZ_CHECK(query_param(request, state) == reference_param(request, state));

  const LoopbackHandled h = handle_loopback_request(request, port, state);
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string mismatch = loopback_page("That sign-in did not start in ULVO. You can close this tab.");
  const std::string no_code = loopback_page("Discord sign-in was not completed. You can close this tab.");
  const std::string success = loopback_page("You can close this tab and go back to ULVO.");
  // These checks hold for any bytes: one of four fixed answers, and a result exactly when the
  // answer ends the wait.
  FUZZ_CHECK(h.answer == not_found || h.answer == mismatch || h.answer == no_code || h.answer == success);
  FUZZ_CHECK(h.result.has_value() == (h.answer == no_code || h.answer == success));
  if (h.answer == no_code) FUZZ_CHECK(!*h.result && h.result->error().code == "discord_denied");
  if (!valid_utf8(request)) return 0;  // the handler reads it with U+FFFD in place of bad bytes

  std::vector<std::string_view> lines;
  // The split does not stop at a blank line, so a Host line in what would be the body counts as
  // well.
  for (std::string_view line : split(request, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  bool host_ok = false;
  // Starts after the request line. One matching Host line is enough, even beside others that
  // differ.
  for (std::size_t i = 1; i < lines.size(); ++i)
    host_ok = host_ok || (lower(lines[i].substr(0, 5)) == "host:" &&
                          trim(lines[i].substr(5)) == "127.0.0.1:" + std::to_string(port));
  std::optional<std::string_view> query;
  bool path_ok = false;
  if (lines[0].starts_with("GET ")) {
    // The target ends at the next space. What follows is not looked at, so a request line without
    // a version can still match.
    const std::string_view target = split(lines[0].substr(4), ' ')[0];
    const auto parts = target.find('?');
    path_ok = target.substr(0, parts) == "/callback";
    // A target without '?' gets an empty query instead of none, so `query` can be read whenever
    // the path matched.
    query = parts == std::string_view::npos ? std::string_view() : target.substr(parts + 1);
  }
  // The order matters: a wrong host or path gives 404 whatever the state, and the state is
  // compared before the code is looked for.
  if (!host_ok || !path_ok) {
    FUZZ_CHECK(h.answer == not_found);
  } else if (reference_param(*query, "state").value_or("") != state) {
    // A callback without a state counts as having an empty one, so it matches when the expected
    // state is empty too.
    FUZZ_CHECK(h.answer == mismatch);
  } else if (auto code = reference_param(*query, "code")) {
    // The code is compared as it stands in the query, with no percent-decoding. An empty "code="
    // still counts as a code.
    FUZZ_CHECK(h.answer == success && *h.result && **h.result == *code);
  } else {
    FUZZ_CHECK(h.answer == no_code);
  }
  return 0;
}

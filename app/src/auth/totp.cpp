/*
 * Keeps the account's authenticator URI in a protected file and makes six-digit codes and a QR
 * picture from it. totp_setup gets the URI from the service and passes it to save_totp, which
 * parses it before protecting and writing it. totp_current and totp_qr go the other way: they load
 * and unprotect the URI, then decode its secret for a code or draw the whole text as SVG. The file
 * holds the URI itself, so the secret is decoded anew for each code.
 */
#include "auth/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include <array>
#include <vector>

#include "api/calls.hpp"
#include "auth/password.hpp"
#include "auth/text.hpp"
#include "auth/token.hpp"
#include "commands/bodies.hpp"
#include "base/data_dir.hpp"
#include "device.hpp"
#include "platform/protect.hpp"

namespace ulvo {
namespace {

// Ten bytes take 16 base32 characters; 15 characters carry 75 bits, which is 9 whole bytes, and
// are refused.
constexpr std::size_t kMinSecretBytes = 10;
constexpr std::uint64_t kStep = 30;
constexpr int kQuietZone = 4;
constexpr int kMinPicture = 180;

AppError bad_secret() { return app_error("error", "The ULVO code secret is not valid."); }

// A-Z, a-z and 2-7 as their 5-bit values; -1 for anything else.
int base32_value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a';
  // The digits follow the letters: '2' is 26 and '7' is 31, so a value fits in five bits.
  if (ch >= '2' && ch <= '7') return ch - '2' + 26;
  return -1;
}

// The value of the first query parameter that starts with "secret=", taken as it stands.
std::optional<std::string_view> secret_parameter(std::string_view uri) {
  const auto q = uri.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = uri.substr(q + 1);
  constexpr std::string_view kKey = "secret=";
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // Tested from the start of the part, so "xsecret=" does not match. The view points into uri,
    // which must outlive it.
    if (part.starts_with(kKey)) return part.substr(kKey.size());
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// For the window thread's commands: the keys known so far, and when the file did not open while
// the Secret Service has not answered yet, a lookup on the blocking pool so that a later call
// finds its key.
Result<Secret> load_totp_on_window_thread(const CoreRef& c) {
  auto uri = load_totp(platform::Ask::Never);
  if (!uri && uri.error().code == "dpapi" && !platform::user_protector().service_answered()) {
    auto ask = look_up_protection_key(*c->runtime);
    c->runtime->spawn(std::move(ask));
  }
  return uri;
}

}  // namespace

std::filesystem::path totp_path() { return data_dir() / "totp.bin"; }

Result<Secret> totp_secret(std::string_view uri) {
  const auto value = secret_parameter(uri);
  if (!value) return fail("error", "The ULVO code data has no secret.");
  Secret out;
  // Room for every whole byte the characters can carry; the real length is set after the loop.
  out.resize(value->size() * 5 / 8 + 1);
  std::size_t len = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : *value) {
    if (ch == '=') continue;
    const int v = base32_value(ch);
    if (v < 0) return fail(bad_secret());
    // Each character adds five bits and a byte leaves once eight are waiting. "ME" is 12 and 4:
    // acc becomes 12 * 32 + 4 = 388 with 10 bits, and 388 >> 2 = 97 is the byte, with 2 bits kept.
    // At most 12 bits wait at a time, so the 16-bit mask loses none of them; leftover bits at the
    // end are dropped.
    acc = ((acc << 5) | static_cast<std::uint32_t>(v)) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data()[len++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  wipe(&acc, sizeof acc);
  out.resize(len);
  if (out.size() < kMinSecretBytes) return fail(bad_secret());
  return out;
}

Status save_totp(std::string_view uri) {
  // Parsed only as a test: a URI that could not make codes is refused before it can replace the
  // file already there.
  if (auto secret = totp_secret(uri); !secret) return fail(secret.error());
  auto blob = protect_data(std::span(reinterpret_cast<const std::uint8_t*>(uri.data()), uri.size()));
  if (!blob) return fail(blob.error());
  if (auto ec = write_atomic(totp_path(), std::as_bytes(std::span(*blob)))) return fail(io_error(ec));
  return {};
}

Result<Secret> load_totp(platform::Ask ask) {
  auto blob = read_whole_file(totp_path());
  if (!blob) return fail("no_totp", "No ULVO code is set up on this PC.");
  auto plain = unprotect_data(*blob, ask);
  // The error keeps its code, because load_totp_on_window_thread starts a key lookup only for
  // "dpapi".
  if (!plain) return fail(plain.error());
  if (!is_valid_utf8(plain->view())) return fail("error", "The ULVO code file is damaged.");
  return plain;
}

TotpCode totp_code(std::span<const std::uint8_t> secret, std::uint64_t unix_now) {
  // At 59 seconds the counter is 1 and remaining is 30 - 29 = 1; at 60 they are 2 and 30. So
  // remaining runs from 30 down to 1 and is never 0.
  const std::uint64_t counter = unix_now / kStep;
  std::array<std::uint8_t, 8> message{};
  // The counter is hashed as eight bytes, highest first, whatever the byte order of the machine.
  for (int i = 0; i < 8; ++i) message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(), mac.data(),
       &mac_len);
  // Dynamic truncation (RFC 4226): four bytes at the offset the last byte names, top bit cleared.
  const std::size_t offset = mac[19] & 0x0F;
  // HMAC-SHA1 gives 20 bytes and offset is at most 15, so the last byte read is mac[18]. A longer
  // hash would need another index than 19 for its last byte.
  const std::uint32_t number = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  wipe(mac.data(), mac.size());
  return TotpCode{.code = fmt::format("{:06}", number % 1'000'000),
                  .remaining = static_cast<std::uint32_t>(kStep - unix_now % kStep)};
}

Result<std::string> qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::optional<QrCode> qr;
  try {
    std::vector<QrSegment> segments;
    // makeSegments reads a C string and would stop at the first NUL, so a text that holds one is
    // encoded as plain bytes.
    if (text.find('\0') == std::string_view::npos) {
      std::string copy(text);
      segments = QrSegment::makeSegments(copy.c_str());
      wipe(copy);
    } else {
      std::vector<std::uint8_t> copy(text.begin(), text.end());
      segments = {QrSegment::makeBytes(copy)};
      wipe(copy.data(), copy.size());
    }
    // Level M exactly: the encoder would otherwise raise it when the version has room.
    qr.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1,
                                      false));
  } catch (const std::exception&) {
    // A text too long for the largest QR version ends here, as the encoder throws.
    return fail("error", "Could not make the QR code.");
  }
  const int n = qr->getSize();
  const int modules = n + 2 * kQuietZone;
  // Rounds up to whole units per module, so edges stay sharp and the side reaches the minimum. For
  // n = 33, modules is 41, u is 220 / 41 = 5 and the side 205; 4 would give only 164.
  const int u = std::max(1, (kMinPicture + modules - 1) / modules);
  const int w = u * modules;
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
      "<path fill=\"#000000\" d=\"",
      w);
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      if (!qr->getModule(col, row)) continue;
      const int x = (kQuietZone + col) * u;
      const int y = (kQuietZone + row) * u;
      // One closed square per dark module. With u = 5 the top left one is "M20 20h5v5H20V20":
      // right, down, then back to the start by absolute coordinates.
      fmt::format_to(std::back_inserter(svg), "M{0} {1}h{2}v{2}H{0}V{1}", x, y, u);
    }
  }
  svg += "\"/></svg>";
  return svg;
}

// ---- commands ----------------------------------------------------------------------------------

CommandAnswer totp_current(const CoreRef& c) {
  const json::Record not_configured{{"configured", false}};
  auto uri = load_totp_on_window_thread(c);
  // Any failure to load or decode reads as not configured, so the page gets an answer and no
  // error.
  if (!uri) return json::JsonText(not_configured);
  auto secret = totp_secret(uri->view());
  if (!secret) return json::JsonText(not_configured);
  // Wall time, not the steady clock: the code must agree with a service that counts from the Unix
  // epoch.
  const TotpCode code = totp_code(secret->bytes(), unix_seconds(c->clock->wall_now()));
  json::Record answer;
  answer["code"] = code.code;
  answer["configured"] = true;
  answer["remaining"] = code.remaining;
  return json::JsonText(answer);
}

CommandTask totp_setup(CoreRef c, Secret password) {
  // Comes first, so a signed-out user is refused before the bot check and the slow hash.
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));

  std::optional<bool> has_password;
  {
    auto session = co_await c->session.lock();
    if (session->me) has_password = session->me->has_password;
  }
  // An account without a password sets up without a prehash; the password is then not used.
  std::optional<Secret> prehash;
  // Without a user record this counts as having a password, and account_prehash then refuses with
  // its own error.
  if (has_password.value_or(true)) {
    auto p = co_await account_prehash(c, std::move(password));
    if (!p) co_return fail(std::move(p.error()));
    prehash = std::move(*p);
  }
  // The prehash goes with the request and is wiped with it.
  auto uri = co_await api_security_totp(c, std::move(*token), std::move(prehash));
  if (!uri) co_return fail(std::move(uri.error().error));
  Secret text = Secret::take(uri->uri);
  // Protecting can ask the Secret Service: on the blocking pool.
  auto save = [&text] { return save_totp(text.view()); };
  // The job refers to text in this coroutine's frame, which stays alive because the coroutine
  // waits here for the job to finish.
  const Status saved = co_await c->runtime->blocking(std::move(save));
  if (!saved) co_return fail(saved.error());
  co_return json::JsonText::null();
}

CommandAnswer totp_qr(const CoreRef& c) {
  auto uri = load_totp_on_window_thread(c);
  // Unlike totp_current, this passes the error on, so the caller can tell a missing file from one
  // that did not open.
  if (!uri) return fail(uri.error());
  auto svg = qr_svg(uri->view());
  if (!svg) return fail(svg.error());
  return json::JsonText(json::Value(std::move(*svg)));
}

}  // namespace ulvo

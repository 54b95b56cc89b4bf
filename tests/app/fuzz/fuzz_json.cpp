// Feeds arbitrary bytes to the strict reader, every answer record's decoder and
// error_from_response. The reader must agree with nlohmann's own strict parser (which, unlike
// ours, stops at a NUL and allows any depth), survive a write and a second read, and each
// record must decode as it does from the free value, refusing only where one of its own
// members repeated. The reader of secret-bearing text reads exactly as the plain one, and a
// server's message reaches the page only as shown_message makes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/calls.hpp"
#include "api/request.hpp"
#include "auth/approval.hpp"
#include "auth/devices.hpp"
#include "auth/discord.hpp"
#include "auth/me.hpp"
#include "auth/token.hpp"
#include "pow.hpp"
#include "fuzz_check.hpp"

using namespace ulvo;

namespace {

// Counts nested containers: a scalar is 0, [] is 1 and [[1]] is 2.
int depth(const json::Value& v) {
  if (!v.is_structured()) return 0;
  int d = 0;
  for (const auto& e : v) d = std::max(d, depth(e));
  return d + 1;
}

// Whether any object of the text repeats a key, by nlohmann's own SAX events.
struct RepeatFinder : nlohmann::json_sax<json::Value> {
  // One set of keys for each container still open, the innermost last, so the same key in two
  // different objects is no repeat.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // insert() reports false for a key already in the set. Once a repeat is found the flag stays
    // set and later keys are not stored, as they cannot change the answer.
    repeated = repeated || !keys.back().insert(k).second;
    return true;
  }
  bool end_object() override {
    keys.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    // Arrays push a set too, though no key ever lands in it, so that each end event pops what its
    // start event pushed.
    keys.emplace_back();
    return true;
  }
  bool end_array() override {
    keys.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

template <class R>
void check_record(std::string_view text, const std::optional<json::Value>& free, bool any_repeat) {
  auto strict = decode_answer<R>(text);
  auto secret = decode_answer<R>(text, true);
  FUZZ_CHECK(secret.has_value() == strict.has_value());
  if constexpr (std::equality_comparable<R>) {
    if (strict) FUZZ_CHECK(*secret == *strict);
  }
  std::optional<std::expected<R, json::JsonError>> loose;
  if (free) loose = json::decode<R>(*free, json::RecordForms::ObjectOrArray);
  if (strict) {
    FUZZ_CHECK(loose && *loose);
    if constexpr (std::equality_comparable<R>) FUZZ_CHECK(**loose == *strict);
  } else {
    FUZZ_CHECK(strict.error() == bad_response_error());
    // Without any repeated key the strict read refuses exactly what the free one refuses.
    if (loose && !any_repeat) FUZZ_CHECK(!*loose);
  }
}

void check_error_answer(std::uint16_t status, std::string_view text, const std::optional<json::Value>& free) {
  HttpAnswer a;
  a.status = status;
  a.body = std::string(text);
  const ApiError e = error_from_response(a);
  FUZZ_CHECK(e.status == status);
  FUZZ_CHECK(!e.error.message.empty());
  const json::Value body = free.value_or(nullptr);
  const json::Value* code = body.is_object() && body.contains("error") ? &body["error"] : nullptr;
  FUZZ_CHECK(e.error.code == (code && code->is_string() ? code->get<std::string>() : "error"));
  const json::Value* message = body.is_object() && body.contains("message") ? &body["message"] : nullptr;
  const std::string shown = message && message->is_string() ? shown_message(message->get<std::string>()) : "";
  if (!shown.empty()) FUZZ_CHECK(e.error.message == shown);
  // Shown: no more than the limit of characters, none of them a control or a bidirectional one.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < shown.size(); ++characters) {
    const auto b = static_cast<unsigned char>(shown[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    FUZZ_CHECK(i + len <= shown.size());
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(shown[i + k]) & 0x3F);
    FUZZ_CHECK(cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F));
    FUZZ_CHECK(cp != 0x061C && cp != 0x200E && cp != 0x200F && !(cp >= 0x202A && cp <= 0x202E) &&
               !(cp >= 0x2066 && cp <= 0x2069));
    i += len;
  }
  FUZZ_CHECK(characters <= kShownMessageLimit);
  const json::Value* wait = body.is_object() && body.contains("retry_after") ? &body["retry_after"] : nullptr;
  if (wait && wait->is_number_unsigned()) FUZZ_CHECK(e.error.retry_after == wait->get<std::uint64_t>());
  if (!wait || !wait->is_number_unsigned()) FUZZ_CHECK(!e.error.retry_after);  // no header here
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto status = static_cast<std::uint16_t>(400 + data[0] % 200);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto ours = json::parse(text);
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  const bool nul = text.find('\0') != std::string_view::npos;
  const bool theirs = !bom && !nul && json::Value::accept(text);
  if (ours) {
    FUZZ_CHECK(theirs);
    FUZZ_CHECK(depth(*ours) <= json::kMaxDepth);
    FUZZ_CHECK(*ours == json::Value::parse(text));
    auto again = json::parse(json::compact(*ours));
    FUZZ_CHECK(again && *again == *ours);
    auto doc = json::read_document(text);
    FUZZ_CHECK(doc && doc->value() == *ours);
  } else if (theirs) {
    FUZZ_CHECK(depth(json::Value::parse(text)) > json::kMaxDepth);
  }

  auto secret = json::parse_secret(text);
  auto secret_doc = json::read_secret_document(text);
  FUZZ_CHECK(secret.has_value() == ours.has_value() && secret_doc.has_value() == ours.has_value());
  if (ours) {
    FUZZ_CHECK(*secret == *ours && secret_doc->value() == *ours);
  } else {
    FUZZ_CHECK(secret.error().kind == ours.error().kind && secret_doc.error().kind == ours.error().kind);
  }

  RepeatFinder finder;
  if (ours) json::Value::sax_parse(text, &finder);
  std::optional<json::Value> free;
  if (ours) free = *ours;
  check_record<AuthResp>(text, free, finder.repeated);
  check_record<Me>(text, free, finder.repeated);
  check_record<std::vector<PendingItem>>(text, free, finder.repeated);
  check_record<Salt>(text, free, finder.repeated);
  check_record<Uri>(text, free, finder.repeated);
  check_record<Codes>(text, free, finder.repeated);
  check_record<std::vector<DeviceRow>>(text, free, finder.repeated);
  check_record<Nonce>(text, free, finder.repeated);
  check_record<TokenResp>(text, free, finder.repeated);
  check_record<TicketState>(text, free, finder.repeated);
  check_record<DiscordStart>(text, free, finder.repeated);
  check_record<Challenge>(text, free, finder.repeated);
  check_error_answer(status, text, free);
  return 0;
}

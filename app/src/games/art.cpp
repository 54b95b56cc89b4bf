#include "games/art.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "api/request.hpp"
#include "base/base64.hpp"
#include "commands/bodies.hpp"
#include "friends/picture_codec.hpp"

namespace ulvo {
namespace {

constexpr std::array<std::string_view, 4> kPictureTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};

bool key_byte(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' ||
         ch == '.' || ch == '/';
}

std::string_view trim(std::string_view s) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

AppError too_large() { return app_error("network", "The picture is too large."); }
AppError unsupported() { return app_error("error", "Unsupported picture."); }

// A data URL as a JSON string: one of the four media types and base64 need no escaping, so the
// up to 11 MB are not walked through once more for it.
json::JsonText url_answer(const std::string& url) { return json::JsonText::raw("\"" + url + "\""); }

// The picture's own header, read before it is kept (the page decodes whatever it is given): a
// picture of one of the four formats, whatever its content type says, with sides from 1 to
// kArtSideLimit.
std::optional<AppError> judge_sides(std::span<const std::uint8_t> bytes) {
  const PictureType format = sniff_picture(bytes);
  if (format == PictureType::Other) return unsupported();
  const auto header = picture_header(format, bytes);
  if (!header || header->width == 0 || header->height == 0) return unsupported();
  if (header->width > kArtSideLimit || header->height > kArtSideLimit)
    return app_error("error", "The picture is too large.");
  return std::nullopt;
}

}  // namespace

bool is_art_key(std::string_view key) {
  if (key.empty() || key.size() > 128 || !std::ranges::all_of(key, key_byte)) return false;
  for (std::size_t start = 0;;) {
    // For the last part find gives npos, which min turns into the key's size, and that ends the
    // loop. "a/" is refused: after "a", start equals the size and the part is empty. "a/../b"
    // fails at its second part.
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == key.size()) return true;
    start = end + 1;
  }
}

std::string media_type(const HttpAnswer& answer) {
  const auto header = answer.header("content-type");
  if (!header) return {};
  // Looks at the whole header, so a bad byte in a parameter also empties the result.
  const bool visible = std::ranges::all_of(*header, [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  if (!visible) return {};
  // Without a ";" the whole header is kept. "image/png ; q=1" gives "image/png".
  return std::string(trim(header->substr(0, header->find(';'))));
}

CommandTask art(CoreRef c, std::string key) {
  if (!is_art_key(key)) co_return fail("error", "Bad picture name.");
  auto cached = c->pictures.with([&](TextCache& pictures) { return pictures.get(key); });
  if (cached) co_return url_answer(*cached);

  // Art is public: no token goes with it.
  ApiRequest req{.method = Method::Get, .path = "/art/" + key, .limit = kArtLimit};
  auto answer = co_await api_send(c, std::move(req));
  if (!answer) co_return fail(std::move(answer.error().error));
  const std::string type = media_type(*answer);
  switch (answer->body_state) {
    case HttpAnswer::Body::TooLarge: co_return fail(too_large());
    case HttpAnswer::Body::Failed: co_return fail("network", "The download was interrupted.");
    case HttpAnswer::Body::Complete: break;
  }
  // The request path stops reading at the limit; this holds should it ever hand over more.
  if (answer->body.size() > kArtLimit) co_return fail(too_large());
  if (std::ranges::find(kPictureTypes, type) == kPictureTypes.end()) co_return fail(unsupported());

  const std::span bytes(reinterpret_cast<const std::uint8_t*>(answer->body.data()), answer->body.size());
  if (auto refused = judge_sides(bytes)) co_return fail(std::move(*refused));
  std::string url = "data:" + type + ";base64," + base64_encode(bytes);
  c->pictures.with([&](TextCache& pictures) { pictures.put(key, url); });
  co_return url_answer(url);
}

}  // namespace ulvo

#include "games/art.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "api/request.hpp"
#include "base/base64.hpp"
#include "commands/bodies.hpp"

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

}  // namespace

bool is_art_key(std::string_view key) {
  if (key.empty() || key.size() > 128 || !std::ranges::all_of(key, key_byte)) return false;
  for (std::size_t start = 0;;) {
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
  const bool visible = std::ranges::all_of(*header, [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  if (!visible) return {};
  return std::string(trim(header->substr(0, header->find(';'))));
}

CommandTask art(CoreRef c, std::string key) {
  if (!is_art_key(key)) co_return fail("error", "Bad picture name.");
  auto cached = c->pictures.with([&](const auto& pictures) -> std::optional<std::string> {
    auto it = pictures.find(key);
    if (it == pictures.end()) return std::nullopt;
    return it->second;
  });
  if (cached) co_return json::Value(std::move(*cached));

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
  if (std::ranges::find(kPictureTypes, type) == kPictureTypes.end()) co_return fail("error", "Unsupported picture.");

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer->body.data());
  std::string url = "data:" + type + ";base64," + base64_encode(std::span(bytes, answer->body.size()));
  c->pictures.with([&](auto& pictures) { pictures[key] = url; });
  co_return json::Value(std::move(url));
}

}  // namespace ulvo

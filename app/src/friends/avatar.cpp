/*
 * Answers the page's profile-picture commands and hands pictures to it as data URLs. A pick
 * decodes the file on the blocking pool and keeps the full-size image in c->picked_avatar. A save
 * crops from that kept image, so a pick has to come first; cancel, an accepted upload and an
 * accepted removal empty the slot. Showing a picture tries the text cache in memory, then a PNG in
 * the data folder, then the service, and fills the caches that missed. Bytes from disk and from
 * the service pass the same usable_profile_picture check before the page gets them.
 */
#include "friends/avatar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/request.hpp"
#include "base/base64.hpp"
#include "auth/commands.hpp"
#include "auth/token.hpp"
#include "base/data_dir.hpp"
#include "commands/bodies.hpp"
#include "friends/picture.hpp"

namespace ulvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kPathPrefix = "/v1/avatars/";
constexpr std::string_view kPathSuffix = ".png";
constexpr std::size_t kNameLength = 16;

AppError unsupported_picture() { return app_error("network", "Unsupported picture."); }

// The caller guarantees four readable bytes. Each is widened before its shift, since a plain
// uint8_t would be promoted to signed int and a first byte of 0x80 or more would reach the sign
// bit. The bytes 00 00 04 00 give 1024.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The disk cache's copy, when it is a picture we would have stored. Read without blocking or
// following a planted FIFO, and never more than one byte past the limit.
std::optional<Bytes> read_cached(const std::filesystem::path& path) {
  // O_NOFOLLOW fails the open when the last path component is a symbolic link. O_NONBLOCK lets a
  // FIFO open at once, so the file type check below can turn it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The extra byte tells a full-size file from a larger one: 307,200 bytes pass, while anything
  // longer fills 307,201 and fails the size check.
  Bytes bytes(kProfilePictureLimit + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the file does. The bytes read so far are still
    // judged below, where a picture cut short lacks its end marker.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  if (!usable_profile_picture(bytes)) return std::nullopt;
  return bytes;
}

std::string png_data_url(std::span<const std::uint8_t> bytes) { return "data:image/png;base64," + base64_encode(bytes); }

// The content type must be present, of visible ASCII and tab only, and name PNG first.
bool png_content_type(std::optional<std::string_view> type) {
  if (!type || type->size() < 9) return false;
  for (unsigned char ch : *type) {
    if (ch != '\t' && (ch < 0x20 || ch > 0x7E)) return false;
  }
  // The match is case-sensitive and lets parameters follow: "image/png; q=1" passes, "Image/PNG"
  // does not.
  return type->substr(0, 9) == "image/png";
}

// Runs `work` on the blocking pool; a task lost on the way (it threw, or the runtime went down)
// fails with `lost`.
template <class T, class F>
rt::Task<Result<T>> on_pool(CoreRef c, F work, const char* lost) {
  try {
    co_return co_await c->runtime->blocking(std::move(work));
  } catch (...) {
    co_return fail("error", lost);
  }
}

// Only the slot's reference goes. A save that has already copied the pointer keeps its picture
// alive until the crop is done.
void drop_picked(const CoreRef& c) {
  c->picked_avatar.with([](auto& slot) { slot.reset(); });
}

}  // namespace

// The name becomes part of a cache key, a file name and a request path. Its alphabet has no "/" or
// ".", so it stays a single path component.
std::optional<std::string> avatar_name(std::string_view path) {
  // 12 + 16 + 4 = 32 characters exactly, which also keeps the substr calls below in range.
  if (path.size() != kPathPrefix.size() + kNameLength + kPathSuffix.size()) return std::nullopt;
  if (path.substr(0, kPathPrefix.size()) != kPathPrefix || path.substr(path.size() - kPathSuffix.size()) != kPathSuffix) {
    return std::nullopt;
  }
  const std::string_view name = path.substr(kPathPrefix.size(), kNameLength);
  for (char ch : name) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(name);
}

bool usable_profile_picture(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr std::uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  if (b.size() < 4 || b.size() > kProfilePictureLimit || std::memcmp(b.data(), kSignature, 4) != 0) return false;
  // The header chunk comes first: its sides decide before anyone decodes the picture.
  if (b.size() < 8 + 8 + 13 + 4 + sizeof kEnd || std::memcmp(b.data(), kSignature, 8) != 0 ||
      std::memcmp(b.data() + 12, "IHDR", 4) != 0) {
    return false;
  }
  // The sides follow the 8-byte signature, the 4-byte chunk length and the 4-byte type, so width
  // is at 16 and height at 20. The size test above demands at least 45 bytes, which covers both
  // reads.
  const std::uint32_t w = be32(b.data() + 16);
  const std::uint32_t h = be32(b.data() + 20);
  if (w == 0 || h == 0 || w > kProfilePictureSideLimit || h > kProfilePictureSideLimit) return false;
  // The marker must be the very last bytes, so a picture with data appended is refused too.
  return std::memcmp(b.data() + b.size() - sizeof kEnd, kEnd, sizeof kEnd) == 0;
}

rt::Task<Result<json::JsonText>> pick_avatar(CoreRef c, std::shared_ptr<platform::Dialogs> dialogs) {
  platform::FileFilter filter{.name = "Pictures", .extensions = {"png", "jpg", "jpeg", "webp"}};
  platform::PickedFile path = co_await platform::pick_file(*dialogs, "Choose a profile picture", std::move(filter));
  // No file chosen answers null and leaves an earlier pick in the slot.
  if (!path) co_return json::JsonText::null();

  // One picture at a time: each may take hundreds of megabytes while it is decoded.
  auto work = [c, path = std::move(*path)]() -> Result<PickedPicture> {
    // Locked inside the pool work, so a second pick waits on a pool thread and the lock is not
    // held across a co_await.
    std::lock_guard one(c->picture_work);
    return prepare_picture(path);
  };
  auto picked = co_await on_pool<PickedPicture>(c, std::move(work), "Could not open that picture.");
  if (!picked) co_return fail(std::move(picked.error()));

  // Shared and const, so a save can crop it without copying the pixels. The sides are read before
  // the pointer moves into the slot.
  auto image = std::make_shared<const Picture>(std::move(picked->image));
  const std::uint32_t width = image->width;
  const std::uint32_t height = image->height;
  c->picked_avatar.with([&](auto& slot) { slot = std::move(image); });
  json::Record answer = json::Record::object();
  answer["width"] = width;
  answer["height"] = height;
  answer["preview"] = std::move(picked->preview);
  co_return json::JsonText(answer);
}

CommandTask avatar_pick(CoreRef c) {
  auto dialogs = platform::gtk_dialogs(c->app);
  co_return co_await pick_avatar(std::move(c), std::move(dialogs));
}

CommandAnswer avatar_cancel(const CoreRef& c) {
  drop_picked(c);
  return json::JsonText::null();
}

// A failure up to and including the upload leaves the pick in place, so the user can try again
// without choosing the file anew.
CommandTask avatar_save(CoreRef c, double x, double y, double size) {
  auto picture = c->picked_avatar.copy();
  if (!picture) co_return fail("error", "Pick a picture first.");

  auto work = [picture, x, y, size] { return crop_avatar(*picture, x, y, size); };
  // The crop runs before a token is asked for, so a refused crop sends nothing.
  auto png = co_await on_pool<Bytes>(c, std::move(work), "Could not prepare that picture.");
  if (!png) co_return fail(std::move(png.error()));

  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));

  // Sent by the shared client itself: a raw body, no cool-down check, and its answer does not
  // start one.
  HttpRequest put;
  put.method = "PUT";
  put.url = c->api.base + "/me/avatar";
  put.bearer = std::move(*token);
  put.headers.push_back({"content-type", "image/png"});
  put.body = Secret(std::span<const std::uint8_t>(*png));
  auto answer = co_await http_send(c, std::move(put));
  if (!answer) co_return fail("network", "Could not reach ULVO. Check your connection.");
  if (answer->status < 200 || answer->status > 299) co_return fail(error_from_response(*answer).error);

  // The service has the new picture by now, so the pick goes even if the refresh below fails and
  // the command answers with that error.
  drop_picked(c);
  auto fresh = co_await refresh_me(c);
  if (!fresh) co_return fail(std::move(fresh.error()));
  co_return serialize_me(*fresh);
}

CommandTask avatar_remove(CoreRef c) {
  auto token = co_await access_token(c);
  if (!token) co_return fail(std::move(token.error()));
  ApiRequest req{.method = Method::Delete, .path = "/me/avatar", .token = std::move(*token)};
  auto gone = co_await api_call_value(c, std::move(req));
  if (!gone) co_return fail(std::move(gone.error().error));
  // A picture picked but not yet saved goes as well; a save after a removal needs a new pick.
  drop_picked(c);
  auto fresh = co_await refresh_me(c);
  if (!fresh) co_return fail(std::move(fresh.error()));
  co_return serialize_me(*fresh);
}

// Nothing marks a download in progress, so two calls for the same uncached name both reach
// api_send and each stores its result.
CommandTask avatar(CoreRef c, std::string path) {
  const auto name = avatar_name(path);
  if (!name) co_return fail("error", "Bad picture name.");
  const std::string key = "avatar:" + *name;
  auto cached = c->pictures.with([&](TextCache& m) { return m.get(key); });
  if (cached) co_return json::Value(std::move(*cached));

  const auto file = data_dir() / "avatars" / (*name + ".png");
  // A missing, unreadable or damaged copy gives none here, and the download below writes a new one
  // over it.
  std::optional<Bytes> bytes = read_cached(file);
  if (!bytes) {
    // The path is rebuilt from the checked name rather than taken from the caller. A body over the
    // limit is answered as an unsupported picture.
    ApiRequest req{.method = Method::Get, .path = "/avatars/" + *name + ".png", .limit = kProfilePictureLimit};
    auto answer = co_await api_send(c, std::move(req));
    if (!answer) co_return fail(std::move(answer.error().error));
    if (!png_content_type(answer->header("content-type"))) co_return fail(unsupported_picture());
    switch (answer->body_state) {
      case HttpAnswer::Body::TooLarge: co_return fail(unsupported_picture());
      case HttpAnswer::Body::Failed: co_return fail("network", "The download was interrupted.");
      case HttpAnswer::Body::Complete: break;
    }
    const auto* begin = reinterpret_cast<const std::uint8_t*>(answer->body.data());
    Bytes body(begin, begin + answer->body.size());
    // Checked before the write, so the disk cache receives only what read_cached would accept.
    if (!usable_profile_picture(body)) co_return fail(unsupported_picture());
    // A cache that cannot be written only costs a download next time.
    (void)write_atomic(file, std::as_bytes(std::span(body)));
    bytes = std::move(body);
  }

  std::string url = png_data_url(*bytes);
  // The finished URL is kept, not the bytes, so a later hit skips both the disk read and the
  // base64 step.
  c->pictures.with([&](TextCache& m) { m.put(key, url); });
  co_return json::Value(std::move(url));
}

}  // namespace ulvo

// What this process gives back to the heap, watched through its own operator new and delete:
// no secret of a sign-in, a password change or an authenticator set-up is left in a freed
// block, and a picture decode that runs out of memory frees all the decoder took.
//
// The replacement allocates with malloc, so the dev build's AddressSanitizer still sees every
// block; what it no longer checks in this program alone is that new and delete are paired.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface (its header does not come with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "accounts.hpp"
#include "base/json.hpp"
#include "base/secret_json.hpp"
#include "friends/picture_codec.hpp"
#include "grey_jpeg.hpp"
#include "signin_pc.hpp"

namespace heap {
namespace {

struct Block {
  void* p;
  std::size_t n;
};

// Blocks given back while keeping: held, not freed, so that their bytes stay as they were left.
// The list itself lives in malloc's memory, out of the watch.
std::mutex m;
Block* held = nullptr;
std::size_t count = 0, room = 0;
std::atomic<bool> keeping{false};
std::atomic<std::size_t> fail_from{std::numeric_limits<std::size_t>::max()};

void* take(std::size_t n, std::size_t align) noexcept {
  if (n >= fail_from.load(std::memory_order_relaxed)) return nullptr;
  if (n == 0) n = 1;
  return align ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
}

void give_back(void* p, std::size_t n) noexcept {
  if (!p) return;
  // The fake service's own blocks hold what it was sent: they are not the client's.
  if (!keeping.load(std::memory_order_relaxed) || ulvo::fake::on_service_thread()) return std::free(p);
  std::lock_guard l(m);
  if (count == room) {
    const std::size_t more = room ? room * 2 : 4096;
    auto* grown = static_cast<Block*>(std::realloc(held, more * sizeof(Block)));
    if (!grown) return std::free(p);
    held = grown;
    room = more;
  }
  held[count++] = {p, n};
}

std::size_t size_of(void* p) { return p ? malloc_usable_size(p) : 0; }

}  // namespace

void keep_freed(bool on) { keeping.store(on); }

// Which of the texts, or any 16 bytes in a row of one, the held blocks still hold; the blocks
// are freed after.
std::vector<std::string> held_copies(const std::vector<std::string>& secrets) {
  constexpr std::size_t kRun = 16;
  std::vector<std::string> found;
  std::lock_guard l(m);
  for (const std::string& s : secrets) {
    const std::size_t run = std::min(kRun, s.size());
    bool seen = false;
    for (std::size_t b = 0; b < count && !seen; ++b)
      for (std::size_t at = 0; at + run <= s.size() && !seen; ++at)
        seen = memmem(held[b].p, held[b].n, s.data() + at, run) != nullptr;
    if (seen) found.push_back(s);
  }
  for (std::size_t b = 0; b < count; ++b) std::free(held[b].p);
  count = 0;
  return found;
}

// Every allocation of at least n bytes fails while set.
struct FailFrom {
  explicit FailFrom(std::size_t n) { fail_from.store(n); }
  ~FailFrom() { fail_from.store(std::numeric_limits<std::size_t>::max()); }
};

// What the heap holds now, C and C++ alike.
std::size_t in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace heap

void* operator new(std::size_t n) {
  if (void* p = heap::take(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return heap::take(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return heap::take(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = heap::take(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return heap::take(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return heap::take(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { heap::give_back(p, heap::size_of(p)); }
void operator delete[](void* p) noexcept { heap::give_back(p, heap::size_of(p)); }
void operator delete(void* p, std::size_t n) noexcept { heap::give_back(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { heap::give_back(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap::give_back(p, heap::size_of(p)); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap::give_back(p, heap::size_of(p)); }
void operator delete(void* p, std::align_val_t) noexcept { heap::give_back(p, heap::size_of(p)); }
void operator delete[](void* p, std::align_val_t) noexcept { heap::give_back(p, heap::size_of(p)); }
void operator delete(void* p, std::size_t n, std::align_val_t) noexcept { heap::give_back(p, n); }
void operator delete[](void* p, std::size_t n, std::align_val_t) noexcept { heap::give_back(p, n); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { heap::give_back(p, heap::size_of(p)); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  heap::give_back(p, heap::size_of(p));
}

namespace ulvo {
namespace {

constexpr std::string_view kEmail = "ann@example.com";
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kNewPassword = "a brand new passphrase, longer";

// Sends a command as the page's host script does: the message text is read as the bridge reads
// it, and its arguments go on to the dispatch written into a wiping buffer. The text is built in
// one too, so that the test itself leaves no copy of a password behind.
test::Answer page_call(test::Pc& pc, std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> args) {
  Secret text(std::string_view(R"({"token":"t","cmd":")"));
  text.append(name);
  text.append(std::string_view(R"(","args":{)"));
  bool first = true;
  for (const auto& [key, value] : args) {
    text.append(std::string_view(first ? "\"" : ",\""));
    text.append(key);
    text.append(std::string_view("\":\""));
    text.append(value);
    text.append(std::string_view("\""));
    first = false;
  }
  text.append(std::string_view("}}"));
  auto message = json::parse_secret(text.view());
  EXPECT_TRUE(message && message->is_object());
  if (!message) return {};
  const Secret args_text = compact_secret((*message)["args"]);
  wipe_strings(*message);

  auto [reply, log] = test::make_reply();
  dispatch_command(pc.c, name, args_text.view(), std::move(reply));
  EXPECT_TRUE(pc.app->drain_until([&] { return log->count() > 0; })) << name << " never answered";
  const auto entry = log->first();
  auto v = json::parse_free(entry.json);
  return {entry.resolved, v ? *v : json::Value(), entry.json};
}

std::vector<std::string> sent_texts(const fake::FakeService& fake, std::string_view path,
                                    std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests("POST", path)) {
    const auto body = r.json();
    for (const char* k : keys)
      if (body.is_object() && body.contains(k) && body[k].is_string()) out.push_back(body[k].get<std::string>());
  }
  return out;
}

TEST(FreedMemory, NoSecretOfASignInAPasswordChangeOrAnAuthenticatorSetUpIsLeftBehind) {
  fake::FakeService fake;
  fake::Accounts accounts(fake);
  // Long enough to tell apart from anything else in memory.
  accounts.auth().set_token_prefix("an-access-token-only-the-client-holds-");
  fake::AccountSpec ann;
  ann.email = kEmail;
  ann.username = "ann";
  ann.password = kPassword;
  accounts.add(std::move(ann));
  std::vector<std::string> leaked;
  {
    test::Pc pc(fake);
    heap::keep_freed(true);
    auto signed_in = page_call(pc, "auth_sign_in", {{"email", kEmail}, {"password", kPassword}});
    EXPECT_TRUE(signed_in.ok) << signed_in.text;
    auto changed =
        page_call(pc, "security_change_password", {{"oldPassword", kPassword}, {"newPassword", kNewPassword}});
    EXPECT_TRUE(changed.ok) << changed.text;
    auto set_up = page_call(pc, "totp_setup", {{"password", kNewPassword}});
    EXPECT_TRUE(set_up.ok) << set_up.text;
    heap::keep_freed(false);

    // Only now, with nothing held any more, does the test look at what went over the wire.
    std::vector<std::string> secrets = {std::string(kPassword), std::string(kNewPassword),
                                        accounts.authenticator_secret(std::string(kEmail))};
    for (const auto& t : accounts.auth().tokens()) secrets.push_back(t);
    for (const auto& p : sent_texts(fake, "/auth/login", {"prehash"})) secrets.push_back(p);
    for (const auto& p : sent_texts(fake, "/security/password", {"old_prehash", "prehash"})) secrets.push_back(p);
    for (const auto& p : sent_texts(fake, "/security/totp", {"prehash"})) secrets.push_back(p);
    EXPECT_GE(secrets.size(), 8u) << "a token and four prehashes went out";
    leaked = heap::held_copies(secrets);
  }
  EXPECT_TRUE(leaked.empty()) << "copies left in freed memory of " << testing::PrintToString(leaked);
}

// The plain reader, for contrast, leaves the secret behind: the scan sees what it should.
TEST(FreedMemory, TheReadersBuffersOfSecretTextLeaveNoCopy) {
  const std::string secret = "a-secret-string-long-enough-to-grow-every-buffer-" + std::string(200, 'x');
  const std::string text = R"({"access":")" + secret + R"(","expires_in":60})";
  for (bool wiping : {false, true}) {
    SCOPED_TRACE(wiping ? "the reader of secret text" : "the plain reader");
    heap::keep_freed(true);
    {
      auto v = wiping ? json::parse_secret(text) : json::parse(text);
      ASSERT_TRUE(v);
      wipe_strings(*v);
    }
    heap::keep_freed(false);
    EXPECT_EQ(heap::held_copies({secret}).empty(), wiping);
  }
}

// A progressive grey JPEG (its decoder keeps every coefficient of the picture: twice the bytes
// of its pixels) and a PNG, each with more pixels than the heap will give.
std::vector<std::uint8_t> big_jpeg(std::uint32_t side) {
  const Picture grey{.format = Picture::Format::Gray8, .width = side, .height = side,
                     .pixels = std::vector<std::uint8_t>(std::size_t{side} * side, 90)};
  return test::grey_jpeg(grey, [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); });
}

std::vector<std::uint8_t> big_png(std::uint32_t side) {
  Picture p{.format = Picture::Format::Rgb8, .width = side, .height = side,
            .pixels = std::vector<std::uint8_t>(std::size_t{side} * side * 3, 90)};
  return encode_png_bytes(p, 1).value_or(std::vector<std::uint8_t>{});
}

TEST(FreedMemory, ADecodeThatRunsOutOfMemoryFreesWhatTheDecoderTook) {
  constexpr std::uint32_t kSide = 2048;
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
  } cases[] = {{"progressive JPEG", big_jpeg(kSide)}, {"PNG", big_png(kSide)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const PictureType type = sniff_picture(c.file);
    const DecodeLimits limits{8000, 8000, 1u << 30};
    ASSERT_TRUE(decode_picture(type, c.file, limits));  // the libraries' one-time set-up is done
    const std::size_t before = heap::in_use();
    for (int i = 0; i < 3; ++i) {
      heap::FailFrom no_room_for_the_pixels(std::size_t{kSide} * kSide);
      auto r = decode_picture(type, c.file, limits);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), DecodeFailure::Limits);
    }
    const std::size_t after = heap::in_use();
    EXPECT_LT(after, before + 4096) << "the decoder's own buffers stayed: " << after - before << " bytes";
  }
}

}  // namespace
}  // namespace ulvo

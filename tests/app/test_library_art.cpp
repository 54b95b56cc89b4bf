// Game art against the fake service over HTTPS: the key rule, the accepted picture types, the
// 8 MiB limit announced or found while reading, the picture's own header, and the picture cache
// with its budget.
#include <gtest/gtest.h>

#include <webp/encode.h>

#include "base/base64.hpp"
#include "commands/bodies.hpp"
#include "friends/picture_codec.hpp"
#include "games/art.hpp"
#include "library.hpp"
#include "signin_pc.hpp"

using namespace ulvo;

namespace {

const json::Value kBadName = {{"code", "error"}, {"message", "Bad picture name."}};
const json::Value kUnsupported = {{"code", "error"}, {"message", "Unsupported picture."}};
const json::Value kTooLarge = {{"code", "network"}, {"message", "The picture is too large."}};
const json::Value kTooManyPixels = {{"code", "error"}, {"message", "The picture is too large."}};

// Builds the expected answer from the bare type and the raw bytes. The span only borrows the
// bytes, which is enough as the encoding ends within this statement.
std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," +
         base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Picture grey(std::uint32_t w, std::uint32_t h) {
  return Picture{.format = Picture::Format::Rgb8, .width = w, .height = h,
                 .pixels = std::vector<std::uint8_t>(std::size_t{w} * h * 3, 120)};
}

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string png_of(std::uint32_t w, std::uint32_t h) { return text_of(*encode_png_bytes(grey(w, h), 1)); }

void put32(std::string& s, std::uint32_t v) {
  for (int k = 24; k >= 0; k -= 8) s.push_back(static_cast<char>(v >> k));
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = ~0u;
  for (unsigned char ch : bytes) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// One PNG chunk with its CRC.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string c;
  put32(c, static_cast<std::uint32_t>(data.size()));
  c += type;
  c += data;
  put32(c, crc32(std::string_view(c).substr(4)));
  return c;
}

// A PNG whose header claims w x h and that holds the data of a single pixel.
std::string png_header_of(std::uint32_t w, std::uint32_t h) {
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  const std::string png = png_of(1, 1);
  return png.substr(0, 8) + png_chunk("IHDR", ihdr) + png.substr(33);
}

// A picture padded with a private chunk (decoders skip it) to exactly `total` bytes.
std::string png_padded(std::size_t total) {
  const std::string png = png_of(2, 2);
  return png.substr(0, 33) + png_chunk("ulVo", std::string(total - png.size() - 12, '\0')) + png.substr(33);
}

std::string gif_of(std::uint16_t w, std::uint16_t h) {
  std::string g = "GIF89a";
  g += {static_cast<char>(w & 0xFF), static_cast<char>(w >> 8), static_cast<char>(h & 0xFF), static_cast<char>(h >> 8)};
  g += std::string("\x00\x00\x00\x3B", 4);  // no colour table, then the trailer
  return g;
}

std::string webp_of(std::uint32_t w, std::uint32_t h) {
  const Picture p = grey(w, h);
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGB(p.pixels.data(), static_cast<int>(w), static_cast<int>(h),
                                              static_cast<int>(w * 3), &out);
  std::string bytes(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return bytes;
}

class Art : public ::testing::Test {
 protected:
  test::Answer art(const std::string& key) { return pc.call("art", {{"key", key}}); }
  // Counts requests by path whatever their method or outcome, so refused and failed fetches count
  // too.
  std::size_t art_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.log()) n += r.path.starts_with("/art/");
    return n;
  }

  test::DataFolderGuard folder;
  fake::FakeService fake;
  fake::FakeLibrary library{fake};
  test::Pc pc{fake};
  const std::string png = png_of(3, 2);
};

TEST_F(Art, KeysOutsideTheRuleAreRefusedUnsent) {
  const std::string longest(128, 'k');
  for (const std::string& key : {std::string("a"), std::string("cover/g1.png"), std::string("a/.../b_-."), longest}) {
    EXPECT_TRUE(is_art_key(key)) << key;
  }
  // Covers the empty key, 129 characters (one over the limit), empty parts between slashes, the
  // parts "." and "..", and characters outside the allowed set, among them "%", so an escaped
  // slash doesn't pass either.
  for (const std::string& key : {std::string(), longest + "k", std::string("a//b"), std::string("/a"), std::string("a/"),
                                 std::string("a/./b"), std::string("../a"), std::string("a/.."), std::string("."),
                                 std::string("a b"), std::string("caf\xC3\xA9"), std::string("a:b"), std::string("a%2Fb"),
                                 std::string("a\\b"), std::string("a?b"), std::string("a#b")}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(is_art_key(key));
    EXPECT_EQ(art(key).value, kBadName);
  }
  // The accepted keys above went only through is_art_key, so the count must be zero even with
  // them.
  EXPECT_EQ(art_requests(), 0u);
}

TEST_F(Art, APictureBecomesADataUrlFetchedOncePerKeyWithoutAToken) {
  library.put_art("cover/g1.png", png, "image/png");
  auto a = art("cover/g1.png");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value, data_url("image/png", png));
  auto sent = fake.requests("GET", "/art/cover/g1.png");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);

  // Served from the cache, even once the service has something else.
  library.put_art("cover/g1.png", "other", "image/gif");
  EXPECT_EQ(art("cover/g1.png").value, data_url("image/png", png));
  EXPECT_EQ(art_requests(), 1u);
  EXPECT_EQ(pc.c->pictures.with([](TextCache& m) { return m.get("cover/g1.png"); }), data_url("image/png", png));

  // Three dots are a name like any other, and reach the service as they stand.
  library.put_art("a/.../b", png, "image/webp");
  EXPECT_EQ(art("a/.../b").value, data_url("image/webp", png));
  EXPECT_EQ(fake.requests("GET", "/art/a/.../b").size(), 1u);
}

TEST_F(Art, OnlyTheFourPictureTypesAreTakenAsTheyAreWritten) {
  struct Case {
    const char* type;
    const char* url_type;  // null: refused
  };
  // What follows the semicolon is dropped, with blanks before it. The rest must match exactly,
  // including case, so "image/png, text/html" is refused as a whole.
  const Case cases[] = {
      {"image/png", "image/png"},
      {"image/jpeg", "image/jpeg"},
      {"image/gif", "image/gif"},
      {"image/webp", "image/webp"},
      {"image/png; charset=binary", "image/png"},
      {"image/webp ;q=1", "image/webp"},
      {"IMAGE/PNG", nullptr},
      {"image/Png", nullptr},
      {"image/svg+xml", nullptr},
      {"text/html", nullptr},
      {"image/png, text/html", nullptr},
      {"", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // A fresh key per case ("t/0", "t/1" and so on) keeps the cache from answering with an earlier
    // case's picture.
    const std::string key = "t/" + std::to_string(n++);
    library.put_art(key, png, c.type);
    auto a = art(key);
    if (c.url_type) {
      EXPECT_EQ(a.value, data_url(c.url_type, png));
    } else {
      EXPECT_EQ(a.value, kUnsupported);
    }
  }
  EXPECT_EQ(art_requests(), std::size(cases));  // each refusal came after the picture was read
}

TEST_F(Art, EightMegabytesAreTheLimitAnnouncedOrNot) {
  const std::string limit = png_padded(8'388'608);
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "unannounced");
    const std::string tag = announced ? "a" : "u";
    library.put_art(tag + "/fits", limit, "image/png", announced);
    library.put_art(tag + "/over", limit + "p", "image/png", announced);
    // Called straight, not through the page's bridge: an 11 MB answer is slow to pass around
    // in a sanitised build, and the bridge adds nothing here.
    auto fits = pc.c->runtime->block_on(ulvo::art(pc.c, tag + "/fits"));
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fits->text.size(), std::string("\"data:image/png;base64,\"").size() + 11'184'812);
    EXPECT_EQ(art(tag + "/over").value, kTooLarge);
    EXPECT_FALSE(pc.c->pictures.with([&](TextCache& m) { return m.contains(tag + "/over"); }));
  }
}

TEST_F(Art, FailedFetchesPassTheirErrorOn) {
  EXPECT_EQ(art("missing").value, json::Value({{"code", "not_found"}, {"message", "No such picture."}}));
  fake::Answer cut = fake::Answer::text(200, std::string(10'000, 'p'), "image/png");
  cut.cut_after = 100;
  fake.script("GET", "/art/cut", cut);
  EXPECT_EQ(art("cut").value, json::Value({{"code", "network"}, {"message", "The download was interrupted."}}));
  EXPECT_EQ(pc.c->pictures.with([](TextCache& m) { return m.size(); }), 0u);
}

// The picture's own header decides, whatever the content type says: one of the four formats,
// with sides from 1 to 4096; nothing refused is kept.
TEST_F(Art, APictureIsKeptOnlyWhenItsHeaderReadsWithinTheSides) {
  const std::string jpeg = text_of(*encode_jpeg_bytes(grey(40, 30), 80));
  const struct {
    const char* name;
    std::string bytes;
    json::Value refusal;  // null: accepted
  } cases[] = {
      {"PNG", png, nullptr},
      {"JPEG", jpeg, nullptr},
      {"WebP", webp_of(5, 7), nullptr},
      {"GIF", gif_of(640, 360), nullptr},
      {"sides of 4096", png_header_of(4096, 4096), nullptr},
      {"5000 x 10", png_header_of(5000, 10), kTooManyPixels},
      {"10 x 5000", png_header_of(10, 5000), kTooManyPixels},
      {"a GIF of 4097 x 1", gif_of(4097, 1), kTooManyPixels},
      {"a side of 0", gif_of(0, 10), kUnsupported},
      {"a header that does not read", png.substr(0, 20), kUnsupported},
      {"BMP", "BM" + std::string(60, '\0'), kUnsupported},
      {"text", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", kUnsupported},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "h/" + std::to_string(n++);
    library.put_art(key, c.bytes, "image/png");
    auto a = art(key);
    if (c.refusal.is_null()) {
      EXPECT_EQ(a.value, data_url("image/png", c.bytes));
    } else {
      EXPECT_EQ(a.value, c.refusal);
      EXPECT_FALSE(pc.c->pictures.with([&](TextCache& m) { return m.contains(key); }));
    }
  }
}

// Two hundred covers of 8 MiB each: the cache keeps what fits its 64 MiB, the most recently
// asked for, and fetches one it let go once more.
TEST_F(Art, TwoHundredPicturesOfEightMegabytesKeepTheCacheWithinItsBudget) {
  const std::string big = png_padded(8'388'608);
  // In place of the library's own art route: one picture for every key.
  fake.route("GET", "/art/(.+)", [&](const fake::Request&, const std::smatch&, fake::FakeService&) {
    return fake::Answer::text(200, big, "image/png");
  });
  constexpr int kKeys = 200;
  std::size_t most = 0;
  for (int i = 0; i < kKeys; ++i) {
    // Straight, not through the page's bridge: an 11 MB answer is slow to pass around.
    auto got = pc.c->runtime->block_on(ulvo::art(pc.c, "big/" + std::to_string(i)));
    ASSERT_TRUE(got) << got.error().message;
    most = std::max(most, pc.c->pictures.with([](TextCache& m) { return m.bytes(); }));
  }
  EXPECT_LE(most, kPictureCacheLimit);
  const std::size_t kept = pc.c->pictures.with([](TextCache& m) { return m.size(); });
  EXPECT_EQ(kept, kPictureCacheLimit / (std::string("big/199").size() + 11'184'834));
  for (int i = kKeys - static_cast<int>(kept); i < kKeys; ++i)
    EXPECT_TRUE(pc.c->pictures.with([&](TextCache& m) { return m.contains("big/" + std::to_string(i)); })) << i;
  const std::size_t sent = fake.requests("GET", "/art/big/0").size();
  ASSERT_TRUE(pc.c->runtime->block_on(ulvo::art(pc.c, "big/0")));
  EXPECT_EQ(fake.requests("GET", "/art/big/0").size(), sent + 1) << "let go, so fetched again";
}

}  // namespace

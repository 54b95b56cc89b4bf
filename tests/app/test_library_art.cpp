// Game art against the fake service over HTTPS: the key rule, the accepted picture types, the
// 8 MiB limit announced or found while reading, and the picture cache.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "commands/bodies.hpp"
#include "games/art.hpp"
#include "library.hpp"
#include "signin_pc.hpp"

using namespace ulvo;

namespace {

const json::Value kBadName = {{"code", "error"}, {"message", "Bad picture name."}};
const json::Value kUnsupported = {{"code", "error"}, {"message", "Unsupported picture."}};
const json::Value kTooLarge = {{"code", "network"}, {"message", "The picture is too large."}};

std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," +
         base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class Art : public ::testing::Test {
 protected:
  test::Answer art(const std::string& key) { return pc.call("art", {{"key", key}}); }
  std::size_t art_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.log()) n += r.path.starts_with("/art/");
    return n;
  }

  test::DataFolderGuard folder;
  fake::FakeService fake;
  fake::FakeLibrary library{fake};
  test::Pc pc{fake};
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
};

TEST_F(Art, KeysOutsideTheRuleAreRefusedUnsent) {
  const std::string longest(128, 'k');
  for (const std::string& key : {std::string("a"), std::string("cover/g1.png"), std::string("a/.../b_-."), longest}) {
    EXPECT_TRUE(is_art_key(key)) << key;
  }
  for (const std::string& key : {std::string(), longest + "k", std::string("a//b"), std::string("/a"), std::string("a/"),
                                 std::string("a/./b"), std::string("../a"), std::string("a/.."), std::string("."),
                                 std::string("a b"), std::string("caf\xC3\xA9"), std::string("a:b"), std::string("a%2Fb"),
                                 std::string("a\\b"), std::string("a?b"), std::string("a#b")}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(is_art_key(key));
    EXPECT_EQ(art(key).value, kBadName);
  }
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
  EXPECT_EQ(pc.c->pictures.copy().at("cover/g1.png"), data_url("image/png", png));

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
  const std::string limit(8'388'608, 'p');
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
    EXPECT_EQ(pc.c->pictures.copy().count(tag + "/over"), 0u);
  }
}

TEST_F(Art, FailedFetchesPassTheirErrorOn) {
  EXPECT_EQ(art("missing").value, json::Value({{"code", "not_found"}, {"message", "No such picture."}}));
  fake::Answer cut = fake::Answer::text(200, std::string(10'000, 'p'), "image/png");
  cut.cut_after = 100;
  fake.script("GET", "/art/cut", cut);
  EXPECT_EQ(art("cut").value, json::Value({{"code", "network"}, {"message", "The download was interrupted."}}));
  EXPECT_TRUE(pc.c->pictures.copy().empty());
}

}  // namespace

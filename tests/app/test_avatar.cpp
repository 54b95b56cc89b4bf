// The profile-picture commands through the dispatch, against the fake service over HTTPS.
#include "friends/avatar.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "accounts.hpp"
#include "base/base64.hpp"
#include "fake_dialogs.hpp"
#include "friends/picture_codec.hpp"
#include "signin_pc.hpp"

namespace ulvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::FakeDialogs;
using test::Pc;

constexpr const char* kPassword = "a long enough secret";
// Sixteen characters that mix upper and lower case, digits, an underscore and a hyphen, so the
// tests using it also cover the less common characters of a valid name.
constexpr const char* kName = "AbCdEfGh_-123456";

// Builds a small RGB picture whose bytes cycle through seven values from shade upward: png_of(2,
// 2) has 12 bytes, 90 to 96 and then 90 to 94. The same arguments give the same pixels, which a
// later test relies on when it compares whole files.
Bytes png_of(std::uint32_t w, std::uint32_t h, std::uint8_t shade = 90) {
  Picture p{.format = Picture::Format::Rgb8, .width = w, .height = h, .pixels = {}};
  // Widening w first makes the product a size_t calculation instead of a 32-bit one.
  p.pixels.resize(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<std::uint8_t>(shade + i % 7);
  return *encode_png_bytes(p, 6);
}

// Copies by range, so zero bytes inside a PNG survive; a conversion from a C string would stop at
// the first one.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class Avatars : public ::testing::Test {
 protected:
  // The account has to exist before the sign-in, and both need the members below, which are
  // constructed by the time SetUp runs. Each test therefore starts signed in.
  void SetUp() override {
    fake::AccountSpec setup;
    setup.email = "ann@example.com";
    setup.username = "ann";
    setup.password = kPassword;
    accounts.add(std::move(setup));
    pc.sign_in("ann@example.com", kPassword);
  }

  // avatar_pick with a picker that answers with `path` (none: cancelled).
  test::Answer pick(platform::PickedFile path, std::shared_ptr<FakeDialogs>* seen = nullptr) {
    auto dialogs = std::make_shared<FakeDialogs>(FakeDialogs::Mode::Answer, std::move(path));
    if (seen) *seen = dialogs;
    // got and done are captured by reference, so this frame has to outlive the callback; waiting
    // for done below provides that. The callback writes got before it sets done, so got can be
    // read once done is seen.
    std::optional<Result<json::JsonText>> got;
    std::atomic<bool> done{false};
    pc.c->runtime->spawn<Result<json::JsonText>>(pick_avatar(pc.c, dialogs), [&](auto r) {
      if (r) got = std::move(*r);
      done = true;
    });
    EXPECT_TRUE(pc.app->drain_until([&] { return done.load(); }));
    // Two layers can fail: got stays empty when the task delivered no result, which yields a null
    // value, while a filled got may still hold the command's own error, which is serialised for
    // the test.
    if (!got || !*got) return {false, got ? serialize_app_error(got->error()) : json::Value(), ""};
    return {true, *json::parse_free((*got)->text), (*got)->text};
  }

  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    const auto p = pc.dir.path() / name;
    // Binary mode prevents newline translation from changing the bytes on Windows. The temporary
    // stream closes at the end of this statement, so the file is complete when its path is
    // returned.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }

  // Declaration order matters: accounts and pc are built from fake, so it must come before them,
  // and it is destroyed after them.
  test::DataFolderGuard folder;
  fake::FakeService fake;
  fake::Accounts accounts{fake};
  Pc pc{fake};
};

TEST_F(Avatars, PickSaveAndRemove) {
  std::shared_ptr<FakeDialogs> dialogs;
  auto picked = pick(write("me.jpg", png_of(500, 400)), &dialogs);  // a PNG under a JPEG name
  ASSERT_TRUE(picked.ok) << picked.value.dump();
  // "/9j/" is base64 for the bytes FF D8 FF that open a JPEG, so the preview is a JPEG although
  // the picked file holds a PNG. Only the start is compared, as the rest depends on the encoder.
  EXPECT_TRUE(picked.text.starts_with(R"({"width":500,"height":400,"preview":"data:image/jpeg;base64,/9j/)")) << picked.text.substr(0, 80);
  ASSERT_EQ(dialogs->titles, std::vector<std::string>{"Choose a profile picture"});
  EXPECT_EQ(dialogs->filters[0].name, "Pictures");
  EXPECT_EQ(dialogs->filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));

  // The largest square that fits, touching the bottom edge: y 0 + 400 equals the height of 400,
  // and x 50 + 400 = 450 stays within the width of 500.
  auto saved = pc.call("avatar_save", {{"x", 50}, {"y", 0}, {"size", 400}});
  ASSERT_TRUE(saved.ok) << saved.text;
  const auto path = accounts.avatar("ann@example.com");
  ASSERT_TRUE(path);
  EXPECT_EQ(saved.value["avatar"], *path);

  const auto puts = fake.requests("PUT", "/me/avatar");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("content-type"), "image/png");
  EXPECT_TRUE(puts[0].header("authorization").value_or("").starts_with("Bearer "));
  const Bytes body(puts[0].body.begin(), puts[0].body.end());
  // Decoding the uploaded body shows what was really sent: the 400-pixel square arrives scaled to
  // 256 by 256.
  auto sent = decode_picture(PictureType::Png, body, {4096, 4096, 1u << 26});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->width, 256u);
  EXPECT_EQ(sent->height, 256u);
  EXPECT_EQ(sent->format, Picture::Format::Rgb8);

  // The picture is used up by the save.
  EXPECT_EQ(pc.call("avatar_save", {{"x", 0}, {"y", 0}, {"size", 10}}).value["message"], "Pick a picture first.");

  auto removed = pc.call("avatar_remove");
  ASSERT_TRUE(removed.ok) << removed.text;
  EXPECT_TRUE(removed.value["avatar"].is_null());
  EXPECT_FALSE(accounts.avatar("ann@example.com"));
}

TEST_F(Avatars, AFailedUploadKeepsThePictureAndStartsNoCooldown) {
  ASSERT_TRUE(pick(write("a.png", png_of(300, 300))).ok);
  fake.script("PUT", "/me/avatar", fake::Answer::error(429, "rate_limited", "Slow down."));
  auto first = pc.call("avatar_save", {{"x", 0}, {"y", 0}, {"size", 300}});
  EXPECT_EQ(first.value, json::Value({{"code", "rate_limited"}, {"message", "Slow down."}}));
  // A rate limit on the upload must not set the shared blocked_until, or the retry at the end of
  // this test would be held back.
  EXPECT_FALSE(pc.c->api.blocked_until->copy());

  // A bad square is refused before anything is sent; the picture stays for another try.
  EXPECT_EQ(pc.call("avatar_save", {{"x", 0}, {"y", 0}, {"size", 302}}).value["message"],
            "The crop is bigger than the picture.");
  // The count is still the one refused upload, which proves that the 302 square, larger than the
  // 300-pixel side, was rejected locally.
  EXPECT_EQ(fake.requests("PUT", "/me/avatar").size(), 1u);
  EXPECT_TRUE(pc.call("avatar_save", {{"x", 0}, {"y", 0}, {"size", 300}}).ok);
}

TEST_F(Avatars, CancellingThePickerKeepsAnEarlierPictureAndCancelDropsIt) {
  EXPECT_EQ(pc.call("avatar_cancel").text, "null");  // nothing picked: still null
  ASSERT_TRUE(pick(write("a.png", png_of(64, 64))).ok);
  EXPECT_EQ(pick(std::nullopt).text, "null");
  EXPECT_TRUE(pc.c->picked_avatar.copy());
  // The file is named .png but starts like a GIF, so the refusal follows from the contents and not
  // from the extension.
  auto bad = pick(write("b.png", {'G', 'I', 'F', '8', '9', 'a'}));
  EXPECT_EQ(bad.value["code"], "bad_image");
  EXPECT_TRUE(pc.c->picked_avatar.copy()) << "a failed pick keeps the earlier picture";
  EXPECT_EQ(pc.call("avatar_cancel").text, "null");
  EXPECT_FALSE(pc.c->picked_avatar.copy());
}

TEST_F(Avatars, NamesThatAreNotOfTheFormAreRefusedUnsent) {
  // Each path breaks the form in its own way: an upper-case extension, 15 characters, 17
  // characters, a dot among 16, a missing leading slash with an extra one at the end, a climb
  // through parent folders, and nothing at all.
  for (const char* path : {"/v1/avatars/abcdefghijklmnop.PNG", "/v1/avatars/abcdefghijklmno.png",
                           "/v1/avatars/abcdefghijklmnopq.png", "/v1/avatars/abcdefgh.jklmnop.png",
                           "v1/avatars/abcdefghijklmnop.png/", "/v1/avatars/../../../etc/passwd", ""}) {
    EXPECT_EQ(pc.call("avatar", {{"path", path}}).value, json::Value({{"code", "error"}, {"message", "Bad picture name."}}))
        << path;
  }
  // Signing in has already logged requests; without this check the loop below could pass on an
  // empty log.
  EXPECT_TRUE(fake.log().size() > 0);
  for (const auto& r : fake.log()) EXPECT_FALSE(r.path.starts_with("/avatars/")) << r.path;
  EXPECT_EQ(avatar_name("/v1/avatars/abcdefghijklmnop.png"), "abcdefghijklmnop");
}

TEST_F(Avatars, FetchedOnceThenFromMemoryThenFromDisk) {
  const Bytes png = png_of(32, 32);
  // The parameter after the semicolon must not stop the type from being accepted as image/png.
  fake.script("GET", std::string("/avatars/") + kName + ".png", fake::Answer::text(200, as_text(png), "image/png; x=1"));
  const std::string path = std::string("/v1/avatars/") + kName + ".png";
  const std::string url = "data:image/png;base64," + base64_encode(png);

  EXPECT_EQ(pc.call("avatar", {{"path", path}}).value, url);
  EXPECT_EQ(pc.call("avatar", {{"path", path}}).value, url);
  // Two commands but one request, so the second answer came from the copy kept in memory.
  EXPECT_EQ(fake.requests("GET", std::string("/avatars/") + kName + ".png").size(), 1u);
  EXPECT_EQ(test::read_file(pc.file("avatars") / (std::string(kName) + ".png")), as_text(png));

  // A new process with the same data folder reads the disk cache.
  pc.c->pictures.with([](auto& m) { m.clear(); });
  EXPECT_EQ(pc.call("avatar", {{"path", path}}).value, url);
  EXPECT_EQ(fake.requests("GET", std::string("/avatars/") + kName + ".png").size(), 1u);
}

TEST_F(Avatars, CachedFilesThatAreNotWholePicturesAreFetchedAgain) {
  const Bytes good = png_of(16, 16);
  // A PNG ends with a 12-byte IEND chunk: four bytes of length, four of type and four of checksum.
  // Dropping them leaves the picture data in place without its end.
  Bytes cut(good.begin(), good.end() - 12);  // the end marker lost in a crash
  Bytes wide = png_of(1025, 1);
  for (const Bytes& bad : {Bytes{0x89, 'P', 'N'}, cut, wide, png_of(2, 2) /* fine, but a JPEG below */}) {
    // Without this the good picture kept in memory by the previous pass would answer, and the
    // damaged file would not be read.
    pc.c->pictures.with([](auto& m) { m.clear(); });
    std::filesystem::create_directories(pc.file("avatars"));
    const auto file = pc.file("avatars") / (std::string(kName) + ".png");
    // png_of(2, 2) only marks the last case: it is swapped here for the opening bytes of a JPEG,
    // stored under the .png name.
    std::ofstream(file, std::ios::binary) << as_text(bad == png_of(2, 2) ? Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0} : bad);
    fake.script("GET", std::string("/avatars/") + kName + ".png", fake::Answer::text(200, as_text(good), "image/png"));
    auto got = pc.call("avatar", {{"path", std::string("/v1/avatars/") + kName + ".png"}});
    EXPECT_EQ(got.value, "data:image/png;base64," + base64_encode(good));
    EXPECT_EQ(test::read_file(file), as_text(good));
  }
  // One download for each of the four damaged files.
  EXPECT_EQ(fake.requests("GET", std::string("/avatars/") + kName + ".png").size(), 4u);
}

TEST_F(Avatars, DownloadsThatAreNotPicturesWeShowAreRefusedAndNotKept) {
  const Bytes png = png_of(16, 16);
  Bytes big = png;  // a valid picture padded past 307,200 bytes before its end marker
  // Inserting the full limit makes the body too long whatever the size of png, and placing it
  // before the last 12 bytes keeps the end marker, so a missing marker cannot explain the refusal.
  big.insert(big.end() - 12, kProfilePictureLimit, 0);
  fake::Answer unannounced = fake::Answer::text(200, as_text(big), "image/png");
  unannounced.unannounced = true;
  fake::Answer cut = fake::Answer::text(200, as_text(png), "image/png");
  cut.cut_after = 20;
  struct Case {
    const char* name;
    fake::Answer answer;
    const char* message;
  } cases[] = {
      {"jpeg type", fake::Answer::text(200, as_text(png), "image/jpeg"), "Unsupported picture."},
      {"no type", fake::Answer::text(200, as_text(png), ""), "Unsupported picture."},
      {"announced too long", fake::Answer::text(200, as_text(big), "image/png"), "Unsupported picture."},
      {"unannounced too long", unannounced, "Unsupported picture."},
      {"no end marker", fake::Answer::text(200, as_text(Bytes(png.begin(), png.end() - 12)), "image/png"),
       "Unsupported picture."},
      {"sides over 1024", fake::Answer::text(200, as_text(png_of(1, 2000)), "image/png"), "Unsupported picture."},
      {"cut short", cut, "The download was interrupted."},
  };
  for (auto& c : cases) {
    fake.script("GET", std::string("/avatars/") + kName + ".png", c.answer);
    auto got = pc.call("avatar", {{"path", std::string("/v1/avatars/") + kName + ".png"}});
    EXPECT_EQ(got.value, json::Value({{"code", "network"}, {"message", c.message}})) << c.name;
    // Also keeps the cases independent: they share one name, and a file left behind could answer
    // the next pass from disk.
    EXPECT_FALSE(std::filesystem::exists(pc.file("avatars") / (std::string(kName) + ".png"))) << c.name;
  }
}

}  // namespace
}  // namespace ulvo

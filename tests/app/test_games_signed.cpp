// The signed games the fake service publishes are what the program accepts: the test build's
// manifest key is the fixture's, the manifest validates, and the chunks it names decode.
#include <gtest/gtest.h>

#include "api/request.hpp"
#include "base/base64.hpp"
#include "auth/token.hpp"
#include "library.hpp"
#include "library_pc.hpp"
#include "ulvo/core/hash.hpp"
#include "ulvo/core/signature.hpp"

using namespace ulvo;

namespace {

// Checks the key the test build carries in two forms: decoded, as signature checks use it, and as
// text, against the configured constant. If either differed, the tests that install fixture-signed
// games would fail for a reason unrelated to what they test.
TEST(SignedGames, TheTestBuildTakesTheFixtureKey) {
  ASSERT_TRUE(core::manifest_public_key())
      << "test builds are configured with the fixture key (ULVO_MANIFEST_PUBLIC_KEY of the dev preset)";
  EXPECT_EQ(core::manifest_public_key(), core::decode_public_key(fake::fixture_public_key()));
  EXPECT_EQ(fake::fixture_public_key(), ULVO_FIXTURE_MANIFEST_KEY)
      << "the key that release builds refuse at configure time (cmake/build_checks.cmake) is another";
}

TEST(SignedGames, PublishedGamesArriveSignedAndTheirChunksDecode) {
  // Declaration order matters: the auth, the library and the PC are built on the objects above
  // them, and locals are destroyed in reverse, so the data folder guard goes last.
  test::DataFolderGuard folder;
  fake::FakeService fake;
  fake::FakeAuth auth(fake);
  fake::FakeLibrary library(fake, &auth);
  test::LibraryPc pc(fake, auth);

  // One repeated byte makes the first two 32,768-byte chunks identical, so they share a hash.
  const std::string big(70'000, 'x');
  const auto g = fake::make_signed_game({.game = "g1",
                                         .name = "Game One",
                                         .version = 5,
                                         .exe = "bin/run.exe",
                                         .args = {"-fast"},
                                         .notes = {"New"},
                                         .files = {{"data/big.pak", big}, {"bin/run.exe", "MZ"}, {"empty", ""}},
                                         .chunk_size = 32'768});
  // Only the library gets the game; the chunk bytes are read from g.chunks below, not fetched.
  library.publish(g);

  auto token = pc.c->runtime->block_on(access_token(pc.c));
  ASSERT_TRUE(token);
  ApiRequest req{.method = Method::Get, .path = "/games/g1/manifest", .token = std::move(*token)};
  auto answer = pc.c->runtime->block_on(api_send(pc.c, std::move(req)));
  ASSERT_TRUE(answer) << answer.error().error.message;
  // The signature covers the exact bytes, so a body that was parsed and written out again would
  // not do.
  ASSERT_EQ(answer->body, g.manifest_bytes);
  auto sig = base64_decode(answer->header("x-ulvo-signature").value_or(""));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(core::verify_manifest_signature(answer->body, *sig));
  std::string tampered = answer->body;
  // Flips one bit and keeps the length, so only the content can make the check fail.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(core::verify_manifest_signature(tampered, *sig));

  auto m = core::parse_manifest(answer->body);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->game, "g1");
  EXPECT_EQ(m->exe, "bin/run.exe");
  EXPECT_EQ(m->args, std::vector<std::string>{"-fast"});
  // The sizes are 32,768, 32,768 and 4,466; the last chunk holds 4,464 bytes of big.pak and the
  // two of run.exe, so chunks cross file borders.
  ASSERT_EQ(m->chunks.size(), 3u);  // 70,002 bytes in 32 KiB pieces
  std::string stream;
  for (const auto& chunk : m->chunks) {
    // Looked up by hash, not by position, because equal chunks are stored once.
    auto bytes = g.chunks.find(chunk.hash);
    ASSERT_NE(bytes, g.chunks.end());
    EXPECT_EQ(bytes->second.size(), chunk.zsize);
    auto raw = core::decode_chunk(bytes->second, chunk);
    ASSERT_TRUE(raw) << raw.error().display();
    stream += *raw;
  }
  // Files follow each other in the listed order with nothing between them, and the empty one adds
  // no bytes.
  EXPECT_EQ(stream, big + "MZ");

  // Installed as a finished job leaves it, the game reads as installed and whole.
  pc.install(g);
  auto installed = core::read_installed(pc.game_folder("g1"));
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, 5u);
  // Checked against the record read back from disk, not the manifest parsed above. The quick check
  // can pass a file whose damage kept its size and time, so the decoding above is what proves the
  // content.
  EXPECT_TRUE(core::quick_check(pc.game_folder("g1"), *installed));
}

}  // namespace

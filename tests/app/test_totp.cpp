// The on-PC authenticator: the secret in the URI, the stored file (real data folder, real
// protection layer), the code against RFC 6238, and the QR drawing read back by a real decoder.
#include "auth/totp.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/bodies.hpp"
#include "key_store_env.hpp"
#include "platform/protect.hpp"
#include "state.hpp"
#include "temp_dir.hpp"

using namespace ulvo;
namespace fs = std::filesystem;

namespace {

// Runs during static initialisation, so it comes before the first test; the pointer is not read
// afterwards.
const auto* const env = test::key_store_env();

// RFC 6238's SHA-1 seed, "12345678901234567890", in Base32.
constexpr std::string_view kRfcSeed32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// The label keeps its percent escape. Stored and decoded text is compared byte for byte, so it has
// to come back as %40 and not as @.
const std::string kUri = "otpauth://totp/ULVO:player%40example.com?secret=" + std::string(kRfcSeed32) + "&issuer=ULVO";

// Two separate outcomes: no parameter named secret was found, or the first one found does not
// decode to at least ten bytes.
const AppError kNoSecret{"error", "The ULVO code data has no secret.", {}};
const AppError kBadSecret{"error", "The ULVO code secret is not valid.", {}};

// Returns what the command writes to standard output. The exit status is not looked at, so callers
// judge by the text alone; a pipe that cannot be opened gives an empty string.
std::string run(const char* command) {
  std::string out;
  if (FILE* f = ::popen(command, "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The parameter name has to be lower case, as the "Secret=" row shows, while the letters of the
// value may have either case. Sixteen Base32 characters carry 16 * 5 = 80 bits, the ten bytes that
// are the least accepted; fifteen carry 75 bits, only nine whole bytes. The digits 0 and 1 are not
// in the Base32 alphabet.
TEST(TotpSecret, FindingAndDecoding) {
  const std::string rfc = "12345678901234567890";
  struct Case {
    std::string uri;
    std::optional<std::string> bytes;  // nullopt: refused
    AppError error = {};
  } cases[] = {
      {"otpauth://totp/ULVO", std::nullopt, kNoSecret},
      {"otpauth://totp/x?issuer=ULVO&Secret=" + std::string(kRfcSeed32), std::nullopt, kNoSecret},
      {kUri, rfc},
      {"x?&&secret=" + std::string(kRfcSeed32), rfc},                       // empty parts count
      {"x?secret=gezdgnbvgy3tqojqgezdgnbvgy3tqojq====", rfc},              // lower case, padding
      {"x?secret=GEZD=GNBVGY3TQOJQ=GEZDGNBVGY3TQOJQ", rfc},                // "=" anywhere
      {"x?secret=GEZDGNBVGY3TQOJQ", "1234567890"},                          // 16 characters: 10 bytes
      {"x?secret=GEZDGNBVGY3TQOJ", std::nullopt, kBadSecret},              // 15 characters: 9 bytes
      {"x?secret=", std::nullopt, kBadSecret},
      {"x?secret=GEZDGNBV GY3TQOJQ", std::nullopt, kBadSecret},
      {"x?secret=GEZDGNBV%20GY3TQOJQ", std::nullopt, kBadSecret},
      {"x?secret=GEZDGNBVGY3TQOJ0", std::nullopt, kBadSecret},
      {"x?secret=GEZDGNBVGY3TQOJ1", std::nullopt, kBadSecret},
      {"x?secret=AAAA&secret=" + std::string(kRfcSeed32), std::nullopt, kBadSecret},  // the first one counts
  };
  for (const auto& c : cases) {
    auto r = totp_secret(c.uri);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.uri << ": " << r.error().message;
      EXPECT_EQ(r->view(), *c.bytes) << c.uri;
    } else {
      ASSERT_FALSE(r) << c.uri;
      EXPECT_EQ(r.error(), c.error) << c.uri;
    }
  }
}

TEST(TotpCode, Rfc6238Sha1VectorsAndRemaining) {
  const std::string seed = "12345678901234567890";
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  // The last six digits of the RFC's eight-digit values.
  const std::pair<std::uint64_t, const char*> vectors[] = {{59, "287082"},         {1111111109, "081804"},
                                                           {1111111111, "050471"}, {1234567890, "005924"},
                                                           {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& [t, code] : vectors) EXPECT_EQ(totp_code(secret, t).code, code) << t;
  // The time left is 30 - t % 30, so it runs from 30 down to 1 and is never 0: 59 % 30 = 29 leaves
  // 1, and 1700000010 is a multiple of 30, which leaves a full 30.
  EXPECT_EQ(totp_code(secret, 59).remaining, 1u);
  EXPECT_EQ(totp_code(secret, 1'700'000'010).remaining, 30u);
  EXPECT_EQ(totp_code(secret, 1'700'000'011).remaining, 29u);
  EXPECT_EQ(totp_code(secret, 0).remaining, 30u);
}

class Totp : public ::testing::Test {
 protected:
  // Members are built in this order: the folder must exist before LOCALAPPDATA is pointed at it,
  // and the variable is set before the core is created. The path in file is where the code under
  // test then puts its data.
  test::TempDir data;
  test::ScopedEnv local{"LOCALAPPDATA", data.path().c_str()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CoreRef c = Core::create(CoreParts{.clock = clock});
  const fs::path file = data / "ULVO" / "totp.bin";

  // An unusable file is reported as not configured and not as an error, so the value can be taken
  // without a check.
  std::string current() { return totp_current(c).value().text; }
  // Goes round save_totp, which refuses a URI without a usable secret, yet protects the text for
  // real, so that load_totp gets past the unprotecting and meets the text itself.
  void write_plain(std::string_view plain) {
    fs::create_directories(file.parent_path());
    auto blob = protect_data(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())).value();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), static_cast<long>(blob.size()));
  }
};

TEST_F(Totp, StoredProtectedAndCodedWhateverTheUriAsks) {
  EXPECT_EQ(current(), R"({"configured":false})");
  // Eight digits, 60 s and SHA-256 are asked for; the code stays six digits of HMAC-SHA-1 per 30 s.
  const std::string uri = kUri + "&digits=8&period=60&algorithm=SHA256";
  ASSERT_TRUE(save_totp(uri));
  const std::string stored = test::read_file(file);
  // Neither the secret nor the scheme may be readable in the file, yet the load below must return
  // the whole URI, including the parameters the code ignores.
  EXPECT_EQ(stored.find(std::string(kRfcSeed32)), std::string::npos);
  EXPECT_EQ(stored.find("otpauth"), std::string::npos);
  EXPECT_EQ(load_totp().value().view(), uri);

  // Second 59 is the last of its 30 s step. Below, 1111111111 % 30 = 1, so 29 s remain. The
  // answers are compared as text, which also fixes the order of the keys.
  clock->wall = std::chrono::system_clock::time_point(std::chrono::seconds(59));
  EXPECT_EQ(current(), R"({"code":"287082","configured":true,"remaining":1})");
  clock->wall = std::chrono::system_clock::time_point(std::chrono::seconds(1111111111));
  EXPECT_EQ(current(), R"({"code":"050471","configured":true,"remaining":29})");

  // A URI without a usable secret is refused and the stored one stays.
  EXPECT_EQ(save_totp("otpauth://totp/x?secret=0000000000000000").error(), kBadSecret);
  EXPECT_EQ(test::read_file(file), stored);

  // Removing the file is enough to end the set-up state, since the core keeps no copy of the
  // secret between calls.
  fs::remove(file);
  EXPECT_EQ(current(), R"({"configured":false})");
}

TEST_F(Totp, FilesThatGiveNoCode) {
  struct Case {
    const char* name;
    std::function<void()> make;
    AppError load_error;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, {"no_totp", "No ULVO code is set up on this PC.", {}}},
      {"a folder", [&] { fs::create_directories(file); }, {"no_totp", "No ULVO code is set up on this PC.", {}}},
      {"not protected for this user",
       [&] {
         fs::create_directories(file.parent_path());
         std::ofstream(file, std::ios::binary) << std::string(80, 'x');
       },
       {"dpapi", "Windows could not open the protected data. It may belong to another user.", {}}},
      {"not UTF-8", [&] { write_plain("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ\xff"); },
       {"error", "The ULVO code file is damaged.", {}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The previous case may have left a file or a folder under this name; remove_all clears either
    // one, and accepts that there is nothing.
    fs::remove_all(file);
    k.make();
    // Loading and drawing both pass on the precise reason, while the current code turns every one
    // of these cases into the same plain answer.
    EXPECT_EQ(load_totp().error(), k.load_error);
    EXPECT_EQ(totp_qr(c).error(), k.load_error);
    EXPECT_EQ(current(), R"({"configured":false})");
  }
}

// ---- the QR drawing ----------------------------------------------------------------------------

struct Drawing {
  int size = 0;  // picture width and height
  // Side of one square, taken from the first one read; 0 until then.
  int u = 0;
  std::set<std::pair<int, int>> dark;  // (column, row) inside the symbol
  std::string first_square;
};

// Reads our SVG back: the exact frame around one path of squares.
Drawing parse(const std::string& svg) {
  static const std::regex frame(
      R"re(<\?xml version="1\.0" standalone="yes"\?><svg xmlns="http://www\.w3\.org/2000/svg" version="1\.1" width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)" shape-rendering="crispEdges"><rect x="0" y="0" width="(\d+)" height="(\d+)" fill="#ffffff"/><path fill="#000000" d="([^"]*)"/></svg>)re");
  std::smatch m;
  Drawing d;
  // A drawing that does not match keeps size 0, which callers take as the sign of failure.
  if (!std::regex_match(svg, m, frame)) return d;
  // Groups 2 to 6 are the height, the view box and the white background; all must equal the width
  // in group 1, so the picture is square and fully covered.
  for (int i = 2; i <= 6; ++i)
    if (m[i] != m[1]) return d;
  d.size = std::stoi(m[1]);
  // One square is drawn as a move, right by u, down by u, back to the starting x and up to the
  // starting y, as in M28 28h7v7H28V28.
  static const std::regex square(R"(M(\d+) (\d+)h(\d+)v(\d+)H(\d+)V(\d+))");
  const std::string path = m[7];
  for (std::sregex_iterator it(path.begin(), path.end(), square), end; it != end; ++it) {
    const auto& s = *it;
    const int x = std::stoi(s[1]), y = std::stoi(s[2]), u = std::stoi(s[3]);
    EXPECT_EQ(std::stoi(s[4]), u);
    EXPECT_EQ(std::stoi(s[5]), x);
    EXPECT_EQ(std::stoi(s[6]), y);
    if (d.u == 0) {
      d.u = u;
      d.first_square = s.str();
    }
    EXPECT_EQ(x % u, 0);
    // A light margin four modules wide surrounds the symbol, so position 28 with squares of 7 is
    // column 28 / 7 - 4 = 0.
    d.dark.insert({x / u - 4, y / u - 4});
  }
  return d;
}

TEST(TotpQr, SizesAndFirstSquare) {
  struct Case {
    std::string text;
    int modules, u, picture;
    const char* first;
  } cases[] = {
      {std::string(14, 'q'), 21, 7, 203, "M28 28h7v7H28V28"},   // version 1 at level M holds 14 bytes
      {std::string(15, 'q'), 25, 6, 198, "M24 24h6v6H24V24"},   // one more byte needs version 2
      {std::string(84, 'q'), 37, 4, 180, "M16 16h4v4H16V16"},   // version 5
  };
  for (const auto& c : cases) {
    const Drawing d = parse(qr_svg(c.text).value());
    EXPECT_EQ(d.u, c.u) << c.text.size();
    EXPECT_EQ(d.size, c.picture) << c.text.size();
    EXPECT_EQ(d.first_square, c.first) << c.text.size();
    // The margin adds four modules on each side: 21 + 8 = 29 modules of 7 make 203, and 37 + 8 =
    // 45 of 4 make 180.
    EXPECT_EQ(d.size, d.u * (c.modules + 8));
    // Level M in both copies of the format information: its top two bits, masked, are 1 and 0.
    const int n = c.modules;
    // The first copy starts at the left end of row 8, the second at the bottom of column 8; for n
    // = 21 that is (8, 20), then (8, 19). Level M is 00 and the standard's mask begins with 10,
    // giving dark, then light.
    EXPECT_TRUE(d.dark.contains({0, 8}) && !d.dark.contains({1, 8})) << c.text.size();
    EXPECT_TRUE(d.dark.contains({8, n - 1}) && !d.dark.contains({8, n - 2})) << c.text.size();
  }
  // The largest symbol, version 40, holds 2331 bytes at level M, so this is one byte too many.
  EXPECT_EQ(qr_svg(std::string(2332, 'q')).error(), (AppError{"error", "Could not make the QR code.", {}}));
}

TEST_F(Totp, QrOfTheStoredUriDecodesBack) {
  ASSERT_TRUE(save_totp(kUri));
  const auto answer = totp_qr(c);
  ASSERT_TRUE(answer) << answer.error().message;
  // The answer is a JSON string with the SVG inside it, so it is unwrapped before it is parsed or
  // written to a file.
  const std::string svg = json::parse(answer->text).value().get<std::string>();
  ASSERT_GT(parse(svg).size, 0);

  const fs::path svg_file = data / "code.svg", png_file = data / "code.png";
  std::ofstream(svg_file) << svg;
  const std::string convert = "rsvg-convert -o '" + png_file.string() + "' '" + svg_file.string() + "' 2>&1";
  // The decoder reads pixels, so the SVG is turned into a PNG first. Error messages are merged
  // into the output, and the converter prints nothing when it succeeds.
  ASSERT_EQ(run(convert.c_str()), "");
  const std::string decode = "zbarimg --raw -q '" + png_file.string() + "' 2>/dev/null";
  EXPECT_EQ(run(decode.c_str()), kUri + "\n");

  // The drawing does not look for the secret; the code does.
  write_plain("otpauth://totp/ULVO?issuer=ULVO");
  // save_totp would have refused this URI with kNoSecret, which is why it was written directly.
  EXPECT_TRUE(totp_qr(c));
  EXPECT_EQ(current(), R"({"configured":false})");
}

}  // namespace

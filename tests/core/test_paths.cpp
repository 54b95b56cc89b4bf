/*
 * Tests the rules for file paths in a manifest and the text helpers beside them. check_rel_path is
 * driven with one table of paths it must refuse, each with the reason it gives, and one of paths
 * it must hand back unchanged. The other tables cover reserved Windows names, lower-casing and the
 * repair of broken UTF-8. Many cases come in pairs on either side of a limit, so a change to a
 * rule should move both.
 */
#include <gtest/gtest.h>

#include <string>

#include "ulvo/core/paths.hpp"

namespace ulvo::core {
namespace {

// Counts copies, not bytes: an emoji repeated 128 times is 512 bytes of UTF-8. Zero or less gives
// an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The path is a std::string because one case contains a NUL byte.
struct Refusal {
  std::string path;
  const char* reason;
};

TEST(CheckRelPath, RefusesWithTheFirstBrokenRule) {
  // Order matters where a path breaks several rules: the UNC path also contains backslashes, but
  // is reported as UNC.
  const Refusal cases[] = {
      {"", "empty"},
      {"/etc/passwd", "absolute or UNC"},
      {"\\\\server\\share", "absolute or UNC"},
      {"/a:b", "absolute or UNC"},  // several rules broken: the first decides
      {"bin\\game.exe", "backslash"},
      {"C:/x", "colon (drive letter or stream)"},
      {"a:stream", "colon (drive letter or stream)"},
      {"a/../b", "dot component"},
      {"../a", "dot component"},
      {"a/./b", "dot component"},
      {"a//b", "empty component"},
      {"a/", "empty component"},
      {repeat("x", 256), "component too long"},
      {repeat("\U0001F600", 128), "component too long"},  // 256 UTF-16 units
      {"a\tb", "control or forbidden character"},
      {std::string("a\0b", 3), "control or forbidden character"},
      {"a\x7f", "control or forbidden character"},
      {"a\u0085b", "control or forbidden character"},
      {"say\"hi\"", "control or forbidden character"},
      {"a<b", "control or forbidden character"},
      {"a>b", "control or forbidden character"},
      {"a|b", "control or forbidden character"},
      {"what?", "control or forbidden character"},
      {"*.txt", "control or forbidden character"},
      {"bad\xff", "control or forbidden character"},  // not UTF-8: no Windows name holds it
      {"readme.", "trailing dot or space"},
      {"dir /file", "trailing dot or space"},
      {".ulvo/installed.json", "reserved .ulvo folder"},
      {"data/.ULVO", "reserved .ulvo folder"},
      {"CON", "reserved Windows name"},
      {"logs/con.txt", "reserved Windows name"},
      {"Nul.tar.gz", "reserved Windows name"},
      {"aux .log", "reserved Windows name"},
      {"COM1", "reserved Windows name"},
      {"lpt9.dat", "reserved Windows name"},
      {"COM\u00B2", "reserved Windows name"},
  };
  for (const auto& c : cases) {
    auto r = check_rel_path(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, StoreErrorKind::UnsafePath);
    // The error repeats the path as given, then a colon, a space and the reason.
    EXPECT_EQ(r.error().text, c.path + ": " + c.reason);
  }
}

TEST(CheckRelPath, AcceptsOrdinaryNames) {
  // The length limit is 255 UTF-16 units per component: 127 emoji of two units plus one letter
  // make 255, although that is 509 bytes. Only a component that is exactly .ulvo, in any letter
  // case, is reserved, so longer names pass.
  const std::string cases[] = {
      "bin/game.exe", repeat("x", 255), repeat("\U0001F600", 127) + "x", "Ünïcödé/日本語.txt",
      ".ulvo2",       ".ulvo.txt",      "COM0",                          "COM10",
      "CONSOLE",      ".con",           "LPT",                           "a b/c.d",
  };
  for (const auto& p : cases) {
    auto r = check_rel_path(p);
    ASSERT_TRUE(r) << p << ": " << r.error().text;
    EXPECT_EQ(r->generic_string(), p);
    EXPECT_TRUE(r->is_relative());
  }
}

TEST(CheckRelPath, ReservedNames) {
  const std::pair<const char*, bool> cases[] = {
      {"CON", true},       {"con.txt", true},  {"CONIN$", true}, {"conout$.log", true}, {"prn", true},
      {"AUX  ", true},     {"lpt\u00B9", true}, {"com\u00B3.x", true}, {"COM9", true},
      {"COM0", false},     {"COM10", false},   {"CONX", false},  {"LPT", false},         {"", false},
      {"   .txt", false},  {"COM\u00B4", false}, {"NUL_", false},
  };
  for (const auto& [name, reserved] : cases) EXPECT_EQ(is_reserved_windows_name(name), reserved) << name;
}

TEST(LowerKey, FullUnicodeMapping) {
  // Lower-casing looks at neighbouring letters and may change the length, so a byte-by-byte
  // version would fail here. Ill-formed input gives a replacement character, not an error.
  const std::pair<const char*, const char*> cases[] = {
      {"Data/A.BIN", "data/a.bin"},
      {"ΟΔΟΣ", "οδος"},              // final sigma at the end of a word
      {"ΣΑΣ/ΟΣ.txt", "σας/οσ.txt"},  // final before "/"; a dot is case-ignorable, so "txt" follows
      {"İ", "i\u0307"},              // full mapping: one character becomes two
      {"ÄÖÜ", "äöü"},
      {"ẞ", "ß"},
      {"\xff", "\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lower_key(in), out) << in;
}

TEST(ValidUtf8, ReplacesEachIllFormedByte) {
  // Each bad byte gets its own U+FFFD: the two-byte overlong form gives two, the three-byte
  // surrogate three.
  EXPECT_EQ(valid_utf8("ok"), "ok");
  EXPECT_EQ(valid_utf8("a\xc3"), "a\uFFFD");               // cut short
  EXPECT_EQ(valid_utf8("\xc0\xaf"), "\uFFFD\uFFFD");       // overlong "/"
  EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate
  EXPECT_EQ(valid_utf8("é"), "é");
}

}  // namespace
}  // namespace ulvo::core

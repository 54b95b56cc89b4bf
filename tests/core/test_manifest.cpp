/*
 * Checks manifests as text, as values and as files on disk. One small valid manifest is the
 * starting point for nearly all cases: a test changes a single spot, either in its JSON or in the
 * struct, and compares the exact error text or the start of it. The parsing tests go through
 * parse_manifest, which also applies the rules that the validation tests reach directly through
 * validate_manifest. The record tests write and read files in the .ulvo folder of a temporary
 * directory, where a record that cannot be used has to read as nullopt, not as an error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "temp_dir.hpp"
#include "ulvo/core/manifest.hpp"

namespace ulvo::core {
namespace {

namespace fs = std::filesystem;

// Serves as file digest and chunk hash alike, since both must be 64 lower-case hex digits. Nothing
// here hashes real bytes, so one value can stand in every entry.
const std::string kHash(64, 'a');

// Two files over one chunk: bin/game.exe (5 bytes) then an empty data/a.bin.
Manifest valid_manifest() {
  Manifest m;
  m.format = 1;
  m.game = "demo";
  m.name = "Demo";
  m.version = 7;
  m.exe = "bin/game.exe";
  m.args = {"-x"};
  m.notes = {"first"};
  m.published = "2024-05-01";
  // Offsets are running sums: the first file starts at 0 and has 5 bytes, so the next must start
  // at 5 even though it is empty. A test that changes a size has to move the later offset too, or
  // the offset rule fails first.
  m.files = {{"bin/game.exe", 5, kHash, 0}, {"data/a.bin", 0, kHash, 5}};
  // The chunk covers bytes 0 to 5, exactly the files' total. A zsize above the size is fine,
  // because the limit is size + 65536.
  m.chunks = {{kHash, 0, 5, 20}};
  return m;
}

// Reads error() only when there is no value, so it can be streamed after any check on a parse
// result.
std::string error_text(const StoreResult<Manifest>& r) { return r ? "(accepted)" : r.error().display(); }

TEST(ParseManifest, ReadsWhatItWrites) {
  Manifest m = valid_manifest();
  m.name = "Quote \" back \\ ctl \b\f\n\r\t\x01\x1f slash / é \x7f";
  m.args = {};
  m.notes = {"", "Ünïcödé", "日本"};
  const std::string text = manifest_to_json(m);
  auto back = parse_manifest(text);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, m);
  // The expected text is two literals: the raw one keeps its backslashes as written, while the
  // ordinary one after it is needed to turn \x7f into the real byte.
  EXPECT_NE(text.find(R"("name":"Quote \" back \\ ctl \b\f\n\r\t\u0001\u001f slash / é )" "\x7f\""),
            std::string::npos)
      << text;
  // The search starts at "files" because the name, which comes earlier, has spaces of its own.
  EXPECT_EQ(text.find(' ', text.find("\"files\"")), std::string::npos);  // compact
  EXPECT_TRUE(text.starts_with(R"({"format":1,"game":"demo","name":)"));
  EXPECT_NE(text.find(R"("files":[{"path":"bin/game.exe","size":5,"sha256":")" + kHash + R"(","offset":0},)"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("chunks":[{"hash":")" + kHash + R"(","offset":0,"size":5,"zsize":20}]})"));
}

TEST(ParseManifest, SkipsUnknownKeysWhateverTheirValue) {
  // Position 1 is just inside the opening brace. The nested "files" and "format" have the wrong
  // types on purpose: a reader that matched keys at any depth would fail on them or take their
  // values.
  std::string text = manifest_to_json(valid_manifest());
  text.insert(1, R"("extra":{"files":[1,{"deep":[[],{}]}],"format":"x"},"more":null,)");
  const std::string file_at = R"({"path":"data/a.bin")";
  // The same inside a record: the new key lands right after the brace of the second file entry,
  // with a "size" of the wrong type nested in it.
  text.insert(text.find(file_at) + 1, R"("note":[{"size":"no"}],)");
  auto m = parse_manifest(text);
  ASSERT_TRUE(m) << error_text(m);
  EXPECT_EQ(*m, valid_manifest());
}

TEST(ParseManifest, RefusesMalformedDocuments) {
  const std::string good = manifest_to_json(valid_manifest());
  // Edits a copy of the good text at the first match only, so `"size":5` hits the first file and
  // not the chunk. If the pattern is missing, the check reports it and replace then throws, which
  // ends the test.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Pairs of input and the start of the expected error; an empty string means the input must be
  // accepted. Inputs with a NUL pass their length, as a plain literal would end at that byte. The
  // large numbers are one past their type: 4294967296 is 2^32, and 18446744073709551616 is 2^64,
  // which the parser already delivers as floating point, hence that wording.
  const std::pair<std::string, std::string> cases[] = {
      {good + " x", "json: syntax error while parsing value"},
      {good + " \t\r\n", ""},  // white space may follow
      {"\xEF\xBB\xBF" + good, "json: byte-order mark at line 1 column 1"},
      // The lexer would end the input at a NUL and never read what follows it.
      {good + std::string("\0{\"format\":2}", 13), "json: NUL byte at line 1 column " + std::to_string(good.size() + 1)},
      {good + std::string(1, '\0'), "json: NUL byte"},
      {with(R"("name":"Demo")", std::string("\"name\":\"De\0mo\"", 14)), "json: NUL byte"},
      // Each member of a record once, known or not; a skipped value is never judged.
      {with(R"("game":"demo")", R"("x":1,"game":"demo","x":{})"), "json: duplicate field `x`"},
      {with(R"("hash":)", R"("y":[],"y":0,"hash":)"), "json: duplicate field `y`"},
      {with(R"("offset":0,"size":5)", R"("offset":0,"offset":0,"size":5)"), "json: duplicate field `offset`"},
      {with(R"("game":"demo")", R"("x":{"a":1,"a":[{"b":1,"b":2}]},"game":"demo")"), ""},
      {"", "json: syntax error"},
      {with(R"("game":"demo")", R"("game":"demo","game":"demo")"), "json: duplicate field `game`"},
      {with(R"("size":0,)", R"("size":0,"size":0,)"), "json: duplicate field `size`"},
      {with(R"("exe":"bin/game.exe",)", ""), "json: missing field `exe`"},
      {with(R"(,"zsize":20)", ""), "json: missing field `zsize`"},
      {with(R"("format":1)", R"("format":"1")"), "json: invalid type: string, expected u32"},
      {with(R"("format":1)", R"("format":4294967296)"), "json: invalid value: integer out of range, expected u32"},
      {with(R"("version":7)", R"("version":-1)"), "json: invalid value: integer out of range, expected u32"},
      {with(R"("size":5)", R"("size":18446744073709551616)"), "json: invalid type: floating point, expected u64"},
      {with(R"("size":5)", R"("size":5.0)"), "json: invalid type: floating point, expected u64"},
      {with(R"("args":["-x"])", R"("args":"-x")"), "json: invalid type: string, expected a sequence"},
      {with(R"("args":["-x"])", R"("args":[1])"), "json: invalid type: integer, expected a string"},
      {with(R"("notes":["first"])", R"("notes":{})"), "json: invalid type: map, expected a sequence"},
      {with(R"("game":"demo")", R"("game":null)"), "json: invalid type: null, expected a string"},
      {with(R"("files":[)", R"("files":[true,)"), "json: invalid type: boolean, expected struct FileEntry"},
      {with(R"("chunks":[)", R"("chunks":[[],)"), "json: invalid type: sequence, expected struct Chunk"},
      {"[]", "json: invalid type: sequence, expected struct Manifest"},
      {"17", "json: invalid type: integer, expected struct Manifest"},
      {with(R"("notes":)", R"("deep":)" + std::string(200, '[') + std::string(200, ']') + R"(,"notes":)"),
       "json: recursion limit exceeded"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_manifest(text);
    if (want.empty()) {
      EXPECT_TRUE(r) << error_text(r);
      continue;
    }
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().kind, StoreErrorKind::Json) << want;
    // Only the start is compared, so most cases need not spell out the line and column that
    // follow.
    EXPECT_TRUE(r.error().display().starts_with(want)) << r.error().display();
  }
}

TEST(ParseManifest, JsonErrorsGiveThePositionNotTheInput) {
  auto r = parse_manifest("{\"format\":1,\n  \"game\": secret-token}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.find("secret"), std::string::npos) << r.error().text;
  // Two spaces, the quoted key, the colon and a space fill columns 1 to 10, so the bad value
  // begins at column 11.
  EXPECT_TRUE(r.error().text.ends_with(" at line 2 column 11")) << r.error().text;

  auto dup = parse_manifest("{\"format\":1,\n\"format\":1}");
  ASSERT_FALSE(dup);
  // The quoted key takes columns 1 to 8 of the second line; the error points at its closing quote.
  EXPECT_EQ(dup.error().text, "duplicate field `format` at line 2 column 8");
}

TEST(ParseManifest, ValidatesWhatItReads) {
  Manifest m = valid_manifest();
  // Still well-formed JSON, but the file before it ends at 5, so only the validation inside
  // parse_manifest can refuse it.
  m.files[1].offset = 4;
  auto r = parse_manifest(manifest_to_json(m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "bad manifest: file data/a.bin offset 4 != expected 5");
}

// One change to a fresh valid manifest and the error it must lead to.
struct Rule {
  const char* what;
  std::function<void(Manifest&)> change;
  std::string error;  // display text; empty: still valid
};

TEST(ValidateManifest, RulesInOrder) {
  // Each change breaks one rule or sits right at a limit, and keeps the other numbers consistent
  // where a different rule would answer first. The zsize pair shows the edge: for a 5-byte chunk
  // 65541 passes and 65542 does not.
  const Rule rules[] = {
      {"format 2", [](Manifest& m) { m.format = 2; }, "bad manifest: unknown format 2"},
      {"empty id", [](Manifest& m) { m.game = ""; }, "bad manifest: game id must be [a-z0-9_-]{1,32}"},
      {"33 chars", [](Manifest& m) { m.game = std::string(33, 'a'); }, "bad manifest: game id must be [a-z0-9_-]{1,32}"},
      {"upper case", [](Manifest& m) { m.game = "Demo"; }, "bad manifest: game id must be [a-z0-9_-]{1,32}"},
      {"32 chars", [](Manifest& m) { m.game = std::string(31, 'z') + "_"; }, ""},
      {"unsafe path", [](Manifest& m) { m.files[1].path = "../x"; }, "unsafe path: ../x: dot component"},
      {"case-only duplicate",
       [](Manifest& m) {
         // exe follows the rename, so the duplicate is the only broken rule.
         m.files[0].path = m.exe = "Data/A.bin";
         m.files[1].path = "data/a.bin";
       },
       "bad manifest: duplicate path data/a.bin"},
      {"upper-case sha256",
       [](Manifest& m) { m.files[1].sha256 = std::string(64, 'A'); },
       "bad manifest: bad sha256 for data/a.bin"},
      {"short sha256", [](Manifest& m) { m.files[0].sha256.pop_back(); }, "bad manifest: bad sha256 for bin/game.exe"},
      {"first offset 5",
       [](Manifest& m) { m.files[0].offset = 5; },
       "bad manifest: file bin/game.exe offset 5 != expected 0"},
      {"two empty files share an offset",
       [](Manifest& m) { m.files.push_back({"data/b.bin", 0, kHash, 5}); },
       ""},
      {"size overflow",
       [](Manifest& m) {
         // The second offset equals the first file's end, so the offset rule holds; adding the
         // last byte to UINT64_MAX is what would wrap to 0.
         m.files[0].size = UINT64_MAX;
         m.files[1] = {"data/a.bin", 1, kHash, UINT64_MAX};
       },
       "bad manifest: size overflow"},
      {"exe not a file", [](Manifest& m) { m.exe = "bin/other.exe"; }, "bad manifest: exe is not one of the files"},
      {"exe in other case", [](Manifest& m) { m.exe = "BIN/game.exe"; }, "bad manifest: exe is not one of the files"},
      {"no files",
       [](Manifest& m) {
         // With the chunks gone as well, both totals are 0 and the exe rule is what refuses an
         // empty file list.
         m.files.clear();
         m.chunks.clear();
       },
       "bad manifest: exe is not one of the files"},
      {"only empty files, no chunks",
       [](Manifest& m) {
         m.files[0].size = 0;
         m.files[1].offset = 0;
         m.chunks.clear();
       },
       ""},
      {"bad chunk hash", [](Manifest& m) { m.chunks[0].hash = std::string(64, 'g'); }, "bad manifest: bad chunk hash"},
      {"chunk size 0", [](Manifest& m) { m.chunks[0].size = 0; }, "bad manifest: chunk size 0 out of range"},
      {"chunk size 16 MiB + 1",
       [](Manifest& m) { m.chunks[0].size = 16777217; },
       "bad manifest: chunk size 16777217 out of range"},
      {"chunk size 16 MiB",
       [](Manifest& m) {
         // 16 MiB itself is allowed. File size and next offset grow with the chunk so that the
         // totals still agree.
         m.files[0].size = 16777216;
         m.files[1].offset = 16777216;
         m.chunks[0].size = 16777216;
       },
       ""},
      {"zsize at its limit", [](Manifest& m) { m.chunks[0].zsize = 5 + 65536; }, ""},
      {"zsize past its limit",
       [](Manifest& m) { m.chunks[0].zsize = 5 + 65537; },
       "bad manifest: chunk zsize 65542 too large"},
      {"chunk offset",
       [](Manifest& m) { m.chunks[0].offset = 1; },
       "bad manifest: chunk offset 1 != expected 0"},
      {"repeated chunk hash is allowed",
       [](Manifest& m) {
         // Two chunks of 5 bytes at offsets 0 and 5 cover the 10 bytes; their ranges must follow
         // on, but their hashes may be equal.
         m.files[0].size = 10;
         m.files[1].offset = 10;
         m.chunks.push_back({kHash, 5, 5, 5});
       },
       ""},
      {"chunks short of the files",
       [](Manifest& m) {
         // The file offsets agree with each other, which leaves the 10 bytes of chunks against 12
         // of files as the only mismatch.
         m.files[0].size = 12;
         m.files[1].offset = 12;
         m.chunks[0].size = 10;
       },
       "bad manifest: chunks cover 10 bytes, files total 12"},
  };
  for (const auto& rule : rules) {
    // A new copy for each rule, so changes never add up.
    Manifest m = valid_manifest();
    rule.change(m);
    auto r = validate_manifest(m);
    if (rule.error.empty()) {
      EXPECT_TRUE(r) << rule.what << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << rule.what;
      EXPECT_EQ(r.error().display(), rule.error) << rule.what;
    }
  }
}

TEST(ValidateManifest, EntryCountLimit) {
  Manifest m = valid_manifest();
  m.chunks.clear();
  // Exactly at the limit. Empty files all share offset 0 and total 0 bytes, which matches having
  // no chunks.
  m.files.assign(kMaxEntries, FileEntry{"", 0, kHash, 0});
  for (std::size_t i = 0; i < m.files.size(); ++i) m.files[i].path = "f" + std::to_string(i);
  m.exe = "f0";
  EXPECT_TRUE(validate_manifest(m));

  // One entry too many, with an unsafe path: the count has to be refused before any path is
  // checked.
  m.files.push_back({"../not/looked/at", 0, kHash, 0});
  auto r = validate_manifest(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "bad manifest: too many entries");

  Manifest chunks = valid_manifest();
  // The copies all have offset 0, which would break the chunk offset rule, yet the count is
  // reported first.
  chunks.chunks.assign(kMaxEntries + 1, chunks.chunks[0]);
  EXPECT_EQ(validate_manifest(chunks).error().display(), "bad manifest: too many entries");
}

class InstalledRecord : public ::testing::Test {
 protected:
  fs::path meta() const { return dir.path() / ".ulvo"; }
  // Writes the bytes as given, without write_installed, so a test can plant broken records. The
  // stream is a temporary and closes at the end of the statement, before the caller reads the
  // file.
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(meta());
    std::ofstream(meta() / name, std::ios::binary) << bytes;
  }
  test::TempDir dir;
};

TEST_F(InstalledRecord, WrittenThenReadBack) {
  fs::create_directories(meta());
  ASSERT_TRUE(write_installed(dir.path(), valid_manifest()));
  EXPECT_EQ(test::read_file(meta() / "installed.json"), manifest_to_json(valid_manifest()));
  EXPECT_FALSE(fs::exists(meta() / "installed.json.tmp"));
  EXPECT_EQ(read_installed(dir.path()), valid_manifest());
}

TEST_F(InstalledRecord, UnreadableOrInvalidReadsAsNothing) {
  EXPECT_EQ(read_installed(dir.path()), std::nullopt);  // no .ulvo at all

  put("installed.json", "{not json");
  EXPECT_EQ(read_installed(dir.path()), std::nullopt);

  Manifest broken = valid_manifest();
  // Serializes to good JSON, so it is the validation on reading that turns it into nothing.
  broken.format = 2;
  put("installed.json", manifest_to_json(broken));
  EXPECT_EQ(read_installed(dir.path()), std::nullopt);

  // A complete valid record followed by a NUL and more text: reading must not stop at the NUL and
  // accept the first part.
  put("installed.json", manifest_to_json(valid_manifest()) + std::string("\0{\"format\":2}", 13));
  EXPECT_EQ(read_installed(dir.path()), std::nullopt);

  // installed.json is still broken at this point, so a good result proves that the name passed in
  // picks the file.
  put("installed.prev.json", manifest_to_json(valid_manifest()));
  EXPECT_EQ(read_installed(dir.path(), kInstalledPrevFile), valid_manifest());
}

TEST_F(InstalledRecord, LinksAreNotFollowed) {
  put("elsewhere.json", manifest_to_json(valid_manifest()));
  // The target holds a valid record, so nullopt can only come from the link.
  fs::create_symlink(meta() / "elsewhere.json", meta() / "installed.json");
  EXPECT_EQ(read_installed(dir.path()), std::nullopt);

  // A planted link at the temporary name is replaced, not written through.
  fs::create_symlink(meta() / "elsewhere.json", meta() / "installed.json.tmp");
  EXPECT_TRUE(write_installed(dir.path(), Manifest{}));
  // Both the record's name and the temporary name led to this file; its unchanged bytes show that
  // neither link was written through.
  EXPECT_EQ(test::read_file(meta() / "elsewhere.json"), manifest_to_json(valid_manifest()));
  EXPECT_EQ(test::read_file(meta() / "installed.json"), manifest_to_json(Manifest{}));
}

}  // namespace
}  // namespace ulvo::core

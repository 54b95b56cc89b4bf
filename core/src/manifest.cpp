/*
 * Turns manifest JSON into a Manifest record, checks the record and writes it back as JSON. While
 * reading, key() notes which field comes next in the top frame of a stack, the following value
 * event is judged against that field's type and stored, and closing an object checks that no field
 * is missing before the entry joins its list. parse_manifest validates only a completely read
 * record, so its callers get either a consistent manifest or an error. The installed record goes
 * through the same writer and parser.
 */
#include "ulvo/core/manifest.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unordered_set>

#include "internal.hpp"
#include "ulvo/core/fs.hpp"
#include "ulvo/core/paths.hpp"

namespace ulvo::core {
namespace {

using detail::Found;

enum class Type : std::uint8_t { U32, U64, Text, Texts, Files, Chunks };

struct Field {
  std::string_view key;
  Type type;
};

// A field's position here is also its bit in Frame::seen, its value in Frame::pending and its case
// number in store(), and open_array() knows args by its position 5. Reordering or inserting a
// field means changing those places too, and seen has room for 32 fields.
constexpr std::array<Field, 10> kManifestFields{{{"format", Type::U32},
                                                  {"game", Type::Text},
                                                  {"name", Type::Text},
                                                  {"version", Type::U32},
                                                  {"exe", Type::Text},
                                                  {"args", Type::Texts},
                                                  {"notes", Type::Texts},
                                                  {"published", Type::Text},
                                                  {"files", Type::Files},
                                                  {"chunks", Type::Chunks}}};
constexpr std::array<Field, 4> kFileFields{{{"path", Type::Text}, {"size", Type::U64}, {"sha256", Type::Text}, {"offset", Type::U64}}};
constexpr std::array<Field, 4> kChunkFields{{{"hash", Type::Text}, {"offset", Type::U64}, {"size", Type::U64}, {"zsize", Type::U64}}};

const char* expected_text(Type t) {
  switch (t) {
    case Type::U32: return "u32";
    case Type::U64: return "u64";
    case Type::Text: return "a string";
    default: return "a sequence";
  }
}

// Reads a manifest straight into its record, event by event: the document is never held as a
// tree, so a manifest of a million files needs only the bytes and the record.
class ManifestReader : public detail::ValueEvents<ManifestReader> {
 public:
  explicit ManifestReader(Manifest& m) : m_(m) {}

  // No field takes an object directly, so one is accepted only as the document itself or as an
  // element of files or chunks. The entry being filled is reset first, because the previous one
  // was moved into its list.
  bool open_object() {
    switch (ctx()) {
      case Ctx::Root: return push(Ctx::Manifest);
      case Ctx::Files: file_ = {}; return push(Ctx::File);
      case Ctx::Chunks: chunk_ = {}; return push(Ctx::Chunk);
      case Ctx::Texts: return type_error(Found::Map, "a string");
      default: return type_error(Found::Map, expected_text(pending_type()));
    }
  }

  bool open_array() {
    switch (ctx()) {
      case Ctx::Root: return type_error(Found::Sequence, "struct Manifest");
      case Ctx::Files: return type_error(Found::Sequence, "struct FileEntry");
      case Ctx::Chunks: return type_error(Found::Sequence, "struct Chunk");
      case Ctx::Texts: return type_error(Found::Sequence, "a string");
      default: break;
    }
    switch (pending_type()) {
      case Type::Texts:
        // Only args (position 5) and notes (position 6) have type Texts, so whatever is not 5 is
        // notes.
        texts_ = top().pending == 5 ? &m_.args : &m_.notes;
        texts_->clear();
        return push(Ctx::Texts);
      case Type::Files: return push(Ctx::Files);
      case Type::Chunks: return push(Ctx::Chunks);
      default: return type_error(Found::Sequence, expected_text(pending_type()));
    }
  }

  bool key(string_t& k) {
    // Keys inside a skipped value still arrive here; they belong to no frame of ours and must not
    // touch the top one.
    if (skip_active()) return true;
    Frame& f = top();
    const auto fields = fields_of(f.ctx);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != k) continue;
      // In a file entry sha256 is position 2, so its bit is 4; a second sha256 finds that bit set
      // and is refused, rather than overwriting the first value.
      if (f.seen & (1u << i)) return fail("duplicate field `" + k + "`");
      f.seen |= 1u << i;
      f.pending = static_cast<int>(i);
      return true;
    }
    // Unknown keys are skipped whatever their value, but a record names each member once, known
    // or not; what the skipped value holds is never judged.
    if (std::ranges::find(f.unknown, k) != f.unknown.end()) return fail("duplicate field `" + k + "`");
    f.unknown.push_back(k);
    skip_next();
    return true;
  }

  // Every field in the table is required. A file entry with path, size and sha256 but no offset
  // has seen = 7; bit 8 is clear, so the object fails with offset named as missing.
  bool close_object() {
    const Frame& f = top();
    const auto fields = fields_of(f.ctx);
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!(f.seen & (1u << i))) return fail("missing field `" + std::string(fields[i].key) + "`");
    // Copied out because f refers to the frame that pop_back() destroys. After the pop,
    // done_value() acts on the enclosing frame, whose pending field this object may have been.
    const Ctx closed = f.ctx;
    stack_.pop_back();
    if (closed == Ctx::File) m_.files.push_back(std::move(file_));
    if (closed == Ctx::Chunk) m_.chunks.push_back(std::move(chunk_));
    done_value();
    return true;
  }

  bool close_array() {
    stack_.pop_back();
    done_value();
    return true;
  }

 private:
  enum class Ctx : std::uint8_t { Root, Manifest, File, Chunk, Files, Chunks, Texts };
  // One open object or array. Only the record contexts (Manifest, File, Chunk) use pending, seen
  // and unknown; the list contexts leave them at their defaults.
  struct Frame {
    Ctx ctx;
    int pending = -1;  // index of the field whose value comes next
    std::uint32_t seen = 0;
    std::vector<std::string> unknown;  // keys skipped so far: rare, so a list does
  };

  static std::span<const Field> fields_of(Ctx c) {
    switch (c) {
      case Ctx::Manifest: return kManifestFields;
      case Ctx::File: return kFileFields;
      case Ctx::Chunk: return kChunkFields;
      default: return {};
    }
  }

  Frame& top() { return stack_.back(); }
  Ctx ctx() const { return stack_.back().ctx; }
  // Valid only in a record context after key() has found a known field: pending is then an index
  // into that table, while -1 would read outside it.
  Type pending_type() { return fields_of(top().ctx)[static_cast<std::size_t>(top().pending)].type; }
  bool push(Ctx c) {
    stack_.push_back({c, -1, 0, {}});
    return true;
  }
  void done_value() {
    if (!stack_.empty()) stack_.back().pending = -1;
  }

  friend ValueEvents;
  // Judges each null, boolean, number and string. s is set for strings only and n holds a value
  // only for non-negative integers, so the type checks must pass before store() uses either.
  bool scalar(Found found, std::uint64_t n, std::string* s, bool negative) {
    // Must come before pending_type(): an unknown key leaves pending at -1.
    if (scalar_skipped()) return true;
    switch (ctx()) {
      case Ctx::Root: return type_error(found, "struct Manifest");
      case Ctx::Files: return type_error(found, "struct FileEntry");
      case Ctx::Chunks: return type_error(found, "struct Chunk");
      case Ctx::Texts:
        if (!s) return type_error(found, "a string");
        texts_->push_back(std::move(*s));
        return true;
      default: break;
    }
    const Type t = pending_type();
    switch (t) {
      case Type::U32:
      case Type::U64:
        if (found != Found::Integer) return type_error(found, expected_text(t));
        // A negative number arrives with n = 0, so only the flag tells it from a real zero. For
        // u32, 4294967295 passes and 4294967296 is refused; without this check the cast in store()
        // would turn the latter into 0.
        if (negative || (t == Type::U32 && n > std::numeric_limits<std::uint32_t>::max()))
          return range_error(expected_text(t));
        break;
      case Type::Text:
        if (!s) return type_error(found, expected_text(t));
        break;
      default: return type_error(found, expected_text(t));
    }
    store(s, n);
    done_value();
    return true;
  }

  // Field indices follow the tables above.
  void store(std::string* s, std::uint64_t n) {
    const int i = top().pending;
    switch (top().ctx) {
      case Ctx::Manifest:
        switch (i) {
          case 0: m_.format = static_cast<std::uint32_t>(n); break;
          case 1: m_.game = std::move(*s); break;
          case 2: m_.name = std::move(*s); break;
          case 3: m_.version = static_cast<std::uint32_t>(n); break;
          case 4: m_.exe = std::move(*s); break;
          case 7: m_.published = std::move(*s); break;
          // The remaining positions, 5, 6, 8 and 9, are lists: scalar() refuses a plain value for
          // them, and their elements arrive through the list contexts.
          default: break;
        }
        break;
      case Ctx::File:
        switch (i) {
          case 0: file_.path = std::move(*s); break;
          case 1: file_.size = n; break;
          case 2: file_.sha256 = std::move(*s); break;
          case 3: file_.offset = n; break;
          default: break;
        }
        break;
      case Ctx::Chunk:
        switch (i) {
          case 0: chunk_.hash = std::move(*s); break;
          case 1: chunk_.offset = n; break;
          case 2: chunk_.size = n; break;
          case 3: chunk_.zsize = n; break;
          default: break;
        }
        break;
      default: break;
    }
  }

  Manifest& m_;
  // The Root frame stays at the bottom for the reader's whole life, so top() and ctx() have a
  // frame to look at even before the document opens and after it closes.
  std::vector<Frame> stack_{{Ctx::Root, -1, 0, {}}};
  FileEntry file_;
  Chunk chunk_;
  std::vector<std::string>* texts_ = nullptr;
};

bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_game_id(std::string_view s) {
  return !s.empty() && s.size() <= 32 &&
         std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

std::string num(std::uint64_t n) { return std::to_string(n); }

}  // namespace

StoreResult<Manifest> parse_manifest(std::string_view bytes) {
  Manifest m;
  ManifestReader reader(m);
  if (auto ok = detail::SaxBase::run(reader, bytes); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_manifest(m); !ok) return std::unexpected(ok.error());
  return m;
}

// Checks the rules that span entries. Files laid end to end form one stream, and the chunks must
// cut that same stream into pieces without gap or overlap; chunk borders need not fall on file
// borders. The first broken rule is the one reported.
StoreStatus validate_manifest(const Manifest& m) {
  auto bad = [](std::string text) { return store_fail(StoreError::bad_manifest(std::move(text))); };
  if (m.format != kManifestFormat) return bad("unknown format " + num(m.format));
  if (!is_game_id(m.game)) return bad("game id must be [a-z0-9_-]{1,32}");
  // Comes before the set below reserves room for one entry per file.
  if (m.files.size() > kMaxEntries || m.chunks.size() > kMaxEntries) return bad("too many entries");

  std::unordered_set<std::string> seen;
  seen.reserve(m.files.size());
  std::uint64_t total = 0;
  for (const FileEntry& f : m.files) {
    if (auto ok = check_rel_path(f.path); !ok) return std::unexpected(ok.error());
    // Paths are compared by their lower_key() form, so two spellings with the same key count as
    // duplicates.
    if (!seen.insert(lower_key(f.path)).second) return bad("duplicate path " + f.path);
    if (!is_lower_hex64(f.sha256)) return bad("bad sha256 for " + f.path);
    // Each offset is the sum of the sizes before it: files of 10, 0 and 5 bytes need offsets 0, 10
    // and 10. An empty file shares its offset with the one after it.
    if (f.offset != total) return bad("file " + f.path + " offset " + num(f.offset) + " != expected " + num(total));
    // Compares with the room left instead of adding first, since the unsigned sum would wrap
    // around and look small.
    if (f.size > std::numeric_limits<std::uint64_t>::max() - total) return bad("size overflow");
    total += f.size;
  }
  // An exact comparison, unlike the duplicate check above. A manifest without files fails here
  // too.
  if (std::ranges::none_of(m.files, [&](const FileEntry& f) { return f.path == m.exe; }))
    return bad("exe is not one of the files");

  std::uint64_t covered = 0;
  for (const Chunk& c : m.chunks) {
    if (!is_lower_hex64(c.hash)) return bad("bad chunk hash");
    if (c.size < 1 || c.size > kMaxChunkSize) return bad("chunk size " + num(c.size) + " out of range");
    // The same limit as max_compressed(), which bounds how much of a chunk file is read.
    if (c.zsize > c.size + kMaxChunkOverhead) return bad("chunk zsize " + num(c.zsize) + " too large");
    if (c.offset != covered) return bad("chunk offset " + num(c.offset) + " != expected " + num(covered));
    covered += c.size;
  }
  // Catches chunks that stop short of the files' end or run past it. With no chunks at all, only a
  // manifest of empty files passes.
  if (covered != total) return bad("chunks cover " + num(covered) + " bytes, files total " + num(total));
  return {};
}

namespace {

// Writes one JSON object member by member, in the order they are added.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}
  ObjectWriter& text(std::string_view k, std::string_view v) {
    key(k);
    detail::append_json_string(out_, v);
    return *this;
  }
  ObjectWriter& num(std::string_view k, std::uint64_t v) {
    key(k);
    detail::append_u64(out_, v);
    return *this;
  }
  template <class T, class Each>
  ObjectWriter& list(std::string_view k, const std::vector<T>& items, Each each) {
    key(k);
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      each(items[i]);
    }
    out_ += ']';
    return *this;
  }
  void close() { out_ += first_ ? "{}" : "}"; }

 private:
  // Writes the opening brace with the first member and a comma before each later one, so the chain
  // of calls needs close() at its end to finish the object.
  void key(std::string_view k) {
    out_ += first_ ? '{' : ',';
    first_ = false;
    detail::append_json_string(out_, k);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string manifest_to_json(const Manifest& m) {
  std::string out;
  // A size estimate to spare reallocations; longer paths or texts just make the string grow.
  out.reserve(256 + m.files.size() * 160 + m.chunks.size() * 120);
  auto text = [&](const std::string& t) { detail::append_json_string(out, t); };
  ObjectWriter(out)
      .num("format", m.format)
      .text("game", m.game)
      .text("name", m.name)
      .num("version", m.version)
      .text("exe", m.exe)
      .list("args", m.args, text)
      .list("notes", m.notes, text)
      .text("published", m.published)
      .list("files", m.files,
            [&](const FileEntry& f) {
              // The nested writer appends to the same string, between the brackets and commas that
              // list() puts around the elements.
              ObjectWriter(out).text("path", f.path).num("size", f.size).text("sha256", f.sha256).num("offset", f.offset).close();
            })
      .list("chunks", m.chunks,
            [&](const Chunk& c) {
              ObjectWriter(out).text("hash", c.hash).num("offset", c.offset).num("size", c.size).num("zsize", c.zsize).close();
            })
      .close();
  return out;
}

// A file that cannot be read, is not proper JSON or breaks a manifest rule gives nullopt alike;
// the reason is dropped.
std::optional<Manifest> read_installed(const std::filesystem::path& game_folder, std::string_view file) {
  auto bytes = read_metadata_file(game_folder, file);
  if (!bytes) return std::nullopt;
  auto m = parse_manifest(*bytes);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Does not validate m: a record that breaks a rule is written all the same, and read_installed()
// then returns nullopt for it.
StoreStatus write_installed(const std::filesystem::path& game_folder, const Manifest& m) {
  if (auto ok = write_metadata_file(game_folder, kInstalledFile, manifest_to_json(m), Durability::Synced); !ok)
    return store_fail(StoreError::io(ok.error()));
  return {};
}

}  // namespace ulvo::core

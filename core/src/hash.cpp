/*
 * Computes SHA-256 digests and keeps a per-folder JSON cache of file size, time and digest, so
 * that installed files can be compared with a manifest. One incremental hasher does the digest
 * work, and a bounded read loop feeds it from a descriptor. Cache text goes first to a strict
 * scanner and, if that gives up, to an event-driven reader that accepts more and words the errors.
 * The quick check joins these parts: cached entries and file metadata stand in for file content,
 * except that the program file must be hashed again before the answer can be true.
 */
#include "ulvo/core/hash.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "internal.hpp"
#include "ulvo/core/paths.hpp"

namespace ulvo::core {

// ---- SHA-256 ----------------------------------------------------------------------------------

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() { reset(); }
  ~State() { EVP_MD_CTX_free(ctx); }
  // Runs on construction and again after each finished digest, so the same context serves one
  // message after another.
  void reset() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {}
// Defaulted here, where State is a complete type, because unique_ptr needs that to delete it.
Sha256::~Sha256() = default;
// A moved-from hasher has a null s_, so it may only be destroyed or assigned to; update() and
// finish_hex() would dereference null.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::finish_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, digest, &len);
  // Finalising ends the message in the context; starting a new one here lets the next update()
  // begin from nothing.
  s_->reset();
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xA3 gives 'a' (10), then '3'.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

// Hashes from the descriptor's current offset, so a caller wanting the whole file must stand at
// its start. The descriptor is borrowed: it stays open, with its offset moved. A shorter file is
// no error here; its digest simply covers fewer bytes, and the caller's comparison shows the
// difference.
FsResult<std::string> sha256_fd(int fd, std::uint64_t expected_size, const std::atomic<bool>* cancel) {
  // One byte past the expected size is enough to show a longer file as a mismatch.
  const std::uint64_t limit = expected_size == UINT64_MAX ? expected_size : expected_size + 1;
  // Sized to the file and left unfilled: zeroing a fresh megabyte per small file cost more than
  // hashing it.
  const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBufferBytes, std::max<std::uint64_t>(limit, 1)));
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  Sha256 h;
  std::uint64_t total = 0;
  // With an expected size of 5 the limit is 6: a matching file gives 5 bytes, then a read for 1
  // more returns 0 and ends the loop. A longer file stops at 6 bytes.
  while (total < limit) {
    // Looked at before each read, so a cancel takes effect within one buffer's work; a null
    // pointer means the hash cannot be cancelled.
    if (cancel && cancel->load()) return std::unexpected(make_error_code(FsErrc::cancelled));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, limit - total));
    const ssize_t got = ::read(fd, buf.get(), want);
    if (got < 0) {
      // An interrupted read took no bytes, so repeating it neither skips nor doubles any.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (got == 0) break;
    h.update(std::string_view(buf.get(), static_cast<std::size_t>(got)));
    total += static_cast<std::uint64_t>(got);
  }
  return h.finish_hex();
}

FsResult<std::string> sha256_file(const std::filesystem::path& game_folder, const std::filesystem::path& rel,
                                  std::uint64_t expected_size, const std::atomic<bool>* cancel) {
  auto fd = open_file_no_follow(game_folder, rel);
  if (!fd) return std::unexpected(fd.error());
  return sha256_fd(fd->get(), expected_size, cancel);
}

// ---- file times -------------------------------------------------------------------------------

std::uint64_t filetime_to_unix_ns(std::int64_t filetime) {
  constexpr std::int64_t kEpoch = 116444736000000000;  // 100 ns ticks from 1601 to 1970
  // Times before 1970 become 0, the value quick_check() refuses to accept as proof that a file is
  // unchanged.
  if (filetime < kEpoch) return 0;
  const auto d = static_cast<std::uint64_t>(filetime - kEpoch);
  // Whole seconds and the remaining ticks are converted apart: 15000000 ticks give 1 * 1000000000
  // + 5000000 * 100 = 1500000000 ns.
  return (d / 10000000) * 1000000000 + (d % 10000000) * 100;
}

// Drops what is finer than 100 ns, so 123456789 ns counts as 123456700. Cached and fresh times are
// compared for equality, so both must be rounded this way.
std::uint64_t unix_time_to_ns(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return 0;
  // Counted in the rule's 100 ns ticks, in the rule's wrapping arithmetic.
  return static_cast<std::uint64_t>(seconds) * 1000000000u + (nanoseconds / 100u) * 100u;
}

// ---- hashes.json ------------------------------------------------------------------------------

namespace {

using detail::Found;

// {"files": {path: [size, mtime_ns, sha256], ...}}, read event by event. The top level is a record
// (each key once, unknown ones skipped); "files" is a free map, where a later member for the same
// path wins.
class HashCacheReader : public detail::ValueEvents<HashCacheReader> {
 public:
  // Holds a reference to the caller's cache and fills it as entries close; after a failed parse it
  // may hold part of them.
  explicit HashCacheReader(HashCache& c) : c_(c) {}

  bool open_object() {
    switch (at_) {
      case At::Root: at_ = At::Top; return true;
      case At::FilesValue: at_ = At::Files; return true;
      case At::Files: return type_error(Found::Map, "a tuple of size 3");
      default: return type_error(Found::Map, "u64 or a string");
    }
  }

  bool open_array() {
    switch (at_) {
      case At::Root: return type_error(Found::Sequence, "struct HashCache");
      case At::FilesValue: return type_error(Found::Sequence, "a map");
      // The previous entry was moved into the map, so both the count and the entry start afresh.
      case At::Files: at_ = At::Entry; item_ = 0; entry_ = {}; return true;
      default: return type_error(Found::Sequence, "u64 or a string");
    }
  }

  // Keys inside a skipped value are ignored. At the top level a key selects the next state; inside
  // "files" it is a path, kept until its array closes.
  bool key(string_t& k) {
    if (skip_active()) return true;
    if (at_ == At::Top) {
      if (k != "files") {
        // Skipped whatever its value, but named once, as every member of a record.
        if (std::ranges::find(unknown_, k) != unknown_.end()) return fail("duplicate field `" + k + "`");
        unknown_.push_back(k);
        skip_next();
        return true;
      }
      if (seen_files_) return fail("duplicate field `files`");
      seen_files_ = true;
      at_ = At::FilesValue;
      return true;
    }
    path_ = std::move(k);  // inside "files"
    return true;
  }

  // Closing the map returns to the top level; closing the top level ends the document, and only
  // then can a missing "files" be known.
  bool close_object() {
    if (at_ == At::Files) {
      at_ = At::Top;
      return true;
    }
    if (!seen_files_) return fail("missing field `files`");
    at_ = At::Done;
    return true;
  }

  bool close_array() {
    // Catches arrays that are too short, such as [5,100] with length 2; a fourth scalar has
    // already failed in scalar().
    if (item_ != 3) return fail("invalid length " + std::to_string(item_) + ", expected a tuple of size 3");
    c_.files.insert_or_assign(std::move(path_), std::move(entry_));
    at_ = At::Files;
    return true;
  }

 private:
  // A document with one entry goes Root, Top, FilesValue, Files, Entry, Files, Top, Done.
  enum class At : std::uint8_t { Root, Top, FilesValue, Files, Entry, Done };

  friend ValueEvents;
  // Takes every plain value, with item_ telling which tuple place it fills: 0 the size, 1 the
  // time, 2 the digest.
  bool scalar(Found found, std::uint64_t n, std::string* s, bool negative) {
    if (scalar_skipped()) return true;
    switch (at_) {
      case At::Root: return type_error(found, "struct HashCache");
      case At::FilesValue: return type_error(found, "a map");
      case At::Files: return type_error(found, "a tuple of size 3");
      case At::Entry: break;
      default: return fail("unexpected value");
    }
    switch (item_) {
      case 0:
      case 1:
        if (found != Found::Integer) return type_error(found, "u64");
        if (negative) return range_error("u64");
        (item_ == 0 ? entry_.size : entry_.mtime_ns) = n;
        break;
      case 2:
        if (!s) return type_error(found, "a string");
        entry_.sha256 = std::move(*s);
        break;
      default: return fail("invalid length 4, expected a tuple of size 3");
    }
    ++item_;
    return true;
  }

  HashCache& c_;
  At at_ = At::Root;
  bool seen_files_ = false;
  std::vector<std::string> unknown_;
  std::string path_;
  HashCacheEntry entry_;
  int item_ = 0;
};

}  // namespace

namespace detail {

// Accepts only the plain layout that hash_cache_to_json() writes, with optional whitespace. An
// empty result is not a verdict on the text, only a sign that the general reader must decide.
std::optional<HashCache> parse_hash_cache_compact(std::string_view s) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  // Consumes the character only when it matches, so a failed try leaves the next alternative to be
  // tested at the same place.
  auto token = [&](char c) {
    space();
    if (i == s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  // A string without escapes, of well-formed UTF-8 and no control character.
  auto text = [&](std::string_view& out) {
    if (!token('"')) return false;
    const std::size_t start = i;
    while (i < s.size()) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b == '"') {
        // The view points into the input; it is copied when the entry is stored.
        out = s.substr(start, i - start);
        ++i;
        return true;
      }
      if (b == '\\' || b < 0x20) return false;
      if (b < 0x80) {
        ++i;
      } else if (next_utf8(s, i) == kBadUtf8) {
        return false;
      }
    }
    return false;
  };
  // A plain decimal u64: no sign, fraction, exponent or leading zero, and no overflow.
  auto number = [&](std::uint64_t& out) {
    space();
    auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    if (!digit()) return false;
    out = 0;
    if (s[i] == '0') {
      ++i;
    } else {
      for (; digit(); ++i) {
        const auto d = static_cast<std::uint64_t>(s[i] - '0');
        // Tests before multiplying: after 1844674407370955161 a final 5 still fits, giving
        // UINT64_MAX, while a 6 is refused.
        if (out > (UINT64_MAX - d) / 10) return false;
        out = out * 10 + d;
      }
    }
    // After a lone 0 another digit means a leading zero, so 07 is refused here.
    return i == s.size() || (s[i] != '.' && s[i] != 'e' && s[i] != 'E' && !digit());
  };

  HashCache c;
  std::string_view key;
  if (!token('{') || !text(key) || key != "files" || !token(':') || !token('{')) return std::nullopt;
  // Only a guess at the entry count; a wrong one affects allocation, not the result.
  c.files.reserve(s.size() / 96);
  if (!token('}')) {
    for (;;) {
      std::string_view path, sha;
      HashCacheEntry e;
      if (!text(path) || !token(':') || !token('[') || !number(e.size) || !token(',') || !number(e.mtime_ns) ||
          !token(',') || !text(sha) || !token(']'))
        return std::nullopt;
      e.sha256 = sha;
      // A repeated path takes the later entry, as in HashCacheReader, so both parsers agree.
      c.files.insert_or_assign(std::string(path), std::move(e));
      // A comma must be followed by another path, so a trailing comma fails at the next text().
      if (token(',')) continue;
      if (token('}')) break;
      return std::nullopt;
    }
  }
  if (!token('}')) return std::nullopt;
  space();
  if (i != s.size()) return std::nullopt;
  return c;
}

StoreResult<HashCache> parse_hash_cache_general(std::string_view bytes) {
  HashCache c;
  HashCacheReader reader(c);
  if (auto ok = SaxBase::run(reader, bytes); !ok) return std::unexpected(ok.error());
  return c;
}

}  // namespace detail

// Errors come from the general reader alone, which starts again from the first byte.
StoreResult<HashCache> parse_hash_cache(std::string_view bytes) {
  if (auto c = detail::parse_hash_cache_compact(bytes)) return std::move(*c);
  return detail::parse_hash_cache_general(bytes);
}

// Writes no whitespace: one entry gives {"files":{"a":[5,100,"ab"]}} and an empty cache
// {"files":{}}.
std::string hash_cache_to_json(const HashCache& cache) {
  std::string out;
  out.reserve(16 + cache.files.size() * 140);
  out += "{\"files\":{";
  bool first = true;
  for (const auto& [path, e] : cache.files) {
    if (!first) out += ',';
    first = false;
    detail::append_json_string(out, path);
    out += ":[";
    detail::append_u64(out, e.size);
    out += ',';
    detail::append_u64(out, e.mtime_ns);
    out += ',';
    detail::append_json_string(out, e.sha256);
    out += ']';
  }
  out += "}}";
  return out;
}

// A cache that is absent, unreadable or malformed comes back empty, and the caller cannot tell
// which; files then count as unknown.
HashCache load_hash_cache(const std::filesystem::path& game_folder) {
  auto bytes = read_metadata_file(game_folder, kHashesFile);
  if (!bytes) return {};
  auto cache = parse_hash_cache(*bytes);
  if (!cache) return {};
  return std::move(*cache);
}

StoreStatus save_hash_cache(const std::filesystem::path& game_folder, const HashCache& cache) {
  if (auto ok = write_metadata_file(game_folder, kHashesFile, hash_cache_to_json(cache), Durability::Lazy); !ok)
    return store_fail(StoreError::io(ok.error()));
  return {};
}

// Success means that no stored entry vouches for a distrusted path, not that the new cache was
// written. When saving fails, the old file may still hold such entries.
StoreStatus save_hash_cache_distrusting(const std::filesystem::path& game_folder, const HashCache& cache,
                                        const std::vector<std::string>& distrusted) {
  auto saved = save_hash_cache(game_folder, cache);
  if (saved) return saved;
  const HashCache left = load_hash_cache(game_folder);
  const bool vouches = std::any_of(distrusted.begin(), distrusted.end(),
                                   [&](const std::string& path) { return left.files.contains(path); });
  // The old cache names none of the distrusted paths, so it may stay and the failed save is not
  // reported.
  if (!vouches) return {};
  // The whole file goes, entries of other paths included; those files merely need hashing again.
  if (auto gone = remove_tree_no_follow(game_folder, std::filesystem::path(std::string(kMetaFolder)) /
                                                         std::string(kHashesFile));
      !gone)
    return store_fail(StoreError::io(gone.error()));
  return {};
}

// ---- quick check ------------------------------------------------------------------------------

namespace {

// The open program's metadata, as entry_info gives a file's.
FsResult<EntryInfo> open_file_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  EntryInfo info;
  info.kind = S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime_ns = unix_time_to_ns(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return info;
}

}  // namespace

// True only if every manifest file agrees with both cache and disk and the program's content
// matches. Any doubt or error gives false. Pass a negative program_fd to have the program opened
// by its path.
bool quick_check(const std::filesystem::path& game_folder, const Manifest& m, int program_fd) {
  const HashCache cache = load_hash_cache(game_folder);
  auto root = open_root(game_folder);
  if (!root) return false;

  // What the manifest and the cache alone decide comes first. The answer is the same in any
  // order, so the files are then looked at in name order: each folder is opened once.
  struct Item {
    std::filesystem::path rel;
    const FileEntry* file;
    const HashCacheEntry* cached;
  };
  std::vector<Item> items;
  items.reserve(m.files.size());
  const FileEntry* exe = nullptr;
  for (const FileEntry& f : m.files) {
    auto rel = check_rel_path(f.path);
    if (!rel) return false;
    auto it = cache.files.find(f.path);
    if (it == cache.files.end()) return false;
    const HashCacheEntry& e = it->second;
    // A time of 0 cannot identify a state of the file, so such an entry proves nothing.
    if (e.size != f.size || e.mtime_ns == 0 || e.sha256 != f.sha256) return false;
    items.push_back({std::move(*rel), &f, &e});
    if (!exe && f.path == m.exe) exe = &f;
  }
  std::vector<const Item*> order;
  order.reserve(items.size());
  // These pointers stay valid because items is complete by now and no longer grows.
  for (const Item& item : items) order.push_back(&item);
  std::sort(order.begin(), order.end(), [](const Item* a, const Item* b) { return a->rel.native() < b->rel.native(); });
  EntryInfoReader reader(root->get());
  for (const Item* item : order) {
    // When the caller holds the program open, its metadata comes from that descriptor, so the
    // checks concern the open file and not whatever its path names now.
    auto info = program_fd >= 0 && item->file == exe ? open_file_info(program_fd) : reader.info(item->rel);
    if (!info || info->kind != EntryKind::File || info->size != item->file->size ||
        info->mtime_ns != item->cached->mtime_ns)
      return false;
  }

  // The program file is always hashed in full, whatever the cache says: it is what runs.
  if (!exe) return false;
  if (program_fd >= 0) {
    // sha256_fd() reads from the current offset, so the descriptor is rewound first; one that
    // cannot seek fails the check. Afterwards the offset is left where the hashing stopped.
    if (::lseek(program_fd, 0, SEEK_SET) != 0) return false;
    auto digest = sha256_fd(program_fd, exe->size);
    return digest && *digest == exe->sha256;
  }
  auto exe_rel = check_rel_path(m.exe);
  if (!exe_rel) return false;
  auto fd = open_file_at(root->get(), *exe_rel);
  if (!fd) return false;
  auto digest = sha256_fd(fd->get(), exe->size);
  return digest && *digest == exe->sha256;
}

}  // namespace ulvo::core

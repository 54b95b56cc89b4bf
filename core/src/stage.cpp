// The stage: the changed files of an install, assembled in .ulvo/stage as their chunks come in,
// before their commit (commit.cpp).
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "install_internal.hpp"
#include "ulvo/core/paths.hpp"

namespace ulvo::core::detail {

namespace {

namespace fs = std::filesystem;

std::uint64_t end_of(const FileEntry& f) { return f.offset + f.size; }
std::uint64_t end_of(const Chunk& c) { return c.offset + c.size; }

// A piece of this many bytes starts its write-back as soon as it is written, so that the disk
// works while the threads decode and the forced write at the commit finds little left to do. The
// tails of small files are left to that forced write: a disk request per small file would cost
// more than writing it.
constexpr std::uint64_t kPushBytes = std::uint64_t{1} << 20;

HashCacheEntry entry_of(const struct stat& st, const std::string& sha256) {
  return {static_cast<std::uint64_t>(st.st_size),
          unix_time_to_ns(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)), sha256};
}

StoreStatus pwrite_all(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (put < 0) {
      if (errno == EINTR) continue;
      return io_fail();
    }
    if (put == 0) return store_fail(StoreError::io(std::string("failed to write whole buffer")));
    bytes.remove_prefix(static_cast<std::size_t>(put));
    at += static_cast<std::uint64_t>(put);
  }
  return {};
}

// Removes everything below the stage folder rel but the kept files and the folders on their way.
void prune(int stage_fd, const fs::path& rel, const std::unordered_set<std::string>& files,
           const std::unordered_set<std::string>& folders) {
  auto fd = open_folder_readable(stage_fd, rel);
  if (!fd) return;
  auto look = open_folder_at(fd->get(), {});
  if (!look) return;
  DIR* dir = ::fdopendir(fd->release());
  if (!dir) return;
  std::vector<std::string> gone, below;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = (rel / name).generic_string();
    auto info = entry_info_in(look->get(), name);
    if (info && info->kind == EntryKind::Folder && folders.contains(path)) {
      below.push_back(name);
    } else if (!(info && info->kind == EntryKind::File && files.contains(path))) {
      gone.push_back(name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : gone) (void)remove_tree_at(look->get(), name);
  for (const std::string& name : below) prune(stage_fd, rel / name, files, folders);
}

}  // namespace

// A file to write.
struct Stage::Target {
  std::size_t file = 0;  // manifest index
  fs::path rel;
  mode_t mode = 0644;
  std::size_t span = SIZE_MAX;  // in spans_, for a file of several chunks
};

// The bytes [from, to) of a needed chunk belong to a target.
struct Stage::Piece {
  std::size_t target = 0;
  std::uint64_t from = 0, to = 0;
};

// A file of several chunks: written by whichever threads decode them, through one descriptor
// that the first of them opens, and hashed in stream order as they land.
struct Stage::Span {
  std::mutex mutex;
  UniqueFd fd;
  std::size_t first = 0;      // its first chunk
  std::vector<char> landed;   // by chunk - first
  std::size_t hashed = 0;     // chunks hashed so far, in order
  bool hashing = false;       // a thread is hashing: it also takes the chunks that land meanwhile
  Sha256 sha;
};

Stage::Stage(const InstallRun& run, UniqueFd stage) : run_(run), stage_(std::move(stage)) {}
Stage::~Stage() = default;

StoreResult<std::unique_ptr<Stage>> Stage::prepare(const InstallRun& run, const InstallPlan& plan) {
  const std::string name(kStageFolder);
  auto there = entry_info_at(run.meta.get(), name);
  if (!there) return store_fail(io(there.error()));
  if (there->kind != EntryKind::Folder) {
    // Nothing of ours stands there; a link in its place is removed itself.
    if (auto ok = remove_tree_at(run.meta.get(), name); !ok) return store_fail(io(ok.error()));
  }
  auto stage_fd = own_folder_at(run.meta.get(), name, Planted::Replace);
  if (!stage_fd) return store_fail(io(stage_fd.error()));
  std::unique_ptr<Stage> stage(new Stage(run, std::move(*stage_fd)));
  stage->left_ = there->kind == EntryKind::Folder;
  if (auto ok = stage->plan_targets(plan); !ok) return std::unexpected(ok.error());
  return stage;
}

StoreStatus Stage::plan_targets(const InstallPlan& plan) {
  const Manifest& m = run_.m;
  const fs::path shown = run_.game_folder / std::string(kMetaFolder) / std::string(kStageFolder);
  std::vector<std::size_t> position(m.chunks.size(), SIZE_MAX);
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    if (plan.good[i]) continue;
    const FileEntry& f = m.files[i];
    auto rel = check_rel_path(f.path);
    if (!rel) return std::unexpected(rel.error());
    if (rel->has_parent_path()) folders.insert(rel->parent_path());
    Target t{i, std::move(*rel), static_cast<mode_t>(f.path == m.exe ? 0755 : 0644), SIZE_MAX};
    const std::size_t first = chunk_at(m.chunks, f.offset);
    std::size_t last = first;
    for (std::size_t j = first; f.size > 0 && j < m.chunks.size() && m.chunks[j].offset < end_of(f); ++j) {
      last = j;
      if (position[j] == SIZE_MAX) {
        position[j] = 0;
        needed_.push_back(j);
      }
    }
    if (f.size > 0 && last > first) {
      t.span = spans_.size();
      spans_.push_back(std::make_unique<Span>());
      spans_.back()->first = first;
      spans_.back()->landed.assign(last - first + 1, 0);
    }
    targets_.push_back(std::move(t));
  }
  std::sort(needed_.begin(), needed_.end());
  for (std::size_t p = 0; p < needed_.size(); ++p) position[needed_[p]] = p;
  pieces_.resize(needed_.size());
  whole_.assign(needed_.size(), 0);
  std::vector<std::uint64_t> covered(needed_.size(), 0);
  for (std::size_t k = 0; k < targets_.size(); ++k) {
    const FileEntry& f = m.files[targets_[k].file];
    for (std::size_t j = chunk_at(m.chunks, f.offset); f.size > 0 && j < m.chunks.size() && m.chunks[j].offset < end_of(f);
         ++j) {
      const Chunk& c = m.chunks[j];
      const Piece piece{k, std::max(f.offset, c.offset) - c.offset, std::min(end_of(f), end_of(c)) - c.offset};
      pieces_[position[j]].push_back(piece);
      covered[position[j]] += piece.to - piece.from;
    }
  }
  for (std::size_t p = 0; p < needed_.size(); ++p) whole_[p] = covered[p] == m.chunks[needed_[p]].size;
  entries_.resize(m.files.size());
  done_ = std::make_unique<std::atomic<bool>[]>(targets_.size());

  if (left_) {
    // What an earlier attempt left: its files of this install stay, to be judged chunk by chunk;
    // everything else goes, so that nothing but this install's files ever leaves the stage.
    std::unordered_set<std::string> keep_files, keep_folders;
    for (const Target& t : targets_) {
      keep_files.insert(t.rel.generic_string());
      for (fs::path p = t.rel.parent_path(); !p.empty(); p = p.parent_path()) keep_folders.insert(p.generic_string());
    }
    prune(stage_.get(), {}, keep_files, keep_folders);
  }
  // The folders first, the shallower ones first; then the files of no bytes.
  for (const fs::path& folder : folders) {
    auto made = create_parents_no_links(stage_.get(), shown, folder / "x");
    if (!made) return std::unexpected(made.error());
  }
  for (std::size_t k = 0; k < targets_.size(); ++k) {
    const Target& t = targets_[k];
    const FileEntry& f = m.files[t.file];
    if (f.size != 0) continue;
    auto fd = create_new_file_below(stage_.get(), t.rel, t.mode);
    struct stat st {};
    if (!fd) return store_fail(io(fd.error()));
    if (::fstat(fd->get(), &st) != 0) return io_fail();
    if (sha256_hex({}) != f.sha256) return store_fail(StoreError::hash_mismatch(f.path));
    entries_[t.file] = entry_of(st, f.sha256);
    done_[k].store(true);
  }
  return {};
}

StoreResult<int> Stage::span_fd(const Target& t, bool create) {
  Span& s = *spans_[t.span];
  std::lock_guard lock(s.mutex);
  if (s.fd) return s.fd.get();
  const std::uint64_t size = run_.m.files[t.file].size;
  // A file an earlier attempt began keeps the chunks it holds; cut to its size, it cannot end
  // longer than the file it is to be.
  auto fd = left_ ? open_file_at(stage_.get(), t.rel, true) : FsResult<UniqueFd>(std::unexpected(std::error_code()));
  if (fd) {
    if (::ftruncate(fd->get(), static_cast<off_t>(size)) != 0 || ::fchmod(fd->get(), t.mode) != 0) return io_fail();
  } else if (!create) {
    return -1;
  } else {
    fd = create_new_file_below(stage_.get(), t.rel, t.mode, true);
    if (!fd) return store_fail(io(fd.error()));
  }
  s.fd = std::move(*fd);
  return s.fd.get();
}

StoreStatus Stage::recover(Worker& w, const Download& d, bool& found) {
  found = false;
  if (!left_ || !kept_here(d)) return {};
  const std::size_t p = d.positions[0];
  const Chunk& c = run_.m.chunks[needed_[p]];
  if (!w.readback_) w.readback_ = std::make_unique_for_overwrite<char[]>(kHashBufferBytes);
  w.finished_.clear();
  Sha256 chunk_sha, file_sha;
  // Reads [at, end) of the file into the chunk's hash (and the file's, for a file of this chunk
  // alone); false when the file holds less.
  auto read = [&](int fd, std::uint64_t at, std::uint64_t end, bool whole_file) {
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBufferBytes, end - at));
      const ssize_t got = ::pread(fd, w.readback_.get(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      const std::string_view bytes(w.readback_.get(), static_cast<std::size_t>(got));
      chunk_sha.update(bytes);
      if (whole_file) file_sha.update(bytes);
      at += static_cast<std::uint64_t>(got);
    }
    return true;
  };
  for (const Piece& piece : pieces_[p]) {
    const Target& t = targets_[piece.target];
    const FileEntry& f = run_.m.files[t.file];
    if (t.span != SIZE_MAX) {
      auto fd = span_fd(t, false);
      if (!fd) return std::unexpected(fd.error());
      if (*fd < 0) return {};
      const std::uint64_t at = c.offset + piece.from - f.offset;
      if (!read(*fd, at, at + piece.to - piece.from, false)) return {};
      continue;
    }
    // Opened as for writing: a second name of the file (a hard link) is not taken in.
    auto fd = open_file_at(stage_.get(), t.rel, true);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != f.size) return {};
    if (!read(fd->get(), 0, f.size, true)) return {};
    if (::fchmod(fd->get(), t.mode) != 0) return io_fail();
    w.finished_.push_back({piece.target, file_sha.finish_hex() == f.sha256, entry_of(st, f.sha256)});
  }
  found = chunk_sha.finish_hex() == c.hash;
  return {};
}

StoreStatus Stage::place(Worker& w, std::string_view compressed, const Download& d, bool& bad_chunk) {
  const Chunk& c = run_.m.chunks[d.chunk];
  w.finished_.clear();
  w.cursors_.clear();
  w.cursors_.resize(d.positions.size());
  std::optional<StoreError> write_error;
  auto sink = [&](std::string_view bytes, std::uint64_t at) -> StoreStatus {
    for (std::size_t slot = 0; slot < d.positions.size(); ++slot) {
      const auto& pieces = pieces_[d.positions[slot]];
      const std::uint64_t chunk_offset = run_.m.chunks[needed_[d.positions[slot]]].offset;
      Worker::Cursor& cur = w.cursors_[slot];
      for (std::size_t q = cur.piece; q < pieces.size() && pieces[q].from < at + bytes.size(); ++q) {
        if (auto ok = write_piece(w, slot, pieces[q], bytes, at, chunk_offset); !ok) {
          write_error = ok.error();
          return ok;
        }
      }
    }
    return {};
  };
  auto ok = w.decoder_.stream(compressed, c, sink);
  bad_chunk = !ok && !write_error;
  if (!ok) w.cursors_.clear();  // closes a file left half written
  return ok;
}

StoreStatus Stage::write_piece(Worker& w, std::size_t slot, const Piece& piece, std::string_view bytes,
                               std::uint64_t at, std::uint64_t chunk_offset) {
  Worker::Cursor& cur = w.cursors_[slot];
  const std::uint64_t from = std::max(piece.from, at), to = std::min(piece.to, at + bytes.size());
  if (from >= to) return {};
  const std::string_view part = bytes.substr(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from));
  const Target& t = targets_[piece.target];
  const FileEntry& f = run_.m.files[t.file];
  const bool piece_ends = to == piece.to;
  if (t.span != SIZE_MAX) {
    auto opened = span_fd(t, true);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    const std::uint64_t file_at = chunk_offset + from - f.offset;
    if (auto ok = pwrite_all(fd, part, file_at); !ok) return ok;
    if (piece_ends) {
      const std::uint64_t begin = chunk_offset + piece.from - f.offset, length = piece.to - piece.from;
      if (length >= kPushBytes)
        ::sync_file_range(fd, static_cast<off_t>(begin), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
      ++cur.piece;
    }
    return {};
  }
  if (from == piece.from) {
    // Created again when an earlier try at this chunk left it half written.
    auto made = create_new_file_below(stage_.get(), t.rel, t.mode);
    if (!made) return store_fail(io(made.error()));
    cur.fd = std::move(*made);
  }
  cur.sha.update(part);
  if (auto ok = write_all(cur.fd.get(), part); !ok) return ok;
  if (!piece_ends) return {};
  if (f.size >= kPushBytes) ::sync_file_range(cur.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  // A rename keeps the file's time, so what the staged file shows now is what the cache records.
  struct stat st {};
  if (::fstat(cur.fd.get(), &st) != 0) return io_fail();
  if (::close(cur.fd.release()) != 0) return io_fail();
  w.finished_.push_back({piece.target, cur.sha.finish_hex() == f.sha256, entry_of(st, f.sha256)});
  ++cur.piece;
  return {};
}

StoreStatus Stage::landed(Worker& w, const Download& d) {
  for (const Worker::Finished& done : w.finished_) {
    const std::size_t file = targets_[done.target].file;
    if (!done.right) return store_fail(StoreError::hash_mismatch(run_.m.files[file].path));
    entries_[file] = done.entry;
    done_[done.target].store(true);
  }
  w.finished_.clear();
  for (std::size_t p : d.positions) {
    for (const Piece& piece : pieces_[p]) {
      const Target& t = targets_[piece.target];
      if (t.span == SIZE_MAX) continue;
      if (auto ok = span_landed(w, t, needed_[p]); !ok) return ok;
    }
  }
  return {};
}

StoreStatus Stage::span_landed(Worker& w, const Target& t, std::size_t chunk) {
  Span& s = *spans_[t.span];
  const FileEntry& f = run_.m.files[t.file];
  std::unique_lock lock(s.mutex);
  s.landed[chunk - s.first] = 1;
  if (s.hashing) return {};
  s.hashing = true;
  if (!w.readback_) w.readback_ = std::make_unique_for_overwrite<char[]>(kHashBufferBytes);
  while (s.hashed < s.landed.size() && s.landed[s.hashed]) {
    const Chunk& c = run_.m.chunks[s.first + s.hashed];
    std::uint64_t at = std::max(f.offset, c.offset) - f.offset;
    const std::uint64_t end = std::min(end_of(f), end_of(c)) - f.offset;
    lock.unlock();
    // Only this thread hashes now; the others only mark what lands.
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBufferBytes, end - at));
      const ssize_t got = ::pread(s.fd.get(), w.readback_.get(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        const std::error_code ec = got < 0 ? last_error() : std::make_error_code(std::errc::io_error);
        lock.lock();
        s.hashing = false;
        return store_fail(io(ec));
      }
      s.sha.update({w.readback_.get(), static_cast<std::size_t>(got)});
      at += static_cast<std::uint64_t>(got);
    }
    lock.lock();
    ++s.hashed;
  }
  s.hashing = false;
  if (s.hashed < s.landed.size()) return {};
  // Every chunk of the file has landed and been hashed: no thread writes to it any more.
  struct stat st {};
  if (::fstat(s.fd.get(), &st) != 0) return io_fail();
  if (::close(s.fd.release()) != 0) return io_fail();
  if (s.sha.finish_hex() != f.sha256) return store_fail(StoreError::hash_mismatch(f.path));
  entries_[t.file] = entry_of(st, f.sha256);
  done_[static_cast<std::size_t>(&t - targets_.data())].store(true);
  return {};
}

StoreResult<Staged> Stage::finish() const {
  Staged out;
  for (std::size_t i = 0; i < run_.m.files.size(); ++i)
    if (!entries_[i].sha256.empty()) out.written.push_back(i);
  for (std::size_t k = 0; k < targets_.size(); ++k)
    if (!done_[k].load()) return store_fail(StoreError::io(run_.m.files[targets_[k].file].path + " was not staged"));
  out.entries = entries_;
  return out;
}

}  // namespace ulvo::core::detail

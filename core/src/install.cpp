#include "ulvo/core/install.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <unordered_map>

#include "install_internal.hpp"
#include "ulvo/core/folder_lock.hpp"
#include "ulvo/core/paths.hpp"

namespace ulvo::core {

using detail::InstallPlan;
using detail::InstallRun;
using detail::io;
using detail::last_error;

std::optional<Manifest> read_previous_manifest(const std::filesystem::path& game_folder) {
  if (auto m = read_installed(game_folder, kInstalledFile)) return m;
  return read_installed(game_folder, kInstalledPrevFile);
}

std::unordered_set<std::string> lowercase_path_set(const Manifest& m) {
  std::unordered_set<std::string> set;
  set.reserve(m.files.size());
  for (const FileEntry& f : m.files) set.insert(lower_key(f.path));
  return set;
}

namespace {

// The digest of a file whose size and time the cache does not vouch for, with the size and time
// of the very file that was hashed.
struct Hashed {
  std::string digest;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
};

StoreResult<Hashed> hash_file(int root_fd, const std::filesystem::path& rel, std::uint64_t expected_size,
                              const CancelFlag& cancel) {
  auto fd = open_file_at(root_fd, rel);
  if (!fd) return store_fail(io(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return store_fail(io(last_error()));
  auto digest = sha256_fd(fd->get(), expected_size, &cancel);
  if (!digest) return store_fail(digest.error() == FsErrc::cancelled ? StoreError::cancelled() : io(digest.error()));
  return Hashed{std::move(*digest), static_cast<std::uint64_t>(st.st_size),
                unix_time_to_ns(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec))};
}

StoreResult<InstallPlan> plan_files(InstallRun& run) {
  const Manifest& m = run.m;
  InstallPlan plan;
  // Until the commit the files stay as they are, and so does what the cache knows of them: an
  // update that stops before it (a full disk, a cancel, a lost network) leaves the installed
  // version's entries in place, also for the files the new version changes. The loaded cache is
  // brought up to date path by path; each path is looked up before its own entry changes.
  HashCache& known = plan.on_disk;
  known = load_hash_cache(run.game_folder);
  plan.good.assign(m.files.size(), 0);
  auto judge = [&](std::size_t i, HashCacheEntry entry) {
    if (entry.sha256 != m.files[i].sha256) return;
    plan.good[i] = 1;
    plan.cache.files.insert_or_assign(m.files[i].path, std::move(entry));
  };
  // The files the cache does not vouch for, hashed afterwards on all the install's threads.
  struct Unknown {
    std::size_t file;
    std::filesystem::path rel;
    StoreResult<Hashed> hashed = std::unexpected(StoreError::cancelled());  // until hashed
  };
  std::vector<Unknown> unknown;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const FileEntry& f = m.files[i];
    if (run.cancel.load()) return store_fail(StoreError::cancelled());
    auto rel = check_rel_path(f.path);
    if (!rel) return std::unexpected(rel.error());
    // Without following links: a link here or on the way is not a plain file, so not good.
    auto info = entry_info_at(run.root.get(), *rel);
    if (!info || info->kind != EntryKind::File) {
      known.files.erase(f.path);
      continue;
    }
    auto cached = known.files.find(f.path);
    const bool vouched = cached != known.files.end() && cached->second.size == info->size &&
                         info->mtime_ns != 0 && cached->second.mtime_ns == info->mtime_ns;
    if (info->size != f.size) {
      if (!vouched) known.files.erase(f.path);  // an entry that still fits the file stays
      continue;
    }
    if (vouched) {
      judge(i, HashCacheEntry{info->size, info->mtime_ns, cached->second.sha256});
    } else {
      unknown.push_back({i, std::move(*rel)});
    }
  }

  std::atomic<std::size_t> next{0};
  auto hash_some = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < unknown.size();) {
      Unknown& u = unknown[k];
      u.hashed = hash_file(run.root.get(), u.rel, m.files[u.file].size, run.cancel);
      if (!u.hashed && u.hashed.error().kind == StoreErrorKind::Cancelled) return;
    }
  };
  detail::FirstError thrown;
  detail::run_workers(std::min<std::size_t>(unknown.size(), kMaxDownloadThreads), true, hash_some,
                      [&](StoreError e) { thrown.record(std::move(e)); });
  if (auto ok = thrown.take(); !ok) return std::unexpected(ok.error());
  // In manifest order, as if hashed one after the other: the first file that could not be
  // hashed ends the planning.
  for (Unknown& u : unknown) {
    if (!u.hashed) return std::unexpected(std::move(u.hashed.error()));
    HashCacheEntry entry{u.hashed->size, u.hashed->mtime_ns, std::move(u.hashed->digest)};
    // What the file holds now, right for this version or not.
    known.files.insert_or_assign(m.files[u.file].path, entry);
    if (entry.size == m.files[u.file].size) judge(u.file, std::move(entry));
  }
  return plan;
}

// Chunks with equal hashes share one chunk file, so each distinct hash is one download.
std::vector<detail::Download> downloads_of(const Manifest& m, const std::vector<std::size_t>& needed) {
  std::vector<detail::Download> out;
  std::unordered_map<std::string_view, std::size_t> by_hash;
  for (std::size_t p = 0; p < needed.size(); ++p) {
    const Chunk& c = m.chunks[needed[p]];
    auto [it, fresh] = by_hash.try_emplace(c.hash, out.size());
    if (fresh) out.push_back({needed[p], {}, 0});
    out[it->second].positions.push_back(p);
    out[it->second].zbytes += c.zsize;
  }
  return out;
}

// A chunk file being written as "{hash}.part", given its name once the chunk checks out and
// removed when it does not. Chunk files are a cache whose every byte is checked before use (a
// chunk torn by a power cut is fetched again), so nothing forces them to disk.
class PartFile {
 public:
  PartFile(int chunks_fd, const std::string& hash) : dir_(chunks_fd), part_(hash + ".part"), name_(hash) {}

  void write(std::string_view bytes) {
    // A part file is left over from an earlier attempt and may be anything by now.
    auto fd = detail::create_file_at(dir_, part_, 0644);
    if (!fd) {
      written_ = std::unexpected(std::move(fd.error()));
      return;
    }
    fd_ = std::move(*fd);
    written_ = detail::write_all(fd_.get(), bytes);
  }

  // The outcome of the write, once the chunk has been found good.
  StoreStatus finish() {
    if (!written_) return written_;
    if (::close(fd_.release()) != 0) return store_fail(io(last_error()));
    if (::renameat(dir_, part_.c_str(), dir_, name_.c_str()) != 0) return store_fail(io(last_error()));
    return {};
  }

  void discard() {
    fd_ = UniqueFd();
    ::unlinkat(dir_, part_.c_str(), 0);
  }

 private:
  int dir_;
  std::string part_;
  std::string name_;
  UniqueFd fd_;
  StoreStatus written_;
};

// Fetches the needed chunks on up to four threads and stages each as it arrives: every thread
// fetches, decodes, hashes and writes, so the decoding of one chunk overlaps the downloads of
// the others.
class DownloadPhase {
 public:
  DownloadPhase(InstallRun& run, ChunkFetcher& fetcher, detail::Stage& stage)
      : run_(run), fetcher_(fetcher), stage_(stage), downloads_(downloads_of(run.m, stage.needed())) {}

  StoreStatus run() {
    const std::size_t threads = std::min<std::size_t>(std::max<std::size_t>(downloads_.size(), 1), kMaxDownloadThreads);
    detail::run_workers(threads, false, [this] { worker(); }, [this](StoreError e) { errors_.record(std::move(e)); });
    if (auto failed = errors_.take(); !failed) return failed;
    if (run_.cancel.load()) return store_fail(StoreError::cancelled());
    return {};
  }

 private:
  void worker() {
    detail::Stage::Worker w;
    std::string kept;
    while (!errors_.aborted() && !run_.cancel.load()) {
      const std::size_t k = next_.fetch_add(1);
      if (k >= downloads_.size()) return;
      if (!take(downloads_[k], w, kept)) return;
    }
  }

  // One chunk: found where an earlier attempt kept it (in the stage, or in a chunk file that
  // checks out), else fetched and kept; staged either way. False when the phase is to stop.
  bool take(const detail::Download& d, detail::Stage::Worker& w, std::string& kept) {
    const Chunk& c = run_.m.chunks[d.chunk];
    bool found = false;
    if (auto ok = stage_.recover(w, d, found); !ok) return record(std::move(ok.error()));
    if (found) return landed(d, w);
    bool bad_chunk = false;
    if (auto read = detail::read_chunk_file(run_.chunks.get(), c, kept)) {
      auto placed = stage_.place(w, kept, d, bad_chunk);
      if (placed) return landed(d, w);
      if (!bad_chunk) return record(std::move(placed.error()));
      ::unlinkat(run_.chunks.get(), c.hash.c_str(), 0);  // damaged: fetched again
    } else if (read.error() != std::errc::no_such_file_or_directory) {
      // Whatever stands at the name and is no readable chunk file (a link, a FIFO, a folder, a
      // file that cannot be read) goes, so that the new chunk file can take its place.
      (void)remove_tree_at(run_.chunks.get(), c.hash);
    }
    auto bytes = fetcher_.fetch(c);
    if (!bytes) return record(std::move(bytes.error()));
    const bool file = !stage_.kept_here(d);
    PartFile part(run_.chunks.get(), c.hash);
    if (file) part.write(*bytes);
    if (auto placed = stage_.place(w, *bytes, d, bad_chunk); !placed) {
      if (file) part.discard();
      return record(std::move(placed.error()));
    }
    if (file)
      if (auto ok = part.finish(); !ok) return record(std::move(ok.error()));
    return landed(d, w);
  }

  bool landed(const detail::Download& d, detail::Stage::Worker& w) {
    if (auto ok = stage_.landed(w, d); !ok) return record(std::move(ok.error()));
    const std::uint64_t done = done_bytes_.fetch_add(d.zbytes) + d.zbytes;
    const std::uint64_t items = done_items_.fetch_add(d.positions.size()) + d.positions.size();
    run_.progress.report({done, run_.total, items, run_.items, ProgressPhase::Fetching});
    return true;
  }

  bool record(StoreError e) { return errors_.record(std::move(e)); }

  InstallRun& run_;
  ChunkFetcher& fetcher_;
  detail::Stage& stage_;
  const std::vector<detail::Download> downloads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uint64_t> done_bytes_{0};
  std::atomic<std::uint64_t> done_items_{0};
  detail::FirstError errors_;
};

StoreStatus install(const std::filesystem::path& game_folder, const Manifest& m, ChunkFetcher& fetcher,
                    ProgressSink& progress, const CancelFlag& cancel, const SignedManifest* signed_manifest) {
  if (auto ok = validate_manifest(m); !ok) return ok;

  // The game folder itself comes from the settings and is trusted as given; below it nothing is
  // ever followed. One writer at a time: whoever holds the folder is waited for.
  auto lock = lock_game_folder(game_folder, {.wait = true, .create_meta = true, .cancel = &cancel});
  if (!lock) return std::unexpected(lock.error());
  InstallRun run{game_folder, m, progress, cancel, signed_manifest, {}, {}, {}, {}};
  auto root = open_root(game_folder);
  if (!root) return store_fail(io(root.error()));
  run.root = std::move(*root);
  auto meta = detail::own_folder_at(run.root.get(), std::string(kMetaFolder));
  if (!meta) return store_fail(io(meta.error()));
  run.meta = std::move(*meta);
  auto sync = detail::open_folder_readable(run.meta.get(), {});
  if (!sync) return store_fail(io(sync.error()));
  run.sync = std::move(*sync);
  auto chunks = detail::own_folder_at(run.meta.get(), std::string(kChunksFolder), detail::Planted::Replace);
  if (!chunks) return store_fail(io(chunks.error()));
  run.chunks = std::move(*chunks);

  progress.report({0, 0, 0, 0, ProgressPhase::Verifying});
  auto plan = plan_files(run);
  if (!plan) return std::unexpected(plan.error());
  (void)save_hash_cache(game_folder, plan->on_disk);  // a lost cache only costs a rehash

  auto stage = detail::Stage::prepare(run, *plan);
  if (!stage) return std::unexpected(stage.error());
  for (std::size_t j : (*stage)->needed()) run.total += m.chunks[j].zsize;
  run.items = (*stage)->needed().size();
  progress.report({0, run.total, 0, run.items, ProgressPhase::Fetching});

  DownloadPhase downloads(run, fetcher, **stage);
  const StoreStatus fetched = downloads.run();
  auto staged = fetched ? (*stage)->finish() : std::unexpected(fetched.error());
  if (!staged) return std::unexpected(staged.error());
  progress.report({run.total, run.total, run.items, run.items, ProgressPhase::Installing});
  if (cancel.load()) return store_fail(StoreError::cancelled());
  return detail::commit_staged(run, *plan, (*stage)->fd(), *staged);
}

}  // namespace

StoreStatus install_manifest(const std::filesystem::path& game_folder, const Manifest& m, ChunkFetcher& fetcher,
                             ProgressSink& progress, const CancelFlag& cancel) {
  try {
    return install(game_folder, m, fetcher, progress, cancel, nullptr);
  } catch (...) {
    return store_fail(detail::current_exception_error());
  }
}

StoreStatus install_manifest(const std::filesystem::path& game_folder, const Manifest& m, ChunkFetcher& fetcher,
                             ProgressSink& progress, const CancelFlag& cancel, const SignedManifest& signed_manifest) {
  try {
    return install(game_folder, m, fetcher, progress, cancel, &signed_manifest);
  } catch (...) {
    return store_fail(detail::current_exception_error());
  }
}

}  // namespace ulvo::core

#include "ulvo/core/verify.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "install_internal.hpp"
#include "ulvo/core/folder_lock.hpp"
#include "ulvo/core/paths.hpp"

namespace ulvo::core {

namespace {

enum class Status : std::uint8_t { Ok, Bad, Missing };

// Size and time stay zero unless the status is Ok, because only an Ok file gets an entry in the
// hash cache.
struct Outcome {
  Status status = Status::Ok;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
};

class VerifyPhase {
 public:
  VerifyPhase(int root_fd, const Manifest& m, ProgressSink& progress, const CancelFlag& cancel, std::uint64_t total)
      : root_fd_(root_fd), m_(m), progress_(progress), cancel_(cancel), total_(total), outcomes_(m.files.size()) {}

  // beside runs on a thread of its own while the files are hashed.
  StoreResult<std::vector<Outcome>> run(const std::function<void()>& beside) {
    const unsigned processors = std::thread::hardware_concurrency();
    const unsigned threads = processors == 0 ? 2 : std::min(processors, kMaxVerifyThreads);
    std::atomic<bool> taken{false};
    auto work = [&] {
      if (!taken.exchange(true)) return beside();
      worker();
    };
    detail::run_workers(threads + 1, true, work, [this](StoreError e) { record(std::move(e)); });
    if (error_) return store_fail(std::move(*error_));
    if (cancel_.load()) return store_fail(StoreError::cancelled());
    return std::move(outcomes_);
  }

 private:
  void worker() {
    if (cancel_.load()) return;
    for (;;) {
      if (failed()) return;
      // Each index goes to exactly one worker. The counter runs past the end, once per worker:
      // three files and two workers leave it at 5.
      const std::size_t k = next_.fetch_add(1);
      if (k >= m_.files.size()) return;
      check(k);
      if (cancel_.load()) return;
    }
  }

  void check(std::size_t k) {
    const FileEntry& f = m_.files[k];
    auto rel = check_rel_path(f.path);
    // A refused path or a failed read ends the whole phase; it does not mark the file as bad.
    if (!rel) return record(std::move(rel.error()));
    auto outcome = examine(*rel, f);
    if (!outcome) return record(std::move(outcome.error()));
    {
      std::lock_guard lock(outcomes_mutex_);
      outcomes_[k] = *outcome;
    }
    // fetch_add returns the value from before, so the file's own size is added again: 100 done and
    // a file of 50 gives 150. Bad and missing files count in full too, or the sum would never
    // reach the total.
    const std::uint64_t done = done_bytes_.fetch_add(f.size) + f.size;
    const std::uint64_t items = done_items_.fetch_add(1) + 1;
    progress_.report({done, total_, items, m_.files.size(), ProgressPhase::Verifying});
  }

  // Never through a link: a link here or on the way is not a plain file, so bad. One walk opens
  // the file and tells what stands there.
  StoreResult<Outcome> examine(const std::filesystem::path& rel, const FileEntry& f) {
    auto fd = open_file_at(root_fd_, rel);
    if (!fd) {
      if (fd.error() == std::errc::no_such_file_or_directory) return Outcome{Status::Missing};
      if (fd.error() == FsErrc::link_in_path || fd.error() == FsErrc::not_plain_file) return Outcome{Status::Bad};
      return store_fail(StoreError::io(fd.error()));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return store_fail(StoreError::io(std::error_code(errno, std::generic_category())));
    if (static_cast<std::uint64_t>(st.st_size) != f.size) return Outcome{Status::Bad};
    const std::uint64_t mtime_ns = unix_time_to_ns(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    auto digest = sha256_fd(fd->get(), f.size, &cancel_);
    // A stop while hashing leaves this file without an outcome: the phase ends as cancelled.
    if (!digest && digest.error() == FsErrc::cancelled) return store_fail(StoreError::cancelled());
    if (!digest) return store_fail(StoreError::io(digest.error()));
    if (*digest != f.sha256) return Outcome{Status::Bad};
    return Outcome{Status::Ok, f.size, mtime_ns};
  }

  // Asked before each new index, so after an error the workers finish the file in hand and take no
  // more.
  bool failed() {
    std::lock_guard lock(error_mutex_);
    return error_.has_value();
  }

  // The last error recorded is the one returned.
  void record(StoreError e) {
    std::lock_guard lock(error_mutex_);
    error_ = std::move(e);
  }

  const int root_fd_;
  const Manifest& m_;
  ProgressSink& progress_;
  const CancelFlag& cancel_;
  const std::uint64_t total_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uint64_t> done_bytes_{0};
  std::atomic<std::uint64_t> done_items_{0};
  std::mutex error_mutex_;
  std::optional<StoreError> error_;
  std::mutex outcomes_mutex_;
  std::vector<Outcome> outcomes_;
};

// Walks with an explicit stack instead of recursion and appends to `out` in no set order. Folders
// that cannot be opened are skipped without an error, links are neither followed nor reported, and
// an empty folder leaves no trace. Paths in `out` are relative to the root, not to `start`.
void walk_extra(int root_fd, const std::filesystem::path& start, const std::unordered_set<std::string>& lower_paths,
                std::vector<std::string>& out) {
  std::vector<std::filesystem::path> todo{start};
  while (!todo.empty()) {
    // Moved out before the pop, since pushes further down may reallocate the stack.
    const std::filesystem::path rel = std::move(todo.back());
    todo.pop_back();
    auto fd = detail::open_folder_readable(root_fd, rel);
    if (!fd) continue;
    auto list_fd = open_folder_at(fd->get(), {});  // O_PATH, for the no-follow looks below
    if (!list_fd) continue;
    DIR* dir = ::fdopendir(fd->release());
    if (!dir) continue;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Only the top level is exempt: a folder of the same name deeper down is walked like any
      // other.
      if (rel.empty() && name == kMetaFolder) continue;
      auto info = entry_info_at(list_fd->get(), name);
      if (!info) continue;
      switch (info->kind) {
        case EntryKind::Missing:  // gone since the listing
        case EntryKind::Link: break;
        case EntryKind::Folder: todo.push_back(rel / name); break;
        case EntryKind::File:
        case EntryKind::Other: {
          std::string text = valid_utf8((rel / name).generic_string());
          // A file whose path differs from the manifest's only in letter case is not extra. One
          // that is reported keeps its case from the disk.
          if (!lower_paths.contains(lower_key(text))) out.push_back(std::move(text));
          break;
        }
      }
    }
    ::closedir(dir);
  }
}

StoreResult<VerifyReport> verify(const std::filesystem::path& game_folder, const Manifest& m, ProgressSink& progress,
                                 const CancelFlag& cancel) {
  if (auto ok = validate_manifest(m); !ok) return std::unexpected(ok.error());
  std::uint64_t total = 0;
  for (const FileEntry& f : m.files) total += f.size;
  const std::uint64_t n = m.files.size();
  progress.report({0, total, 0, n, ProgressPhase::Verifying});

  // The rebuilt cache is written under the folder's lock; a folder without .ulvo gets none and
  // nothing is written.
  auto lock = lock_game_folder(game_folder, {.wait = true, .create_meta = false, .cancel = &cancel});
  if (!lock) return std::unexpected(lock.error());

  // A game folder that is not there holds nothing: every file is missing, and each still moves
  // the progress by its size.
  auto root = open_root(game_folder);
  if (!root && root.error() != std::errc::no_such_file_or_directory) return store_fail(StoreError::io(root.error()));
  VerifyReport report;
  HashCache cache;
  if (root) {
    VerifyPhase phase(root->get(), m, progress, cancel, total);
    // The files the manifest does not name are looked for while the others hash: the walk needs
    // nothing of theirs.
    std::vector<std::string> extra;
    auto outcomes = phase.run([&] { walk_extra(root->get(), {}, lowercase_path_set(m), extra); });
    if (!outcomes) return std::unexpected(outcomes.error());
    for (std::size_t i = 0; i < m.files.size(); ++i) {
      const FileEntry& f = m.files[i];
      const Outcome& o = (*outcomes)[i];
      switch (o.status) {
        case Status::Ok: cache.files.insert_or_assign(f.path, HashCacheEntry{o.size, o.mtime_ns, f.sha256}); break;
        case Status::Bad: report.bad.push_back(f.path); break;
        case Status::Missing: report.missing.push_back(f.path); break;
      }
    }
    if (lock->held()) {
      // A lost cache only costs a rehash, but one that still vouches for a damaged file would let
      // it pass the quick check.
      std::vector<std::string> distrusted = report.bad;
      distrusted.insert(distrusted.end(), report.missing.begin(), report.missing.end());
      if (auto ok = save_hash_cache_distrusting(game_folder, cache, distrusted); !ok) return std::unexpected(ok.error());
    }
    report.extra = std::move(extra);
    std::sort(report.extra.begin(), report.extra.end());
  } else {
    std::uint64_t done = 0;
    std::uint64_t items = 0;
    for (const FileEntry& f : m.files) {
      if (cancel.load()) return store_fail(StoreError::cancelled());
      report.missing.push_back(f.path);
      done += f.size;
      progress.report({done, total, ++items, n, ProgressPhase::Verifying});
    }
  }
  progress.report({total, total, n, n, ProgressPhase::Verifying});
  return report;
}

}  // namespace

// The catch turns whatever is thrown on this thread, such as a failed allocation, into an error
// result, so callers have one failure path.
StoreResult<VerifyReport> verify_install(const std::filesystem::path& game_folder, const Manifest& m,
                                         ProgressSink& progress, const CancelFlag& cancel) {
  try {
    return verify(game_folder, m, progress, cancel);
  } catch (...) {
    return store_fail(detail::current_exception_error());
  }
}

// Appends to `out` without sorting or clearing it, and takes no lock. A missing game folder adds
// nothing. `lower_paths` must hold lowercased paths relative to the game folder, even when the
// walk starts in a subfolder.
void find_extra_files(const std::filesystem::path& game_folder, const std::filesystem::path& rel_folder,
                      const std::unordered_set<std::string>& lower_paths, std::vector<std::string>& out) {
  try {
    auto root = open_root(game_folder);
    if (root) walk_extra(root->get(), rel_folder, lower_paths, out);
  } catch (const std::exception&) {
    // A listing that cannot finish leaves out what it did not reach, as an unlistable folder does.
  }
}

}  // namespace ulvo::core

// The install that the crash sweep runs under its fault library: installs the manifest in a file
// into a game folder, from chunk files named by hash in a folder, with the signed pair. Exit 0 on success, 3 on a
// store error, 2 on bad arguments. It prints nothing: the sweep judges the folder, not the error.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "ulvo/core/install.hpp"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class FolderFetcher : public ulvo::core::ChunkFetcher {
 public:
  explicit FolderFetcher(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ulvo::core::StoreResult<std::string> fetch(const ulvo::core::Chunk& c) override {
    if (!std::filesystem::exists(dir_ / c.hash)) return std::unexpected(ulvo::core::StoreError::fetch_failed("missing"));
    return slurp(dir_ / c.hash);
  }

 private:
  std::filesystem::path dir_;
};

class NoProgress : public ulvo::core::ProgressSink {
 public:
  void report(const ulvo::core::Progress&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string bytes = slurp(argv[2]);
  auto m = ulvo::core::parse_manifest(bytes);
  if (!m) return 2;
  FolderFetcher fetcher(argv[3]);
  NoProgress progress;
  ulvo::core::CancelFlag cancel{false};
  // The sweep checks the signed pair beside the record; any 64 bytes stand for the signature.
  const std::vector<std::uint8_t> signature(64, 0x5A);
  auto done = ulvo::core::install_manifest(argv[1], *m, fetcher, progress, cancel, {bytes, signature});
  return done ? 0 : 3;
}

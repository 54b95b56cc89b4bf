#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "temp_dir.hpp"
#include "ulvo/core/fs.hpp"

namespace ulvo::core {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A game folder holding one of each kind of entry.
class GameFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    write(root() / "a.txt", "hello");
    write(root() / "dir" / "inner", "in");
    fs::create_symlink("a.txt", root() / "link");
    fs::create_symlink("dir", root() / "dirlink");
    write(root() / "dir" / "sub" / "deep", "deep");
    fs::create_symlink("sub", root() / "dir" / "sublink");
    fs::create_symlink("nowhere", root() / "dangling");
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    sock_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (root() / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
  }
  const fs::path& root() const { return dir_.path(); }

  test::TempDir dir_;
  int sock_ = -1;
};

TEST_F(GameFolder, EntryKindsWithoutFollowingLinks) {
  const std::pair<const char*, EntryKind> cases[] = {
      {"a.txt", EntryKind::File},          {"dir", EntryKind::Folder},
      {"dir/inner", EntryKind::File},      {"link", EntryKind::Link},
      {"dirlink", EntryKind::Link},        {"dirlink/inner", EntryKind::Link},  // a link on the way
      {"dangling", EntryKind::Link},       {"pipe", EntryKind::Other},
      {"sock", EntryKind::Other},          {"nothing", EntryKind::Missing},
      {"a.txt/x", EntryKind::Missing},     // ENOTDIR counts as missing
      {"dir/nothing/x", EntryKind::Missing}, {"", EntryKind::Folder},
      // A reader keeps dir/sub open: the sibling link after it is still a link, and a folder
      // left and met again is looked at again.
      {"dir/sub/deep", EntryKind::File},   {"dir/sublink/deep", EntryKind::Link},
      {"dir/sub/deep", EntryKind::File},   {"dir/sublink", EntryKind::Link},
      {"dir/sub/deep/x", EntryKind::Missing},
      {"dirlink/sub/deep", EntryKind::Link}, {"dir/inner", EntryKind::File},
  };
  auto root_fd = open_root(root());
  ASSERT_TRUE(root_fd);
  EntryInfoReader reader(root_fd->get());
  for (const auto& [rel, kind] : cases) {
    for (auto info : {entry_info(root(), rel), reader.info(rel)}) {
      ASSERT_TRUE(info) << rel << ": " << info.error().message();
      EXPECT_EQ(info->kind, kind) << rel;
    }
  }
  EXPECT_EQ(reader.info("dir/sub/deep")->size, 4u);
  EXPECT_EQ(entry_info(root(), "a.txt")->size, 5u);
  EXPECT_EQ(entry_info(root() / "absent", "a.txt")->kind, EntryKind::Missing);
  EXPECT_EQ(entry_info(root(), "../a.txt").error(), FsErrc::bad_relative);
  EXPECT_EQ(entry_info(root(), "/etc/passwd").error(), FsErrc::bad_relative);
}

TEST_F(GameFolder, MtimeInTheCacheUnit) {
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "a.txt").c_str(), times, 0), 0);
  EXPECT_EQ(entry_info(root(), "a.txt")->mtime_ns, 1700000000123456700u);  // 100 ns ticks

  const timespec before_1970[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "a.txt").c_str(), before_1970, 0), 0);
  EXPECT_EQ(entry_info(root(), "a.txt")->mtime_ns, 0u);
}

TEST_F(GameFolder, MountPointCountsAsALink) {
  struct stat top {}, proc {};
  if (::stat("/", &top) != 0 || ::stat("/proc", &proc) != 0 || top.st_dev == proc.st_dev)
    GTEST_SKIP() << "no separate /proc mount here";
  EXPECT_EQ(entry_info("/", "proc")->kind, EntryKind::Link);
  EXPECT_EQ(entry_info("/", "proc/self")->kind, EntryKind::Link);

  // A mount point met as the last name of a path, below a folder that is no mount point.
  std::set<fs::path> points;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string device, where, rest; mounts >> device >> where && std::getline(mounts, rest);)
    if (where.find('\\') == std::string::npos) points.insert(where);  // no escaped names
  const auto usable = std::ranges::find_if(points, [&](const fs::path& p) {
    return std::distance(p.begin(), p.end()) >= 3 && !points.contains(p.parent_path()) && fs::is_directory(p);
  });
  if (usable == points.end()) GTEST_SKIP() << "no mount point below a plain folder here";
  const fs::path above = usable->parent_path().parent_path();
  const fs::path rel = usable->parent_path().filename() / usable->filename();
  auto top_fd = open_root(above);
  ASSERT_TRUE(top_fd);
  EntryInfoReader reader(top_fd->get());
  EXPECT_EQ(reader.info(rel)->kind, EntryKind::Link) << *usable;
  EXPECT_EQ(entry_info(above, rel)->kind, EntryKind::Link) << *usable;
}

TEST_F(GameFolder, OpensOnlyPlainFilesForReading) {
  const std::pair<const char*, std::error_code> refused[] = {
      {"link", FsErrc::link_in_path},
      {"dirlink/inner", FsErrc::link_in_path},
      {"dangling", FsErrc::link_in_path},
      {"pipe", FsErrc::not_plain_file},  // never opened, so it cannot block
      {"sock", FsErrc::not_plain_file},
      {"dir", FsErrc::not_plain_file},
      {"nothing", std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const auto& [rel, why] : refused) {
    auto fd = open_file_no_follow(root(), rel);
    ASSERT_FALSE(fd) << rel;
    EXPECT_EQ(fd.error(), why) << rel;
  }
  EXPECT_EQ(read_file_no_follow(root(), "dir/inner", 100).value(), "in");
  EXPECT_EQ(read_file_no_follow(root(), "a.txt", 3).value(), "hel");  // never more than asked
}

TEST_F(GameFolder, OpensOnlyRealFolders) {
  EXPECT_TRUE(open_folder_no_follow(root(), "dir"));
  EXPECT_EQ(open_folder_no_follow(root(), "dirlink").error(), FsErrc::link_in_path);
  EXPECT_EQ(open_folder_no_follow(root(), "a.txt").error(), FsErrc::not_a_folder);
  EXPECT_EQ(open_folder_no_follow(root(), "nothing").error(), std::errc::no_such_file_or_directory);
}

TEST_F(GameFolder, MetadataFilesStayInsideARealMetadataFolder) {
  // No .ulvo: nothing is created.
  EXPECT_FALSE(write_metadata_file(root(), "hashes.json", "{}", Durability::Lazy));
  EXPECT_FALSE(fs::exists(root() / ".ulvo"));

  // A .ulvo that is a link to another folder is neither written nor read through.
  fs::create_symlink("dir", root() / ".ulvo");
  EXPECT_EQ(write_metadata_file(root(), "x.json", "{}", Durability::Lazy).error(), FsErrc::link_in_path);
  EXPECT_FALSE(fs::exists(root() / "dir" / "x.json"));
  EXPECT_EQ(read_metadata_file(root(), "inner").error(), FsErrc::link_in_path);
  fs::remove(root() / ".ulvo");

  fs::create_directory(root() / ".ulvo");
  write(root() / ".ulvo" / "x.json", "old");
  ASSERT_TRUE(write_metadata_file(root(), "x.json", "new", Durability::Synced));
  EXPECT_EQ(read_metadata_file(root(), "x.json").value(), "new");
  EXPECT_FALSE(fs::exists(root() / ".ulvo" / "x.json.tmp"));

  // A FIFO planted at the temporary name is replaced, never opened: the write neither blocks
  // nor fails for good.
  ASSERT_EQ(::mkfifo((root() / ".ulvo" / "y.json.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(write_metadata_file(root(), "y.json", "{}", Durability::Lazy));
  EXPECT_EQ(read_metadata_file(root(), "y.json").value(), "{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / ".ulvo" / "y.json.tmp")));

  // A record far above what a manifest the library accepts could make is refused unread (a
  // sparse file: nothing of it is on the disk).
  fs::resize_file(root() / ".ulvo" / "y.json", kMaxMetadataBytes + 1);
  EXPECT_EQ(read_metadata_file(root(), "y.json").error(), std::errc::file_too_large);
}

// The removals the game library uses for uninstall and clean-up: nothing is followed, so a link
// in the game folder never costs a file outside it.
TEST_F(GameFolder, RemovalsNeverFollowALink) {
  const std::pair<const char*, bool> files[] = {
      {"a.txt", true},   {"pipe", true},    {"sock", true},     {"dir", false},     {"link", false},
      {"dangling", false}, {"dirlink/inner", false}, {"nothing", false},
  };
  for (const auto& [rel, deleted] : files) {
    const bool was_there = fs::exists(fs::symlink_status(root() / rel));
    EXPECT_EQ(remove_file_no_follow(root(), rel).value(), deleted) << rel;
    EXPECT_EQ(fs::exists(fs::symlink_status(root() / rel)), was_there && !deleted) << rel;
  }
  EXPECT_EQ(test::read_file(root() / "dir" / "inner"), "in");  // the target of dirlink/inner
  EXPECT_EQ(remove_file_no_follow(root(), "").error(), FsErrc::bad_relative);
  EXPECT_EQ(remove_file_no_follow(root() / "absent", "x").value(), false);

  // A tree goes with everything in it, its links removed themselves; nothing through a link.
  write(root() / "elsewhere" / "keep.txt", "kept");
  fs::create_symlink(root() / "elsewhere", root() / "dir" / "sub" / "out");
  EXPECT_EQ(remove_tree_no_follow(root(), "dirlink/sub").error(), FsErrc::link_in_path);
  EXPECT_TRUE(fs::exists(root() / "dir" / "sub" / "deep"));
  ASSERT_TRUE(remove_tree_no_follow(root(), "dir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "dir")));
  EXPECT_EQ(test::read_file(root() / "elsewhere" / "keep.txt"), "kept");
  EXPECT_TRUE(remove_tree_no_follow(root(), "dir/none"));  // nothing there is success
  EXPECT_EQ(remove_tree_no_follow(root(), "").error(), FsErrc::bad_relative);

  // Emptied folders and their ancestors go, deepest first; not one that still holds a file, not
  // one behind a link, never the game folder.
  fs::create_directories(root() / "p" / "q" / "r");
  fs::create_directories(root() / "p" / "s");
  write(root() / "t" / "u" / "file", "stays");
  fs::create_directories(root() / "elsewhere" / "empty");
  fs::create_symlink(root() / "elsewhere", root() / "linked");
  prune_empty_dirs(root(), {"p/q/r", "p/s", "t/u", "linked/empty", "", "../.."});
  EXPECT_FALSE(fs::exists(root() / "p"));
  EXPECT_TRUE(fs::exists(root() / "t" / "u" / "file"));
  EXPECT_TRUE(fs::exists(root() / "elsewhere" / "empty"));
  EXPECT_TRUE(fs::exists(root()));
}

}  // namespace
}  // namespace ulvo::core

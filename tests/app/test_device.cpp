// The device key on a real data folder, protected by the real layer (its key-file form), and the
// device object of a sign-in.
#include "device.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "key_store_env.hpp"
#include "platform/protect.hpp"
#include "state.hpp"
#include "temp_dir.hpp"

using namespace ulvo;
namespace fs = std::filesystem;

namespace {

const auto* const env = test::key_store_env();

// Two hex digits make one byte, so the 64-digit seed below becomes 32 bytes. The result of the
// conversion is not looked at, so callers must pass an even number of valid hex digits.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, nullptr, nullptr);
  return out;
}

std::string hex(std::span<const std::uint8_t> b) {
  // sodium_bin2hex also writes a closing NUL, hence the extra byte that pop_back takes off again:
  // 32 bytes need a buffer of 65 and give a string of 64.
  std::string out(b.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
  out.pop_back();
  return out;
}

std::string b64(std::span<const std::uint8_t> b) {
  // The length macro counts the closing NUL as well. For a 32-byte key it gives 45, and 44
  // characters are left after pop_back, the size IdentityForASignIn expects.
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

void write_bytes(const fs::path& p, std::span<const std::uint8_t> b) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes are on disk before the next call reads them. The parent folder must exist already.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

// Drops the calling thread's capabilities that let root pass file permissions, for its life.
class NoFileOverride {
 public:
  NoFileOverride() {
    // If the capabilities cannot be read, dropped_ stays false and the destructor changes nothing.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Only the effective set is reduced. The permitted set keeps both bits, which is what lets the
    // destructor raise them again. Both capability numbers are below 32, so they sit in the first
    // of the two words.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~NoFileOverride() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would put the saved capabilities back at its own end, while the first object still
  // counts on them being dropped.
  NoFileOverride(const NoFileOverride&) = delete;
  NoFileOverride& operator=(const NoFileOverride&) = delete;

 private:
  // Version 3 of the interface passes two data structs, hence the arrays of two. Pid 0 means the
  // calling thread, so the code under test must open the file on this same thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

struct FakeMachine final : Machine {
  std::string name;
  unsigned processors() const override { return 4; }
  std::string computer_name() const override { return name; }
};

// The members are built in the order they are declared: data has to come first, because the
// variable and the file path are both made from it.
class Device : public ::testing::Test {
 protected:
  test::TempDir data;
  test::ScopedEnv local{"LOCALAPPDATA", data.path().c_str()};
  const fs::path file = data / "ULVO" / "device.bin";
};

TEST(DeviceKeyPair, Rfc8032FirstVector) {
  // Ed25519 signatures are deterministic, so a fixed seed and an empty message can be checked
  // against the exact bytes of the published vector.
  const auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const DeviceKey key = device_key_from_seed(Secret(seed));
  EXPECT_EQ(hex(key.pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(hex(device_sign(key, {})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST_F(Device, NewKeyIsSavedProtectedAndLoadsAgain) {
  EXPECT_FALSE(device_key_exists());
  const DeviceKey made = device_key().value();
  ASSERT_TRUE(device_key_exists());
  ASSERT_EQ(made.seed.size(), 32u);

  const std::string stored = test::read_file(file);
  // 72 bytes in all: the 32-byte seed and 40 bytes that the protection adds.
  EXPECT_EQ(stored.size(), 32u + 24 + 16);
  EXPECT_EQ(stored.find(std::string(made.seed.view())), std::string::npos);
  // No Secret Service answered, so the user's key went to the private key file.
  EXPECT_EQ(fs::file_size(test::KeyStoreEnv::key_file()), 32u);

  // This call has to load and not create: a newly made key would differ in seed and public half,
  // and saving it would change the stored bytes.
  const DeviceKey again = device_key().value();
  EXPECT_TRUE(again.seed.equals(made.seed.bytes()));
  EXPECT_EQ(again.pub, made.pub);
  EXPECT_EQ(test::read_file(file), stored);
}

// The states of device.bin, on the restore path (device_key) and on the sign-in path
// (device_key_for_sign_in). The restore path never touches a file that is there; the sign-in path
// replaces one that holds no usable key, but never one it could not read.
TEST_F(Device, StatesOfTheKeyFile) {
  // A second key file outside the ULVO folder, so that a blob can be made that is well formed but
  // does not open with this user's key.
  const fs::path other_key_file = data / "other-user" / "data.key";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* restore_code;     // nullptr: a key comes back
    const char* restore_message;
    // When this is false, the sign-in path must fail with the same code and message as the restore
    // path.
    bool sign_in_makes_new_key;
  };
  // The codes tell apart how far reading got. 31 bytes open correctly but are one short of a seed,
  // which gives "error"; a blob that does not open gives "dpapi"; a file that cannot be read at
  // all gives "io".
  const std::vector<Case> cases = {
      {"absent", [] {}, nullptr, nullptr, true},
      {"31 bytes inside",
       [&] { write_bytes(file, protect_data(std::vector<std::uint8_t>(31, 7)).value()); },
       "error", "The device key file is damaged.", true},
      {"damaged",
       [&] {
         auto blob = protect_data(std::vector<std::uint8_t>(32, 7)).value();
         // Flips a single bit of the last byte. The length and every other byte stay right, so
         // only a check of the content can notice it.
         blob.back() ^= 0x40;
         write_bytes(file, blob);
       },
       "dpapi", "Windows could not open the protected data. It may belong to another user.", true},
      {"another key's blob",
       [&] {
         platform::DataProtector other({.secret_service = false, .key_file = other_key_file});
         write_bytes(file, other.protect(std::vector<std::uint8_t>(32, 7)).value());
       },
       "dpapi", "Windows could not open the protected data. It may belong to another user.", true},
      {"a folder in its place", [&] { fs::create_directory(file); }, "io", nullptr, false},
      {"no read permission",
       [&] {
         // The blob is a good one and mode 0200 only takes the reading away. Replacing it here
         // would throw away a key that still works.
         write_bytes(file, protect_data(std::vector<std::uint8_t>(32, 7)).value());
         ::chmod(file.c_str(), 0200);
       },
       "io", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool sign_in : {false, true}) {
      // Each path starts from a fresh state, since the round before may have left a new key, a
      // folder or a write-only file here. remove_all copes with all of these.
      fs::remove_all(file);
      fs::create_directories(file.parent_path());
      c.make();
      const bool existed = fs::exists(file);
      const std::string before = fs::is_regular_file(file) ? test::read_file(file) : "";

      // The lambda bounds the life of the capability guard: the overrides are back before the
      // checks and the clean-up below touch the file.
      auto key = [&] {
        // Root reads anything; without its override the permission case holds for root too.
        const NoFileOverride as_plain_user;
        return sign_in ? device_key_for_sign_in() : device_key();
      }();
      const bool expect_new = sign_in ? c.sign_in_makes_new_key : c.restore_code == nullptr;
      if (expect_new) {
        // gtest evaluates the streamed text only when the assertion fails, so error() is not
        // called on a result that holds a key.
        ASSERT_TRUE(key) << "sign_in=" << sign_in << " " << key.error().message;
        EXPECT_EQ(device_key().value().pub, key->pub) << "the new key is the one saved";
        continue;
      }
      ASSERT_FALSE(key) << "sign_in=" << sign_in;
      const char* code = c.restore_code;
      EXPECT_EQ(key.error().code, code);
      // The "io" cases give no message in the table; for them only the fixed beginning of the text
      // is compared.
      if (c.restore_message) {
        EXPECT_EQ(key.error().message, c.restore_message);
      } else {
        EXPECT_TRUE(key.error().message.starts_with("File problem: "));
      }
      // A failure is right only where something was in the way; an absent file leads to a new key
      // on both paths.
      EXPECT_TRUE(existed);
      // The permission case left the file at 0200, so it is opened up first. Changing the mode
      // does not alter the content that is compared.
      if (fs::is_regular_file(file)) {
        ::chmod(file.c_str(), 0600);
        EXPECT_EQ(test::read_file(file), before) << "the file stays as it was";
      } else {
        EXPECT_TRUE(fs::is_directory(file));
      }
    }
  }
}

TEST_F(Device, ExistsOnlyAsAFile) {
  EXPECT_FALSE(device_key_exists());
  fs::create_directories(file);
  EXPECT_FALSE(device_key_exists());
  // The folder is empty, so remove is enough, and its parent stays for the link made next.
  fs::remove(file);
  write_bytes(data / "target.bin", std::vector<std::uint8_t>{1});
  fs::create_symlink(data / "target.bin", file);
  // The link is followed: what counts is the regular file at its end.
  EXPECT_TRUE(device_key_exists());
}

TEST_F(Device, AProtectedFileThatIsAFifoIsRefusedWithoutBlocking) {
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // The detached thread may outlive the test body, so it shares ownership of the promise and takes
  // its own copy of the path instead of reaching into the fixture.
  auto read = std::make_shared<std::promise<int>>();
  auto done = read->get_future();
  std::thread([read, f = file] {  // detached: before the fix it hung in open
    auto r = read_whole_file(f);
    read->set_value(r ? 0 : r.error());
  }).detach();
  // Opening a FIFO for reading normally blocks until a writer comes. The bounded wait turns that
  // into a failure here, and as an ASSERT it keeps get() below from blocking forever.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get(), EINVAL);
}

TEST(DeviceName, Cleaning) {
  const std::string fifty(50, 'n');
  // The table fixes the order of the steps. Two spaces and 45 letters give 38 letters, so the cut
  // to 40 comes before the trim. COMPUTERNAME steps in only when the raw name is empty or blank,
  // and a value that is not valid UTF-8 is passed over for "Windows PC".
  struct Case {
    std::string raw;
    const char* computername;  // nullptr: unset
    std::string want;
  } cases[] = {
      {fifty, nullptr, std::string(40, 'n')},
      {"<Gaming PC>", nullptr, "Gaming PC"},
      {"\x01\x02\x7f\xc2\x85", "FROM-ENV", "Windows PC"},  // cleaned to nothing: no fallback
      {"   ", "FROM-ENV", "FROM-ENV"},
      {"", "FROM-ENV", "FROM-ENV"},
      {"", "\xff", "Windows PC"},
      {"", nullptr, "Windows PC"},
      {"  " + std::string(45, 'a'), nullptr, std::string(38, 'a')},   // leading spaces count
      {"PC\xc2\x85name\tx", nullptr, "PCnamex"},                     // C1 and C0 controls
      {"PC\xff", nullptr, "PC\xef\xbf\xbd"},                          // invalid byte as U+FFFD
      {"\xe3\x80\x80Name\xc2\xa0", nullptr, "Name"},                  // Unicode white space
  };
  for (const auto& c : cases) {
    test::ScopedEnv env_name("COMPUTERNAME", c.computername);
    FakeMachine m;
    m.name = c.raw;
    EXPECT_EQ(device_name(m), c.want) << c.raw;
  }
  // Forty characters, not bytes.
  std::string e_acute;
  // Each character takes two bytes, so 45 of them are 90 bytes and the first 40 are the 80 bytes
  // expected below.
  for (int i = 0; i < 45; ++i) e_acute += "\xc3\xa9";
  FakeMachine m;
  m.name = e_acute;
  EXPECT_EQ(device_name(m), e_acute.substr(0, 80));
}

TEST_F(Device, IdentityForASignIn) {
  auto machine = std::make_shared<FakeMachine>();
  machine->name = "Desk<1>";
  CoreRef c = Core::create(CoreParts{.machine = machine});
  // A damaged key file would block every sign-in; this path replaces it.
  fs::create_directories(file.parent_path());
  // 72 bytes is the length of a real key file, so it is the content and not the size that makes
  // this one unusable.
  write_bytes(file, std::vector<std::uint8_t>(72, 1));

  const DeviceInfo info = c->runtime->block_on(device_identity(c)).value();
  EXPECT_EQ(info.name, "Desk1");
  ASSERT_EQ(info.pub.size(), 44u);
  const DeviceKey saved = device_key().value();
  // The key handed to the service must be the one now on disk, or the next start would load a
  // different device.
  EXPECT_EQ(info.pub, b64(saved.pub));
  EXPECT_EQ(json::compact(device_info_json(info)), R"({"name":"Desk1","pub":")" + info.pub + "\"}");

  // The key stays in the session: the file is not read or made again.
  fs::remove(file);
  EXPECT_EQ(c->runtime->block_on(device_identity(c)).value().pub, info.pub);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace

// The data protection layer against a real Secret Service (each case runs on a private D-Bus
// session with a gnome-keyring of its own, see keyring-session.sh) and against its key file.
#include "platform/protect.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/data_dir.hpp"
#include "device.hpp"
#include "temp_dir.hpp"

using namespace ulvo;
using platform::DataProtector;
using platform::ProtectOptions;
namespace fs = std::filesystem;

namespace {

const AppError kCannotOpen{"dpapi", "Windows could not open the protected data. It may belong to another user.", {}};
const AppError kCannotProtect{"dpapi", "Windows could not protect the data.", {}};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string file_bytes(const fs::path& p) { return test::read_file(p); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// What `secret-tool` finds under the layer's attribute: the Secret Service seen from outside.
// A keyring that stops answering gives nothing after a while instead of holding the test.
std::string service_item() {
  std::string out;
  if (FILE* f = ::popen("timeout -k 5 20 secret-tool lookup purpose data-key 2>/dev/null", "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Stops the keyring's process while it lives: every Secret Service call then waits until its
// time-out, as with a keyring that is still starting at login or waits for a prompt.
class FrozenKeyring {
 public:
  FrozenKeyring() {
    const char* pid = std::getenv("ULVO_TEST_KEYRING_PID");
    pid_ = pid ? std::atoi(pid) : 0;
    EXPECT_GT(pid_, 0) << "keyring-session.sh names the keyring's process";
    if (pid_ > 0) {
      EXPECT_EQ(::kill(pid_, SIGSTOP), 0);
    }
  }
  ~FrozenKeyring() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  FrozenKeyring(const FrozenKeyring&) = delete;
  FrozenKeyring& operator=(const FrozenKeyring&) = delete;

 private:
  pid_t pid_ = 0;
};

class Protect : public ::testing::Test {
 protected:
  ProtectOptions file_only(const fs::path& key_file) const {
    return ProtectOptions{.secret_service = false, .key_file = key_file};
  }
  ProtectOptions with_service(const fs::path& key_file) const {
    return ProtectOptions{.secret_service = true, .key_file = key_file};
  }
  test::TempDir dir;
  const fs::path key_file = dir / "config" / "ULVO" / "data.key";
};

TEST_F(Protect, KeyFileRoundTripAcrossProtectors) {
  const auto seed = bytes("0123456789abcdef0123456789abcdef");
  std::vector<std::uint8_t> blob, empty_blob;
  {
    DataProtector p(file_only(key_file));
    blob = p.protect(seed).value();
    empty_blob = p.protect({}).value();
  }
  EXPECT_EQ(blob.size(), seed.size() + 24 + 16);
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key_file), 32u);

  // A later process finds the same key.
  DataProtector later(file_only(key_file));
  EXPECT_EQ(later.unprotect(blob).value().view(), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(later.unprotect(empty_blob).value().empty());
}

TEST_F(Protect, BlobIsXChaCha20Poly1305UnderTheKeyWithTheLabelAsAssociatedData) {
  ASSERT_EQ(platform::protect_label().size(), 19u);
  DataProtector p(file_only(key_file));
  const auto blob = p.protect(bytes("plain")).value();
  const std::string key = file_bytes(key_file);
  ASSERT_EQ(key.size(), 32u);

  auto open_with = [&](std::string_view ad) {
    std::vector<std::uint8_t> out(blob.size());
    unsigned long long n = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        out.data(), &n, nullptr, blob.data() + 24, blob.size() - 24, reinterpret_cast<const unsigned char*>(ad.data()),
        ad.size(), blob.data(), reinterpret_cast<const unsigned char*>(key.data()));
    return rc == 0 ? std::string(out.begin(), out.begin() + static_cast<long>(n)) : std::string("<refused>");
  };
  EXPECT_EQ(open_with(platform::protect_label()), "plain");
  EXPECT_EQ(open_with("com.other.desktop.v1"), "<refused>");
}

TEST_F(Protect, BlobsThatDoNotOpen) {
  DataProtector p(file_only(key_file));
  const auto blob = p.protect(bytes("the authenticator uri")).value();
  DataProtector other_user(file_only(dir / "other" / "ULVO" / "data.key"));
  const auto foreign = other_user.protect(bytes("the authenticator uri")).value();

  auto flipped = blob;
  flipped[30] ^= 0x01;
  const std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + 39);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
  } cases[] = {{"another key's blob", foreign}, {"one bit changed", flipped}, {"shorter than nonce and tag", cut},
               {"empty", {}}};
  for (const auto& c : cases) {
    auto r = p.unprotect(c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), kCannotOpen) << c.name;
  }
}

TEST_F(Protect, KeyFileOthersCouldUseIsRefusedAndLeftAlone) {
  std::vector<std::uint8_t> blob;
  {
    DataProtector p(file_only(key_file));
    blob = p.protect(bytes("seed")).value();
  }
  const std::string key = file_bytes(key_file);
  const fs::path elsewhere = dir / "elsewhere.key";
  struct Case {
    const char* name;
    bool needs_root;
    void (*spoil)(const fs::path& key_file, const fs::path& elsewhere);
    fs::path (*watched)(const fs::path& key_file, const fs::path& elsewhere);
  } cases[] = {
      {"readable by others", false, [](const fs::path& k, const fs::path&) { ::chmod(k.c_str(), 0644); },
       [](const fs::path& k, const fs::path&) { return k; }},
      {"a link to a key elsewhere", false,
       [](const fs::path& k, const fs::path& e) {
         fs::copy_file(k, e, fs::copy_options::overwrite_existing);
         ::chmod(e.c_str(), 0600);
         fs::remove(k);
         fs::create_symlink(e, k);
       },
       [](const fs::path&, const fs::path& e) { return e; }},
      {"another user's file", true, [](const fs::path& k, const fs::path&) { ASSERT_EQ(::chown(k.c_str(), 65534, 65534), 0); },
       [](const fs::path& k, const fs::path&) { return k; }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    // Each case starts from the good key file.
    fs::remove(key_file);
    std::ofstream(key_file, std::ios::binary) << key;
    ::chmod(key_file.c_str(), 0600);
    c.spoil(key_file, elsewhere);

    DataProtector p(file_only(key_file));
    auto opened = p.unprotect(blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kCannotOpen);
    auto made = p.protect(bytes("new"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), kCannotProtect);
    EXPECT_EQ(file_bytes(c.watched(key_file, elsewhere)), key);
  }
}

TEST_F(Protect, AKeyFileIsNeverReplaced) {
  // `late` looked before the file existed; when it comes to make a key, another process has
  // made one, and `late` takes that instead of writing its own.
  DataProtector late(file_only(key_file));
  ASSERT_FALSE(late.unprotect(std::vector<std::uint8_t>(64)));
  DataProtector first(file_only(key_file));
  const auto first_blob = first.protect(bytes("first")).value();
  const std::string key = file_bytes(key_file);

  const auto late_blob = late.protect(bytes("late")).value();
  EXPECT_EQ(file_bytes(key_file), key);
  EXPECT_EQ(first.unprotect(late_blob).value().view(), "late");
  EXPECT_EQ(late.unprotect(first_blob).value().view(), "first");
  // No temporary file is left next to the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Protect, KeyLivesInTheSecretServiceAndNotInAFile) {
  std::vector<std::uint8_t> blob;
  {
    DataProtector p(with_service(key_file));
    blob = p.protect(bytes("seed")).value();
  }
  EXPECT_FALSE(fs::exists(key_file));
  const std::string item = service_item();
  ASSERT_EQ(item.size(), 44u) << item;
  EXPECT_EQ(item.back(), '=');

  DataProtector later(with_service(key_file));
  EXPECT_EQ(later.unprotect(blob).value().view(), "seed");
  // Without the service the key is not to be had.
  DataProtector no_service(file_only(key_file));
  auto r = no_service.unprotect(blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCannotOpen);
}

// A stored key text with a letter that is no letter of the alphabet (here the second byte of
// U+029A is 0x9a) is no key: a new one is made and stored in its place.
TEST_F(Protect, AKeyTextWithABytePastAsciiIsNoKey) {
  std::string planted = base64_encode(bytes("0123456789abcdef0123456789abcdef"));
  planted.replace(10, 2, "\xCA\x9A");
  ASSERT_EQ(planted.size(), 44u);
  SecretSchema* schema =
      secret_schema_new("org.ulvo.DataProtection", SECRET_SCHEMA_NONE, "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(schema, SECRET_COLLECTION_DEFAULT, "planted", planted.c_str(), nullptr, &error,
                                         "purpose", "data-key", nullptr));
  secret_schema_unref(schema);
  ASSERT_EQ(service_item(), planted);

  std::vector<std::uint8_t> blob;
  {
    DataProtector p(with_service(key_file));
    blob = p.protect(bytes("seed")).value();
  }
  const std::string item = service_item();
  EXPECT_NE(item, planted);
  EXPECT_EQ(item.size(), 44u);
  DataProtector later(with_service(key_file));
  EXPECT_EQ(later.unprotect(blob).value().view(), "seed");
}

TEST_F(Protect, WithoutASessionBusTheKeyGoesToTheFile) {
  std::vector<std::uint8_t> blob;
  {
    // No bus address and no bus in the runtime folder: nothing is launched or asked.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    DataProtector p(with_service(key_file));
    blob = p.protect(bytes("seed")).value();
  }
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_EQ(service_item(), "");
  DataProtector later(file_only(key_file));
  EXPECT_EQ(later.unprotect(blob).value().view(), "seed");
}

TEST_F(Protect, BlobsOpenUnderEitherKeyAfterTheServiceWentAndCameBack) {
  std::vector<std::uint8_t> in_service, in_file;
  {
    DataProtector p(with_service(key_file));
    in_service = p.protect(bytes("made with the service")).value();
  }
  {
    // A start at which the service did not answer: the key goes to the file.
    DataProtector p(file_only(key_file));
    in_file = p.protect(bytes("made without it")).value();
  }
  ASSERT_TRUE(fs::exists(key_file));

  DataProtector back(with_service(key_file));
  EXPECT_EQ(back.unprotect(in_service).value().view(), "made with the service");
  EXPECT_EQ(back.unprotect(in_file).value().view(), "made without it");
  // New blobs use the service's key.
  const auto fresh = back.protect(bytes("new")).value();
  DataProtector service_only(with_service(dir / "none" / "data.key"));
  EXPECT_EQ(service_only.unprotect(fresh).value().view(), "new");
}

TEST_F(Protect, AKeyringThatDoesNotAnswerYetCostsNoKey) {
  std::vector<std::uint8_t> blob;
  {
    DataProtector p(with_service(key_file));
    blob = p.protect(bytes("seed")).value();
  }
  const std::string item = service_item();
  ASSERT_EQ(item.size(), 44u);

  ProtectOptions quick = with_service(key_file);
  quick.service_timeout = std::chrono::milliseconds(500);
  DataProtector later(quick);
  std::vector<std::uint8_t> made_meanwhile;
  {
    const FrozenKeyring frozen;
    auto opened = later.open(blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), platform::Unopened::KeyUnavailable) << "not answering is not \"no key\"";
    EXPECT_FALSE(later.service_answered());
    // A blob wanted meanwhile goes under a key file of its own; nothing is stored over the item.
    made_meanwhile = later.protect(bytes("meanwhile")).value();
  }
  EXPECT_EQ(service_item(), item);
  EXPECT_EQ(later.unprotect(blob).value().view(), "seed") << "asked again once it answers";
  EXPECT_TRUE(later.service_answered());
  EXPECT_EQ(later.unprotect(made_meanwhile).value().view(), "meanwhile");
  // A start after this one finds both keys.
  DataProtector next(with_service(key_file));
  EXPECT_EQ(next.unprotect(blob).value().view(), "seed");
  EXPECT_EQ(next.unprotect(made_meanwhile).value().view(), "meanwhile");
  EXPECT_EQ(service_item(), item);
}

// The window thread and the holders of the session lock open blobs with the keys known so far:
// they never wait for a keyring that does not answer (here it would be ten minutes). Once the
// service has answered, it is not asked again.
TEST_F(Protect, KnownKeysOnlyNeverWaitsAndAnAnsweredServiceIsNotAskedAgain) {
  std::vector<std::uint8_t> blob;
  {
    DataProtector p(with_service(key_file));
    blob = p.protect(bytes("seed")).value();
  }
  ProtectOptions patient = with_service(key_file);
  patient.service_timeout = std::chrono::minutes(10);
  DataProtector later(patient);
  {
    const FrozenKeyring frozen;
    auto opened = later.open(blob, platform::Ask::Never);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), platform::Unopened::KeyUnavailable);
  }
  later.look_up();
  ASSERT_TRUE(later.service_answered());
  const FrozenKeyring frozen_again;
  later.look_up();
  EXPECT_EQ(later.open(blob, platform::Ask::Never).value().view(), "seed");
  EXPECT_EQ(later.open(blob).value().view(), "seed");
}

// The device key made at one start, and a later start whose first keyring calls time out: the
// sign-in path must neither count device.bin as unusable nor store a new key in the keyring.
TEST_F(Protect, DeviceKeySurvivesAKeyringThatAnswersLate) {
  const test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  const auto seed = bytes("0123456789abcdef0123456789abcdef");
  {
    DataProtector earlier(with_service(key_file));  // the start that made device.bin
    const auto blob = earlier.protect(seed).value();
    ASSERT_FALSE(write_atomic(device_key_path(), std::as_bytes(std::span(blob))));
  }
  const std::string item = service_item();
  const std::string stored = file_bytes(device_key_path());

  {
    const FrozenKeyring frozen;
    auto key = device_key_for_sign_in();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), kCannotOpen);
  }
  EXPECT_EQ(file_bytes(device_key_path()), stored) << "device.bin is kept";
  EXPECT_EQ(service_item(), item) << "the keyring item is kept";

  const DeviceKey key = device_key_for_sign_in().value();
  EXPECT_EQ(key.seed.view(), std::string(seed.begin(), seed.end()));
  EXPECT_EQ(file_bytes(device_key_path()), stored);
  EXPECT_EQ(service_item(), item);
}

}  // namespace

/*
 * Encrypts data under one per-user key kept in the Secret Service or, failing that, in a private
 * key file, and opens it again. `protect` and `open` first use the keys already held in `keys_`
 * and the key file; the service is asked only when those do not do, with a time limit on each
 * call. Two locks split the work: `ask_m_` covers the slow questions to the service and the making
 * of a key, `m_` covers `keys_` and `file_`. Where both are needed, `ask_m_` is taken first. The
 * functions at the end apply all this to one protector shared by the process.
 */
#include "platform/protect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>

#include <libsecret/secret.h>
#include <sodium.h>

#include "base/base64.hpp"
#include "platform/machine.hpp"

#ifndef ULVO_PROTECT_LABEL
#error "ULVO_PROTECT_LABEL must be set by the build"
#endif

namespace ulvo::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kKeySize == 32);

// Goes into each blob's authentication as additional data but is not stored in it. A build with
// another label cannot open blobs made under this one, even with the right key.
constexpr std::string_view kLabel = ULVO_PROTECT_LABEL;
static_assert(kLabel.size() == 19, "the protection label is 19 bytes");

// The schema name and the attribute pair are what the stored key is looked up by; changing one of
// them makes a key already in the service unfindable. `kItemLabel` is only the text a keyring
// shows for the item.
constexpr const char* kSchemaName = "org.ulvo.DataProtection";
constexpr const char* kAttribute = "purpose";
constexpr const char* kAttributeValue = "data-key";
constexpr const char* kItemLabel = "ULVO data protection key";
constexpr const char* kKeyFileName = "data.key";

AppError protect_failed() { return app_error("dpapi", "Windows could not protect the data."); }
AppError unprotect_failed() {
  return app_error("dpapi", "Windows could not open the protected data. It may belong to another user.");
}

// `sodium_init` returns 0 the first time, 1 when it has already run and -1 on failure, so it may
// be called before every use.
bool sodium_ready() { return sodium_init() >= 0; }

// Gives an empty path when the variable is unset, empty or relative, so callers have a single case
// to test for.
fs::path absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  fs::path p(v);
  return p.is_absolute() ? p : fs::path{};
}

// ---- Secret Service ----------------------------------------------------------------------------

// Cancels a Secret Service call that takes longer than its time: libsecret's own calls have no
// limit of their own while a prompt waits.
class Deadline {
 public:
  // The timer thread sleeps on `cv_` until `done_` is set or the limit passes; only the second
  // case cancels. The blocked libsecret call then returns with an error, which the callers treat
  // as no answer.
  explicit Deadline(std::chrono::milliseconds limit) : cancel_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock l(m_);
      if (!cv_.wait_for(l, limit, [this] { return done_; })) g_cancellable_cancel(cancel_);
    });
  }
  ~Deadline() {
    {
      // `done_` is set under the mutex so that the timer cannot miss the wake-up between testing
      // it and going to sleep. The join comes before the unref because the timer may still be
      // using `cancel_`.
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancel_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* cancellable() const { return cancel_; }

 private:
  GCancellable* cancel_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

struct Schema {
  SecretSchema* s = secret_schema_new(kSchemaName, SECRET_SCHEMA_NONE, kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING,
                                      nullptr);
  ~Schema() { secret_schema_unref(s); }
};

// The key in the stored text (strict standard base64), or none when it is not one.
std::optional<Secret> key_from_text(const char* text) {
  auto key = base64_decode_secret(text);
  if (!key || key->size() != kKeySize) return std::nullopt;
  return key;
}

// `answered` without a key means the service holds none for us; not `answered` means the call
// failed or ran out of time and nothing is known. `make_key` stores a new key only in the first
// case.
struct ServiceLookup {
  bool answered = false;
  std::optional<Secret> key;
};

// Only a session bus that is already there is asked: with none, GLib would launch one of its own
// (and the keyring with it) and leave them running after us.
bool session_bus_known() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const fs::path runtime = absolute_env("XDG_RUNTIME_DIR");
  struct stat st {};
  return !runtime.empty() && ::stat((runtime / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Without a session bus there is no service to wait for: that counts as its answer.
ServiceLookup service_lookup(std::chrono::milliseconds limit) {
  if (!session_bus_known()) return {.answered = true, .key = std::nullopt};
  Schema schema;
  Deadline deadline(limit);
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(schema.s, deadline.cancellable(), &error, kAttribute, kAttributeValue,
                                            nullptr);
  if (error) {
    g_error_free(error);
    if (text) secret_password_free(text);
    return {};
  }
  // No error and a null text is libsecret's way of saying that no item matched, which is a real
  // answer.
  ServiceLookup out{.answered = true, .key = std::nullopt};
  if (text) {
    out.key = key_from_text(text);
    secret_password_free(text);  // wipes
  }
  return out;
}

bool service_store(const Secret& key, std::chrono::milliseconds limit) {
  // `service_lookup` counts a missing bus as an answer, so `make_key` can get here without one;
  // false then sends it on to the key file.
  if (!session_bus_known()) return false;
  // The length includes the closing NUL: 32 key bytes give 44 base64 characters, so 45 bytes. The
  // text is as secret as the key and is therefore held in a `Secret` too.
  Secret text(sodium_base64_ENCODED_LEN(kKeySize, sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(reinterpret_cast<char*>(text.data()), text.size(), key.data(), key.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  Schema schema;
  Deadline deadline(limit);
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(schema.s, SECRET_COLLECTION_DEFAULT, kItemLabel,
                                                 reinterpret_cast<const char*>(text.data()), deadline.cancellable(),
                                                 &error, kAttribute, kAttributeValue, nullptr);
  if (error) g_error_free(error);
  return ok && !error;
}

// ---- key file ----------------------------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left at -1, so the descriptor is closed once, by its last holder.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The key file's folder, created 0700 when missing, opened without following a link and only
// when it is the user's own.
Fd open_key_folder(const fs::path& folder, bool create) {
  // Errors from making the folders are not looked at: the open and the owner check below decide
  // whether the folder can be used.
  if (create) {
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return Fd{};
  return dir;
}

// Absent means that the folder or the file does not exist; Refused means that something is there
// but cannot be used. The difference matters to `conclusive`: an absent file rules out a file key,
// a refused one does not.
enum class FileKeyState { Absent, Found, Refused };

struct FileKey {
  FileKeyState state = FileKeyState::Absent;
  Secret key;
};

// False when the file ends before `n` bytes have come; a short read or an interrupted call just
// goes on.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// A key file is used only when it is a plain file (not a link), the user's own, open to nobody
// else and exactly one key long; anything else is refused and left alone.
FileKey read_key_file(const fs::path& path) {
  // A missing folder is told apart here, since `open_key_folder` returns the same empty `Fd` for
  // every failure. Without this a first run would report Refused instead of Absent.
  if (::access(path.parent_path().c_str(), F_OK) != 0 && errno == ENOENT) return {};
  Fd dir = open_key_folder(path.parent_path(), false);
  if (!dir) return {.state = FileKeyState::Refused, .key = {}};
  // Opened relative to the folder already checked, so its path is not resolved a second time.
  // `O_NONBLOCK` keeps a FIFO of that name from hanging the open; the `S_ISREG` test then refuses
  // it.
  Fd f(::openat(dir.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f) return {.state = errno == ENOENT ? FileKeyState::Absent : FileKeyState::Refused, .key = {}};
  struct stat st {};
  // Tested on the open descriptor, so the answers are about the very file that is read. A mode of
  // 0600 passes (0600 & 077 is 0), while 0640 leaves 040 and is refused.
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeySize))
    return {.state = FileKeyState::Refused, .key = {}};
  Secret key(kKeySize);
  if (!read_exact(f.get(), key.data(), key.size())) return {.state = FileKeyState::Refused, .key = {}};
  return {.state = FileKeyState::Found, .key = std::move(key)};
}

// Writes a new key file without ever replacing one: the key goes to a private temporary name and
// is linked into place, which fails when another process made the file first; its key then wins.
std::optional<Secret> create_key_file(const fs::path& path, const Secret& key) {
  Fd dir = open_key_folder(path.parent_path(), true);
  if (!dir) return std::nullopt;
  std::uint8_t rnd[8];
  randombytes_buf(rnd, sizeof rnd);
  char hex[sizeof rnd * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, rnd, sizeof rnd);
  // The 8 random bytes become 16 hex digits, so for `data.key` the name is `.data.key.` followed
  // by those digits. `O_EXCL` below makes the open fail if that name is already taken.
  const std::string tmp = "." + path.filename().string() + "." + hex;
  {
    Fd f(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return std::nullopt;
    // The key is flushed before the link gives it its final name, so that name does not appear
    // before the whole key has been written.
    if (!write_all(f.get(), key.data(), key.size()) || ::fsync(f.get()) != 0) {
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      return std::nullopt;
    }
  }
  const int linked = ::linkat(dir.get(), tmp.c_str(), dir.get(), path.filename().c_str(), 0);
  // Saved at once, because the `unlinkat` that follows may overwrite `errno`.
  const int link_errno = errno;
  ::unlinkat(dir.get(), tmp.c_str(), 0);
  if (linked != 0) {
    if (link_errno != EEXIST) return std::nullopt;
    // The winner's file goes through the same checks as any key file; if it is refused, no key is
    // made at all.
    FileKey other = read_key_file(path);
    if (other.state != FileKeyState::Found) return std::nullopt;
    return std::move(other.key);
  }
  ::fsync(dir.get());
  return Secret(key.bytes());
}

}  // namespace

std::string_view protect_label() { return kLabel; }

// With `XDG_CONFIG_HOME` unset and `HOME=/home/u` this gives `/home/u/.config/ULVO/data.key`. The
// passwd entry is consulted only when `HOME` gives no absolute path.
fs::path default_key_file() {
  fs::path base = absolute_env("XDG_CONFIG_HOME");
  if (base.empty()) {
    fs::path home = absolute_env("HOME");
    if (home.empty())
      if (const auto pw = passwd_home(::getuid()); pw && pw->starts_with('/')) home = *pw;
    base = home / ".config";
  }
  return base / "ULVO" / kKeyFileName;
}

DataProtector::DataProtector(ProtectOptions options) : options_(std::move(options)) {
  // Without a service to ask there is nothing to wait for.
  if (!options_.secret_service) answered_.store(true);
}

fs::path DataProtector::key_file() const { return options_.key_file.empty() ? default_key_file() : options_.key_file; }

// Both callers hold `ask_m_` but not `m_`, so threads that only need the known keys are not held
// up by a slow service. `asked_` goes up for a failed question too, which is what `look_up`
// compares.
DataProtector::Lookup DataProtector::ask_service() {
  ServiceLookup found = service_lookup(options_.service_timeout);
  asked_.fetch_add(1);
  if (found.answered) answered_.store(true);
  return {.answered = found.answered, .key = std::move(found.key)};
}

// Puts the service's key first, where `protect` takes the key it encrypts with, and drops an equal
// one further back. With F from the file, adopting S turns [F] into [S, F]; adopting F itself
// leaves [F]. The caller holds `m_`.
void DataProtector::adopt_service_key(Secret key) {
  auto same = [&key](const Secret& k) { return k.equals(key.bytes()); };
  if (auto it = std::ranges::find_if(keys_, same); it != keys_.end()) keys_.erase(it);
  keys_.insert(keys_.begin(), std::move(key));
}

void DataProtector::read_file_key() {
  // Only Found is final. After Absent or Refused the next call looks again, so a key file that
  // another process makes later is still picked up. The caller holds `m_`.
  if (file_ == FileState::Found) return;
  FileKey fk = read_key_file(key_file());
  switch (fk.state) {
    case FileKeyState::Absent:
      file_ = FileState::Absent;
      return;
    case FileKeyState::Refused:
      file_ = FileState::Refused;
      return;
    case FileKeyState::Found:
      break;
  }
  file_ = FileState::Found;
  auto same = [&fk](const Secret& k) { return k.equals(fk.key.bytes()); };
  // Added at the back, so that a key from the service stays the one used for encrypting.
  if (std::ranges::none_of(keys_, same)) keys_.push_back(std::move(fk.key));
}

// Whether every place a key could be has been heard from. Only then does a blob that no key opens
// count as `NotOurs`; otherwise its key may still turn up.
bool DataProtector::conclusive() const {
  return answered_.load() && (file_ == FileState::Absent || file_ == FileState::Found);
}

void DataProtector::look_up() {
  if (answered_.load()) return;
  // Read before waiting for the lock. If two threads both see 0, the first asks and raises the
  // count to 1; the second then finds 1 and returns, even after a failed question, rather than sit
  // through another time limit.
  const std::uint64_t seen = asked_.load();
  std::lock_guard a(ask_m_);
  // Someone asked while this thread waited: that answer is the one to go by.
  if (answered_.load() || asked_.load() != seen) return;
  Lookup found = ask_service();
  std::lock_guard l(m_);
  if (found.key) adopt_service_key(std::move(*found.key));
}

// The caller holds `ask_m_`. `in_service` in the result tells `protect` at which end of `keys_`
// the key belongs.
std::optional<DataProtector::NewKey> DataProtector::make_key() {
  // Asked again right before: a key is stored in the service only on its own word that it holds
  // none, or one failed call would replace the key of every file made under it.
  if (options_.secret_service) {
    Lookup found = ask_service();
    if (found.key) return NewKey{std::move(*found.key), true};
    Secret key(kKeySize);
    randombytes_buf(key.data(), key.size());
    if (found.answered && service_store(key, options_.service_timeout)) return NewKey{std::move(key), true};
  }
  // Reached when the service is switched off, gave no answer or did not take the key. The file
  // gets a fresh key of its own.
  Secret key(kKeySize);
  randombytes_buf(key.data(), key.size());
  // The file's key may turn out to be another process's, made a moment earlier.
  auto kept = create_key_file(key_file(), key);
  if (!kept) return std::nullopt;
  return NewKey{std::move(*kept), false};
}

Result<std::vector<std::uint8_t>> DataProtector::protect(std::span<const std::uint8_t> plain) {
  if (!sodium_ready()) return fail(protect_failed());
  std::optional<Secret> key;
  {
    std::lock_guard l(m_);
    read_file_key();
    // A copy, so that the encryption below runs without holding `m_`.
    if (!keys_.empty()) key = keys_.front();
  }
  if (!key) {
    std::lock_guard a(ask_m_);
    auto made = make_key();
    if (!made) return fail(protect_failed());
    std::lock_guard l(m_);
    if (made->in_service) {
      adopt_service_key(made->key);
    } else {
      // The file now holds a key that is known here, so `read_file_key` need not open it again.
      file_ = FileState::Found;
      if (std::ranges::none_of(keys_, [&](const Secret& k) { return k.equals(made->key.bytes()); }))
        keys_.push_back(made->key);
    }
    // Not always the key just made: if another thread adopted S from the service in the meantime
    // and this one then made F in the file, `keys_` is [S, F] and S is used.
    key = keys_.front();
  }
  // The blob is the nonce, the encrypted text and the tag, in that order: 10 plain bytes give 24 +
  // 10 + 16 = 50. A 24-byte nonce is long enough to be drawn at random for each blob under a
  // lasting key.
  std::vector<std::uint8_t> blob(kNonceSize + plain.size() + kTagSize);
  randombytes_buf(blob.data(), kNonceSize);
  unsigned long long out_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kNonceSize, &out_len, plain.data(), plain.size(),
                                             reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(),
                                             nullptr, blob.data(), key->data());
  return blob;
}

std::expected<Secret, Unopened> DataProtector::open(std::span<const std::uint8_t> blob, Ask ask) {
  // Nonce and tag alone take 40 bytes, so anything shorter cannot have come from `protect`.
  if (!sodium_ready() || blob.size() < kNonceSize + kTagSize) return std::unexpected(Unopened::NotOurs);
  // Reads `keys_`, so it is called with `m_` held. The tag only verifies under the right key and
  // label; any other key fails cleanly and the next one is tried.
  auto try_keys = [&]() -> std::optional<Secret> {
    const std::size_t n = blob.size() - kNonceSize - kTagSize;
    for (const Secret& key : keys_) {
      // One spare byte so that an empty plain text still has somewhere to go.
      Secret plain(n + 1);
      unsigned long long out_len = 0;
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &out_len, nullptr, blob.data() + kNonceSize,
                                                     blob.size() - kNonceSize,
                                                     reinterpret_cast<const unsigned char*>(kLabel.data()),
                                                     kLabel.size(), blob.data(), key.data()) == 0) {
        plain.resize(n);
        return plain;
      }
    }
    return std::nullopt;
  };
  {
    std::lock_guard l(m_);
    read_file_key();
    if (auto plain = try_keys()) return std::move(*plain);
    // The one exit for callers that must not wait, and for when the service has already answered
    // and asking again would bring nothing new.
    if (ask == Ask::Never || answered_.load()) {
      return std::unexpected(conclusive() ? Unopened::NotOurs : Unopened::KeyUnavailable);
    }
  }
  // Called with `m_` released, since `look_up` takes `ask_m_` and then `m_` itself. The keys are
  // tried again afterwards because it, or another thread, may have added one.
  look_up();
  std::lock_guard l(m_);
  if (auto plain = try_keys()) return std::move(*plain);
  return std::unexpected(conclusive() ? Unopened::NotOurs : Unopened::KeyUnavailable);
}

// Both reasons for not opening end in the same error here; a caller that must tell them apart uses
// `open`.
Result<Secret> DataProtector::unprotect(std::span<const std::uint8_t> blob, Ask ask) {
  auto plain = open(blob, ask);
  if (!plain) return fail(unprotect_failed());
  return std::move(*plain);
}

// Built on first use, which the language makes safe between threads, and shared from then on, so a
// key found by one caller serves them all.
DataProtector& user_protector() {
  static DataProtector p;
  return p;
}

}  // namespace ulvo::platform

namespace ulvo {

Result<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> plain) {
  return platform::user_protector().protect(plain);
}

AppError unprotect_error() { return platform::unprotect_failed(); }

Result<Secret> unprotect_data(std::span<const std::uint8_t> blob, platform::Ask ask) {
  return platform::user_protector().unprotect(blob, ask);
}

// `look_up` can block for as long as the service is given to answer, so it is handed to
// `runtime.blocking` instead of being run in the coroutine itself.
rt::Task<void> look_up_protection_key(rt::Runtime& runtime) {
  if (platform::user_protector().service_answered()) co_return;
  auto ask = [] { platform::user_protector().look_up(); };
  co_await runtime.blocking(std::move(ask));
}

}  // namespace ulvo

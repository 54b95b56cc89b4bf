// The device key: this PC's Ed25519 identity towards the service. Its 32-byte seed is kept in
// device.bin in the data folder, protected for the current user, and nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "platform/protect.hpp"
#include "session.hpp"
#include "state.hpp"

namespace ulvo {

// The `device` object of the sign-in requests.
struct DeviceInfo {
  std::string pub;   // the public key, standard padded base64 (44 characters)
  std::string name;  // the cleaned computer name, 1 to 40 characters
  bool operator==(const DeviceInfo&) const = default;
};

// {"name", "pub"}: a request body's object, keys in byte order.
json::Value device_info_json(const DeviceInfo& info);

// The key pair of a 32-byte seed (RFC 8032).
DeviceKey device_key_from_seed(Secret seed);

// Pure Ed25519 over the bytes.
std::array<std::uint8_t, 64> device_sign(const DeviceKey& key, std::span<const std::uint8_t> message);

std::filesystem::path device_key_path();

// The whole of a protected file through read_small_file (no blocking on a FIFO, plain files
// only), or the errno of the failure.
std::expected<std::vector<std::uint8_t>, int> read_whole_file(const std::filesystem::path& path);

// Whether device.bin is there as a file (links followed).
bool device_key_exists();

// Blocking. Loads the key from device.bin, or makes and saves a new one when the file does not
// exist. A file that is there but cannot be read is an io error and stays; one that does not
// open or does not hold a seed fails and stays too. `ask`: whether the Secret Service may be
// asked again when it has not answered yet (see protect.hpp).
Result<DeviceKey> device_key(platform::Ask ask = platform::Ask::IfUnanswered);

// The same for a new sign-in: a device.bin that is read but holds no usable key (damaged, made
// for another user or PC) is replaced by a new key, since nothing else would ever clear it while
// signed out. A file that cannot be read still fails and stays, and so does one that does not
// open while a key source has not answered: its key may be there once the keyring is.
Result<DeviceKey> device_key_for_sign_in(platform::Ask ask = platform::Ask::IfUnanswered);

// The cleaned device name: the machine's name, else COMPUTERNAME when that name is only white
// space; control characters and angle brackets dropped, at most 40 characters, trimmed, and
// "Windows PC" when nothing is left.
std::string device_name(const Machine& machine);

// The `device` object of a sign-in; loads or makes the key into the session on first need.
rt::Task<Result<DeviceInfo>> device_identity(CoreRef c);

}  // namespace ulvo

// The profile-picture commands: picking and preparing a picture, saving the chosen square,
// removing the picture, and fetching anyone's picture for the page through two caches.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "platform/dialogs.hpp"
#include "state.hpp"

namespace ulvo {

// The largest profile picture taken from the disk cache or the server, and the most pixels a
// side of one may have: the page shows them at 256, and a picture claiming more would make every
// friend's page decode a huge picture.
inline constexpr std::size_t kProfilePictureLimit = 307'200;
inline constexpr std::uint32_t kProfilePictureSideLimit = 1024;

// The name of a picture path of the form "/v1/avatars/{16 of A-Z a-z 0-9 _ -}.png", or none.
std::optional<std::string> avatar_name(std::string_view path);

// Whether the bytes are a whole profile picture as we accept it: 4 to 307,200 bytes, a PNG
// signature first, the PNG end marker last (a file cut short by a crash is not), and a header
// whose sides are 1 to 1024.
bool usable_profile_picture(std::span<const std::uint8_t> bytes);

// avatar_pick with the pickers given (the command shows the system's).
rt::Task<Result<json::JsonText>> pick_avatar(CoreRef c, std::shared_ptr<platform::Dialogs> dialogs);

}  // namespace ulvo

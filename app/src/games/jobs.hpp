// Download jobs and their control: starting an install, update or repair (the checks, the signed
// manifest, the entry in Core.downloads, the job's thread), and pausing or cancelling one.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "state.hpp"

namespace ulvo {

// The most manifest bytes read; a larger answer is refused, announced or not.
inline constexpr std::uint64_t kManifestLimit = std::uint64_t{64} << 20;

// Checks that a job may start, fetches and checks the signed manifest, makes the game's entry,
// sends its first "download" event and starts the job's thread; answers as soon as the thread
// runs. On any error nothing of the job exists, and a paused entry it would replace stays.
rt::Task<Status> start_install_job(CoreRef c, std::string id, bool repair);

}  // namespace ulvo

/*
 * Turns the set-up parts into the shared state, putting a default in place of most parts left
 * empty.
 */
#include "state.hpp"

#include <type_traits>

#include "ulvo/core/signature.hpp"

namespace ulvo {

// The header spells this type out itself; if the two ever differ, the build stops here.
static_assert(std::is_same_v<ManifestKey, core::PublicKey>);

// Members initialise in their declared order, not this list's, so `clock` is set before the body
// reads it; otherwise `last_refill` would stay at the clock's epoch.
Core::Core(CoreParts parts)
    : runtime(parts.runtime ? std::move(parts.runtime) : std::make_shared<rt::Runtime>()),
      app(std::move(parts.app)),
      api(std::move(parts.api)),
      settings(std::move(parts.settings)),
      behind(parts.behind),
      clock(parts.clock ? std::move(parts.clock) : system_clock()),
      machine(parts.machine ? std::move(parts.machine) : system_machine()),
      opener(parts.opener ? std::move(parts.opener) : platform::system_opener()),
      timings(parts.timings),
      sign_in_pause(std::move(parts.sign_in_pause)),
      job_pausing(std::move(parts.job_pausing)),
      job_step(std::move(parts.job_step)),
      manifest_key(parts.manifest_key ? parts.manifest_key : core::manifest_public_key()) {
  // The rate bucket's first refill is the moment Core was made.
  rate_bucket.with([&](RateBucket& b) { b.last_refill = clock->steady_now(); });
}

}  // namespace ulvo

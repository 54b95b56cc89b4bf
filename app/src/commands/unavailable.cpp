// Bodies of the commands whose subsystem is not built yet. Each answers "unavailable"; the
// subsystem that brings a body removes its line here and defines it in its own module.
#include "commands/bodies.hpp"

namespace ulvo {
namespace {

std::unexpected<AppError> not_ready() { return fail("unavailable", "This part of ULVO is not ready yet."); }

}  // namespace

// Settings.

// Game library and downloads.

}  // namespace ulvo

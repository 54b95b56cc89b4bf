// Bodies of the commands whose subsystem is not built yet. Each answers "unavailable"; the
// subsystem that brings a body removes its line here and defines it in its own module.
#include "commands/bodies.hpp"

namespace ulvo {
namespace {

std::unexpected<AppError> not_ready() { return fail("unavailable", "This part of ULVO is not ready yet."); }

}  // namespace

// Settings.

// Game library and downloads.
CommandTask game_install(CoreRef, std::string) { co_return not_ready(); }
CommandTask game_resume(CoreRef, std::string) { co_return not_ready(); }
CommandTask game_repair(CoreRef, std::string) { co_return not_ready(); }
CommandAnswer game_pause(const CoreRef&, const std::string&) { return not_ready(); }
CommandAnswer game_cancel(const CoreRef&, const std::string&) { return not_ready(); }
CommandAnswer game_verify(const CoreRef&, const std::string&) { return not_ready(); }
CommandAnswer game_verify_state(const CoreRef&, const std::string&) { return not_ready(); }
CommandAnswer game_verify_cancel(const CoreRef&, const std::string&) { return not_ready(); }
CommandAnswer game_play(const CoreRef&, const std::string&) { return not_ready(); }
CommandAnswer game_show_folder(const CoreRef&, const std::string&) { return not_ready(); }
CommandAnswer game_uninstall(const CoreRef&, const std::string&) { return not_ready(); }

}  // namespace ulvo

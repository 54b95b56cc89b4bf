// The program's start: flags, the start line, the application context on its own thread, the
// set-up step that makes Core, the main window and the tray, and the handlers for the window's
// and the tray's events.
#pragma once

#include <memory>
#include <string_view>

#include "commands/bridge.hpp"
#include "base/error.hpp"
#include "platform/gtk_shell.hpp"
#include "state.hpp"

namespace ulvo {

struct StartFlags {
  bool behind = false;
  bool tray = false;
};

// Exact, case-sensitive matches anywhere on the line; everything else is ignored.
StartFlags read_flags(int argc, const char* const* argv);

using CommandDispatch = void (*)(const CoreRef& c, std::string_view name, std::string_view args_json,
                                 std::shared_ptr<Reply> reply);

// The program entry. Never returns: the process ends with the event loop's exit code, 1 when
// the application cannot be built, 101 when the application context cannot.
[[noreturn]] void app_main(int argc, const char* const* argv, CommandDispatch dispatch);

// Once, on the window thread, before any window exists.
Status app_setup(bool behind, bool tray, platform::GtkShell& shell);

void handle_window_event(const CoreRef& c, platform::Window& window, platform::WindowEvent& event);
void handle_tray_menu(bool behind, platform::AppHandle& app, std::string_view id);
void handle_tray_click(bool behind, platform::AppHandle& app, const platform::TrayIconEvent& event);
void show_main_window(platform::AppHandle& app);

}  // namespace ulvo

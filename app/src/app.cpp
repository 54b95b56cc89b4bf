#include "app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <glib.h>

#include "config.hpp"
#include "device.hpp"
#include "embedded.hpp"
#include "api/request.hpp"
#include "auth/totp.hpp"
#include "base/data_dir.hpp"
#include "base/json.hpp"
#include "settings.hpp"
#include "platform/automation.hpp"
#include "platform/protect.hpp"
#include "platform/window.hpp"

namespace ulvo {
namespace {

constexpr std::size_t kStartupStack = 8u << 20;  // the context is built on a thread this deep

struct ContextJob {
  std::optional<Result<AppContext>> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = build_app_context(embedded::page_files());
  } catch (const std::exception& e) {
    job->result = fail("context", e.what());
  } catch (...) {
    job->result = fail("context", "unknown failure");
  }
  return nullptr;
}

std::optional<Result<AppContext>> build_context_on_startup_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  bool started = pthread_attr_setstacksize(&attr, kStartupStack) == 0 &&
                 pthread_create(&thread, &attr, build_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

[[noreturn]] void end_process(int code) {
  std::fflush(stderr);
  std::fflush(stdout);
  // Tasks and job threads end with the process; nothing runs on the way out.
  std::_Exit(code);
}

}  // namespace

StartFlags read_flags(int argc, const char* const* argv) {
  StartFlags f;
  for (int i = 0; i < argc; ++i) {
    if (!argv[i]) continue;
    std::string_view a = argv[i];
    if (a == "--behind") f.behind = true;
    if (a == "--tray") f.tray = true;
  }
  return f;
}

void app_main(int argc, const char* const* argv, CommandDispatch dispatch) {
  const StartFlags flags = read_flags(argc, argv);
  std::fputs(fmt::format("ULVO starting (behind={}) api={}\n", flags.behind, api_base()).c_str(), stderr);

  auto context = build_context_on_startup_thread();
  if (!context) {
    std::fputs("ULVO failed to start: cannot start the start-up thread\n", stderr);
    end_process(1);
  }
  if (!*context) {
    std::fputs(fmt::format("ULVO could not build its application context: {}\n", context->error().message).c_str(),
               stderr);
    end_process(101);
  }

  auto shell = platform::GtkShell::create(std::make_shared<const AppContext>(std::move(**context)),
                                          platform::automation_requested(argc, argv));
  if (!shell) {
    std::fputs(fmt::format("ULVO failed to start: {}\n", shell.error().message).c_str(), stderr);
    end_process(1);
  }
  platform::GtkShell* s = shell->get();  // lives until the process ends
  s->set_command_handler([s, dispatch](std::string_view name, std::string_view args, std::shared_ptr<Reply> reply) {
    auto c = s->state<Core>();
    if (!c)
      return reply->reject(
          json::compact(json::Value(fmt::format("state `c` is not managed for command {}", name))));
    dispatch(c, name, args, std::move(reply));
  });
  s->set_window_event_handler(
      [s](platform::Window& w, platform::WindowEvent& e) { handle_window_event(s->state<Core>(), w, e); });
  if (auto ok = app_setup(flags.behind, flags.tray, *s); !ok) {
    std::fputs(fmt::format("ULVO failed to start: {}\n", ok.error().message).c_str(), stderr);
    end_process(1);
  }
  int code = s->run();
  s->shut_down();
  end_process(code);
}

Status app_setup(bool behind, bool tray, platform::GtkShell& shell) {
  // The data folder before anything reads or writes it: a relative one (no home folder known)
  // or another user's is refused rather than used.
  if (auto dir = find_data_dir(); !dir) return fail("error", dir.error());

  // 1-2. The server connection: the shared client, the base and an empty cool-down slot. A
  // client that cannot be built fails the set-up ("http client").
  auto api = make_api();
  if (!api) return std::unexpected(api.error());

  // 3-4. Core, with the settings and the flag, managed by the shell from here on.
  auto core = Core::create(CoreParts{
      .app = shell.shared_from_this(), .api = std::move(*api), .settings = load_settings(), .behind = behind});
  shell.manage(core);
  // The Secret Service's first answer can take seconds (a keyring still starting at login): when
  // a protected file is there to open, it is asked now, on the blocking pool, so that no command
  // waits for it on the window thread or under the session lock. Signed out, nothing needs the
  // key before a sign-in, which asks then (and a locked keyring does not prompt at every start).
  if (device_key_exists() || std::filesystem::exists(totp_path())) {
    auto first_lookup = look_up_protection_key(*core->runtime);
    core->runtime->spawn(std::move(first_lookup));
  }

  // 5. The main window.
  platform::WindowOptions w;
  w.label = "main";
  w.title = "ULVO";
  w.start_page = std::string(kStartPage);
  w.width = 1280;
  w.height = 800;
  w.min_width = 1100;
  w.min_height = 700;
  w.resizable = true;
  w.decorated = false;  // the page draws its own title bar and buttons
  w.behind = behind;
  w.visible = behind || !tray;
  auto window = shell.create_window(w);
  if (!window) return std::unexpected(window.error());

  // 6. The window icon; any failure leaves the shell's default.
  if (auto icon = decode_png_rgba(shell.context().window_icon_png)) (*window)->set_icon(*icon);

  // 7-8. The tray icon with its two items.
  platform::TrayOptions t;
  t.tooltip = "ULVO";
  t.icon = shell.context().default_icon;
  t.menu = {{"open", "Open ULVO"}, {"quit", "Quit"}};
  platform::AppHandle& app = shell;
  t.on_menu = [behind, &app](std::string_view id) { handle_tray_menu(behind, app, id); };
  t.on_event = [behind, &app](const platform::TrayIconEvent& e) { handle_tray_click(behind, app, e); };
  return shell.create_tray(std::move(t));
}

void handle_window_event(const CoreRef& c, platform::Window& window, platform::WindowEvent& event) {
  if (!c) return;
  using Kind = platform::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::CloseRequested:
      if (settings_snapshot(*c).close_to_tray) {
        event.refuse_close();
        window.hide();
      }
      break;
    case Kind::Focus:
      if (event.focused && !c->behind) {
        c->friends_wake.signal();
        c->presence_wake.signal();
      }
      break;
    case Kind::Other:
      break;
  }
}

void handle_tray_menu(bool behind, platform::AppHandle& app, std::string_view id) {
  if (id == "open") {
    if (!behind) show_main_window(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void handle_tray_click(bool behind, platform::AppHandle& app, const platform::TrayIconEvent& event) {
  using E = platform::TrayIconEvent;
  if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::ButtonState::Up &&
      !behind)
    show_main_window(app);
}

void show_main_window(platform::AppHandle& app) {
  platform::Window* w = app.main_window();
  if (!w) return;
  w->show();
  w->unminimize();
  w->set_focus();
}

}  // namespace ulvo

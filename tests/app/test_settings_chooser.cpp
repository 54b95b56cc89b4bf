// The real GTK folder chooser, on a private X server started here (Xvfb), so that no other
// test's windows and no desktop of the user can take its key presses.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "settings.hpp"
#include "state.hpp"
#include "temp_dir.hpp"

// Last: X11's headers define macros (None, Status, ...) that clash with names above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

extern char** environ;

using namespace ulvo;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "Choose the folder for your games";

class PrivateDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(rc, 0) << "Xvfb could not be started";
    // Xvfb writes the display number it took once it accepts clients.
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    // Keep GTK to itself: no accessibility bus, no desktop settings daemon, no portal, no session
    // bus to start on the side.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ulvo-test-bus", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display at " << display_;
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }

 private:
  pid_t xvfb_ = -1;
  std::string display_;
};

[[maybe_unused]] auto* const display_env = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// The window thread of these tests is the test's own main loop.
class MainLoopApp : public platform::AppHandle {
 public:
  using Fn = std::move_only_function<void()>;
  void emit(std::string_view, std::string) override {}
  void post(Fn fn) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Fn*>(data))();
          return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  }
  void exit(int) override {}
  platform::Window* main_window() override { return nullptr; }
};

GtkWindow* shown_chooser() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (!GTK_IS_FILE_CHOOSER(w) || !gtk_widget_get_mapped(w)) continue;
    // GTK counts it mapped before the X server has it on screen; only a viewable window can
    // take the focus, so ask the server.
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()),
                             gdk_x11_window_get_xid(gtk_widget_get_window(w)), &attrs) &&
        attrs.map_state == IsViewable)
      found = GTK_WINDOW(w);
  }
  g_list_free(all);
  return found;
}

// Runs the command with the real chooser; `act` is called on the window thread once the chooser
// is on screen, and must make it answer.
struct ChooserRun {
  std::optional<Result<json::JsonText>> answer;
  std::string title;
  bool timed_out = false;
};

ChooserRun pick_with_real_chooser(const CoreRef& c, std::function<void(GtkWindow*)> act) {
  struct Shared {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    ChooserRun run;
    std::function<void(GtkWindow*)> act;
    bool acted = false;
    ~Shared() { g_main_loop_unref(loop); }
  };
  auto shared = std::make_shared<Shared>();
  shared->act = std::move(act);
  auto app = c->app;
  c->runtime->spawn<Result<json::JsonText>>(
      settings_pick_folder(c), [shared, app](std::expected<Result<json::JsonText>, std::exception_ptr> r) {
        app->post([shared, r = std::move(r)]() mutable {
          if (r) shared->run.answer = std::move(*r);
          g_main_loop_quit(shared->loop);
        });
      });
  // Looks for the chooser on every turn of the loop until it is shown, then acts once.
  auto* watch = new std::shared_ptr<Shared>(shared);
  guint look = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        auto& s = *static_cast<std::shared_ptr<Shared>*>(data);
        GtkWindow* chooser = shown_chooser();
        if (!chooser) return G_SOURCE_CONTINUE;
        s->run.title = gtk_window_get_title(chooser) ? gtk_window_get_title(chooser) : "";
        s->acted = true;
        s->act(chooser);
        return G_SOURCE_REMOVE;
      },
      watch, [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  // A watchdog against a hang, not a measure of speed.
  guint dog = g_timeout_add_seconds(
      120,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Shared*>(data);
        s->run.timed_out = true;
        g_main_loop_quit(s->loop);
        return G_SOURCE_REMOVE;
      },
      shared.get());
  g_main_loop_run(shared->loop);
  if (!shared->run.timed_out) g_source_remove(dog);
  if (!shared->acted) g_source_remove(look);
  return shared->run;
}

// Real key input: the X server delivers Escape to the focused chooser. xdotool needs nothing of
// this process, so it can run to its end before the loop reads the key.
void press_escape(GtkWindow* chooser) {
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(chooser))));
  const char* argv[] = {"xdotool", "windowfocus", "--sync", xid.c_str(), "key", "Escape", nullptr};
  GError* err = nullptr;
  int status = 0;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, &err) ||
      !g_spawn_check_wait_status(status, &err)) {
    ADD_FAILURE() << "xdotool: " << err->message;
    g_error_free(err);
  }
}

class RealChooser : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::ScopedEnv local{"LOCALAPPDATA", (tmp.path() / "local").c_str()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", (tmp.path() / "config").c_str()};
  fs::path file = tmp.path() / "local" / "ULVO" / "settings.json";
  CoreRef c = Core::create(CoreParts{.app = std::make_shared<MainLoopApp>(), .settings = load_settings()});
};

TEST_F(RealChooser, CancelledWithEscapeAnswersNullAndWritesNothing) {
  const Settings before = settings_snapshot(*c);
  ChooserRun run = pick_with_real_chooser(c, press_escape);
  ASSERT_FALSE(run.timed_out) << "the chooser never answered";
  EXPECT_EQ(run.title, kTitle);
  ASSERT_TRUE(run.answer);
  ASSERT_TRUE(*run.answer) << run.answer->error().message;
  EXPECT_EQ(**run.answer, json::JsonText::null());
  EXPECT_EQ(settings_snapshot(*c), before);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(shown_chooser(), nullptr) << "the chooser is gone";
}

TEST_F(RealChooser, AcceptedFolderBecomesTheGamesFolder) {
  const fs::path chosen = tmp.path() / "my games";
  fs::create_directories(chosen);
  ChooserRun run = pick_with_real_chooser(c, [&](GtkWindow* chooser) {
    // The chooser goes to a folder in the background; accept once it is there, with nothing
    // selected, which chooses the folder itself.
    g_signal_connect(chooser, "current-folder-changed", G_CALLBACK(+[](GtkFileChooser* fc, gpointer) {
                       g_idle_add(+[](gpointer d) -> gboolean {
                         gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
                         return G_SOURCE_REMOVE;
                       }, fc);
                     }),
                     nullptr);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), chosen.c_str());
  });
  ASSERT_FALSE(run.timed_out) << "the chooser never answered";
  ASSERT_TRUE(run.answer);
  ASSERT_TRUE(*run.answer) << run.answer->error().message;
  Settings want = default_settings();
  want.games_dir = chosen.string();
  EXPECT_EQ(run.answer->value().text, json::compact(serialize_settings(want)));
  EXPECT_EQ(settings_snapshot(*c), want);
  EXPECT_EQ(test::read_file(file), settings_file_text(want));
}

}  // namespace

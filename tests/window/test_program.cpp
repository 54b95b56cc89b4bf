// The program itself under Xvfb and openbox: its start line and exit codes, and its main window
// as the X server and the window manager see it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"
#include "window_support.hpp"
#include "wait.hpp"

namespace ulvo::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

bool wait_for(const std::function<bool()>& pred) { return test::wait_until(pred, 60s, 50ms); }

struct StartCase {
  std::vector<std::string> args;
  std::optional<std::string> api_env;
  std::string line;
};

// Without a display the program still writes its start line, then fails with exit code 1.
TEST(Program, StartLineThenNoDisplayExitsOne) {
  const std::string dflt = "https://api.ulvo.app/v1";
  const std::vector<StartCase> cases = {
      {{}, std::nullopt, "ULVO starting (behind=false) api=" + dflt},
      {{"--tray", "--behind"}, std::nullopt, "ULVO starting (behind=true) api=" + dflt},
      {{"--Behind", "-behind", "--behind=1", "behind"}, std::nullopt, "ULVO starting (behind=false) api=" + dflt},
      {{}, "https://api.example.test/v2///", "ULVO starting (behind=false) api=https://api.example.test/v2"},
      {{}, "http://api.example.test", "ULVO starting (behind=false) api=" + dflt},
      {{}, "", "ULVO starting (behind=false) api=" + dflt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::map<std::string, std::optional<std::string>> env{
        {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"ULVO_API", c.api_env}};
    Program p(c.args, env);
    EXPECT_EQ(p.wait_exit(), 1);
    auto out = lines(p.stderr_text());
    ASSERT_GE(out.size(), 2u) << p.stderr_text();
    EXPECT_EQ(out[0], c.line);
    EXPECT_TRUE(out.back().starts_with("ULVO failed to start: ")) << p.stderr_text();
  }
}

// A data folder that belongs to another user (one planted in a shared folder) is never used.
TEST(Program, RefusesToStartOnAnotherUsersDataFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  TempDir t;
  const std::filesystem::path planted = t.path() / "ULVO";
  std::filesystem::create_directory(planted);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  Program p({}, {{"LOCALAPPDATA", std::optional<std::string>(t.path().string())}});
  EXPECT_EQ(p.wait_exit(), 1);
  auto out = lines(p.stderr_text());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "ULVO failed to start: The data folder " + planted.string() +
                            " belongs to another user. Remove it, or set XDG_DATA_HOME to a folder of your own.");
  EXPECT_TRUE(std::filesystem::is_empty(planted));
}

TEST(Program, MainWindowIsUndecoratedCentredAndSized) {
  Program p({});
  auto id = find_window(p.pid());
  ASSERT_TRUE(id) << p.stderr_text();
  ASSERT_TRUE(wait_for([&] { return window_info(*id).mapped; }));
  WinInfo w = window_info(*id);
  WinInfo root = window_info(std::stoul(run("xwininfo -root | awk '/Window id:/ {print $4}'"), nullptr, 16));
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.x, (root.width - 1280) / 2);
  EXPECT_EQ(w.y, (root.height - 800) / 2);
  EXPECT_NE(xprop(*id, "WM_NORMAL_HINTS").find("program specified minimum size: 1100 by 700"), std::string::npos);
  // Motif hints with the decorations flag set and no decorations.
  EXPECT_NE(xprop(*id, "_MOTIF_WM_HINTS").find("= 0x2, 0x0"), std::string::npos) << xprop(*id, "_MOTIF_WM_HINTS");
  EXPECT_NE(xprop(*id, "WM_NAME").find("\"ULVO\""), std::string::npos);
  // Name and class both the identifier, which names the installed desktop entry.
  EXPECT_EQ(xprop(*id, "WM_CLASS"), "WM_CLASS(STRING) = \"" ULVO_APP_ID "\", \"" ULVO_APP_ID "\"\n");
  EXPECT_NE(xprop(*id, "_NET_WM_ICON").find("Icon (128 x 128)"), std::string::npos) << "no built-in window icon";
  EXPECT_TRUE(wait_for([&] { return active_window() == id; })) << "the window did not take the focus";

  // Once the window has painted its page, it shows the page: not one flat colour. The
  // screenshot stays for people to look at, taken once the page has come to rest (the focused
  // field's border fades in after the first paint): when two captures in a row agree.
  ASSERT_TRUE(wait_for([&] { return xprop(*id, "_ULVO_DRAWN").find("= 1") != std::string::npos; }))
      << "the page was never drawn: " << xprop(*id, "_ULVO_DRAWN");
  auto shot = artefact_dir() / "main-window.png";
  auto last = artefact_dir() / "main-window-last.png";
  const std::string capture = "import -window " + std::to_string(*id) + " ";
  run(capture + last.string());
  EXPECT_TRUE(wait_for([&] {
    run(capture + shot.string());
    if (run("compare -metric AE " + last.string() + " " + shot.string() + " null: 2>&1") == "0") return true;
    std::filesystem::copy_file(shot, last, std::filesystem::copy_options::overwrite_existing);
    return false;
  })) << "the window never came to rest";
  std::filesystem::remove(last);
  ASSERT_TRUE(std::filesystem::exists(shot));
  const int colours = std::atoi(run("convert " + shot.string() + " -format %k info:").c_str());
  EXPECT_GT(colours, 1) << "the window shows one flat colour; see " << shot;
}

TEST(Program, TrayFlagStartsHidden) {
  Program p({"--tray"});
  auto id = find_window(p.pid());
  ASSERT_TRUE(id) << p.stderr_text();
  EXPECT_FALSE(window_info(*id).mapped);
  EXPECT_TRUE(p.running());
}

struct BehindCase {
  std::vector<std::string> args;
  std::string scale;
};

// Off-screen also under display scaling, where a position past X11's 16 bits would wrap onto
// the screen; never focused and without a taskbar button.
TEST(Program, BehindIsOffScreenUnfocusedAndOffTheTaskbar) {
  for (const auto& c : std::vector<BehindCase>{{{"--behind", "--tray"}, "1"}, {{"--behind"}, "2"}}) {
    SCOPED_TRACE("GDK_SCALE=" + c.scale);
    Program p(c.args, {{"GDK_SCALE", c.scale}});
    auto id = find_window(p.pid());
    ASSERT_TRUE(id) << p.stderr_text();
    ASSERT_TRUE(wait_for([&] { return window_info(*id).mapped; })) << "--behind windows are shown";
    // openbox pulls any window back until a strip of it shows; what must never happen is a
    // position that wrapped past 16 bits and put the window on the screen.
    WinInfo w = window_info(*id);
    EXPECT_LT(w.x, 0);
    EXPECT_LT(w.y, 0);
    EXPECT_LE(w.x + w.width, w.width / 4) << w.x;
    EXPECT_LE(w.y + w.height, w.height / 4) << w.y;
    EXPECT_NE(xprop(*id, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);
    EXPECT_NE(active_window(), id);
  }
}

// A close request from the window manager: with close_to_tray (the default) the window is only
// hidden and the program runs on; with it off in settings.json the program exits with 0.
TEST(Program, CloseHidesWithCloseToTrayElseExitsZero) {
  for (bool to_tray : {true, false}) {
    SCOPED_TRACE(to_tray ? "close_to_tray" : "close_to_tray off");
    auto dir = std::filesystem::temp_directory_path() / ("ulvo-close-" + std::to_string(getpid()) + (to_tray ? "a" : "b"));
    std::filesystem::create_directories(dir / "ULVO");
    if (!to_tray) {
      Settings s = default_settings();
      s.close_to_tray = false;
      std::ofstream(dir / "ULVO" / "settings.json") << json::pretty(serialize_settings(s));
    }
    Program p({}, {{"LOCALAPPDATA", dir.string()}});
    auto id = find_window(p.pid());
    ASSERT_TRUE(id) << p.stderr_text();
    ASSERT_TRUE(wait_for([&] { return window_info(*id).mapped; }));
    ASSERT_TRUE(request_close(*id));
    if (to_tray) {
      EXPECT_TRUE(wait_for([&] { return !window_info(*id).mapped; }));
      EXPECT_TRUE(p.running());
      EXPECT_TRUE(find_window(p.pid(), 5s)) << "the window was destroyed instead of hidden";
    } else {
      EXPECT_EQ(p.wait_exit(), 0) << p.stderr_text();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace ulvo::test

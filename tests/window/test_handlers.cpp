// The application's handlers for the window's and the tray's events, against a recording window.
#include <gtest/gtest.h>

#include "app.hpp"

namespace ulvo {
namespace {

using platform::TrayIconEvent;
using platform::WindowEvent;

// Each call appends one word and a space to a single string, so one comparison checks which calls
// were made, how often and in what order. "show unminimize focus " means exactly these three, in
// that order.
class RecordingWindow final : public platform::Window {
 public:
  void show() override { calls += "show "; }
  void hide() override { calls += "hide "; }
  void minimize() override { calls += "minimize "; }
  void unminimize() override { calls += "unminimize "; }
  void toggle_maximize() override { calls += "toggle "; }
  void set_focus() override { calls += "focus "; }
  bool is_visible() const override { return true; }
  std::string calls;
};

class RecordingApp final : public platform::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  // Runs the closure at once on the caller's thread, so whatever a handler posts has already
  // happened when the handler returns and the test can check it without draining a queue.
  void post(std::move_only_function<void()> fn) override { fn(); }
  void exit(int code) override { exits.push_back(code); }
  platform::Window* main_window() override { return &window; }
  RecordingWindow window;
  std::vector<int> exits;
};

TEST(TrayHandlers, OnlyAReleasedLeftClickShowsTheWindow) {
  struct Case {
    TrayIconEvent e;
    bool behind;
    std::string calls;
  };
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  // The first row is the one that shows the window. Each later row differs from it in a single
  // value (behind, button state, kind or button) and expects no call, so a failing row points at
  // the condition that was missed.
  const std::vector<Case> cases = {
      {{K::Click, B::Left, S::Up}, false, "show unminimize focus "},
      {{K::Click, B::Left, S::Up}, true, ""},
      {{K::Click, B::Left, S::Down}, false, ""},
      {{K::DoubleClick, B::Left, S::Up}, false, ""},
      {{K::Click, B::Right, S::Up}, false, ""},
      {{K::Click, B::Middle, S::Up}, false, ""},
      {{K::Move, B::Left, S::Up}, false, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh app for each row, as the recorded calls add up over the object's life.
    RecordingApp app;
    handle_tray_click(cases[i].behind, app, cases[i].e);
    EXPECT_EQ(app.window.calls, cases[i].calls) << "case " << i;
  }
}

TEST(TrayHandlers, MenuItemsByExactId) {
  struct Case {
    std::string id;
    bool behind;
    std::string calls;
    std::vector<int> exits;
  };
  // `behind` silences "open" but not "quit", which exits with code 0 either way. The last two rows
  // differ from a real id only by a capital or a trailing space and must do nothing.
  const std::vector<Case> cases = {
      {"open", false, "show unminimize focus ", {}},
      {"open", true, "", {}},
      {"quit", false, "", {0}},
      {"quit", true, "", {0}},
      {"Quit", false, "", {}},
      {"open ", false, "", {}},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    handle_tray_menu(c.behind, app, c.id);
    EXPECT_EQ(app.window.calls, c.calls) << c.id;
    EXPECT_EQ(app.exits, c.exits) << c.id;
  }
}

// Focus wakes the friends loop and then the presence loop, except when started --behind.
TEST(WindowHandler, FocusWakesTheLoopsUnlessBehind) {
  for (bool behind : {false, true}) {
    for (bool gained : {true, false}) {
      // A new Core for each of the four combinations, so that a wake left pending by one cannot be
      // counted in the next.
      auto core = Core::create({.behind = behind});
      RecordingWindow w;
      WindowEvent e{.kind = WindowEvent::Kind::Focus, .focused = gained};
      handle_window_event(core, w, e);
      // True for only one of the four combinations: focus gained and not started behind. Losing
      // focus wakes nothing.
      bool woken = gained && !behind;
      EXPECT_EQ(core->friends_wake.pending(), woken) << behind << gained;
      EXPECT_EQ(core->presence_wake.pending(), woken) << behind << gained;
      EXPECT_EQ(w.calls, "");
    }
  }
}

TEST(WindowHandler, CloseIsRefusedAndHiddenOnlyWithCloseToTray) {
  for (bool to_tray : {true, false}) {
    Settings s;
    s.close_to_tray = to_tray;
    auto core = Core::create({.settings = s});
    RecordingWindow w;
    WindowEvent e{.kind = WindowEvent::Kind::CloseRequested};
    handle_window_event(core, w, e);
    // The handler writes its decision back into the event. With close_to_tray the close is refused
    // and the window hidden; without it the event stays unrefused and the window gets no call.
    EXPECT_EQ(e.close_refused, to_tray);
    EXPECT_EQ(w.calls, to_tray ? "hide " : "");
  }
}

}  // namespace
}  // namespace ulvo

// The real page, as the program embeds it, in a real window under Xvfb: it boots into the frame
// under the shell's policy against a small in-process core, follows an event, and maximises the
// window from a double press on its drag strip. A screenshot is kept as an artefact.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "embedded.hpp"
#include "platform/gtk_compat.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/page_fonts.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"
#include "window_support.hpp"

namespace ulvo {
namespace {

using platform::GtkMainWindow;
using platform::GtkShell;
using test::spin_until;

// Answers for what the frame asks at start, as the core writes them.
const std::map<std::string, std::string> kAnswers = {
    {"session_state", R"({"signed_in":true})"},
    {"me", R"({"id":"u1","username":"ann","email":null,"role":"user","discord":false,"has_password":true,)"
           R"("by_username":null,"device_id":null,"avatar":null})"},
    {"app_version", R"("0.1.0")"},
    {"games_list", R"([{"id":"g1","name":"Alpha","version":3,"size":1000,"notes":[],"access":true,)"
                   R"("art":{"cover":null,"hero":null,"logo":null},"installed_version":3,"needs_repair":false,)"
                   R"("playing":false,"last_played":null}])"},
    {"friends_list", R"({"code":"loading","message":"Friends are still loading."})"},
    {"downloads_state", "[]"},
    {"downloads_history", "[]"},
    {"updates_list", "[]"},
    {"settings_get", R"({"games_dir":"/tmp/games","speed":{"on":false,"value":5.0,"unit":"MB/s"},)"
                     R"("speed_playing":{"on":true,"value":1.0,"unit":"MB/s"},"schedule":{"on":false,"from":"22:00",)"
                     R"("to":"07:00"},"autostart":false,"close_to_tray":true,"appear_offline":false})"},
    {"guard_pending", "[]"},
};

// Reports the page's state through a command, so that the test reads it from the bridge.
constexpr char kReport[] = R"(window.__ULVO__.invoke('report', {
  frame: !!document.querySelector('#page > *'),
  rail: document.querySelector('.rail') ? getComputedStyle(document.querySelector('.rail')).width : null,
  sheets: document.styleSheets.length,
  symbols: document.querySelectorAll('svg.sprite symbol').length,
  logo: document.querySelector('.brand img')?.naturalWidth ?? 0,
  quick: document.querySelector('.quick')?.textContent ?? null,
  foot: document.querySelector('.foot .state')?.textContent ?? null,
  moving: document.getAnimations().some((a) => a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity),
  ui: getComputedStyle(document.documentElement).getPropertyValue('--ui').trim(),
  display: getComputedStyle(document.documentElement).getPropertyValue('--display').trim(),
}))";

class PageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = build_app_context(embedded::page_files());
    ASSERT_TRUE(ctx);
    auto s = GtkShell::create(std::make_shared<const AppContext>(*ctx));
    ASSERT_TRUE(s) << s.error().message;
    shell = *s;
    shell->set_command_handler([this](std::string_view name, std::string_view args, std::shared_ptr<platform::Reply> reply) {
      std::string n(name);
      calls.insert(n);
      if (n == "report") {
        auto v = json::parse_free(args);
        reports.push_back(v ? *v : json::Value());
        return reply->resolve("null");
      }
      if (n == "friends_list") return reply->reject(kAnswers.at(n));
      if (auto it = kAnswers.find(n); it != kAnswers.end()) return reply->resolve(it->second);
      unexpected.push_back(n);
      reply->resolve("null");
    });
    auto w = shell->create_window({.label = "main", .title = "ULVO", .start_page = "index.html", .width = 1280,
                                   .height = 800, .min_width = 1100, .min_height = 700, .decorated = false});
    ASSERT_TRUE(w) << w.error().message;
    window = *w;
  }

  void run(const char* script) {
    webkit_web_view_evaluate_javascript(window->page()->view(), script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Asks the page for a report until pred holds for one.
  json::Value report_until(const std::function<bool(const json::Value&)>& pred) {
    auto r = test::report_until(reports, [this] { run(kReport); }, pred);
    EXPECT_TRUE(r.ok) << "last report: " << r.last.dump();
    return r.last;
  }

  std::shared_ptr<GtkShell> shell;
  GtkMainWindow* window = nullptr;
  std::set<std::string> calls;
  std::vector<json::Value> reports;
  std::vector<std::string> unexpected;
};

void save_snapshot(WebKitWebView* view, const std::filesystem::path& file) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* o, GAsyncResult* r, gpointer d) {
        auto* s = static_cast<Shot*>(d);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), r, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(spin_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr) << "no snapshot";
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, file.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot.surface);
}

TEST_F(PageWindow, BootsIntoTheFrameUnderThePolicyAndFollowsEvents) {
  json::Value r = report_until([](const json::Value& v) { return v.value("frame", false) && v.value("logo", 0) > 0; });
  // The style sheets apply and the modules run: the policy lets the page's own files in.
  EXPECT_EQ(r["rail"], "240px");
  EXPECT_EQ(r["sheets"], 2);
  EXPECT_EQ(r["symbols"], 32);
  EXPECT_EQ(r["logo"], 200);
  EXPECT_EQ(r["quick"], "AlphaReady to play");
  // Without the Windows fonts the page's stacks start at their fallbacks.
  if (std::ranges::none_of(platform::kWindowsPageFonts, platform::font_family_available)) {
    EXPECT_EQ(r["ui"], "system-ui, sans-serif");
    EXPECT_EQ(r["display"], "sans-serif");
  } else {
    EXPECT_TRUE(r["ui"].get<std::string>().starts_with("\"Segoe UI Variable Text\"")) << r["ui"];
  }
  for (const char* c : {"session_state", "me", "app_version", "games_list", "friends_list", "downloads_state",
                        "downloads_history", "updates_list", "settings_get", "guard_pending"})
    EXPECT_TRUE(calls.contains(c)) << c;
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();

  shell->emit("download", R"({"id":"g1","name":"Alpha","version":4,"stage":"fetching","done_bytes":25,)"
                          R"("total_bytes":100,"speed":1000000.0,"eta_s":30.0,"paused":false})");
  r = report_until([](const json::Value& v) { return v.value("foot", "") != "DownloadsNothing in progress"; });
  EXPECT_EQ(r["foot"], "Downloading25% · 30 s left");
  // Taken once the transitions have ended: mid-fade, the picture looks washed out.
  report_until([](const json::Value& v) { return !v.value("moving", true); });
  save_snapshot(window->page()->view(), test::artefact_dir() / "window-page-1280x800.png");
}

// The drag strip's double press asks the host to toggle maximise, an operation the window grants.
TEST_F(PageWindow, DoublePressOnTheDragStripMaximises) {
  report_until([](const json::Value& v) { return v.value("frame", false); });
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window())); }));
  run("document.querySelector('.main > .drag').dispatchEvent(new MouseEvent('dblclick', {bubbles: true, button: 0}))");
  EXPECT_TRUE(spin_until([&] { return window->is_maximized(); })) << "the window was not maximised";
}

}  // namespace
}  // namespace ulvo

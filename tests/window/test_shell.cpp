// The window shell in this process, through a real webview under Xvfb: the command bridge, events,
// host operations and their permissions, the content-security policy, the embedded page files
// and the navigation lock.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app.hpp"
#include "base/json.hpp"
#include "platform/first_paint.hpp"
#include "platform/gtk_compat.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/scheme.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"
#include "window_support.hpp"

// Between the page's event push and WebKit: counts the calls and those whose arguments were
// floating, a reference nobody owns (WebKit does not always take it over: JavaScript turned off,
// for one, and it is never freed), then calls WebKit's own.
namespace {
std::atomic<int> script_calls{0};
std::atomic<int> floating_arguments{0};
}  // namespace

extern "C" void webkit_web_view_call_async_javascript_function(WebKitWebView* view, const char* body, gssize length,
                                                               GVariant* arguments, const char* world_name,
                                                               const char* source_uri, GCancellable* cancellable,
                                                               GAsyncReadyCallback callback, gpointer user_data) {
  using Call = void (*)(WebKitWebView*, const char*, gssize, GVariant*, const char*, const char*, GCancellable*,
                        GAsyncReadyCallback, gpointer);
  static const auto webkits = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "webkit_web_view_call_async_javascript_function"));
  ++script_calls;
  if (arguments && g_variant_is_floating(arguments)) ++floating_arguments;
  webkits(view, body, length, arguments, world_name, source_uri, cancellable, callback, user_data);
}

namespace ulvo {
namespace {

using platform::GtkMainWindow;
using platform::GtkShell;
using test::spin_until;

const std::string kIndex = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script type="module" src="/t.js"></script></body></html>)";

struct Call {
  std::string name;
  json::Value args;
};

class ShellTest : public ::testing::Test {
 protected:
  // Opens one window on a page made of these files; "report" calls are collected, every other
  // call goes to on_command.
  GtkMainWindow* open(std::map<std::string, std::string> files, std::string label = "main", bool visible = true) {
    auto s = GtkShell::create(test::context_with_pages(files));
    if (!s) throw std::runtime_error("no display: " + s.error().message);
    shell = *s;
    shell->set_command_handler([this](std::string_view name, std::string_view args, std::shared_ptr<Reply> reply) {
      auto v = json::parse_free(args);
      Call c{std::string(name), v ? *v : json::Value("unreadable")};
      if (name == "report") {
        reports.push_back(c.args);
        return reply->resolve("null");
      }
      calls.push_back(c);
      if (on_command) on_command(c, std::move(reply));
    });
    platform::WindowOptions o;
    o.label = std::move(label);
    o.title = "ULVO";
    o.start_page = "index.html";
    o.width = 800;
    o.height = 600;
    o.visible = visible;
    auto w = shell->create_window(o);
    if (!w) throw std::runtime_error(w.error().message);
    return *w;
  }

  json::Value wait_report() {
    std::size_t before = seen;
    EXPECT_TRUE(spin_until([&] { return reports.size() > before; })) << "the page never reported";
    return reports.size() > before ? reports[seen++] : json::Value();
  }

  std::shared_ptr<GtkShell> shell;
  std::vector<json::Value> reports;
  std::vector<Call> calls;
  std::size_t seen = 0;
  std::function<void(const Call&, std::shared_ptr<Reply>)> on_command;
};

const std::string kRoundTrip = R"(
const h = window.__ULVO__;
const call = async (name, args) => { try { return { ok: await h.invoke(name, args) }; } catch (e) { return { err: e }; } };
(async () => {
  await h.invoke('report', {
    window_thread: await call('echo', { a: 1, s: 'x "y" \\ z' }),
    worker_thread: await call('echo_worker', { b: [1, 2, { c: null }] }),
    rejected: await call('fail', {}),
    dropped: await call('drop', {}),
    unanswered_worker: await call('drop_worker', {}),
    no_args: await call('echo'),
  });
})();
)";

// Every answer reaches the page once, as JSON, whichever thread gives it; a call nobody answers
// rejects instead of hanging.
TEST_F(ShellTest, CommandsAnswerFromAnyThreadAndNeverHang) {
  on_command = [](const Call& c, std::shared_ptr<Reply> reply) {
    if (c.name == "echo") return reply->resolve(json::compact(c.args));
    if (c.name == "echo_worker")
      return std::thread([reply, text = json::compact(c.args)] { reply->resolve(text); }).detach();
    if (c.name == "fail") {
      reply->reject(R"({"code":"nope","message":"Not today."})");
      reply->resolve("1");  // a second answer is ignored
      return;
    }
    if (c.name == "drop_worker") return std::thread([r = std::move(reply)] {}).detach();
  };
  open({{"/index.html", kIndex}, {"/t.js", kRoundTrip}});
  json::Value r = wait_report();
  EXPECT_EQ(r["window_thread"], json::Value::parse(R"({"ok":{"a":1,"s":"x \"y\" \\ z"}})"));
  EXPECT_EQ(r["worker_thread"], json::Value::parse(R"({"ok":{"b":[1,2,{"c":null}]}})"));
  EXPECT_EQ(r["rejected"], json::Value::parse(R"({"err":{"code":"nope","message":"Not today."}})"));
  EXPECT_TRUE(r["dropped"]["err"].is_string()) << r.dump();
  EXPECT_TRUE(r["unanswered_worker"]["err"].is_string()) << r.dump();
  EXPECT_EQ(r["no_args"], json::Value::parse(R"({"ok":{}})"));
}

// A window started hidden (--tray) still loads and runs its page.
TEST_F(ShellTest, HiddenWindowRunsItsPage) {
  on_command = [](const Call& c, std::shared_ptr<Reply> reply) { reply->resolve(json::compact(c.args)); };
  auto* w = open({{"/index.html", kIndex}, {"/t.js", kRoundTrip}}, "main", /*visible=*/false);
  EXPECT_FALSE(w->is_visible());
  EXPECT_EQ(wait_report()["window_thread"]["ok"]["a"], 1);
}

// WebKit's own menu (reload, inspect) is refused by the view itself, whatever the page does with
// a right press: this page does not cancel it.
TEST_F(ShellTest, TheViewRefusesWebKitsOwnContextMenu) {
  on_command = [](const Call& c, std::shared_ptr<Reply> reply) { reply->resolve(json::compact(c.args)); };
  auto* w = open({{"/index.html", kIndex}, {"/t.js", kRoundTrip}});
  wait_report();
  WebKitContextMenu* menu = webkit_context_menu_new();
  gboolean refused = FALSE;
  g_signal_emit_by_name(w->page()->view(), "context-menu", menu, nullptr, nullptr, &refused);
  g_object_unref(menu);
  EXPECT_TRUE(refused) << "the view lets WebKit show its context menu";
}

const std::string kBusyIndex = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body aria-busy="true"><p>Signing in</p><script type="module" src="/t.js"></script></body></html>)";

// Many frames after load while still busy, then the page lets the mark go.
const std::string kBusyPage = R"(
const h = window.__ULVO__;
const frames = (n) => new Promise((done) => { const step = () => (n-- > 0 ? requestAnimationFrame(step) : done()); step(); });
window.addEventListener('load', async () => {
  await frames(10);
  await h.invoke('still_busy', { page_can_post: typeof window.webkit.messageHandlers.drawn });
  document.body.removeAttribute('aria-busy');
});
)";

// The first-paint mark is the shell's own: any page gets it once it has loaded and drawn, a page
// holds it with aria-busy until its first screen is there, and the page's own script cannot
// send it.
TEST_F(ShellTest, TheWindowIsMarkedDrawnOnceThePageIsReady) {
  bool drawn_while_busy = true;
  on_command = [&](const Call& c, std::shared_ptr<Reply> reply) {
    drawn_while_busy = shell->find_window("main")->page()->drawn();
    EXPECT_EQ(c.args["page_can_post"], "undefined");
    reply->resolve("null");
  };
  auto* w = open({{"/index.html", kBusyIndex}, {"/t.js", kBusyPage}});
  ASSERT_TRUE(spin_until([&] { return !calls.empty(); })) << "the page never loaded";
  EXPECT_FALSE(drawn_while_busy);
  ASSERT_TRUE(spin_until([&] { return w->page()->drawn(); })) << "never marked drawn";
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
  GdkAtom type{};
  gint format = 0, length = 0;
  guchar* data = nullptr;
  ASSERT_TRUE(gdk_property_get(gw, gdk_atom_intern_static_string(platform::kDrawnProperty), GDK_NONE, 0, 1, FALSE,
                               &type, &format, &length, &data));
  EXPECT_EQ(format, 32);
  EXPECT_EQ(*reinterpret_cast<const long*>(data), 1);
  g_free(data);
}

const std::string kEvents = R"(
const h = window.__ULVO__;
(async () => {
  await h.listen('hostile', (e) => h.invoke('report', { event: e.event, payload: e.payload }));
  const stop = await h.listen('stopped', () => h.invoke('report', { wrong: 'a stopped listener ran' }));
  await stop();
  await h.invoke('ready', {});
})();
)";

// Events travel as JSON text and are parsed, never run: a payload full of script and quoting
// arrives as the same value, and a stopped listener hears nothing.
TEST_F(ShellTest, EventPayloadArrivesIntact) {
  json::Value payload = {
      {"text", "\"quoted\" \\back\\slash \u2028line\u2029sep </script><script>window.pwned=1</script>"},
      {"emoji", "\xF0\x9F\x98\x80"},
      {"code", "'); window.pwned = 1; ('"},
      {"nested", {{"list", {1, 2.5, nullptr, true}}}},
  };
  std::thread sender;
  on_command = [&](const Call& c, std::shared_ptr<Reply> reply) {
    reply->resolve("null");
    if (c.name != "ready") return;
    // From another thread, as tasks send them; the order per thread is kept.
    sender = std::thread([&] {
      shell->emit("stopped", "1");
      shell->emit("hostile", json::compact(payload));
    });
  };
  open({{"/index.html", kIndex}, {"/t.js", kEvents}});
  json::Value r = wait_report();
  if (sender.joinable()) sender.join();
  EXPECT_EQ(r["event"], "hostile");
  EXPECT_EQ(r["payload"], payload);
  // Each push hands WebKit a value the shell owns, and lets it go after the call.
  EXPECT_GE(script_calls.load(), 2);
  EXPECT_EQ(floating_arguments.load(), 0);
}

const std::string kHostOps = R"(
const h = window.__ULVO__;
const attempt = async (f) => { try { await f(); return 'ok'; } catch (e) { return e; } };
(async () => {
  await h.invoke('report', {
    listen: await attempt(() => h.listen('games', () => {})),
    minimize: await attempt(() => h.window.minimize()),
    close: await attempt(() => h.window.close()),
    emit: await attempt(() => h.event.emit('games', [])),
    made_up: await attempt(() => h.host('app.exit', {})),
    command: await attempt(() => h.invoke('win_minimize', {})),
  });
})();
)";

// The page may use four host operations in window "main" and nothing else; commands are not
// host operations and stay open to it.
TEST_F(ShellTest, HostOperationsOutsideThePermissionsAreRefused) {
  on_command = [&](const Call& c, std::shared_ptr<Reply> reply) {
    if (c.name == "win_minimize") shell->main_window()->minimize();
    reply->resolve("null");
  };
  auto* w = open({{"/index.html", kIndex}, {"/t.js", kHostOps}});
  json::Value r = wait_report();
  EXPECT_EQ(r["listen"], "ok");
  for (const char* refused : {"minimize", "close", "emit", "made_up"}) {
    ASSERT_TRUE(r[refused].is_string()) << refused << ": " << r.dump();
    EXPECT_NE(r[refused].get<std::string>().find("not allowed"), std::string::npos) << refused;
  }
  EXPECT_EQ(r["command"], "ok");
  EXPECT_TRUE(spin_until([&] {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
  })) << "win_minimize did not minimise the window";
  EXPECT_TRUE(w->alive());
}

TEST_F(ShellTest, OtherWindowLabelsGetNoHostOperations) {
  open({{"/index.html", kIndex}, {"/t.js", kHostOps}}, "other");
  json::Value r = wait_report();
  ASSERT_TRUE(r["listen"].is_string()) << r.dump();
  EXPECT_NE(r["listen"].get<std::string>().find("not allowed"), std::string::npos);
}

GdkWindowState window_state(GtkMainWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
  return g ? gdk_window_get_state(g) : GdkWindowState{};
}

// The window manager acts on requests in order and keeps a maximised window's size: once a
// resize asked after the toggles has taken effect, the window manager has acted on them and the
// window is not maximised.
bool resized_after_the_toggles(GtkMainWindow* w) {
  gtk_window_resize(w->gtk_window(), 900, 650);
  return spin_until([&] {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
    return g && gdk_window_get_width(g) == 900 && gdk_window_get_height(g) == 650;
  });
}

// Each toggle flips the state asked for last, even before the window manager has answered the
// one before it, and also on a window not shown yet (started with --tray).
TEST_F(ShellTest, ToggleMaximiseFlipsTheStateEveryTime) {
  struct Case {
    const char* name;
    bool visible;
    bool settle_between;
    int toggles;
    bool maximized;
  } cases[] = {
      {"shown, answered in between", true, true, 2, false},
      {"shown, twice at once", true, false, 2, false},
      {"shown, three times at once", true, false, 3, true},
      {"hidden, once", false, false, 1, true},
      {"hidden, twice", false, false, 2, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto* w = open({{"/index.html", kIndex}, {"/t.js", ""}}, "main", k.visible);
    auto mapped = [&] { return gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); };
    if (k.visible) {
      ASSERT_TRUE(spin_until(mapped));
    }
    for (int i = 0; i < k.toggles; ++i) {
      w->toggle_maximize();
      if (k.settle_between) {
        bool want = i % 2 == 0;
        EXPECT_TRUE(spin_until([&] { return w->is_maximized() == want; }));
      }
    }
    if (!k.visible) {
      w->show();
      ASSERT_TRUE(spin_until(mapped));
    }
    if (k.maximized) {
      EXPECT_TRUE(spin_until([&] { return w->is_maximized(); }));
    } else {
      EXPECT_TRUE(resized_after_the_toggles(w)) << "the window stayed maximised";
      EXPECT_FALSE(window_state(w) & GDK_WINDOW_STATE_MAXIMIZED);
    }
    shell.reset();
  }
}

// A one-pixel PNG.
const std::string kPixel =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// Under the policy an inline script and a style attribute do nothing, the page's own style sheet
// applies, a data: picture shows and a picture from another origin is never fetched.
TEST_F(ShellTest, ContentSecurityPolicyHolds) {
  httplib::Server remote;
  std::atomic<int> remote_hits{0};
  std::string png_bytes = "\x89PNG";  // whatever it serves, it must not be asked
  remote.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++remote_hits;
    res.set_content(png_bytes, "image/png");
  });
  int port = remote.bind_to_any_port("127.0.0.1");
  std::thread server([&] { remote.listen_after_bind(); });
  std::string index = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<script>window.inlineRan = true;</script><link rel="stylesheet" href="/t.css"></head><body>
<p id="attr" style="color: rgb(255, 0, 0)">attribute</p><p id="sheet">sheet</p>
<img id="data" src=")HTML" + kPixel + R"HTML("><img id="remote" src="http://127.0.0.1:)HTML" +
                      std::to_string(port) + R"HTML(/x.png">
<script type="module" src="/t.js"></script></body></html>)HTML";
  std::string js = R"(
window.addEventListener('load', () => {
  const $ = (id) => document.getElementById(id);
  window.__ULVO__.invoke('report', {
    inline: window.inlineRan === true,
    attr: getComputedStyle($('attr')).color,
    sheet: getComputedStyle($('sheet')).color,
    data: $('data').naturalWidth,
    remote: $('remote').naturalWidth,
  });
});
)";
  open({{"/index.html", index}, {"/t.js", js}, {"/t.css", "#sheet { color: rgb(0, 0, 255); }"}});
  json::Value r = wait_report();
  remote.stop();
  server.join();
  EXPECT_EQ(r["inline"], false);
  EXPECT_NE(r["attr"], "rgb(255, 0, 0)");
  EXPECT_EQ(r["sheet"], "rgb(0, 0, 255)");
  EXPECT_EQ(r["data"], 1);
  EXPECT_EQ(r["remote"], 0);
  EXPECT_EQ(remote_hits.load(), 0);
}

// Another origin is never loaded, neither by navigating the page nor in a new window; the page
// stays and keeps working.
TEST_F(ShellTest, NavigationStaysOnThePageOrigin) {
  httplib::Server remote;
  std::atomic<int> remote_hits{0};
  remote.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++remote_hits;
    res.set_content("<p>elsewhere</p>", "text/html");
  });
  int port = remote.bind_to_any_port("127.0.0.1");
  std::thread server([&] { remote.listen_after_bind(); });
  std::string away = "http://127.0.0.1:" + std::to_string(port) + "/away.html";
  std::string js = "window.open('" + away + "'); location.href = '" + away + "';";
  auto* w = open({{"/index.html", kIndex}, {"/t.js", js}});
  EXPECT_TRUE(spin_until([&] { return w->page()->refused_navigations() >= 1; }));
  // The page is still ours and still answers.
  webkit_web_view_evaluate_javascript(w->page()->view(), "window.__ULVO__.invoke('report', {at: location.href})", -1,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  json::Value r = wait_report();
  remote.stop();
  server.join();
  EXPECT_EQ(r["at"], "ulvo://localhost/index.html");
  EXPECT_EQ(remote_hits.load(), 0);
  EXPECT_STREQ(webkit_web_view_get_uri(w->page()->view()), "ulvo://localhost/index.html");
}

// A frame inside the page cannot speak for it: the host script lives only in the top frame,
// and a message without its token is refused before any command sees it.
TEST_F(ShellTest, MessagesFromAFrameAreRefused) {
  std::string index = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<iframe src="/frame.html"></iframe></body></html>)";
  std::string frame = R"(<!doctype html><script src="/frame.js"></script>)";
  std::string frame_js = R"(
const direct = window.webkit.messageHandlers.ulvo.postMessage(JSON.stringify({ cmd: 'report', args: { from: 'frame' } }));
direct.then((answer) => parent.__ULVO__.invoke('report', { frame_api: typeof window.__ULVO__, answer }));
)";
  open({{"/index.html", index}, {"/frame.html", frame}, {"/frame.js", frame_js}});
  json::Value r = wait_report();
  EXPECT_EQ(r["frame_api"], "undefined");
  ASSERT_TRUE(r["answer"].is_string()) << r.dump();
  EXPECT_EQ(r["answer"].get<std::string>().substr(0, 1), "0") << "the frame's message was answered as accepted";
  for (const auto& rep : reports) EXPECT_FALSE(rep.contains("from")) << "a frame's call reached the commands";
}

struct Loaded {
  int status = 0;
  std::string mime;
  std::string bytes;
};

Loaded load_main_resource(WebKitWebView* view, const std::string& uri) {
  struct State {
    bool finished = false, got = false;
    Loaded out;
  } st;
  gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                 if (e == WEBKIT_LOAD_FINISHED) static_cast<State*>(d)->finished = true;
                               }),
                               &st);
  webkit_web_view_load_uri(view, uri.c_str());
  spin_until([&] { return st.finished; });
  g_signal_handler_disconnect(view, id);
  WebKitWebResource* res = webkit_web_view_get_main_resource(view);
  if (!res) return st.out;
  if (WebKitURIResponse* r = webkit_web_resource_get_response(res)) {
    st.out.status = static_cast<int>(webkit_uri_response_get_status_code(r));
    if (const char* m = webkit_uri_response_get_mime_type(r)) st.out.mime = m;
  }
  webkit_web_resource_get_data(
      res, nullptr,
      +[](GObject* o, GAsyncResult* ar, gpointer d) {
        auto* s = static_cast<State*>(d);
        gsize n = 0;
        guchar* data = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(o), ar, &n, nullptr);
        if (data) s->out.bytes.assign(reinterpret_cast<char*>(data), n);
        g_free(data);
        s->got = true;
      },
      &st);
  spin_until([&] { return st.got; });
  return st.out;
}

// The policy every page file is served under: the page's own sources, and neither a written-in
// <base> nor a form can send anything elsewhere. The form's target is the page's own origin, so
// only the policy stands in its way.
TEST_F(ShellTest, ThePolicyAsServedStopsBaseAddressesAndForms) {
  std::string index = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<base href="https://elsewhere.example/"></head><body>
<form id="f" action="/sent.html" method="get"><input name="password" value="hunter2"></form>
<script type="module" src="/t.js"></script></body></html>)HTML";
  std::string js = R"(
document.addEventListener('securitypolicyviolation', (e) => {
  if (e.violatedDirective === 'form-action') window.__ULVO__.invoke('report', { base: document.baseURI, stopped: e.violatedDirective });
});
document.getElementById('f').submit();
)";
  std::string sent = R"(<!doctype html><script type="module">window.__ULVO__.invoke('report', { sent: true });</script>)";
  open({{"/index.html", index}, {"/t.js", js}, {"/sent.html", sent}});
  json::Value r = wait_report();
  EXPECT_EQ(r["stopped"], "form-action") << r.dump();
  EXPECT_EQ(r["base"], "ulvo://localhost/index.html");
  // The header every page file is served with.
  EXPECT_EQ(shell->context().csp,
            "default-src 'self'; img-src 'self' ulvo-asset: ulvo-asset://localhost data:; style-src 'self'; "
            "script-src 'self'; connect-src ulvo-ipc: ulvo-ipc://localhost; base-uri 'none'; form-action 'none'");
}

// Every file of the page folder is served as its own bytes with its type; an unknown path is
// a 404.
TEST(EmbeddedPage, EveryFileIsServedAsItsSource) {
  auto ctx = build_app_context(embedded::page_files());
  ASSERT_TRUE(ctx);
  auto s = GtkShell::create(std::make_shared<const AppContext>(*ctx));
  ASSERT_TRUE(s) << s.error().message;
  auto shell = *s;
  platform::WindowOptions o{.label = "main", .title = "ULVO", .start_page = "index.html"};
  auto w = shell->create_window(o);
  ASSERT_TRUE(w);
  WebKitWebView* view = (*w)->page()->view();

  std::size_t files = 0;
  const std::filesystem::path root = ULVO_PAGE_DIR;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string key = "/" + std::filesystem::relative(entry.path(), root).generic_string();
    SCOPED_TRACE(key);
    std::ifstream in(entry.path(), std::ios::binary);
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Loaded got = load_main_resource(view, "ulvo://localhost" + key);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.mime, platform::mime_type_for(key));
    EXPECT_EQ(got.bytes.size(), source.size());
    EXPECT_TRUE(got.bytes == source);
  }
  EXPECT_EQ(files, embedded::page_files().size());
  EXPECT_EQ(load_main_resource(view, "ulvo://localhost/no/such/file.js").status, 404);
}

TEST(EmbeddedPage, DamagedStreamIsRefused) {
  std::string good = test::brotli("hello page");
  EXPECT_EQ(platform::brotli_decompress({reinterpret_cast<const unsigned char*>(good.data()), good.size()}),
            "hello page");
  std::string cut = good.substr(0, good.size() - 2);
  std::string trailing = good + "x";
  for (const std::string& bad : {cut, trailing, std::string("not brotli at all")})
    EXPECT_FALSE(platform::brotli_decompress({reinterpret_cast<const unsigned char*>(bad.data()), bad.size()}));
}

// A close request goes to the application first: with close_to_tray the window is only hidden
// and the program runs on; without it the window closes and the loop ends with 0.
TEST(CloseRequest, HidesWithCloseToTrayElseEndsTheLoop) {
  for (bool to_tray : {true, false}) {
    SCOPED_TRACE(to_tray ? "close_to_tray" : "no close_to_tray");
    auto s = GtkShell::create(test::context_with_pages({{"/index.html", kIndex}, {"/t.js", ""}}));
    ASSERT_TRUE(s);
    auto shell = *s;
    Settings settings;
    settings.close_to_tray = to_tray;
    CoreParts parts;  // named one by one: g++ 12 misreads a designated list that skips api
    parts.app = shell;
    parts.settings = settings;
    auto core = Core::create(std::move(parts));
    shell->set_window_event_handler(
        [core](platform::Window& w, platform::WindowEvent& e) { handle_window_event(core, w, e); });
    auto w = shell->create_window({.label = "main", .title = "ULVO", .start_page = "index.html"});
    ASSERT_TRUE(w);
    GtkMainWindow* win = *w;
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_realized(GTK_WIDGET(win->gtk_window())); }));
    gtk_window_close(win->gtk_window());
    ASSERT_TRUE(spin_until([&] { return !win->alive() || !win->is_visible(); }));
    // With the close refused the program runs on until something else ends it.
    if (to_tray) shell->exit(7);
    int code = shell->run();
    if (to_tray) {
      EXPECT_EQ(code, 7);
      ASSERT_NE(shell->main_window(), nullptr);
      EXPECT_FALSE(shell->main_window()->is_visible());
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(shell->main_window(), nullptr);
    }
  }
}

}  // namespace
}  // namespace ulvo

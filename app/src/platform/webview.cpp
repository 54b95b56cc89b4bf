#include "platform/webview.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/shell.hpp"
#include "base/json.hpp"
#include "base/secret_json.hpp"
#include "platform/first_paint.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/page_fonts.hpp"
#include "platform/window.hpp"

namespace ulvo::platform {
namespace {

// 16 random bytes written as 32 hex digits; the padding keeps a byte such as 0x0a as "0a".
std::string random_token() {
  unsigned char bytes[16]{};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked, or -1 when a signal interrupts it; the loop
    // goes on from got until all 16 are filled.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string json_string(std::string_view s) { return json::compact(json::Value(std::string(s))); }

// The answer channel of one message from the page. The first answer wins; a reply dropped
// unanswered rejects. WebKit's objects are only touched on the window thread: from elsewhere the
// answer, and the last release, travel through the queue.
class WebReply final : public Reply {
 public:
  // Must be constructed on the window thread: the thread running here is recorded as that one and
  // later decides whether an answer is sent directly or queued.
  WebReply(WebKitScriptMessageReply* reply, JSCContext* ctx, std::weak_ptr<UiQueue> queue)
      : queue_(std::move(queue)), window_thread_(std::this_thread::get_id()) {
    auto* h = new Handle{webkit_script_message_reply_ref(reply), static_cast<JSCContext*>(g_object_ref(ctx))};
    // The deleter runs on whichever thread drops the last copy, which may be a worker's. It
    // captures the queue weakly, so an open reply does not keep the queue alive.
    handle_ = std::shared_ptr<Handle>(h, [q = queue_, tid = window_thread_](Handle* h) {
      auto drop = [h] {
        webkit_script_message_reply_unref(h->reply);
        g_object_unref(h->ctx);
        delete h;
      };
      if (std::this_thread::get_id() == tid) return drop();
      if (auto queue = q.lock()) queue->post(drop);
      // Without the queue the shell is gone, and the page with it.
    });
  }

  ~WebReply() override {
    // exchange lets a single caller see false, so even when several threads race, one answer is
    // sent. The text starts with 1 for resolve or 0 for reject, followed by the JSON:
    // resolve("null") sends "1null".
    if (!answered_.exchange(true)) post("0" + json_string("the command ended without an answer"));
  }

  void resolve(std::string json) override {
    if (!answered_.exchange(true)) post("1" + std::move(json));
  }
  void reject(std::string json) override {
    if (!answered_.exchange(true)) post("0" + std::move(json));
  }

 private:
  struct Handle {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
  };

  void post(std::string text) {
    // The closure holds its own share of the handle, so a queued answer can still be sent after
    // this WebReply, perhaps in its destructor now, is gone.
    auto send = [h = handle_, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(h->ctx, text.c_str());
      webkit_script_message_reply_return_value(h->reply, v);
      g_object_unref(v);
    };
    if (std::this_thread::get_id() == window_thread_) return send();
    if (auto q = queue_.lock()) q->post(std::move(send));
  }

  std::weak_ptr<UiQueue> queue_;
  std::thread::id window_thread_;
  std::shared_ptr<Handle> handle_;
  std::atomic<bool> answered_{false};
};

}  // namespace

bool is_page_uri(std::string_view uri) {
  // The slash is part of the prefix so that a longer host that merely begins like ours does not
  // match.
  std::string prefix = std::string(kPageOrigin) + "/";
  return uri.starts_with(prefix) || uri == kPageOrigin;
}

PageView::PageView(GtkShell& shell, GtkMainWindow& window, bool take_focus)
    : shell_(shell), window_(window), token_(random_token()) {
  const AppContext& ctx = shell.context();
  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, "script-message-with-reply-received::ulvo", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "ulvo", nullptr);
  std::string source = fmt::format("({})({});", ctx.host_script, json_string(token_));
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  if (std::ranges::none_of(kWindowsPageFonts, font_family_available)) {
    const std::string sheet_text(kPageFontFallback);
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        sheet_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content_, sheet);
    webkit_user_style_sheet_unref(sheet);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context(),
                                       "user-content-manager", content_, "is-controlled-by-automation",
                                       shell.automated() ? TRUE : FALSE, nullptr));
  // Held past the window's destruction, so that this object's own clean-up stays valid.
  g_object_ref_sink(view_);
  WebKitSettings* s = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  gtk_widget_set_can_focus(GTK_WIDGET(view_), take_focus);
  first_paint_ = std::make_unique<FirstPaint>(content_, GTK_WIDGET(view_));
}

PageView::~PageView() {
  // FirstPaint was built on content_ and view_, so it goes while both are still held. The signal
  // handlers are cut next, because WebKit may keep either object alive longer than this one.
  first_paint_.reset();
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

bool PageView::drawn() const { return first_paint_->drawn(); }

void PageView::load(std::string_view start_page) {
  std::string uri = fmt::format("{}/{}", kPageOrigin, start_page);
  webkit_web_view_load_uri(view_, uri.c_str());
}

void PageView::push_event(std::string_view name, std::string_view payload_json) {
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
      !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr))
    return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "n", g_variant_new_string(std::string(name).c_str()));
  g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(std::string(payload_json).c_str()));
  // The payload goes in as a string argument and the host script parses it: nothing of it is
  // ever script source.
  static constexpr char kBody[] = "if (typeof __ulvoEvent === 'function') __ulvoEvent(n, p);";
  // Sunk and let go here: WebKit does not always take a floating argument over (it keeps its
  // own reference while it needs one), and an unowned floating value would never be freed.
  GVariant* args = g_variant_ref_sink(g_variant_builder_end(&b));
  webkit_web_view_call_async_javascript_function(view_, kBody, -1, args, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(args);
}

gboolean PageView::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
  auto* v = static_cast<PageView*>(self);
  try {
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "messages must be JSON text");
      return TRUE;
    }
    GChars text(jsc_value_to_string(value));
    // The message may carry a password: the bridge's copy of its text is wiped before it goes.
    struct WipeText {
      char* p;
      ~WipeText() {
        if (p) wipe(p, std::strlen(p));
      }
    } wipe_text{text.get()};
    v->handle_message(text ? std::string_view(text.get()) : std::string_view(), value, reply);
  } catch (...) {
    // The reply object, if one was made, has answered from its destructor.
  }
  // TRUE tells WebKit the message was taken; the answer itself may come later through the reply.
  return TRUE;
}

void PageView::handle_message(std::string_view text, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto answer = std::make_shared<WebReply>(reply, jsc_value_get_context(value), shell_.queue());
  const char* current = webkit_web_view_get_uri(view_);
  auto msg = json::parse_secret(text);
  // The parsed message holds the arguments' strings; wiped on every way out.
  struct WipeTree {
    json::Value* v;
    ~WipeTree() {
      if (v) wipe_strings(*v);
    }
  } wipe_tree{msg ? &*msg : nullptr};
  // Only the host script in the top frame of our own page knows the token.
  if (!current || !is_page_uri(current) || !msg || !msg->is_object() || !msg->contains("token") ||
      !(*msg)["token"].is_string() || (*msg)["token"].get_ref<const std::string&>() != token_)
    return answer->reject(json_string("message refused: not from this window's page"));
  const json::Value no_args = json::Value::object();
  const json::Value& args = msg->contains("args") ? (*msg)["args"] : no_args;

  if (msg->contains("cmd") && (*msg)["cmd"].is_string()) {
    const auto& name = (*msg)["cmd"].get_ref<const std::string&>();
    // Written again for the dispatch, into a buffer that is wiped when it goes.
    const Secret args_text = compact_secret(args);
    return shell_.deliver_command(name, args_text.view(), answer);
  }
  if (!msg->contains("op") || !(*msg)["op"].is_string()) return answer->reject(json_string("message refused: no cmd or op"));
  const auto& op = (*msg)["op"].get_ref<const std::string&>();
  if (!shell_.context().permissions.allows(window_.label(), op))
    return answer->reject(
        json_string(fmt::format("host operation {} is not allowed for window {}", op, window_.label())));
  if (op == host_op::kListen) {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
      return answer->reject(json_string("event.listen needs an event name"));
    return answer->resolve(std::to_string(next_listener_++));
  }
  if (op == host_op::kUnlisten) return answer->resolve("null");
  if (op == host_op::kStartDragging) {
    window_.start_dragging();
    return answer->resolve("null");
  }
  if (op == host_op::kToggleMaximize) {
    window_.toggle_maximize();
    return answer->resolve("null");
  }
  answer->reject(json_string(fmt::format("host operation {} is not provided", op)));
}

gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  auto* v = static_cast<PageView*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Applies to navigations in subframes too. Returning TRUE says the decision has been made
      // here, by use or ignore; the default branch leaves other kinds, such as responses, to
      // WebKit.
      if (uri && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        ++v->refused_;
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      ++v->refused_;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Null tells WebKit that no view was made, so a script's request for a new window opens nothing.
GtkWidget* PageView::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// WebKit's own menu (reload, inspect, back) has no place in the launcher. The page cancels the
// menu too, but a page still loading, or one whose script failed, would leave it open.
gboolean PageView::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

}  // namespace ulvo::platform

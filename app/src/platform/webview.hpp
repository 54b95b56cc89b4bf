// The webview of a window: the page from our scheme, the host script, the command bridge through
// a message handler that answers, host operations checked against the page permissions, events
// pushed as JSON text, and navigation kept on our own origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/gtk_compat.hpp"

namespace ulvo::platform {

class GtkShell;
class GtkMainWindow;
class FirstPaint;

// Whether a URI is on the page's own origin (scheme, host, no port or user part).
bool is_page_uri(std::string_view uri);

class PageView {
 public:
  PageView(GtkShell& shell, GtkMainWindow& window, bool take_focus);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* view() const { return view_; }
  void load(std::string_view start_page);
  // Delivers one event to the page's listeners. Texts that are not UTF-8 are dropped.
  void push_event(std::string_view name, std::string_view payload_json);
  // Navigations and new windows refused so far.
  std::size_t refused_navigations() const { return refused_; }
  // Whether the window has painted the page's first frame (see platform/first_paint.hpp).
  bool drawn() const;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  void handle_message(std::string_view text, JSCValue* value, WebKitScriptMessageReply* reply);

  GtkShell& shell_;
  GtkMainWindow& window_;
  std::string token_;
  std::uint64_t next_listener_ = 1;
  std::size_t refused_ = 0;
  WebKitUserContentManager* content_ = nullptr;  // owned
  WebKitWebView* view_ = nullptr;                // owned by the window once added
  std::unique_ptr<FirstPaint> first_paint_;
};

}  // namespace ulvo::platform

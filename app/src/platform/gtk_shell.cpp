#include "platform/gtk_shell.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "platform/automation.hpp"
#include "platform/gtk_compat.hpp"
#include "platform/scheme.hpp"
#include "platform/tray.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"

namespace ulvo::platform {
namespace {

// The source carries its own weak pointer, so a drain that fires after the queue is gone does
// nothing. G_SOURCE_REMOVE makes it one-shot; the next wake adds a new source.
gboolean drain_queue(gpointer data) {
  if (auto q = static_cast<std::weak_ptr<UiQueue>*>(data)->lock()) q->drain();
  return G_SOURCE_REMOVE;
}

void free_weak_queue(gpointer data) { delete static_cast<std::weak_ptr<UiQueue>*>(data); }

}  // namespace

GtkShell::GtkShell(std::shared_ptr<const AppContext> ctx) : ctx_(std::move(ctx)) {}

Result<std::shared_ptr<GtkShell>> GtkShell::create(std::shared_ptr<const AppContext> ctx, bool automated) {
  // The window's class (X11) and application id (Wayland) are the identifier, which names the
  // installed desktop entry: the panel then groups the window under that entry and its icon.
  // The name goes in before GTK opens the display (GLib wants it set once); the class after,
  // since opening the display sets it from the name with a capital first letter. What GLib
  // shows of the program (a keyring prompt, for one) is the product's name, not the identifier.
  const bool named = !ctx->identifier.empty();
  if (named && g_strcmp0(g_get_prgname(), ctx->identifier.c_str()) != 0) {
    g_set_prgname(ctx->identifier.c_str());
    if (!ctx->package.product_name.empty()) g_set_application_name(ctx->package.product_name.c_str());
  }
  if (!gtk_init_check(nullptr, nullptr)) return fail("display", "cannot open the display");
  if (named) gdk_set_program_class(ctx->identifier.c_str());
  std::shared_ptr<GtkShell> shell(new GtkShell(std::move(ctx)));
  // Drains run at default priority so that a busy page cannot starve answers and events.
  shell->queue_->set_waker([weak = std::weak_ptr<UiQueue>(shell->queue_)] {
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, new std::weak_ptr<UiQueue>(weak), free_weak_queue);
  });
  // Nothing of the page is kept on disk: no caches, no storage between runs.
  shell->web_context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(shell->web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(shell->web_context_, shell->ctx_);
  if (automated) {
    shell->automated_ = true;
    allow_automation(shell->web_context_, [weak = std::weak_ptr<GtkShell>(shell)]() -> WebKitWebView* {
      auto s = weak.lock();
      GtkMainWindow* w = s ? s->find_window("main") : nullptr;
      return w && w->page() ? w->page()->view() : nullptr;
    });
  }
  return shell;
}

GtkShell::~GtkShell() {
  // The waker goes first, so that posts made during the teardown add no more idle sources.
  queue_->set_waker({});
  shut_down();
  if (web_context_) g_object_unref(web_context_);
}

Result<GtkMainWindow*> GtkShell::create_window(const WindowOptions& opts) {
  if (opts.label.empty() || find_window(opts.label)) return fail("window", "a window needs a new label");
  try {
    windows_.push_back(std::make_unique<GtkMainWindow>(*this, opts));
  } catch (const std::exception& e) {
    return fail("window", fmt::format("cannot create the window: {}", e.what()));
  }
  return windows_.back().get();
}

// A window that is no longer alive is skipped even while it is still in windows_, so its label can
// be used again.
GtkMainWindow* GtkShell::find_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label && w->alive()) return w.get();
  return nullptr;
}

Status GtkShell::create_tray(TrayOptions opts) {
  auto tray = StatusNotifierTray::create(std::move(opts));
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  return {};
}

int GtkShell::run() {
  if (exit_requested_) return exit_code_;
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Anything posted before the loop started runs first.
  if (queue_->size() > 0) queue_->drain();
  // The drain may already have run an exit. Quitting a loop that is not yet running does not stop
  // a later run, so the flag is what keeps this from blocking.
  if (!exit_requested_) g_main_loop_run(loop_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return exit_code_;
}

void GtkShell::shut_down() {
  tray_.reset();
  // Destroying a window from here is not a user's close: it must not post another exit.
  auto windows = std::move(windows_);
  windows.clear();
}

void GtkShell::emit(std::string_view name, std::string payload_json) {
  post([this, name = std::string(name), payload = std::move(payload_json)] {
    for (auto& w : windows_)
      if (w->alive()) w->push_event(name, payload);
  });
}

void GtkShell::post(std::move_only_function<void()> fn) { queue_->post(std::move(fn)); }

void GtkShell::exit(int code) {
  post([this, code] {
    // The first exit wins: exit(2) followed by the exit(0) of the last window leaves the code at
    // 2.
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    if (loop_) g_main_loop_quit(loop_);
  });
}

Window* GtkShell::main_window() { return find_window("main"); }

void GtkShell::deliver_command(std::string_view name, std::string_view args_json, std::shared_ptr<Reply> reply) {
  // The inner quotes belong to the text, which makes the rejection a JSON string.
  if (!commands_) return reply->reject(R"("no command handler is registered")");
  try {
    commands_(name, args_json, reply);
  } catch (...) {
    reply->reject(R"("the command failed inside the window shell")");
  }
}

void GtkShell::deliver_window_event(GtkMainWindow& w, WindowEvent& e) {
  if (!window_events_) return;
  try {
    window_events_(w, e);
  } catch (...) {
    // A handler's fault must not reach GTK.
  }
}

void GtkShell::window_destroyed(GtkMainWindow&) {
  // The application ends with its last window.
  bool any = std::any_of(windows_.begin(), windows_.end(), [](auto& w) { return w->alive(); });
  if (!any) exit(0);
}

}  // namespace ulvo::platform

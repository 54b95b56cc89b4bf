/*
 * Carries a page's draw report from the web process to a mark on its window. The injected script
 * posts a message, the native side then waits for the window's next paint, and only after that are
 * the flag and the X11 property set. Reports after the first are ignored, so loading another page
 * changes nothing.
 */
#include "platform/first_paint.hpp"

#include <utility>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace ulvo::platform {
namespace {

constexpr char kWorld[] = "ulvo-shell";
// The same name is spelled out in the signal detail and in the script's messageHandlers lookup;
// all three must change together.
constexpr char kHandler[] = "drawn";

// Two animation frames after the page is ready: the second runs once the first has been drawn.
constexpr char kScript[] = R"JS((() => {
  'use strict';
  if (window.top !== window) return;
  const port = window.webkit.messageHandlers.drawn;
  const busy = () => [document.documentElement, document.body].some((e) => e && e.getAttribute('aria-busy') === 'true');
  const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => port.postMessage('')));
  const settled = () => {
    if (!busy()) return frames();
    const watch = new MutationObserver(() => {
      if (busy()) return;
      watch.disconnect();
      frames();
    });
    watch.observe(document.documentElement, { attributes: true, subtree: true, childList: true, attributeFilter: ['aria-busy'] });
  };
  const loaded = () => document.fonts.ready.then(settled, settled);
  if (document.readyState === 'complete') loaded();
  else window.addEventListener('load', loaded, { once: true });
})();)JS";

}  // namespace

FirstPaint::FirstPaint(WebKitUserContentManager* content, GtkWidget* view) : content_(content), view_(view) {
  // Connected before the handler is registered, so that no message can arrive while nobody
  // listens.
  g_signal_connect(content_, "script-message-received::drawn", G_CALLBACK(on_report), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content_, kHandler, kWorld);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

FirstPaint::~FirstPaint() {
  g_signal_handlers_disconnect_by_data(content_, this);
  // Set only between a report and the paint that follows. Without the disconnect, a paint after
  // destruction would call back into a dead object.
  if (clock_) {
    g_signal_handlers_disconnect_by_data(clock_, this);
    g_object_unref(clock_);
  }
}

void FirstPaint::on_report(WebKitUserContentManager*, gpointer, gpointer self) {
  auto* p = static_cast<FirstPaint*>(self);
  // The script runs again on each page load; a second report during the wait would overwrite
  // `clock_` and leak its reference.
  if (p->reported_) return;
  p->reported_ = true;
  // The web process has drawn the frame; the mark waits for the window to paint it too.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(p->view_);
  // A widget that is not realized has no frame clock, hence no paint to wait for.
  if (!clock) return p->mark();
  p->clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
  g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), p);
  // Asks for a paint, since a window with nothing left to redraw might not produce one and the
  // mark would never come.
  gtk_widget_queue_draw(p->view_);
}

void FirstPaint::on_after_paint(GdkFrameClock* clock, gpointer self) {
  auto* p = static_cast<FirstPaint*>(self);
  // Disconnects first, while our reference still keeps the clock valid; the handler thus runs for
  // one paint only.
  g_signal_handlers_disconnect_by_data(clock, p);
  g_object_unref(std::exchange(p->clock_, nullptr));
  p->mark();
}

// The flag is set on every display system, the property only on an X11 window; on Wayland
// `drawn()` is the sole sign.
void FirstPaint::mark() {
  drawn_ = true;
  GtkWidget* top = gtk_widget_get_toplevel(view_);
  GdkWindow* w = top ? gtk_widget_get_window(top) : nullptr;
#ifdef GDK_WINDOWING_X11
  if (w && GDK_IS_X11_WINDOW(w)) {
    const long one = 1;  // format 32 travels as a long in Xlib's and GDK's calls
    gdk_property_change(w, gdk_atom_intern_static_string(kDrawnProperty), gdk_atom_intern_static_string("CARDINAL"),
                        32, GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(&one), 1);
    // Sends the request now instead of leaving it in Xlib's output buffer, where a waiting client
    // could not see it.
    gdk_display_flush(gdk_window_get_display(w));
  }
#endif
}

}  // namespace ulvo::platform

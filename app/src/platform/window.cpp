/*
 * Builds the toplevel and its page view, then turns GTK signals into calls on the shell. The
 * window can end in two ways: GTK destroys it, which arrives in on_destroy and is reported to the
 * shell, or the destructor tears it down without a report. Both clear window_, the pointer that
 * the public operations test before they touch GTK. Presses and state changes are recorded as they
 * arrive, because start_dragging and toggle_maximize depend on them later.
 */
#include "platform/window.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/webview.hpp"

namespace ulvo::platform {
namespace {

// Takes the largest scale among the monitors, since that one leaves the least room in 16-bit
// coordinates. Without a display the loop runs zero times and the result is 1.
int display_scale() {
  GdkDisplay* d = gdk_display_get_default();
  int scale = 1;
  for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i)
    scale = std::max(scale, gdk_monitor_get_scale_factor(gdk_display_get_monitor(d, i)));
  return scale;
}

}  // namespace

// At scale 1 the limit is -32768, so -32000 stands. At scale 2 it is -16384, which wins. At scale
// 3 the division truncates toward zero to -10922, and -10922 * 3 = -32766 still fits.
int behind_position(int scale) {
  constexpr int kOffScreen = -32000;
  scale = std::max(scale, 1);
  return std::max(kOffScreen, std::numeric_limits<std::int16_t>::min() / scale);
}

GtkMainWindow::GtkMainWindow(GtkShell& shell, const WindowOptions& o)
    : shell_(shell), label_(o.label), behind_(o.behind) {
  // GTK owns a toplevel, so window_ holds no reference of its own and the destructor has to
  // destroy the widget explicitly.
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, o.title.c_str());
  gtk_window_set_default_size(window_, o.width, o.height);
  gtk_window_set_resizable(window_, o.resizable);
  gtk_window_set_decorated(window_, o.decorated);
  GdkGeometry g{};
  g.min_width = o.min_width;
  g.min_height = o.min_height;
  // Window managers move a window with a program-set position onto the screen; a user-set one
  // they keep (some, openbox among them, still leave a strip of it visible).
  gtk_window_set_geometry_hints(window_, nullptr, &g,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | (behind_ ? GDK_HINT_USER_POS : 0)));
  if (behind_) {
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    // Unseen: window managers give a lone new window the focus unless it refuses input.
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_window_set_accept_focus(window_, FALSE);
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    int at = behind_position(display_scale());
    gtk_window_move(window_, at, at);
  } else {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }

  page_ = std::make_unique<PageView>(shell, *this, !behind_);
  gtk_container_add(GTK_CONTAINER(window_), page_->widget());
  gtk_widget_show(page_->widget());
  // Connected before the window is shown, so the first focus and state events are not missed.
  // Passing this as the data lets the handlers be disconnected by it later.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(page_->widget(), "button-press-event", G_CALLBACK(on_press), this);

  if (!behind_) gtk_widget_grab_focus(page_->widget());
  // With --behind the window is shown whatever the other flags say.
  // A hidden window still gets its X window, unmapped, ready to be shown.
  if (o.visible || behind_)
    gtk_widget_show(GTK_WIDGET(window_));
  else
    gtk_widget_realize(GTK_WIDGET(window_));
  page_->load(o.start_page);
}

GtkMainWindow::~GtkMainWindow() {
  if (window_) {
    // Disconnecting first keeps on_destroy from running during the destroy below, so the shell
    // gets no window_destroyed call for an object already being destructed.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (page_) g_signal_handlers_disconnect_by_data(page_->widget(), this);
    GtkWindow* w = window_;
    window_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(w));
  }
  page_.reset();
}

void GtkMainWindow::show() {
  if (window_) gtk_widget_show(GTK_WIDGET(window_));
}
void GtkMainWindow::hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}
void GtkMainWindow::minimize() {
  if (window_) gtk_window_iconify(window_);
}
void GtkMainWindow::unminimize() {
  if (window_) gtk_window_deiconify(window_);
}
void GtkMainWindow::toggle_maximize() {
  if (!window_) return;
  // A pending request outranks the state GTK reports. Two quick toggles on a normal window ask for
  // maximized, then, reading that request, for normal again.
  bool maximized = asked_maximized_.value_or(is_maximized());
  asked_maximized_ = !maximized;
  if (maximized)
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
}
void GtkMainWindow::set_focus() {
  if (!window_) return;
  gtk_window_present(window_);
  if (page_) gtk_widget_grab_focus(page_->widget());
}
bool GtkMainWindow::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool GtkMainWindow::is_maximized() const { return window_ && gtk_window_is_maximized(window_); }

void GtkMainWindow::start_dragging() {
  // Button 0 means no press has been seen yet; anything but the primary button starts no move.
  if (!window_ || last_press_.button != 1) return;
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button), static_cast<gint>(last_press_.x_root),
                             static_cast<gint>(last_press_.y_root), last_press_.time);
}

bool GtkMainWindow::set_icon(const RgbaImage& icon) {
  // The cast makes the product size_t before it can overflow int. A 32 x 32 icon must bring
  // exactly 4096 bytes.
  if (!window_ || icon.width <= 0 || icon.height <= 0 ||
      icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return false;
  GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                            icon.width * 4);
  // The pixbuf keeps its own reference to the bytes, as the window does to the pixbuf, so both
  // local references can go.
  g_bytes_unref(bytes);
  if (!pb) return false;
  gtk_window_set_icon(window_, pb);
  g_object_unref(pb);
  return true;
}

void GtkMainWindow::push_event(std::string_view name, std::string_view payload_json) {
  if (window_ && page_) page_->push_event(name, payload_json);
}

gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  WindowEvent e{.kind = WindowEvent::Kind::CloseRequested};
  w->shell_.deliver_window_event(*w, e);
  // Read after delivery, which may have set it. TRUE stops GTK's default handler; FALSE lets it
  // destroy the window, which leads to on_destroy.
  return e.close_refused ? TRUE : FALSE;
}

gboolean GtkMainWindow::on_focus(GtkWidget*, GdkEventFocus* ev, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  WindowEvent e{.kind = WindowEvent::Kind::Focus, .focused = ev->in != 0};
  w->shell_.deliver_window_event(*w, e);
  return FALSE;
}

gboolean GtkMainWindow::on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  bool maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // An empty request equals neither state, and a state that differs from the request leaves it
  // pending.
  if (w->asked_maximized_ == maximized) w->asked_maximized_.reset();
  return FALSE;
}

gboolean GtkMainWindow::on_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  // GDK reports a double click with extra events of other types, which are skipped here. Returning
  // FALSE still lets the page have the click.
  if (e->type == GDK_BUTTON_PRESS) w->last_press_ = {e->button, e->x_root, e->y_root, e->time};
  return FALSE;
}

void GtkMainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  if (!w->window_) return;
  g_signal_handlers_disconnect_by_data(w->window_, w);
  // Cleared before the shell is told, so alive() is already false during that call. Nothing here
  // touches w afterwards.
  w->window_ = nullptr;
  w->shell_.window_destroyed(*w);
}

}  // namespace ulvo::platform

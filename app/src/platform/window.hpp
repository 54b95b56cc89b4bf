// The main window on GTK: a toplevel holding the page view, with the size, position, focus and
// taskbar rules of its options, close requests handed to the application first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config.hpp"
#include "platform/gtk_compat.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/shell.hpp"

namespace ulvo::platform {

class PageView;

// Where a --behind window goes, in logical pixels: (-32000, -32000), moved in as far as needed so
// that the position times the display scale still fits X11's signed 16-bit coordinates (a wrapped
// coordinate would land on the screen).
int behind_position(int scale);

class GtkMainWindow final : public Window {
 public:
  GtkMainWindow(GtkShell& shell, const WindowOptions& opts);
  ~GtkMainWindow() override;
  GtkMainWindow(const GtkMainWindow&) = delete;
  GtkMainWindow& operator=(const GtkMainWindow&) = delete;

  // Window; every operation on a window already closed does nothing.
  void show() override;
  void hide() override;
  void minimize() override;
  void unminimize() override;
  void toggle_maximize() override;
  void set_focus() override;
  bool is_visible() const override;

  bool is_maximized() const;
  bool alive() const { return window_ != nullptr; }
  // Starts moving the window with the pointer, from the press that asked for it.
  void start_dragging();
  bool set_icon(const RgbaImage& icon);
  void push_event(std::string_view name, std::string_view payload_json);

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  PageView* page() const { return page_.get(); }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkShell& shell_;
  std::string label_;
  bool behind_;
  GtkWindow* window_ = nullptr;  // null once destroyed
  std::unique_ptr<PageView> page_;
  // The maximised state last asked for, until the window's own state shows it: GTK learns the
  // state only from the window manager's answer, so a second toggle before that answer would
  // otherwise ask for the same state again.
  std::optional<bool> asked_maximized_;
  struct Press {
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  } last_press_;
};

}  // namespace ulvo::platform

// The first paint of a window's page, for whoever waits on it (window tests, the start-up
// benchmark). A script of the shell's own, in a script world of its own that the page cannot
// reach, reports once the page has loaded, its fonts are ready, no `aria-busy="true"` is left on
// <html> or <body> (a page that draws its first screen after load holds the mark with it), and
// two frames have been drawn since. The window then paints that frame and carries the X11
// property `_ULVO_DRAWN` (CARDINAL 1) from then on. A hidden window draws no frames, so it is
// marked only once shown.
#pragma once

#include "platform/gtk_compat.hpp"

namespace ulvo::platform {

inline constexpr char kDrawnProperty[] = "_ULVO_DRAWN";

class FirstPaint {
 public:
  // Before the view loads anything; `view` is the page's widget inside its toplevel.
  FirstPaint(WebKitUserContentManager* content, GtkWidget* view);
  ~FirstPaint();
  FirstPaint(const FirstPaint&) = delete;
  FirstPaint& operator=(const FirstPaint&) = delete;

  bool drawn() const { return drawn_; }

 private:
  static void on_report(WebKitUserContentManager*, gpointer, gpointer self);
  static void on_after_paint(GdkFrameClock* clock, gpointer self);
  void mark();

  WebKitUserContentManager* content_;
  GtkWidget* view_;
  GdkFrameClock* clock_ = nullptr;  // while waiting for the window's paint; referenced
  bool reported_ = false;
  bool drawn_ = false;
};

}  // namespace ulvo::platform

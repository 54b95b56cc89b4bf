// The window shell on GTK 3 and WebKitGTK: the event loop, the main window with its webview, the
// command bridge, events to the page and the tray icon. Everything here runs on the window
// thread (the thread that created the shell) except AppHandle's post, emit and exit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "config.hpp"
#include "base/error.hpp"
#include "base/ui_queue.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GMainLoop GMainLoop;

namespace ulvo::platform {

class GtkMainWindow;
class StatusNotifierTray;

struct WindowEvent {
  enum class Kind { CloseRequested, Focus, Other };
  Kind kind = Kind::Other;
  bool focused = false;  // Focus: gained (true) or lost
  // CloseRequested: keep the window; it is neither closed nor destroyed.
  void refuse_close() { close_refused = true; }
  bool close_refused = false;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct WindowOptions {
  std::string label;
  std::string title;
  std::string start_page;  // a path of the page table, without the leading "/"
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  // Far off-screen, unfocused, no taskbar button, the webview not taking focus.
  bool behind = false;
};

struct MenuItem {
  std::string id;
  std::string text;
};

struct TrayOptions {
  std::string tooltip;
  std::optional<RgbaImage> icon;
  std::vector<MenuItem> menu;
  std::function<void(std::string_view id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_event;
};

// (name, JSON text of the arguments, reply); called on the window thread for every call.
using CommandHandler =
    std::function<void(std::string_view name, std::string_view args_json, std::shared_ptr<Reply> reply)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

class GtkShell final : public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  // Opens the display and prepares the web context with the page scheme. Fails when there is
  // no display. `automated`: the web context lets a WebDriver session drive the main window's
  // view (see platform/automation.hpp); its views are made for that.
  static Result<std::shared_ptr<GtkShell>> create(std::shared_ptr<const AppContext> ctx, bool automated = false);
  ~GtkShell() override;

  const AppContext& context() const { return *ctx_; }

  void set_command_handler(CommandHandler h) { commands_ = std::move(h); }
  void set_window_event_handler(WindowEventHandler h) { window_events_ = std::move(h); }

  // The application's managed state, shared with every command and handler.
  void manage(std::shared_ptr<void> state) { state_ = std::move(state); }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_);
  }

  Result<GtkMainWindow*> create_window(const WindowOptions& opts);
  GtkMainWindow* find_window(std::string_view label);
  Status create_tray(TrayOptions opts);
  StatusNotifierTray* tray() { return tray_.get(); }

  // Runs the event loop until exit() or the last window closing; returns the exit code.
  int run();
  // Removes the tray icon and the windows; the loop's end calls it.
  void shut_down();

  // AppHandle
  void emit(std::string_view name, std::string payload_json) override;
  void post(std::move_only_function<void()> fn) override;
  void exit(int code) override;
  Window* main_window() override;

  // For the window and the view: the command bridge and the window events.
  void deliver_command(std::string_view name, std::string_view args_json, std::shared_ptr<Reply> reply);
  void deliver_window_event(GtkMainWindow& w, WindowEvent& e);
  void window_destroyed(GtkMainWindow& w);
  WebKitWebContext* web_context() const { return web_context_; }
  bool automated() const { return automated_; }
  const std::shared_ptr<UiQueue>& queue() const { return queue_; }

 private:
  explicit GtkShell(std::shared_ptr<const AppContext> ctx);

  std::shared_ptr<const AppContext> ctx_;
  std::shared_ptr<UiQueue> queue_ = std::make_shared<UiQueue>();
  WebKitWebContext* web_context_ = nullptr;
  bool automated_ = false;
  CommandHandler commands_;
  WindowEventHandler window_events_;
  std::shared_ptr<void> state_;
  std::vector<std::unique_ptr<GtkMainWindow>> windows_;
  std::unique_ptr<StatusNotifierTray> tray_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exit_requested_ = false;
};

}  // namespace ulvo::platform

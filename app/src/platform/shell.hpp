// What the native side needs of the window shell. The GTK layer implements it; tests fake it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ulvo::platform {

// One call's answer channel. resolve/reject take JSON text; the first answer wins and later ones
// are ignored. The dispatch calls them on the window thread only. Implementations must answer
// (reject) from their destructor when nobody did, so a lost task never leaves the page waiting;
// the destructor may run on any thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void set_focus() = 0;
  virtual bool is_visible() const = 0;
};

// The application handle kept in Core.app. Safe to call from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Queues one named event with its JSON payload for the page; each thread's order is kept.
  virtual void emit(std::string_view name, std::string payload_json) = 0;
  // Runs fn on the window thread, after everything queued before it.
  virtual void post(std::move_only_function<void()> fn) = 0;
  // Ends the event loop with this exit code.
  virtual void exit(int code) = 0;
  // The main window, or null before it exists. Touch it only on the window thread.
  virtual Window* main_window() = 0;
};

}  // namespace ulvo::platform

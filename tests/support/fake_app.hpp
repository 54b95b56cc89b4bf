// A headless stand-in for the window shell: an application handle whose events and posted
// closures go through one real UiQueue that the test drains on a thread of its choice, a window
// that records what was done to it, and replies that record their answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/bridge.hpp"
#include "platform/shell.hpp"
#include "base/ui_queue.hpp"

namespace ulvo::test {

class FakeWindow : public platform::Window {
 public:
  void show() override { record("show", true); }
  void hide() override { record("hide", false); }
  void minimize() override { record("minimize", visible_); }
  void unminimize() override { record("unminimize", visible_); }
  void toggle_maximize() override { record("toggle_maximize", visible_); }
  void set_focus() override { record("set_focus", visible_); }
  bool is_visible() const override {
    std::lock_guard l(m_);
    return visible_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  void record(const char* what, bool visible) {
    std::lock_guard l(m_);
    calls_.emplace_back(what);
    visible_ = visible;
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  bool visible_ = true;
};

struct DeliveredEvent {
  std::string name;
  std::string payload;
  bool operator==(const DeliveredEvent&) const = default;
};

class FakeApp : public platform::AppHandle {
 public:
  FakeApp() {
    queue_.set_waker([this] {
      std::lock_guard l(m_);
      cv_.notify_all();
    });
  }

  // Events are delivered when the queue is drained, like the real shell's.
  void emit(std::string_view name, std::string payload_json) override {
    queue_.post([this, name = std::string(name), payload = std::move(payload_json)]() mutable {
      std::lock_guard l(m_);
      events_.push_back({std::move(name), std::move(payload)});
    });
  }
  void post(std::move_only_function<void()> fn) override { queue_.post(std::move(fn)); }
  void exit(int code) override {
    std::lock_guard l(m_);
    exits_.push_back(code);
  }
  platform::Window* main_window() override { return has_window ? &window : nullptr; }

  // Runs what is queued on the calling thread: this thread plays the window thread.
  std::size_t drain() { return queue_.drain(); }

  // Drains until `done` holds; false when it did not within the watchdog limit. It also looks
  // again now and then, for answers that arrive without the queue.
  bool drain_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock l(m_);
      cv_.wait_for(l, std::chrono::milliseconds(10), [&] { return queue_.size() > 0; });
    }
  }

  std::vector<DeliveredEvent> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<int> exits() const {
    std::lock_guard l(m_);
    return exits_;
  }

  FakeWindow window;
  bool has_window = true;

 private:
  UiQueue queue_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<DeliveredEvent> events_;
  std::vector<int> exits_;
};

// What one call was answered with.
struct ReplyLog {
  struct Entry {
    bool resolved = false;
    std::string json;
    std::thread::id thread;
    bool dropped = false;  // answered by the reply's destructor
  };
  mutable std::mutex m;
  std::vector<Entry> entries;

  std::size_t count() const {
    std::lock_guard l(m);
    return entries.size();
  }
  Entry first() const {
    std::lock_guard l(m);
    return entries.empty() ? Entry{} : entries.front();
  }
};

class FakeReply : public Reply {
 public:
  explicit FakeReply(std::shared_ptr<ReplyLog> log) : log_(std::move(log)) {}
  ~FakeReply() override {
    std::lock_guard l(log_->m);
    if (log_->entries.empty()) log_->entries.push_back({false, "", std::this_thread::get_id(), true});
  }
  void resolve(std::string json) override { add(true, std::move(json)); }
  void reject(std::string json) override { add(false, std::move(json)); }

 private:
  void add(bool resolved, std::string json) {
    std::lock_guard l(log_->m);
    log_->entries.push_back({resolved, std::move(json), std::this_thread::get_id(), false});
  }
  std::shared_ptr<ReplyLog> log_;
};

inline std::pair<std::shared_ptr<Reply>, std::shared_ptr<ReplyLog>> make_reply() {
  auto log = std::make_shared<ReplyLog>();
  return {std::make_shared<FakeReply>(log), log};
}

}  // namespace ulvo::test

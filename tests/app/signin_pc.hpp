// One PC for the sign-in tests: its own data folder and its own Core, talking to the fake
// service over HTTPS, with the page's commands going through the real dispatch. The test's
// thread plays the window thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_core.hpp"
#include "commands/bridge.hpp"
#include "fake_app.hpp"
#include "base/json.hpp"
#include "key_store_env.hpp"
#include "service.hpp"
#include "state.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace ulvo::test {

// Device keys and authenticators are protected with this program's own key file.
inline const auto* const signin_key_env = key_store_env();

// Short waits everywhere, and a poll that does not give up during a test.
inline Timings quick_timings() {
  using namespace std::chrono_literals;
  Timings t;
  t.ticket_poll_period = 20ms;
  t.ticket_poll_limit = 120s;
  t.presence_period = 50ms;
  t.friends_period = 50ms;
  t.guard_period = 50ms;
  t.library_period = 50ms;
  return t;
}

// Holds a finishing sign-in after one of its steps ("token", "me", "authenticator") until the
// test lets it go; pause() is the Core's sign-in pause.
struct Hold : std::enable_shared_from_this<Hold> {
  explicit Hold(std::string at) : step(std::move(at)) {}
  const std::string step;
  std::atomic<bool> reached{false};

  SignInPause pause() {
    return [self = shared_from_this()](std::string_view at) { return wait(self, std::string(at)); };
  }
  void release() { released_.signal(); }

 private:
  // A test that fails before releasing must not leave the sign-in held for ever.
  static rt::Task<void> wait(std::shared_ptr<Hold> self, std::string at) {
    if (at != self->step) co_return;
    self->reached = true;
    const auto limit = std::chrono::steady_clock::duration(test::kWaitLimit);
    co_await self->released_.wait_for(limit);
  }
  rt::WakeSignal released_;
};

struct Answer {
  bool ok = false;
  json::Value value;  // the answer, or the error record
  std::string text;   // as the page got it
  std::string code() const { return !ok && value.is_object() ? value.value("code", "") : ""; }
};

class Pc {
 public:
  explicit Pc(fake::FakeService& fake, Timings timings = quick_timings(),
              std::shared_ptr<platform::UrlOpener> opener = nullptr, SignInPause pause = nullptr,
              JobPausing job_pausing = nullptr)
      : Pc(fake, CoreParts{.opener = std::move(opener),
                           .timings = timings,
                           .sign_in_pause = std::move(pause),
                           .job_pausing = std::move(job_pausing)}) {}
  // Any of the Core's seams; the application handle is the PC's own.
  Pc(fake::FakeService& fake, CoreParts parts) {
    enter();
    parts.app = app;
    c = fake::test_core(fake, std::move(parts));
  }

  // Lets every task of this Core end, so that none is left holding it.
  ~Pc() {
    if (!c) return;
    c->services_stop.raise();
    c->signin_gen.fetch_add(1);
    auto wake = [this] {
      c->presence_wake.signal();
      c->friends_wake.signal();
      c->library_wake.signal();
      return c.use_count() == 1;
    };
    EXPECT_TRUE(app->drain_until(wake)) << "tasks still hold the Core";
  }

  // The data folder is the process's: point it at this PC's before it does file work.
  void enter() const { ::setenv("LOCALAPPDATA", dir.path().c_str(), 1); }
  std::filesystem::path file(const std::string& name) const { return dir.path() / "ULVO" / name; }

  Answer call(std::string_view name, const json::Value& args = json::Value::object()) {
    auto [reply, log] = make_reply();
    dispatch_command(c, name, json::compact(args), std::move(reply));
    EXPECT_TRUE(app->drain_until([&] { return log->count() > 0; })) << name << " never answered";
    auto entry = log->first();
    auto v = json::parse_free(entry.json);
    return {entry.resolved, v ? *v : json::Value(), entry.json};
  }

  // The session's lock, taken from the test's thread. The background loops of a finished sign-in
  // take it now and then, so this waits a while for it.
  auto session() {
    auto s = c->session.try_lock();
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !s && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::yield();
      s = c->session.try_lock();
    }
    return s;
  }

  std::vector<json::Value> events(std::string_view name) const {
    std::vector<json::Value> out;
    for (const auto& e : app->events())
      if (e.name == name) out.push_back(json::parse_free(e.payload).value_or(json::Value("unreadable")));
    return out;
  }

  // Drains until `count` events of that name have arrived.
  bool wait_events(std::string_view name, std::size_t count = 1) {
    return app->drain_until([&] { return events(name).size() >= count; });
  }

  // Runs a sign-in that needs no second step to its end.
  void sign_in(const std::string& email, const std::string& password) {
    auto a = call("auth_sign_in", {{"email", email}, {"password", password}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_EQ(a.value, json::Value({{"step", "done"}}));
  }

  TempDir dir;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  CoreRef c;
};

// Keeps the process's data folder setting as it was before the test.
struct DataFolderGuard {
  ScopedEnv env{"LOCALAPPDATA", std::getenv("LOCALAPPDATA")};
};

}  // namespace ulvo::test

// A ULVO that runs one install and nothing else, for the test of a process killed mid-install
// (test_install_job.cpp). It is set up as the program sets itself up: the server connection from
// ULVO_API with the extra roots that ULVO_TEST_ROOTS names, the settings and the device key from
// the data folder of the environment it inherits; the page's command goes through the real
// dispatch, and this thread drains the event queue as the window thread would.
//
//   app_install_child PARENT_PID GAME_ID
//
// Exit codes: 0 the job finished, 1 it ended otherwise, 2 bad arguments or no client, 3 the
// parent was gone, 4 the command was refused (its answer on standard error), 5 no answer or no
// end in time. The test means to kill it long before any of these.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/request.hpp"
#include "base/json.hpp"
#include "commands/bridge.hpp"
#include "fake_app.hpp"
#include "settings.hpp"
#include "state.hpp"

int main(int argc, char** argv) {
  using namespace ulvo;
  if (argc != 3) return 2;
  // Never outlive the test, even one that crashed: the kernel ends this process when the thread
  // that started it ends (a test's main thread, which lives as long as the test program).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(std::atoll(argv[1]))) return 3;

  auto api = make_api();
  if (!api) return 2;
  auto app = std::make_shared<test::FakeApp>();
  auto c = Core::create(CoreParts{.app = app, .api = std::move(*api), .settings = load_settings()});

  auto [reply, log] = test::make_reply();
  dispatch_command(c, "game_install", json::compact(json::Value{{"id", argv[2]}}), std::move(reply));
  if (!app->drain_until([&] { return log->count() > 0; })) return 5;
  if (!log->first().resolved) {
    std::fprintf(stderr, "game_install refused: %s\n", log->first().json.c_str());
    return 4;
  }
  std::optional<std::string> end;
  const bool ended = app->drain_until(
      [&] {
        for (const auto& e : app->events()) {
          if (e.name != "download") continue;
          auto v = json::parse_free(e.payload);
          if (!v || !v->is_object()) continue;
          const auto stage = v->value("stage", "");
          if (stage == "done" || stage == "cancelled" || stage == "paused") end = stage;
        }
        return end.has_value();
      },
      std::chrono::seconds(600));
  if (!ended) return 5;
  std::fprintf(stderr, "the job ended: %s\n", end->c_str());
  return *end == "done" ? 0 : 1;
}

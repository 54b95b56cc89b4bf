#include "platform/open_url.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

extern char** environ;

namespace ulvo::platform {
namespace {

// Starts the program with the one argument; the child gets no descriptor beyond the standard
// three and the default signal state.
bool spawn(const std::string& program, const std::string& arg, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  sigset_t none;
  sigset_t dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  bool ok = posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
            posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &dflt) == 0 &&
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  if (ok) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    ok = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ) == 0;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

}  // namespace

XdgOpener::XdgOpener(std::string program, std::chrono::milliseconds settle)
    : program_(std::move(program)), settle_(settle) {}

bool XdgOpener::open(const std::string& target) {
  // xdg-open would read a leading "-" as an option of its own.
  if (target.empty() || target.front() == '-') return false;
  pid_t pid = 0;
  if (!spawn(program_, target, pid)) return false;

  // The reaper outlives this call when the handler keeps running.
  auto exited = std::make_shared<std::promise<int>>();
  auto status = exited->get_future();
  try {
    std::thread([pid, exited] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      exited->set_value(st);
    }).detach();
  } catch (const std::system_error&) {
    return true;  // started; only its exit status is out of reach
  }
  if (status.wait_for(settle_) != std::future_status::ready) return true;
  const int st = status.get();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::shared_ptr<UrlOpener> system_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace ulvo::platform

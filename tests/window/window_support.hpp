// Helpers for the window tests: running the main loop, a page context made from test files, the
// program as a child process, and the X11 tools that read its window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "config.hpp"

namespace ulvo::test {

// Runs the default main context until pred() holds; false when the watchdog ran out first.
bool spin_until(const std::function<bool()>& pred, std::chrono::seconds watchdog = std::chrono::seconds(60));

// The page tells the test what it shows through a command of the test's own, which appends each
// report to `reports`. Asks (ask()) until pred holds for the newest report; `last` is the last
// report seen either way.
struct PageReport {
  bool ok = false;
  json::Value last;
};
PageReport report_until(std::vector<json::Value>& reports, const std::function<void()>& ask,
                        const std::function<bool(const json::Value&)>& pred);

std::string brotli(std::string_view bytes);

// The real context (policy, permissions, host script) serving these files instead of the page.
std::shared_ptr<const AppContext> context_with_pages(const std::map<std::string, std::string>& files);

// The program as a child process, its standard error kept in a file: the build's own, or the
// one that ULVO_WINDOW_PROGRAM in the environment names.
class Program {
 public:
  // env: name -> value, an empty optional unsets it.
  Program(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env = {});
  ~Program();
  pid_t pid() const { return pid_; }
  // The exit code once it ended within the watchdog; -signal when killed by one.
  std::optional<int> wait_exit(std::chrono::seconds watchdog = std::chrono::seconds(60));
  bool running();
  std::string stderr_text() const;
  const std::filesystem::path& data_dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

std::string run(const std::string& command);  // stdout of a shell command

// The program's window named "ULVO", waited for.
std::optional<unsigned long> find_window(pid_t pid, std::chrono::seconds watchdog = std::chrono::seconds(60));

struct WinInfo {
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
};
WinInfo window_info(unsigned long id);
std::string xprop(unsigned long id, const std::string& property);
std::optional<unsigned long> active_window();
// Asks the window to close the way a window manager does (WM_DELETE_WINDOW); false without X.
bool request_close(unsigned long id);

// Where screenshots and other artefacts of the window tests go.
std::filesystem::path artefact_dir();

}  // namespace ulvo::test

// A child process of a test that never outlives it: killed and reaped when dropped, on every way
// out of the test (a failed assertion included). Its standard output goes nowhere, its standard
// error to a file the test can show when the child did not do what it should.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ulvo::test {

class ChildProcess {
 public:
  // argv[0] is the program's path. The child gets the test's environment with `env` set over it.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               std::filesystem::path stderr_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once it has ended (and is reaped).
  bool running();
  // SIGKILL unless it has ended, then reaped; its wait status.
  int kill_and_reap();
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stderr_file_;
};

}  // namespace ulvo::test

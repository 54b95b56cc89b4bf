/*
 * Starts a program with a merged environment, discards its stdout and sends its stderr to a file.
 * running() and kill_and_reap() share status_, which is filled once the child is reaped; after
 * that the pid is neither waited on nor signalled, since the system may reuse it.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>

#include "temp_dir.hpp"

extern char** environ;

namespace ulvo::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                           std::filesystem::path stderr_file)
    : stderr_file_(std::move(stderr_file)) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    // Inherited variables that env also names are left out, so each override appears once.
    if (!env.contains(std::string(kv.substr(0, kv.find('='))))) vars.emplace_back(kv);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // These pointers refer into vars and argv, so neither may change before posix_spawn returns.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // args[0] is used as a path, without a PATH search.
  const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

ChildProcess::~ChildProcess() { (void)kill_and_reap(); }

bool ChildProcess::running() {
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

int ChildProcess::kill_and_reap() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait ends once the kernel has torn the process down.
    while (::waitpid(pid_, &status, 0) != pid_)
      if (errno != EINTR) break;
    status_ = status;
  }
  // This is the raw wait status: exit code 3 reads as 768, death by SIGKILL as 9.
  return status_.value_or(0);
}

std::string ChildProcess::stderr_text() const { return read_file(stderr_file_); }

}  // namespace ulvo::test

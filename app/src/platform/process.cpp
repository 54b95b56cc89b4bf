#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace ulvo::platform {
namespace {

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The descriptor an open program has in the child, and the name it is started by there.
constexpr int kProgramFd = 3;
constexpr const char* kProgramPath = "/proc/self/fd/3";

// Adds an execute bit wherever the file grants a read bit; an open program is changed through
// its descriptor, never by a name that may lead elsewhere by now.
int ensure_executable(const Launch& launch) {
  struct stat st {};
  const bool open = launch.program_fd >= 0;
  if ((open ? ::fstat(launch.program_fd, &st) : ::stat(launch.program.c_str(), &st)) != 0) return errno;
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) != 0) return 0;
  const mode_t mode = (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2) | S_IXUSR;
  const int done = open ? ::fchmod(launch.program_fd, mode) : ::chmod(launch.program.c_str(), mode);
  return done == 0 ? 0 : errno;
}

// The spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool have_actions = false;
  bool have_attr = false;
  ~SpawnSetup() {
    if (have_attr) posix_spawnattr_destroy(&attr);
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
  }
};

// Our copy of the open program's descriptor, closed on every path.
struct ProgramCopy {
  int fd = -1;
  ~ProgramCopy() {
    if (fd >= 0) ::close(fd);
  }
};

int prepare(SpawnSetup& s, const std::filesystem::path& folder, int program_fd) {
  if (int e = posix_spawn_file_actions_init(&s.actions)) return e;
  s.have_actions = true;
  if (int e = posix_spawnattr_init(&s.attr)) return e;
  s.have_attr = true;

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigemptyset(&all);
  // Every signal the child may set back to its default (sigaddset refuses the C library's own).
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&all, sig);
  }
  if (int e = posix_spawn_file_actions_addchdir_np(&s.actions, folder.c_str())) return e;
  // dup2 onto another number clears close-on-exec: the program stays open through the exec.
  if (program_fd >= 0)
    if (int e = posix_spawn_file_actions_adddup2(&s.actions, program_fd, kProgramFd)) return e;
  if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, program_fd >= 0 ? kProgramFd + 1 : 3)) return e;
  if (int e = posix_spawnattr_setsigmask(&s.attr, &none)) return e;
  if (int e = posix_spawnattr_setsigdefault(&s.attr, &all)) return e;
  return posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Process::~Process() { release(); }

void Process::wait() {
  if (pid_ <= 0) return;
  reap(pid_);
  pid_ = -1;
}

void Process::release() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  try {
    std::thread([pid] { reap(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie until we exit, which is harmless.
  }
}

std::expected<Process, std::string> start_process(const Launch& launch) {
  if (int e = ensure_executable(launch)) return std::unexpected(std::string(std::strerror(e)));
  // Above the number it gets in the child, so that the dup2 there is never onto itself.
  ProgramCopy program_fd;
  if (launch.program_fd >= 0) {
    program_fd.fd = ::fcntl(launch.program_fd, F_DUPFD_CLOEXEC, kProgramFd + 1);
    if (program_fd.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  }
  SpawnSetup setup;
  if (int e = prepare(setup, launch.folder, program_fd.fd)) return std::unexpected(std::string(std::strerror(e)));

  std::vector<char*> argv;
  argv.reserve(launch.args.size() + 2);
  std::string program = launch.program.string();
  argv.push_back(program.data());
  std::vector<std::string> args = launch.args;  // posix_spawn takes char*, not const char*
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (a missing program, no permission, a bad format)
  // as its result, so a start that "worked" really runs the program.
  // An open program starts by its descriptor, which the kernel follows to the open file itself.
  const char* path = program_fd.fd >= 0 ? kProgramPath : program.c_str();
  if (int e = posix_spawn(&pid, path, &setup.actions, &setup.attr, argv.data(), environ)) {
    return std::unexpected(std::string(std::strerror(e)));
  }
  return Process(pid);
}

}  // namespace ulvo::platform

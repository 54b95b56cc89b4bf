// Starting a game's program and waiting for it to end.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace ulvo::platform {

struct Launch {
  std::filesystem::path program;  // started as given, never looked up on PATH
  std::vector<std::string> args;  // one argument each, exactly as they are: no shell reads them
  std::filesystem::path folder;   // the working folder
  // The program already open (for reading): then that file starts, whatever `program` names by
  // now, and `program` is only the name the game is told it was started as. The child keeps it
  // as its descriptor 3, which is how a script's interpreter reads it.
  int program_fd = -1;
};

// One started child process. Move-only; whoever holds it last reaps it: `wait` blocks until the
// child has ended, and a Process dropped unwaited hands the child to a detached reaper so that
// it never lingers as a zombie.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Blocks without a time limit until the child has ended. A failed wait counts as ended.
  void wait();

 private:
  void release();
  pid_t pid_ = -1;
};

// Starts the program in its folder with the environment inherited, no descriptor beyond the
// standard three (the game must not inherit our sockets or files; an open program is the one
// exception), an empty signal mask and every signal at its default. A program file without an
// execute bit gets one first: the files of a game arrive from a manifest that has no notion of
// it. The error is the system's text.
std::expected<Process, std::string> start_process(const Launch& launch);

}  // namespace ulvo::platform

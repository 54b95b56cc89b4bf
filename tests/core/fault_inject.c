// Preloaded into the crash sweep's install program: counts every rename, fsync and write (to a
// file, not the standard streams) and makes the k-th one of a kind fail with EIO or kills the
// process right there, as ULVO_FAULT="<rename|fsync|write>:<k>:<fail|kill>" says. With
// ULVO_FAULT_COUNTS set, the counts are written to that file at exit.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { OP_RENAME, OP_FSYNC, OP_WRITE, OP_COUNT };
static const char* const op_names[OP_COUNT] = {"rename", "fsync", "write"};
static atomic_long counts[OP_COUNT];
static int fault_op = -1;
static long fault_k = 0;
static int fault_kill = 0;

static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_syncfs)(int);
static ssize_t (*real_write)(int, const void*, size_t);

// Stores the next definition of name in the function pointer at slot (POSIX allows the copy).
static void resolve(void* slot, const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  memcpy(slot, &p, sizeof p);
}

__attribute__((constructor)) static void fault_init(void) {
  resolve((void*)&real_rename, "rename");
  resolve((void*)&real_renameat, "renameat");
  resolve((void*)&real_renameat2, "renameat2");
  resolve((void*)&real_fsync, "fsync");
  resolve((void*)&real_fdatasync, "fdatasync");
  resolve((void*)&real_syncfs, "syncfs");
  resolve((void*)&real_write, "write");

  const char* plan = getenv("ULVO_FAULT");
  if (!plan) return;
  char op[16] = {0}, mode[16] = {0};
  long k = 0;
  if (sscanf(plan, "%15[a-z]:%ld:%15[a-z]", op, &k, mode) != 3) return;
  for (int i = 0; i < OP_COUNT; ++i)
    if (strcmp(op, op_names[i]) == 0) fault_op = i;
  fault_k = k;
  fault_kill = strcmp(mode, "kill") == 0;
}

__attribute__((destructor)) static void fault_report(void) {
  const char* path = getenv("ULVO_FAULT_COUNTS");
  if (!path) return;
  char text[256];
  int n = snprintf(text, sizeof text, "rename %ld\nfsync %ld\nwrite %ld\n", atomic_load(&counts[OP_RENAME]),
                   atomic_load(&counts[OP_FSYNC]), atomic_load(&counts[OP_WRITE]));
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  syscall(SYS_write, fd, text, (size_t)n);
  syscall(SYS_close, fd);
}

// True when this call is the one to fail (errno set); never returns when it is the one to kill.
static int hit(int op) {
  const long n = atomic_fetch_add(&counts[op], 1) + 1;
  if (op != fault_op || n != fault_k) return 0;
  if (fault_kill) syscall(SYS_kill, getpid(), SIGKILL);
  errno = EIO;
  return 1;
}

int rename(const char* from, const char* to) { return hit(OP_RENAME) ? -1 : real_rename(from, to); }

int renameat(int from_fd, const char* from, int to_fd, const char* to) {
  return hit(OP_RENAME) ? -1 : real_renameat(from_fd, from, to_fd, to);
}

int renameat2(int from_fd, const char* from, int to_fd, const char* to, unsigned int flags) {
  return hit(OP_RENAME) ? -1 : real_renameat2(from_fd, from, to_fd, to, flags);
}

int fsync(int fd) { return hit(OP_FSYNC) ? -1 : real_fsync(fd); }
int fdatasync(int fd) { return hit(OP_FSYNC) ? -1 : real_fdatasync(fd); }
int syncfs(int fd) { return hit(OP_FSYNC) ? -1 : real_syncfs(fd); }

ssize_t write(int fd, const void* bytes, size_t n) {
  if (fd > 2 && hit(OP_WRITE)) return -1;
  return real_write(fd, bytes, n);
}

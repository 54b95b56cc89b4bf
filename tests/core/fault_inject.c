// Preloaded into the crash sweep's install program. Two jobs:
//
// Faults: counts every rename, fsync, write (to a file, not the standard streams), unlink and
// rmdir, and makes the k-th one of a kind fail with EIO or kills the process right there, as
// ULVO_FAULT="<rename|fsync|write|unlink|rmdir>:<k>:<fail|kill>" says. With ULVO_FAULT_COUNTS
// set, the counts are written to that file at exit.
//
// Order: a SIGKILL keeps the page cache, so a kill alone can never show a missing fsync. With
// ULVO_ORDER_ROOT set (the game folder, as a canonical path), the library also keeps, per path
// below it, which files hold written bytes not yet forced to disk and which folders hold entry
// changes (a rename, unlink, rmdir or mkdir in them) not yet forced, and reports to the file
// ULVO_ORDER_REPORT every break of the order the store promises:
//   - a file's bytes are forced before it is renamed anywhere but into .ulvo itself;
//   - when .ulvo/installed.json is renamed into place, nothing outside .ulvo/stage and
//     .ulvo/chunks holds unforced bytes or unforced folder changes (the record itself included);
//   - after that rename nothing outside .ulvo changes: the record is renamed last.
// fsync of a file forces its bytes, of a folder its entries; syncfs forces everything (the sweep
// runs on one file system). ULVO_ORDER_IGNORE_SYNCFS=1 treats syncfs as forcing nothing, which
// the sweep uses to show that the checks can fail.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { OP_RENAME, OP_FSYNC, OP_WRITE, OP_UNLINK, OP_RMDIR, OP_COUNT };
static const char* const op_names[OP_COUNT] = {"rename", "fsync", "write", "unlink", "rmdir"};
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
static int (*real_unlink)(const char*);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_rmdir)(const char*);
static int (*real_mkdir)(const char*, mode_t);
static int (*real_mkdirat)(int, const char*, mode_t);

// ---- the order model ----------------------------------------------------------------------------

enum { MAX_PATHS = 4096, PATH_BYTES = 512 };
struct path_set {
  char paths[MAX_PATHS][PATH_BYTES];
  int used[MAX_PATHS];
};
static struct path_set dirty_files;     // written, not forced
static struct path_set dirty_folders;   // entries changed, not forced
static pthread_mutex_t order_lock = PTHREAD_MUTEX_INITIALIZER;
static char order_root[PATH_BYTES];
static size_t order_root_len = 0;
static const char* order_report = NULL;
static int ignore_syncfs = 0;
static int record_renamed = 0;

static void set_add(struct path_set* s, const char* p) {
  int free_slot = -1;
  for (int i = 0; i < MAX_PATHS; ++i) {
    if (s->used[i] && strcmp(s->paths[i], p) == 0) return;
    if (!s->used[i] && free_slot < 0) free_slot = i;
  }
  if (free_slot < 0) return;
  snprintf(s->paths[free_slot], PATH_BYTES, "%s", p);
  s->used[free_slot] = 1;
}

static int set_remove(struct path_set* s, const char* p) {
  for (int i = 0; i < MAX_PATHS; ++i)
    if (s->used[i] && strcmp(s->paths[i], p) == 0) return s->used[i] = 0, 1;
  return 0;
}

static void set_clear(struct path_set* s) { memset(s->used, 0, sizeof s->used); }

static void report(const char* what, const char* path) {
  if (!order_report) return;
  char line[PATH_BYTES + 128];
  const char* rel = strlen(path) > order_root_len ? path + order_root_len + 1 : ".";
  int n = snprintf(line, sizeof line, "%s: %s\n", what, rel);
  int fd = (int)syscall(SYS_openat, AT_FDCWD, order_report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, (size_t)n);
  syscall(SYS_close, fd);
}

// Below the game folder? Its own path counts too.
static int tracked(const char* p) {
  return order_root_len && strncmp(p, order_root, order_root_len) == 0 &&
         (p[order_root_len] == '/' || p[order_root_len] == '\0');
}

// Below .ulvo/stage or .ulvo/chunks, whose state no record depends on.
static int work_area(const char* p) {
  const char* rel = p + order_root_len;
  return strncmp(rel, "/.ulvo/stage", 12) == 0 || strncmp(rel, "/.ulvo/chunks", 13) == 0;
}

static int in_meta(const char* p) { return strncmp(p + order_root_len, "/.ulvo", 6) == 0; }

static void parent_of(const char* p, char* out) {
  snprintf(out, PATH_BYTES, "%s", p);
  char* slash = strrchr(out, '/');
  if (slash && slash != out) *slash = '\0';
}

static int fd_path(int fd, char* out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, PATH_BYTES - 1);
  if (n < 0) return 0;
  out[n] = '\0';
  return 1;
}

static int at_path(int dirfd, const char* name, char* out) {
  if (name[0] == '/') return snprintf(out, PATH_BYTES, "%s", name), 1;
  char base[PATH_BYTES];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return 0;
  } else if (!fd_path(dirfd, base)) {
    return 0;
  }
  // A path too long for the model is not tracked rather than cut.
  const int n = snprintf(out, PATH_BYTES, "%s/%s", base, name);
  return n > 0 && n < PATH_BYTES;
}

// A change of the entries of path's folder.
static void folder_changed(const char* path) {
  if (record_renamed && !in_meta(path)) report("changed after the record", path);
  char parent[PATH_BYTES];
  parent_of(path, parent);
  if (tracked(parent)) set_add(&dirty_folders, parent);
}

static void on_rename(const char* from, const char* to) {
  if (!tracked(from) && !tracked(to)) return;
  pthread_mutex_lock(&order_lock);
  const int from_dirty = set_remove(&dirty_files, from);
  // A folder moved whole takes its files along, unforced bytes and all.
  const size_t from_len = strlen(from);
  for (int i = 0; i < MAX_PATHS; ++i) {
    if (!dirty_files.used[i] || strncmp(dirty_files.paths[i], from, from_len) != 0 || dirty_files.paths[i][from_len] != '/')
      continue;
    char moved[PATH_BYTES];
    snprintf(moved, sizeof moved, "%s%s", to, dirty_files.paths[i] + from_len);
    report("renamed before its bytes were forced", moved);
    snprintf(dirty_files.paths[i], PATH_BYTES, "%s", moved);
  }
  // And its own entries, and those of the folders in it, stay as unforced as they were.
  for (int i = 0; i < MAX_PATHS; ++i) {
    char* p = dirty_folders.paths[i];
    if (!dirty_folders.used[i] || strncmp(p, from, from_len) != 0 || (p[from_len] != '/' && p[from_len] != '\0'))
      continue;
    char moved[PATH_BYTES];
    snprintf(moved, sizeof moved, "%s%s", to, p + from_len);
    snprintf(p, PATH_BYTES, "%s", moved);
  }
  char to_parent[PATH_BYTES];
  parent_of(to, to_parent);
  const int into_meta = strcmp(to_parent + order_root_len, "/.ulvo") == 0 && tracked(to_parent);
  if (from_dirty && !into_meta) report("renamed before its bytes were forced", to);
  if (from_dirty) set_add(&dirty_files, to);
  if (strcmp(to + order_root_len, "/.ulvo/installed.json") == 0 && tracked(to)) {
    for (int i = 0; i < MAX_PATHS; ++i) {
      if (dirty_files.used[i] && !work_area(dirty_files.paths[i]))
        report("bytes not forced before the record", dirty_files.paths[i]);
      if (dirty_folders.used[i] && !work_area(dirty_folders.paths[i]))
        report("folder not forced before the record", dirty_folders.paths[i]);
    }
    folder_changed(from);
    record_renamed = 1;
  } else {
    folder_changed(from);
    folder_changed(to);
  }
  pthread_mutex_unlock(&order_lock);
}

static void on_removed(const char* path, int folder) {
  if (!tracked(path)) return;
  pthread_mutex_lock(&order_lock);
  set_remove(&dirty_files, path);
  if (folder) set_remove(&dirty_folders, path);
  folder_changed(path);
  pthread_mutex_unlock(&order_lock);
}

static void on_mkdir(const char* path) {
  if (!tracked(path)) return;
  pthread_mutex_lock(&order_lock);
  folder_changed(path);
  pthread_mutex_unlock(&order_lock);
}

static void on_write(int fd) {
  if (!order_root_len) return;
  char p[PATH_BYTES];
  if (!fd_path(fd, p) || !tracked(p)) return;
  pthread_mutex_lock(&order_lock);
  set_add(&dirty_files, p);
  pthread_mutex_unlock(&order_lock);
}

static void on_fsync(int fd) {
  if (!order_root_len) return;
  char p[PATH_BYTES];
  if (!fd_path(fd, p) || !tracked(p)) return;
  pthread_mutex_lock(&order_lock);
  set_remove(&dirty_files, p);
  set_remove(&dirty_folders, p);
  pthread_mutex_unlock(&order_lock);
}

static void on_syncfs(void) {
  if (!order_root_len || ignore_syncfs) return;
  pthread_mutex_lock(&order_lock);
  set_clear(&dirty_files);
  set_clear(&dirty_folders);
  pthread_mutex_unlock(&order_lock);
}

// ---- set-up and the faults -----------------------------------------------------------------------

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
  resolve((void*)&real_unlink, "unlink");
  resolve((void*)&real_unlinkat, "unlinkat");
  resolve((void*)&real_rmdir, "rmdir");
  resolve((void*)&real_mkdir, "mkdir");
  resolve((void*)&real_mkdirat, "mkdirat");

  const char* root = getenv("ULVO_ORDER_ROOT");
  if (root && strlen(root) < PATH_BYTES) {
    snprintf(order_root, sizeof order_root, "%s", root);
    order_root_len = strlen(order_root);
  }
  order_report = getenv("ULVO_ORDER_REPORT");
  const char* ignore = getenv("ULVO_ORDER_IGNORE_SYNCFS");
  ignore_syncfs = ignore && strcmp(ignore, "1") == 0;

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
  int n = 0;
  for (int i = 0; i < OP_COUNT; ++i)
    n += snprintf(text + n, sizeof text - (size_t)n, "%s %ld\n", op_names[i], atomic_load(&counts[i]));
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

static int renamed(int from_fd, const char* from, int to_fd, const char* to, int result) {
  char a[PATH_BYTES], b[PATH_BYTES];
  if (result == 0 && order_root_len && at_path(from_fd, from, a) && at_path(to_fd, to, b)) on_rename(a, b);
  return result;
}

int rename(const char* from, const char* to) {
  if (hit(OP_RENAME)) return -1;
  char a[PATH_BYTES], b[PATH_BYTES];
  const int have = order_root_len && at_path(AT_FDCWD, from, a) && at_path(AT_FDCWD, to, b);
  const int r = real_rename(from, to);
  if (r == 0 && have) on_rename(a, b);
  return r;
}

int renameat(int from_fd, const char* from, int to_fd, const char* to) {
  if (hit(OP_RENAME)) return -1;
  return renamed(from_fd, from, to_fd, to, real_renameat(from_fd, from, to_fd, to));
}

int renameat2(int from_fd, const char* from, int to_fd, const char* to, unsigned int flags) {
  if (hit(OP_RENAME)) return -1;
  return renamed(from_fd, from, to_fd, to, real_renameat2(from_fd, from, to_fd, to, flags));
}

int fsync(int fd) {
  if (hit(OP_FSYNC)) return -1;
  const int r = real_fsync(fd);
  if (r == 0) on_fsync(fd);
  return r;
}

int fdatasync(int fd) {
  if (hit(OP_FSYNC)) return -1;
  const int r = real_fdatasync(fd);
  if (r == 0) on_fsync(fd);
  return r;
}

int syncfs(int fd) {
  if (hit(OP_FSYNC)) return -1;
  const int r = real_syncfs(fd);
  if (r == 0) on_syncfs();
  return r;
}

ssize_t write(int fd, const void* bytes, size_t n) {
  if (fd > 2 && hit(OP_WRITE)) return -1;
  const ssize_t r = real_write(fd, bytes, n);
  if (r > 0 && fd > 2) on_write(fd);
  return r;
}

static int removed(int dirfd, const char* name, int folder, int result) {
  char p[PATH_BYTES];
  if (result == 0 && order_root_len && at_path(dirfd, name, p)) on_removed(p, folder);
  return result;
}

int unlink(const char* path) {
  if (hit(OP_UNLINK)) return -1;
  char p[PATH_BYTES];
  const int have = order_root_len && at_path(AT_FDCWD, path, p);
  const int r = real_unlink(path);
  if (r == 0 && have) on_removed(p, 0);
  return r;
}

int unlinkat(int dirfd, const char* name, int flags) {
  const int folder = (flags & AT_REMOVEDIR) != 0;
  if (hit(folder ? OP_RMDIR : OP_UNLINK)) return -1;
  char p[PATH_BYTES];
  const int have = order_root_len && at_path(dirfd, name, p);
  const int r = real_unlinkat(dirfd, name, flags);
  if (r == 0 && have) on_removed(p, folder);
  return r;
}

int rmdir(const char* path) {
  if (hit(OP_RMDIR)) return -1;
  return removed(AT_FDCWD, path, 1, real_rmdir(path));
}

int mkdir(const char* path, mode_t mode) {
  const int r = real_mkdir(path, mode);
  char p[PATH_BYTES];
  if (r == 0 && order_root_len && at_path(AT_FDCWD, path, p)) on_mkdir(p);
  return r;
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
  const int r = real_mkdirat(dirfd, name, mode);
  char p[PATH_BYTES];
  if (r == 0 && order_root_len && at_path(dirfd, name, p)) on_mkdir(p);
  return r;
}

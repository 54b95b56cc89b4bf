// Preloaded into the crash sweep's install program and into the full-disk sweep's test program.
// Two jobs:
//
// Faults: counts every rename, fsync, write or pwrite (to a file, not the standard streams), unlink and
// rmdir, and makes the k-th one of a kind fail or kills the process right there, as
// ULVO_FAULT="<rename|fsync|write|unlink|rmdir>:<k>:<fail|kill|full>" says. "fail" is EIO.
// "full" is a full disk: the k-th write writes half of its bytes, and it and every later write
// fail with ENOSPC from then on; the k-th rename or forced write fails with ENOSPC once (a folder
// that had to grow, a delayed allocation that did not fit). With ULVO_FAULT_COUNTS set, the
// counts are written to that file at exit. ULVO_FAULT_NO_EXCHANGE=1 makes renameat2 refuse
// RENAME_EXCHANGE with EINVAL, as file systems without it do.
//
// A program that runs with the library preloaded can arm it itself between its own steps (see
// ulvo_fault_arm below): counting then starts from zero and only calls on paths at or below a
// given folder count and fail.
//
// Order: a SIGKILL keeps the page cache, so a kill alone can never show a missing fsync. With
// ULVO_ORDER_ROOT set (the game folder, as a canonical path), the library also keeps, per path
// below it, which files hold written bytes not yet forced to disk and which folders hold entry
// changes (a rename, unlink, rmdir or mkdir in them) not yet forced, and reports to the file
// ULVO_ORDER_REPORT every break of the order the store promises:
//   - a file's bytes are forced before it is renamed anywhere but into .ulvo itself or within
//     .ulvo/chunks (a chunk file is checked against its hash before every use, so a torn one is
//     only fetched again);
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
enum { MODE_FAIL, MODE_KILL, MODE_FULL };
static int fault_op = -1;
static long fault_k = 0;
static int fault_mode = MODE_FAIL;
static atomic_int disk_full;  // a "full" write fault has struck: every later write fails
static int no_exchange = 0;
// Only calls on paths at or below this folder count, when set (in-process arming).
enum { ROOT_BYTES = 512 };
static char fault_root[ROOT_BYTES];
static size_t fault_root_len = 0;

static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_syncfs)(int);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off_t);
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
  const int into_meta = (strcmp(to_parent + order_root_len, "/.ulvo") == 0 ||
                         strcmp(to_parent + order_root_len, "/.ulvo/chunks") == 0) &&
                        tracked(to_parent);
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

// Moves every tracked path at or below from to the same place below to.
static void move_prefix(struct path_set* s, const char* from, const char* to, int* used_mark) {
  const size_t from_len = strlen(from);
  for (int i = 0; i < MAX_PATHS; ++i) {
    char* p = s->paths[i];
    if (!s->used[i] || used_mark[i] || strncmp(p, from, from_len) != 0 || (p[from_len] != '/' && p[from_len] != '\0'))
      continue;
    char moved[PATH_BYTES];
    snprintf(moved, sizeof moved, "%s%s", to, p + from_len);
    snprintf(p, PATH_BYTES, "%s", moved);
    used_mark[i] = 1;
  }
}

// RENAME_EXCHANGE: each side takes the other's place, unforced bytes and entries along.
static void on_exchange(const char* a, const char* b) {
  if (!tracked(a) && !tracked(b)) return;
  pthread_mutex_lock(&order_lock);
  static int marks[MAX_PATHS];
  for (int pass = 0; pass < 2; ++pass) {
    struct path_set* s = pass == 0 ? &dirty_files : &dirty_folders;
    memset(marks, 0, sizeof marks);
    move_prefix(s, a, b, marks);
    move_prefix(s, b, a, marks);
  }
  char a_parent[PATH_BYTES], b_parent[PATH_BYTES];
  parent_of(a, a_parent);
  parent_of(b, b_parent);
  const int a_meta = strcmp(a_parent + order_root_len, "/.ulvo") == 0 && tracked(a_parent);
  const int b_meta = strcmp(b_parent + order_root_len, "/.ulvo") == 0 && tracked(b_parent);
  for (int i = 0; i < MAX_PATHS; ++i) {
    if (!dirty_files.used[i]) continue;
    if (strcmp(dirty_files.paths[i], b) == 0 && !b_meta) report("renamed before its bytes were forced", b);
    if (strcmp(dirty_files.paths[i], a) == 0 && !a_meta) report("renamed before its bytes were forced", a);
  }
  folder_changed(a);
  folder_changed(b);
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

// Parses "<op>:<k>:<mode>"; anything else (NULL included) arms no fault.
static void set_plan(const char* plan) {
  fault_op = -1;
  fault_k = 0;
  fault_mode = MODE_FAIL;
  atomic_store(&disk_full, 0);
  if (!plan) return;
  char op[16] = {0}, mode[16] = {0};
  long k = 0;
  if (sscanf(plan, "%15[a-z]:%ld:%15[a-z]", op, &k, mode) != 3) return;
  for (int i = 0; i < OP_COUNT; ++i)
    if (strcmp(op, op_names[i]) == 0) fault_op = i;
  fault_k = k;
  fault_mode = strcmp(mode, "kill") == 0 ? MODE_KILL : strcmp(mode, "full") == 0 ? MODE_FULL : MODE_FAIL;
}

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
  resolve((void*)&real_pwrite, "pwrite");
  resolve((void*)&real_pwrite64, "pwrite64");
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

  const char* exchange = getenv("ULVO_FAULT_NO_EXCHANGE");
  no_exchange = exchange && strcmp(exchange, "1") == 0;
  set_plan(getenv("ULVO_FAULT"));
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

// In-process control, for a program that runs with the library preloaded and finds these with
// dlsym. Arming starts every count from zero; with a root, only calls on paths at or below it are
// counted and can fail. The program arms only while no thread of its own is inside the calls.
int ulvo_fault_arm(const char* plan, const char* root, int refuse_exchange) {
  for (int i = 0; i < OP_COUNT; ++i) atomic_store(&counts[i], 0);
  fault_root_len = 0;
  if (root) {
    if (strlen(root) >= ROOT_BYTES) return -1;
    snprintf(fault_root, sizeof fault_root, "%s", root);
    fault_root_len = strlen(fault_root);
  }
  no_exchange = refuse_exchange;
  set_plan(plan);
  return 0;
}

long ulvo_fault_count(const char* op) {
  for (int i = 0; i < OP_COUNT; ++i)
    if (strcmp(op, op_names[i]) == 0) return atomic_load(&counts[i]);
  return -1;
}

// Whether a call on this path counts: all do unless a root is armed. A path that cannot be told
// (NULL) counts only then.
static int counted(const char* path) {
  if (!fault_root_len) return 1;
  return path && strncmp(path, fault_root, fault_root_len) == 0 &&
         (path[fault_root_len] == '/' || path[fault_root_len] == '\0');
}

static int counted_fd(int fd) {
  if (!fault_root_len) return 1;
  char p[PATH_BYTES];
  return fd_path(fd, p) && counted(p);
}

static int counted_at(int dirfd, const char* name) {
  if (!fault_root_len) return 1;
  char p[PATH_BYTES];
  return at_path(dirfd, name, p) && counted(p);
}

// True when this call is the one to fail (errno set); never returns when it is the one to kill.
static int hit(int op) {
  const long n = atomic_fetch_add(&counts[op], 1) + 1;
  if (op != fault_op || n != fault_k) return 0;
  if (fault_mode == MODE_KILL) syscall(SYS_kill, getpid(), SIGKILL);
  errno = fault_mode == MODE_FULL ? ENOSPC : EIO;
  return 1;
}

static int hit_at2(int op, int from_fd, const char* from, int to_fd, const char* to) {
  return (counted_at(from_fd, from) || counted_at(to_fd, to)) && hit(op);
}

static int renamed(int from_fd, const char* from, int to_fd, const char* to, int result) {
  char a[PATH_BYTES], b[PATH_BYTES];
  if (result == 0 && order_root_len && at_path(from_fd, from, a) && at_path(to_fd, to, b)) on_rename(a, b);
  return result;
}

int rename(const char* from, const char* to) {
  if (hit_at2(OP_RENAME, AT_FDCWD, from, AT_FDCWD, to)) return -1;
  char a[PATH_BYTES], b[PATH_BYTES];
  const int have = order_root_len && at_path(AT_FDCWD, from, a) && at_path(AT_FDCWD, to, b);
  const int r = real_rename(from, to);
  if (r == 0 && have) on_rename(a, b);
  return r;
}

int renameat(int from_fd, const char* from, int to_fd, const char* to) {
  if (hit_at2(OP_RENAME, from_fd, from, to_fd, to)) return -1;
  return renamed(from_fd, from, to_fd, to, real_renameat(from_fd, from, to_fd, to));
}

int renameat2(int from_fd, const char* from, int to_fd, const char* to, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) && no_exchange) {
    errno = EINVAL;
    return -1;
  }
  if (hit_at2(OP_RENAME, from_fd, from, to_fd, to)) return -1;
  if (!(flags & RENAME_EXCHANGE)) return renamed(from_fd, from, to_fd, to, real_renameat2(from_fd, from, to_fd, to, flags));
  char a[PATH_BYTES], b[PATH_BYTES];
  const int have = order_root_len && at_path(from_fd, from, a) && at_path(to_fd, to, b);
  const int r = real_renameat2(from_fd, from, to_fd, to, flags);
  if (r == 0 && have) on_exchange(a, b);
  return r;
}

int fsync(int fd) {
  if (counted_fd(fd) && hit(OP_FSYNC)) return -1;
  const int r = real_fsync(fd);
  if (r == 0) on_fsync(fd);
  return r;
}

int fdatasync(int fd) {
  if (counted_fd(fd) && hit(OP_FSYNC)) return -1;
  const int r = real_fdatasync(fd);
  if (r == 0) on_fsync(fd);
  return r;
}

int syncfs(int fd) {
  if (counted_fd(fd) && hit(OP_FSYNC)) return -1;
  const int r = real_syncfs(fd);
  if (r == 0) on_syncfs();
  return r;
}

// A write or pwrite of *n bytes about to happen: -1 when it fails here (errno set), else 0 with
// *n the bytes that go.
static int write_fault(int fd, size_t* n) {
  if (fd <= 2 || !counted_fd(fd)) return 0;
  if (atomic_load(&disk_full)) {
    atomic_fetch_add(&counts[OP_WRITE], 1);
    errno = ENOSPC;
    return -1;
  }
  if (!hit(OP_WRITE)) return 0;
  if (fault_mode != MODE_FULL) return -1;
  // The disk fills up within this write: what fitted is written, and the rest fails.
  atomic_store(&disk_full, 1);
  if (*n < 2) return -1;
  *n /= 2;
  return 0;
}

ssize_t write(int fd, const void* bytes, size_t n) {
  if (write_fault(fd, &n) != 0) return -1;
  const ssize_t r = real_write(fd, bytes, n);
  if (r > 0 && fd > 2) on_write(fd);
  return r;
}

static ssize_t written_at(ssize_t (*real)(int, const void*, size_t, off_t), int fd, const void* bytes, size_t n,
                          off_t at) {
  if (write_fault(fd, &n) != 0) return -1;
  const ssize_t r = real(fd, bytes, n, at);
  if (r > 0 && fd > 2) on_write(fd);
  return r;
}

ssize_t pwrite(int fd, const void* bytes, size_t n, off_t at) { return written_at(real_pwrite, fd, bytes, n, at); }
ssize_t pwrite64(int fd, const void* bytes, size_t n, off_t at) { return written_at(real_pwrite64, fd, bytes, n, at); }

static int removed(int dirfd, const char* name, int folder, int result) {
  char p[PATH_BYTES];
  if (result == 0 && order_root_len && at_path(dirfd, name, p)) on_removed(p, folder);
  return result;
}

int unlink(const char* path) {
  if (counted_at(AT_FDCWD, path) && hit(OP_UNLINK)) return -1;
  char p[PATH_BYTES];
  const int have = order_root_len && at_path(AT_FDCWD, path, p);
  const int r = real_unlink(path);
  if (r == 0 && have) on_removed(p, 0);
  return r;
}

int unlinkat(int dirfd, const char* name, int flags) {
  const int folder = (flags & AT_REMOVEDIR) != 0;
  if (counted_at(dirfd, name) && hit(folder ? OP_RMDIR : OP_UNLINK)) return -1;
  char p[PATH_BYTES];
  const int have = order_root_len && at_path(dirfd, name, p);
  const int r = real_unlinkat(dirfd, name, flags);
  if (r == 0 && have) on_removed(p, folder);
  return r;
}

int rmdir(const char* path) {
  if (counted_at(AT_FDCWD, path) && hit(OP_RMDIR)) return -1;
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

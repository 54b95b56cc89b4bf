// Start-up of ULVO beside a bare WebKitGTK page measured in the same run: the time from starting
// the process to the window's first paint of its page, and the peak memory of the process tree
// (the program with its web processes) until half a second after it.
//
// The first paint is the shell's own mark (platform/first_paint.hpp): the page has loaded, holds
// no aria-busy, and the window has painted its frame. For ULVO that is its first screen drawn
// (the sign-in screen on a PC without a session); the reference, one window with a webview
// serving a one-line page from a custom scheme, is marked by the same code. Both sides run
// alternately, the median of each is printed:
//   startup_ratio      ULVO's time over the reference's
//   startup_rss_ratio  ULVO's peak memory over the reference's
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app.hpp"
#include "commands/bridge.hpp"
#include "measure.hpp"
#include "platform/first_paint.hpp"
#include "platform/gtk_compat.hpp"

// Last: Xlib defines macros (Status among them) that clash with our names.
#include <gdk/gdkx.h>

extern char** environ;

namespace {

using ulvo::bench::median;
using Clock = std::chrono::steady_clock;
int g_signal_fd = -1;  // the child's end of the pipe; one write marks the first paint

// Catches the window's first-paint mark as the X server reports it, in either program.
GdkFilterReturn watch_drawn(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* e = static_cast<const XEvent*>(xevent);
  if (g_signal_fd >= 0 && e->type == PropertyNotify && e->xproperty.state == PropertyNewValue &&
      gdk_x11_xatom_to_atom(e->xproperty.atom) == gdk_atom_intern_static_string(ulvo::platform::kDrawnProperty)) {
    char c = '1';
    (void)!write(g_signal_fd, &c, 1);
    close(g_signal_fd);
    g_signal_fd = -1;
  }
  return GDK_FILTER_CONTINUE;
}

// ---- the reference program ----------------------------------------------------------------

constexpr char kRefPage[] = "<!doctype html><p>ULVO</p>";

void ref_scheme(WebKitURISchemeRequest* req, gpointer) {
  GInputStream* s = g_memory_input_stream_new_from_data(kRefPage, sizeof kRefPage - 1, nullptr);
  webkit_uri_scheme_request_finish(req, s, sizeof kRefPage - 1, "text/html");
  g_object_unref(s);
}

int reference_main() {
  gtk_init(nullptr, nullptr);
  // The web context as ULVO makes it: ephemeral, with the document-viewer cache model.
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, "ref", ref_scheme, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  ulvo::platform::FirstPaint mark(ucm, view);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ref://localhost/");
  gtk_main();
  return 0;
}

// ---- the measuring parent -------------------------------------------------------------------

// A file of /proc read whole; empty once the process is gone. Plain reads: a stream's read of a
// process that ends meanwhile fails with ESRCH, which libstdc++'s file buffer throws.
std::string read_proc(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

long rss_kib(pid_t pid) {
  const std::string status = read_proc("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nVmRSS:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 7);
}

// The resident memory of pid and all its descendants.
long tree_rss_kib(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string s = read_proc("/proc/" + std::to_string(pid) + "/stat");
      auto close_paren = s.rfind(')');
      if (close_paren == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(s.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2) children[ppid].push_back(pid);
    }
    closedir(d);
  }
  long total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    total += rss_kib(p);
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return total;
}

struct Sample {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

Sample run_once(const char* self, const char* mode) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::string fd_arg = std::to_string(fds[1]);
  std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>(mode), fd_arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) return {};
  Sample s;
  std::optional<Clock::time_point> first;
  auto deadline = start + std::chrono::seconds(60);
  // Memory is sampled until half a second after the first paint, the same for both programs.
  while (Clock::now() < deadline) {
    s.peak_kib = std::max(s.peak_kib, tree_rss_kib(pid));
    if (first && Clock::now() - *first > std::chrono::milliseconds(500)) break;
    pollfd p{fds[0], POLLIN, 0};
    if (!first && poll(&p, 1, 5) == 1) {
      first = Clock::now();
      s.seconds = std::chrono::duration<double>(*first - start).count();
      s.ok = true;
    } else if (first) {
      usleep(5000);
    }
  }
  close(fds[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && (!std::strcmp(argv[1], "--ulvo") || !std::strcmp(argv[1], "--reference"))) {
    g_signal_fd = std::atoi(argv[2]);
    gdk_window_add_filter(nullptr, watch_drawn, nullptr);
    if (!std::strcmp(argv[1], "--reference")) return reference_main();
    const char* args[] = {argv[0], nullptr};
    ulvo::app_main(1, args, &ulvo::dispatch_command);
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_startup: needs a display (scripts/bench starts one)\n");
    return 1;
  }
  // ULVO starts as on a PC without a session, in a data folder of its own, and its service
  // address leads nowhere.
  char home[] = "/tmp/ulvo-bench-startup-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  setenv("LOCALAPPDATA", home, 1);
  setenv("XDG_CONFIG_HOME", home, 1);
  setenv("XDG_DATA_HOME", home, 1);
  setenv("ULVO_API", "https://127.0.0.1:9/v1", 1);
  constexpr int kRuns = 7;
  std::vector<double> ut, rt, um, rm;
  // Interleaved, so that both see the same machine state.
  for (int i = 0; i < kRuns; ++i) {
    Sample r = run_once(argv[0], "--reference");
    Sample u = run_once(argv[0], "--ulvo");
    if (!r.ok || !u.ok) {
      std::fprintf(stderr, "bench_startup: a run never drew its page\n");
      return 1;
    }
    rt.push_back(r.seconds);
    ut.push_back(u.seconds);
    rm.push_back(static_cast<double>(r.peak_kib));
    um.push_back(static_cast<double>(u.peak_kib));
  }
  std::printf("startup ulvo: %.3f s  reference: %.3f s  (to the first paint, median of %d)\n", median(ut),
              median(rt), kRuns);
  std::printf("peak rss ulvo: %.1f MiB  reference: %.1f MiB\n", median(um) / 1024, median(rm) / 1024);
  std::filesystem::remove_all(home);
  std::printf("startup_ratio: %.2f\n", median(ut) / median(rt));
  std::printf("startup_rss_ratio: %.2f\n", median(um) / median(rm));
  return 0;
}

/*
 * Drives window tests from two sides. In-process, tests pump the default GLib main context until a
 * predicate holds, and can build an application context whose pages are Brotli blobs made from
 * given strings. Out of process, Program spawns the executable with its own temporary folder and
 * environment, and its pid leads to a window id through xdotool, which the xwininfo and xprop
 * helpers then inspect. Waiting is by repeated polling under a watchdog, so a timeout comes back
 * as false or an empty optional.
 */
#include "window_support.hpp"
#include "wait.hpp"

#include <brotli/encode.h>
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>

extern char** environ;

namespace ulvo::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The predicate runs once before any event is dispatched and again after each iteration, so a
// condition that already holds returns at once. The deadline is only checked between iterations; a
// slow callback can overrun it.
bool spin_until(const std::function<bool()>& pred, std::chrono::seconds watchdog) {
  auto end = std::chrono::steady_clock::now() + watchdog;
  // A ticking source keeps the blocking iteration from sleeping past the watchdog.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = pred();
  while (!ok && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    ok = pred();
  }
  g_source_remove(tick);
  return ok;
}

// Each pass tests only the newest report; a rejected one is cleared with all older ones, and the
// page is asked again. Requests can therefore repeat every tick, and ask() must tolerate that. An
// accepted report stays in the vector, so a later call with the same vector tests it before asking
// anything.
PageReport report_until(std::vector<json::Value>& reports, const std::function<void()>& ask,
                        const std::function<bool(const json::Value&)>& pred) {
  PageReport r;
  r.ok = spin_until([&] {
    if (!reports.empty()) {
      r.last = reports.back();
      if (pred(r.last)) return true;
      reports.clear();
    }
    if (reports.empty()) ask();
    return false;
  });
  return r;
}

std::string brotli(std::string_view in) {
  // In and out: the buffer's capacity before the call, the compressed length after it, which the
  // resize then trims to.
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::shared_ptr<const AppContext> context_with_pages(const std::map<std::string, std::string>& files) {
  struct Holder {
    AppContext ctx;
    // A list, because pages keep raw pointers into these strings: growing a vector would move
    // them, and short strings hold their bytes inside the object itself.
    std::list<std::string> blobs;
  };
  auto h = std::make_shared<Holder>();
  h->ctx = *build_app_context({});
  for (const auto& [path, bytes] : files) {
    const std::string& b = h->blobs.emplace_back(brotli(bytes));
    h->ctx.pages[path] = {reinterpret_cast<const unsigned char*>(b.data()), b.size()};
  }
  // Aliasing constructor: callers see only the context, but their pointer shares ownership of the
  // whole Holder, so the blobs live as long as the pages that point at them.
  return std::shared_ptr<const AppContext>(h, &h->ctx);
}

Program::Program(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
  std::string tmpl = (fs::temp_directory_path() / "ulvo-window-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  std::map<std::string, std::optional<std::string>> all = env;
  // Each run keeps its own data folder.
  if (!all.contains("LOCALAPPDATA")) all["LOCALAPPDATA"] = dir_.string();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // Inherited entries that the caller overrides or unsets are dropped first, so no name appears
    // twice in the child's environment.
    if (!all.contains(name)) envs.push_back(kv);
  }
  for (const auto& [k, v] : all)
    if (v) envs.push_back(k + "=" + *v);
  std::vector<char*> envp, argv;
  // Pointers are taken only once envs is complete, since a later push_back could reallocate and
  // leave them dangling.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The build's program, or another copy of it the environment names (an installed one).
  const char* other = std::getenv("ULVO_WINDOW_PROGRAM");
  std::string program = other && *other ? other : ULVO_WINDOW_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string err = (dir_ / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

Program::~Program() {
  // running() also reaps a child that has already ended, so the kill never reaches a pid the
  // system may have reused. The wait after it collects the killed child.
  if (running()) {
    kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool Program::running() {
  if (code_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // Exit status 3 is stored as 3, death by SIGKILL as -9. The stored code stops further waitpid
  // calls, as a child can be reaped only once.
  if (r == pid_) code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return !code_;
}

std::optional<int> Program::wait_exit(std::chrono::seconds watchdog) {
  test::wait_until([&] { return !running(); }, watchdog, 20ms);
  return code_;
}

std::string Program::stderr_text() const {
  std::ifstream in(dir_ / "stderr.txt", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::optional<unsigned long> find_window(pid_t pid, std::chrono::seconds watchdog) {
  std::optional<unsigned long> found;
  test::wait_until([&] {
    // The pattern is anchored, so a longer title containing ULVO does not match. If several
    // windows qualify, the last one listed wins; one that xwininfo cannot describe reads as width
    // 0 and is skipped.
    std::istringstream ids(run("xdotool search --pid " + std::to_string(pid) + " --name '^ULVO$' 2>/dev/null"));
    // GTK's hidden client-leader window belongs to the process too; the real one has a size.
    for (unsigned long id; ids >> id;)
      if (window_info(id).width > 100) found = id;
    return found.has_value();
  }, watchdog, 50ms);
  return found;
}

WinInfo window_info(unsigned long id) {
  std::string out = run("xwininfo -id " + std::to_string(id));
  WinInfo w;
  // Reads the number after the first match of a label: "Width: 800" gives 800, as atoi skips the
  // blanks and stops at the line end. A missing label gives 0.
  auto num = [&](const std::string& label) {
    auto p = out.find(label);
    return p == std::string::npos ? 0 : std::atoi(out.c_str() + p + label.size());
  };
  w.x = num("Absolute upper-left X:");
  w.y = num("Absolute upper-left Y:");
  w.width = num("Width:");
  w.height = num("Height:");
  w.mapped = out.find("Map State: IsViewable") != std::string::npos;
  return w;
}

std::string xprop(unsigned long id, const std::string& property) {
  return run("xprop -id " + std::to_string(id) + " " + property);
}

std::optional<unsigned long> active_window() {
  // The X input focus: the window manager's active-window property can still name a window of
  // an earlier run, whose id a new client may have been given again.
  std::string out = run("xdotool getwindowfocus 2>/dev/null");
  if (out.empty()) return std::nullopt;
  return std::stoul(out);
}

fs::path artefact_dir() {
  const char* d = std::getenv("ULVO_ARTEFACT_DIR");
  fs::path p = d && *d ? fs::path(d) : fs::temp_directory_path() / "ulvo-artefacts";
  fs::create_directories(p);
  return p;
}

}  // namespace ulvo::test

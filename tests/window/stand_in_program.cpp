// The ULVO program's start-up with a small stand-in for the command dispatch, for the window
// tests while the real dispatch is not in the tree. It answers the shell's own commands the way
// the dispatch does, and rejects every other name.
#include <string>

#include "app.hpp"
#include "json.hpp"
#include "platform/gtk_shell.hpp"

namespace {

void stand_in_dispatch(const ulvo::CoreRef& c, std::string_view name, std::string_view,
                       std::shared_ptr<ulvo::Reply> reply) {
  auto* w = c->app->main_window();
  if (name == "app_version") return reply->resolve("\"0.1.0\"");
  if (name == "quit_app") {
    c->app->exit(0);
    return reply->resolve("null");
  }
  if (name == "win_close" && w) {
    if (c->settings.copy().close_to_tray)
      w->hide();
    else
      c->app->exit(0);
    return reply->resolve("null");
  }
  if (name == "win_minimize" && w) {
    w->minimize();
    return reply->resolve("null");
  }
  reply->reject(ulvo::json::compact(ulvo::json::Value("unknown command " + std::string(name))));
}

}  // namespace

int main(int argc, char** argv) { ulvo::app_main(argc, argv, &stand_in_dispatch); }

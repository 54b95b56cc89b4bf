// A signed-in PC with installed games, for the commands that act on a game's folder (verify,
// play, show folder, uninstall): the games are listed by the fake service and refreshed once, so
// that each "games" event carries their rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "library.hpp"
#include "library_pc.hpp"

namespace ulvo::test {

class GameFolders : public ::testing::Test {
 protected:
  // Lists the games, installs each and refreshes the library, so that the cache holds them.
  void install_listed(const std::vector<fake::SignedGame>& games) {
    std::vector<fake::ListedGame> listed;
    for (const auto& g : games) {
      listed.push_back({.id = g.setup.game, .name = g.setup.name, .version = g.setup.version, .access = true});
      pc.install(g);
    }
    library.list(listed);
    auto a = pc.call("games_refresh");
    ASSERT_TRUE(a.ok) << a.text;
  }

  Answer call(std::string_view command, const std::string& id) { return pc.call(command, {{"id", id}}); }
  std::filesystem::path folder(const std::string& id) const { return pc.game_folder(id); }

  // The rows of the last "games" event, by id.
  std::map<std::string, json::Value> last_rows() {
    std::map<std::string, json::Value> out;
    auto games = pc.events("games");
    if (games.empty()) return out;
    for (const auto& r : games.back()) out[r["id"].get<std::string>()] = r;
    return out;
  }

  // The names of the events so far, in order.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : pc.app->events()) out.push_back(e.name);
    return out;
  }

  DataFolderGuard data_folder;
  fake::FakeService fake;
  fake::FakeAuth auth{fake};
  fake::FakeLibrary library{fake, &auth};
  // Run at each named step of a game's file work (see JobStep); set it before the command runs.
  std::function<void(std::string_view id, std::string_view step)> step;
  LibraryPc pc{fake, auth,
               CoreParts{.timings = quick_timings(), .job_step = [this](std::string_view id, std::string_view at) {
                           if (step) step(id, at);
                         }}};
};

// Three files in two folders; the program is bin/game.exe.
inline fake::SignedGame small_game(const std::string& id, std::uint32_t version = 1,
                                   std::vector<std::string> args = {}) {
  return fake::make_signed_game({.game = id,
                                 .name = "Game " + id,
                                 .version = version,
                                 .exe = "bin/game.exe",
                                 .args = std::move(args),
                                 .files = {{"bin/game.exe", "MZ program of " + id},
                                           {"data/a.pak", std::string(300, 'a')},
                                           {"data/b.pak", std::string(200, 'b')}},
                                 .chunk_size = 128});
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace ulvo::test

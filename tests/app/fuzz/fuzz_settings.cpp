// Feeds arbitrary settings.json bytes and settings patches to the loader and the patch rules,
// in a data folder and an autostart folder of its own. Whatever loads must survive a save and a
// load unchanged; a patch that passes holds in memory and in the file it saved, one that fails
// changes neither. A games folder a patch names is moved under the fuzzer's own folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/small_file.hpp"
#include "settings.hpp"
#include "fuzz_check.hpp"

using namespace ulvo;
namespace fs = std::filesystem;

namespace {

fs::path root;

void put_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string file_or_none(const fs::path& p) {
  auto t = read_small_file(p, 1 << 24);
  return t ? *t : std::string("<none>");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/ulvo-fuzz-settings-XXXXXX";
  FUZZ_CHECK(::mkdtemp(tmpl));
  root = tmpl;
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  fs::create_directories(root / "local" / "ULVO");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The file, then after a 0x01 byte the patch; without one the same text is both.
  const auto cut = input.find('\x01');
  const std::string_view file_text = input.substr(0, cut);
  const std::string_view patch_text = cut == std::string_view::npos ? input : input.substr(cut + 1);
  const fs::path file = root / "local" / "ULVO" / "settings.json";

  put_file(file, file_text);
  const Settings loaded = load_settings();
  FUZZ_CHECK(file_or_none(file) == file_text);  // loading never writes
  put_file(file, settings_file_text(loaded));
  FUZZ_CHECK(load_settings() == loaded);

  auto patch = json::parse(patch_text);
  if (!patch) return 0;
  if (patch->is_object() && patch->contains("games_dir") && (*patch)["games_dir"].is_string()) {
    const std::string& g = (*patch)["games_dir"].get_ref<const std::string&>();
    if (!g.empty() && g.front() == '/' && g.find('\0') == std::string::npos) (*patch)["games_dir"] = (root / "games").string();
  }
  SettingsCell cell(loaded);
  const std::string before = file_or_none(file);
  auto after = apply_settings_patch(cell, *patch);
  if (after) {
    FUZZ_CHECK(cell.copy() == *after);
    FUZZ_CHECK(load_settings() == *after);
    FUZZ_CHECK(file_or_none(file) == settings_file_text(*after));
  } else {
    FUZZ_CHECK(cell.copy() == loaded);
    FUZZ_CHECK(file_or_none(file) == before);
    FUZZ_CHECK(!after.error().message.empty());
  }
  return 0;
}

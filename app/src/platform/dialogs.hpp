// The system's pickers. The GTK layer shows them on the window thread; tests fake the interface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace ulvo::platform {

class AppHandle;

// The chosen path as the system gives it (bytes, not necessarily UTF-8), or nothing when the
// user cancelled.
using PickedPath = std::optional<std::filesystem::path>;
using PickedFolder = PickedPath;
using PickedFile = PickedPath;

// What a file picker lists: files whose names end in one of the extensions (any letter case).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows a folder picker with this title and no starting folder or owner window. `done` is
  // called once, on any thread; a picker that can never answer drops `done` uncalled.
  virtual void pick_folder(std::string title, std::move_only_function<void(PickedFolder)> done) = 0;
  // Shows a picker of one existing file, listing what the filter names; the same rules.
  virtual void pick_file(std::string title, FileFilter filter, std::move_only_function<void(PickedFile)> done) = 0;
};

// GtkFileChooserNative, opened through app->post on the window thread.
std::shared_ptr<Dialogs> gtk_dialogs(std::shared_ptr<AppHandle> app);

// Waits for the picker without blocking the runtime. A picker that drops its callback (the
// window thread is gone) counts as cancelled, so the waiting task always resumes.
rt::Task<PickedFolder> pick_folder(Dialogs& dialogs, std::string title);
rt::Task<PickedFile> pick_file(Dialogs& dialogs, std::string title, FileFilter filter);

}  // namespace ulvo::platform

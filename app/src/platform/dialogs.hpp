// The system's pickers. The GTK layer shows them on the window thread; tests fake the interface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"

namespace ulvo::platform {

class AppHandle;

// The chosen folder's path as the system gives it (bytes, not necessarily UTF-8), or nothing
// when the user cancelled.
using PickedFolder = std::optional<std::filesystem::path>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows a folder picker with this title and no starting folder or owner window. `done` is
  // called once, on any thread; a picker that can never answer drops `done` uncalled.
  virtual void pick_folder(std::string title, std::move_only_function<void(PickedFolder)> done) = 0;
};

// GtkFileChooserNative, opened through app->post on the window thread.
std::shared_ptr<Dialogs> gtk_dialogs(std::shared_ptr<AppHandle> app);

// Waits for the picker without blocking the runtime. A picker that drops its callback (the
// window thread is gone) counts as cancelled, so the waiting task always resumes.
rt::Task<PickedFolder> pick_folder(Dialogs& dialogs, std::string title);

}  // namespace ulvo::platform

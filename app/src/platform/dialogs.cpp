#include "platform/dialogs.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "platform/shell.hpp"

namespace ulvo::platform {
namespace {

using FolderDone = std::move_only_function<void(PickedPath)>;

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The pending answer is owned by the signal connection and freed with the chooser; take it out
  // so that it is called exactly once.
  FolderDone done = std::exchange(*static_cast<FolderDone*>(data), nullptr);
  PickedFolder picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    picked.emplace();  // a chosen folder without a local path shows as an empty path
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* path = g_file_get_path(file)) {
        *picked = path;
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  // Ours was the only reference; the emission keeps the chooser alive until it returns.
  g_object_unref(dialog);
  try {
    if (done) done(std::move(picked));
  } catch (...) {
    // Nothing may leave a GTK callback; the waiting side then sees the answer dropped.
  }
}

// "png" as the glob "*.[pP][nN][gG]": GTK's patterns are case-sensitive, file names on a
// Windows-made disk are not.
std::string any_case_glob(const std::string& extension) {
  std::string glob = "*.";
  for (char ch : extension) {
    const char lo = g_ascii_tolower(ch);
    const char up = g_ascii_toupper(ch);
    if (lo == up) {
      glob += ch;
    } else {
      glob += '[';
      glob += lo;
      glob += up;
      glob += ']';
    }
  }
  return glob;
}

void show_chooser(const std::string& title, GtkFileChooserAction action, const FileFilter* filter, FolderDone done) {
  // Without a display GTK would abort the process; dropping `done` answers as cancelled.
  if (!gdk_display_get_default()) return;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
  if (filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter->name.c_str());
    for (const auto& ext : filter->extensions) gtk_file_filter_add_pattern(f, any_case_glob(ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), f);  // takes the floating reference
  }
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_folder_response), new FolderDone(std::move(done)),
                        [](gpointer data, GClosure*) { delete static_cast<FolderDone*>(data); },
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  void pick_folder(std::string title, FolderDone done) override {
    if (!app_) return;  // no window thread: dropping `done` answers as cancelled
    app_->post([title = std::move(title), done = std::move(done)]() mutable {
      show_chooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, std::move(done));
    });
  }

  void pick_file(std::string title, FileFilter filter, FolderDone done) override {
    if (!app_) return;
    app_->post([title = std::move(title), filter = std::move(filter), done = std::move(done)]() mutable {
      show_chooser(title, GTK_FILE_CHOOSER_ACTION_OPEN, &filter, std::move(done));
    });
  }

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace

std::shared_ptr<Dialogs> gtk_dialogs(std::shared_ptr<AppHandle> app) {
  return std::make_shared<GtkDialogs>(std::move(app));
}

namespace {

// Waits for one picker started by `start`, which hands the picker its callback.
rt::Task<PickedPath> await_pick(std::move_only_function<void(FolderDone)> start) {
  // Named, not a temporary: g++ 12 destroys a closure handed through a co_await expression twice.
  auto show = [&start](auto handler) {
    // Answers exactly once: with the picker's result, or as cancelled when the picker drops
    // its callback. The handler resumes on its own executor, never on the caller's thread.
    struct Answer {
      decltype(handler) resume;
      bool sent = false;
      void send(PickedPath picked) {
        sent = true;
        auto ex = asio::get_associated_executor(resume);
        asio::post(ex, [resume = std::move(resume), picked = std::move(picked)]() mutable {
          std::move(resume)(std::move(picked));
        });
      }
      ~Answer() {
        try {
          if (!sent) send(std::nullopt);
        } catch (...) {
          // Nothing may leave a destructor.
        }
      }
    };
    auto answer = std::make_shared<Answer>(std::move(handler));
    start([answer](PickedPath picked) mutable { answer->send(std::move(picked)); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(PickedPath)>(std::move(show),
                                                                                          asio::use_awaitable);
}

}  // namespace

rt::Task<PickedFolder> pick_folder(Dialogs& dialogs, std::string title) {
  std::move_only_function<void(FolderDone)> start = [&dialogs, title = std::move(title)](FolderDone done) mutable {
    dialogs.pick_folder(std::move(title), std::move(done));
  };
  co_return co_await await_pick(std::move(start));
}

rt::Task<PickedFile> pick_file(Dialogs& dialogs, std::string title, FileFilter filter) {
  std::move_only_function<void(FolderDone)> start = [&dialogs, title = std::move(title),
                                                     filter = std::move(filter)](FolderDone done) mutable {
    dialogs.pick_file(std::move(title), std::move(filter), std::move(done));
  };
  co_return co_await await_pick(std::move(start));
}

}  // namespace ulvo::platform

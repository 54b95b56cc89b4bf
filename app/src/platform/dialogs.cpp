#include "platform/dialogs.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "platform/shell.hpp"

namespace ulvo::platform {
namespace {

using FolderDone = std::move_only_function<void(PickedFolder)>;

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

void show_folder_chooser(const std::string& title, FolderDone done) {
  // Without a display GTK would abort the process; dropping `done` answers as cancelled.
  if (!gdk_display_get_default()) return;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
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
      show_folder_chooser(title, std::move(done));
    });
  }

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace

std::shared_ptr<Dialogs> gtk_dialogs(std::shared_ptr<AppHandle> app) {
  return std::make_shared<GtkDialogs>(std::move(app));
}

rt::Task<PickedFolder> pick_folder(Dialogs& dialogs, std::string title) {
  // Named, not a temporary: g++ 12 destroys a closure handed through a co_await expression twice.
  auto show = [&dialogs](auto handler, std::string title) {
    // Answers exactly once: with the picker's result, or as cancelled when the picker drops
    // its callback. The handler resumes on its own executor, never on the caller's thread.
    struct Answer {
      decltype(handler) resume;
      bool sent = false;
      void send(PickedFolder picked) {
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
    dialogs.pick_folder(std::move(title),
                        [answer](PickedFolder picked) mutable { answer->send(std::move(picked)); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(PickedFolder)>(
      std::move(show), asio::use_awaitable, std::move(title));
}

}  // namespace ulvo::platform

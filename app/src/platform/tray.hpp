// The tray icon: our own StatusNotifierItem on the session bus, with its menu served through
// libdbusmenu. The host shows the icon and the tooltip, opens the menu on a right click and
// calls Activate for a left click.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "platform/gtk_shell.hpp"

#include <gio/gio.h>

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace ulvo::platform {

inline constexpr char kItemPath[] = "/StatusNotifierItem";
inline constexpr char kMenuPath[] = "/MenuBar";

class StatusNotifierTray {
 public:
  // Fails when the session bus cannot be reached or the objects cannot be exported. A bus
  // without a StatusNotifier host is no failure: the item registers when a watcher appears.
  static Result<std::unique_ptr<StatusNotifierTray>> create(TrayOptions opts);
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  const std::string& bus_name() const { return bus_name_; }

 private:
  explicit StatusNotifierTray(TrayOptions opts);
  Status start();
  void register_with_watcher();

  static void on_method(GDBusConnection*, const char* sender, const char* path, const char* iface,
                        const char* method, GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                               const char* prop, GError** error, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner, gpointer self);
  static void on_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer self);

  GVariant* pixmaps() const;  // a(iiay), floating

  TrayOptions opts_;
  std::string bus_name_;
  GDBusConnection* bus_ = nullptr;
  unsigned object_id_ = 0;
  unsigned owner_id_ = 0;
  unsigned watch_id_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  GCancellable* cancel_ = nullptr;
};

}  // namespace ulvo::platform

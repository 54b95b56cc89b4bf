/*
 * Exports a tray item and its menu on the session bus and turns what the user does there into the
 * callbacks of TrayOptions. create runs start, which exports the item object, builds the menu,
 * claims a bus name and then watches for the StatusNotifier watcher; when one appears, the item
 * registers with it under that name. From then on the host reads the properties through
 * on_property and reports clicks through on_method, while menu choices arrive in
 * on_item_activated. These callbacks get a raw pointer to the tray, so the destructor cuts their
 * sources off before the members go.
 */
#include "platform/tray.hpp"

#include <unistd.h>

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <fmt/format.h>

#include "platform/gtk_compat.hpp"

namespace ulvo::platform {
namespace {

// The interface GDBus checks incoming calls and property reads against. A property added here also
// needs a branch in on_property that returns exactly the type declared, and a method needs
// handling in on_method.
constexpr char kItemXml[] = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// Makes a fresh floating value on each call, since the caller or the enclosing tuple takes it
// over. The element type has to be given because there is no child to infer it from.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

StatusNotifierTray::StatusNotifierTray(TrayOptions opts) : opts_(std::move(opts)) {}

Result<std::unique_ptr<StatusNotifierTray>> StatusNotifierTray::create(TrayOptions opts) {
  std::unique_ptr<StatusNotifierTray> t(new StatusNotifierTray(std::move(opts)));
  // On failure t is destroyed here, and the destructor undoes just the steps start got to; that is
  // why it tests each handle first.
  if (auto s = t->start(); !s) return std::unexpected(s.error());
  return t;
}

Status StatusNotifierTray::start() {
  GError* err = nullptr;
  // Blocks until the bus is connected. The connection is shared within the process, so the
  // destructor drops its reference and does not close it.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus_) {
    std::string why = err ? err->message : "unknown";
    g_clear_error(&err);
    return fail("tray", fmt::format("tray icon: no session bus: {}", why));
  }
  // There is no setter because the XML declares the properties read-only.
  static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this, nullptr, &err);
  // The registration holds its own reference to the interface description, so the parsed tree can
  // go whether or not it succeeded.
  g_dbus_node_info_unref(node);
  if (!object_id_) {
    std::string why = err ? err->message : "unknown";
    g_clear_error(&err);
    return fail("tray", fmt::format("tray icon: cannot export the item: {}", why));
  }

  // The menu is complete before the bus name is claimed and the watcher is told, so a host that
  // reacts at once finds both objects in place.
  menu_server_ = dbusmenu_server_new(kMenuPath);
  menu_root_ = dbusmenu_menuitem_new();
  for (const auto& item : opts_.menu) {
    DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
    dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    // The item carries its own copy of the id, freed with it; on_item_activated reads it back
    // under the same key.
    g_object_set_data_full(G_OBJECT(mi), "ulvo-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
    dbusmenu_menuitem_child_append(menu_root_, mi);
    // The parent holds its own reference to the child by now, so ours is dropped.
    g_object_unref(mi);
  }
  dbusmenu_server_set_root(menu_server_, menu_root_);

  // Hosts find the item by this well-known name, made unique by the process id.
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", getpid());
  owner_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                           nullptr, nullptr);
  cancel_ = g_cancellable_new();
  // Register now and whenever a (new) watcher appears, such as a restarted panel.
  watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             on_watcher_appeared, nullptr, this, nullptr);
  return {};
}

// Cancels the pending registration and stops the watch first, so that no watcher callback starts a
// new registration during the rest of the clean-up.
StatusNotifierTray::~StatusNotifierTray() {
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (owner_id_) g_bus_unown_name(owner_id_);
  if (menu_root_) {
    // The handlers hold this as a raw pointer, and an item may outlive our reference to the root.
    for (GList* l = dbusmenu_menuitem_get_children(menu_root_); l; l = l->next)
      g_signal_handlers_disconnect_by_data(l->data, this);
    g_object_unref(menu_root_);
  }
  if (menu_server_) g_object_unref(menu_server_);
  if (bus_ && object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (bus_) {
    // Waits until queued messages, the release of the name among them, have been written out
    // before our reference to the connection goes.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

// Sends the bus name and asks for no reply callback, so a refusal goes unnoticed; the next watcher
// to appear brings another try.
void StatusNotifierTray::register_with_watcher() {
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                         nullptr, nullptr);
}

void StatusNotifierTray::on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
  static_cast<StatusNotifierTray*>(self)->register_with_watcher();
}

GVariant* StatusNotifierTray::pixmaps() const {
  if (!opts_.icon) return empty_pixmaps();
  const RgbaImage& img = *opts_.icon;
  // Four bytes per pixel: a 2 by 2 image needs exactly 16. On any other size an empty list is
  // sent, so the dimensions announced to the host match the data.
  if (img.pixels.size() != static_cast<std::size_t>(img.width) * img.height * 4) return empty_pixmaps();
  // ARGB32 in network byte order.
  std::vector<guchar> argb(img.pixels.size());
  for (std::size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    // Moves alpha from last to first: bytes 10 20 30 FF (R, G, B, A) become FF 10 20 30.
    argb[i] = img.pixels[i + 3];
    argb[i + 1] = img.pixels[i];
    argb[i + 2] = img.pixels[i + 1];
    argb[i + 3] = img.pixels[i + 2];
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  // The @ hands over bytes as a ready-made value; the tuple takes its floating reference, and the
  // array below takes the tuple's.
  GVariant* one = g_variant_new("(ii@ay)", img.width, img.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

GVariant* StatusNotifierTray::on_property(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                                          GError** error, gpointer self) {
  auto* t = static_cast<StatusNotifierTray*>(self);
  std::string_view p = prop;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("ulvo");
  if (p == "Title") return g_variant_new_string(t->opts_.tooltip.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
    return g_variant_new_string("");
  if (p == "IconPixmap") return t->pixmaps();
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  // The tuple holds an icon name, pixmaps, a title and a text; the tooltip goes in as the title
  // and the rest stays empty.
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), t->opts_.tooltip.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  // GDBus expects the error to be set whenever null is returned.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
  return nullptr;
}

void StatusNotifierTray::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                   GVariant*, GDBusMethodInvocation* inv, gpointer self) {
  auto* t = static_cast<StatusNotifierTray*>(self);
  std::string_view m = method;
  // Answers before the callback runs, so the host does not wait for what the click sets off. This
  // also uses up inv, which must not be touched afterwards.
  g_dbus_method_invocation_return_value(inv, nullptr);
  // A host calls Activate for a left click and SecondaryActivate for a middle one; it opens the
  // menu itself on a right click, so ContextMenu and Scroll carry nothing for us.
  TrayIconEvent e;
  if (m == "Activate")
    e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up};
  else if (m == "SecondaryActivate")
    e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, TrayIconEvent::ButtonState::Up};
  else
    return;
  if (!t->opts_.on_event) return;
  // GLib's C code called us, and a C++ exception must not unwind through it.
  try {
    t->opts_.on_event(e);
  } catch (...) {
  }
}

void StatusNotifierTray::on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
  auto* t = static_cast<StatusNotifierTray*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ulvo-id"));
  if (!id || !t->opts_.on_menu) return;
  try {
    t->opts_.on_menu(id);
  } catch (...) {
  }
}

}  // namespace ulvo::platform

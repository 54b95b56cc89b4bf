// The tray icon of the program over the private session bus, with this test as the
// StatusNotifierWatcher and as the panel that talks to the item and its menu.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <thread>

#include "window_support.hpp"
#include "wait.hpp"

namespace ulvo::test {
namespace {

using namespace std::chrono_literals;

// Claims the watcher name on the session bus, waits for the started program to register its tray
// item, then drives that item with blocking D-Bus calls and looks at the X window and the exit
// code for the effect. FakeWatcher's callbacks fill in owned and service, and call() sends to
// service on behalf of property(), menu() and click(). Those callbacks run only while this
// thread's main context is iterated, which wait_for does. So a test waits first for owned, then
// starts the program, then waits for a non-empty service before calling the item.
constexpr char kWatcherXml[] = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)";

// The bus callbacks hold a raw pointer to this object, so it must stay at one address until the
// destructor has withdrawn them.
class FakeWatcher {
 public:
  FakeWatcher() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a bus owned stays false, so the wait at the start of a test runs out and fails
    // there.
    if (!bus_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vt{
        +[](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* params,
            GDBusMethodInvocation* inv, gpointer self) {
          const char* service = nullptr;
          // "&s" only borrows the text from params; the assignment to the std::string member below
          // makes the copy that outlives this call.
          g_variant_get(params, "(&s)", &service);
          auto* w = static_cast<FakeWatcher*>(self);
          w->service = service;
          w->sender = sender;
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    // The object is exported before the name is requested, so whoever sees the name appear can
    // already call it. The registration keeps its own reference to the interface description,
    // which is why node can be released right after.
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vt, this,
                                                nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const char*, gpointer self) {
                                            static_cast<FakeWatcher*>(self)->owned = true;
                                          },
                                          nullptr, this, nullptr);
  }
  ~FakeWatcher() {
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (bus_) g_object_unref(bus_);
  }

  // Blocks for up to 10 seconds and takes over a floating args. An error is recorded as a test
  // failure and gives null; otherwise the caller owns the reply.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, service.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (err) {
      ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
    }
    return r;
  }
  GVariant* property(const char* name) {
    GVariant* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    // Get wraps its answer in a variant; "v" takes out the inner value with a reference of its
    // own, so it outlives r.
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  // The menu's items as id -> label.
  std::map<std::string, int> menu() {
    std::map<std::string, int> out;
    // Parent 0 is the menu's root, depth -1 asks for all levels and the empty name list for all
    // properties.
    GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    // A layout node is (id, properties, children), so child 2 holds the root's direct entries,
    // each boxed in a variant. Deeper levels are not read.
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      // The label is the key and the id the value, so a test finds an id by its text. Entries
      // without a label are left out, and of two equal labels the later id stays.
      if (g_variant_lookup(props, "label", "&s", &label)) out[label] = id;
    }
    return out;
  }
  void click(int id) {
    GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }

  bool owned = false;
  std::string service, sender;

 private:
  GDBusConnection* bus_ = nullptr;
  unsigned object_ = 0, owner_ = 0;
};

// The watcher's bus calls come in through this thread's main context, run between looks.
bool wait_for(const std::function<bool()>& pred) {
  auto look = [&] {
    g_main_context_iteration(nullptr, FALSE);
    return pred();
  };
  // A condition that already holds returns at once. Otherwise each look first dispatches what is
  // ready, without blocking, so a callback can change what pred reads.
  return pred() || test::wait_until(look, 60s, 20ms);
}

// The item registers with the watcher and shows "ULVO" with its own pixels; a left click
// (Activate) brings the hidden window up, and "Quit" ends the program with 0.
TEST(Tray, RegistersShowsTheWindowAndQuits) {
  FakeWatcher watcher;
  ASSERT_TRUE(wait_for([&] { return watcher.owned; }));
  Program p({"--tray"});
  ASSERT_TRUE(wait_for([&] { return !watcher.service.empty(); })) << p.stderr_text();

  GVariant* tip = watcher.property("ToolTip");
  ASSERT_TRUE(tip);
  const char* title = nullptr;
  // ToolTip is (icon name, pixmaps, title, text), so index 2 is the title.
  g_variant_get_child(tip, 2, "&s", &title);
  EXPECT_STREQ(title, "ULVO");
  GVariant* pix = watcher.property("IconPixmap");
  ASSERT_TRUE(pix);
  ASSERT_EQ(g_variant_n_children(pix), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pix, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  // Four bytes per pixel: 32 x 32 x 4 = 4096.
  EXPECT_EQ(g_variant_n_children(bytes), 32u * 32u * 4u);
  GVariant* item_is_menu = watcher.property("ItemIsMenu");
  ASSERT_TRUE(item_is_menu);
  // A true value would tell panels to open the menu on a left click instead of calling Activate.
  EXPECT_FALSE(g_variant_get_boolean(item_is_menu));

  auto menu = watcher.menu();
  ASSERT_EQ(menu.size(), 2u);
  // Checked before the lookup by label below, since operator[] would give id 0 for a missing one.
  ASSERT_TRUE(menu.contains("Open ULVO"));
  ASSERT_TRUE(menu.contains("Quit"));

  auto id = find_window(p.pid());
  ASSERT_TRUE(id);
  EXPECT_FALSE(window_info(*id).mapped);
  GVariant* r = watcher.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  if (r) g_variant_unref(r);
  EXPECT_TRUE(wait_for([&] { return window_info(*id).mapped; })) << "Activate did not show the window";

  watcher.click(menu["Quit"]);
  EXPECT_EQ(p.wait_exit(), 0);
}

// Started --behind, neither a click nor "Open ULVO" brings the window into view.
TEST(Tray, BehindIgnoresOpenAndClick) {
  FakeWatcher watcher;
  ASSERT_TRUE(wait_for([&] { return watcher.owned; }));
  Program p({"--behind"});
  ASSERT_TRUE(wait_for([&] { return !watcher.service.empty(); })) << p.stderr_text();
  auto id = find_window(p.pid());
  ASSERT_TRUE(id);
  // A --behind window is mapped from the start, so the test compares positions and focus rather
  // than visibility.
  ASSERT_TRUE(wait_for([&] { return window_info(*id).mapped; }));
  WinInfo before = window_info(*id);
  auto menu = watcher.menu();
  GVariant* r = watcher.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  if (r) g_variant_unref(r);
  watcher.click(menu["Open ULVO"]);
  // One more round trip, answered after both were handled.
  watcher.menu();
  WinInfo after = window_info(*id);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_NE(active_window(), id);
  watcher.click(menu["Quit"]);
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace ulvo::test

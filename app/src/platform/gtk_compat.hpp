// The one place that includes GTK and WebKitGTK and knows their versions. The shell needs
// WebKitGTK 2.40 for message handlers that answer and for calling page functions with arguments.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "the window shell needs WebKitGTK 2.40 or newer (webkit2gtk-4.1)"
#endif
#if !GTK_CHECK_VERSION(3, 22, 0)
#error "the window shell needs GTK 3.22 or newer"
#endif

namespace ulvo::platform {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference.
template <class T>
GRef<T> g_take_ref(T* p) {
  if (p) g_object_ref(p);
  return GRef<T>(p);
}

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;

}  // namespace ulvo::platform

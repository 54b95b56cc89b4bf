/*
 * Connects WebKit's automation sessions to a view supplied by the caller. Once the context allows
 * automation, each session that starts is given a name and version, plus a handler that asks the
 * stored callback for the view. All sessions of a context share that one heap-allocated callback,
 * which is freed with the context's signal connection.
 */
#include "platform/automation.hpp"

#include <cstdio>
#include <cstring>

#include "platform/gtk_compat.hpp"

namespace ulvo::platform {
namespace {

using ViewSource = std::function<WebKitWebView*()>;

// The view stays ours: the signal's answer is not a new reference.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return (*static_cast<ViewSource*>(data))();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "ULVO");
  unsigned major = 0, minor = 0, micro = 0;
  // All three numbers must parse: "1.4.2" is set as 1, 4 and 2, while "1.4" yields two and leaves
  // the version unset.
  if (std::sscanf(ULVO_VERSION, "%u.%u.%u", &major, &minor, &micro) == 3)
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // No destroy function here: `data` belongs to the context's connection, and freeing it with one
  // session would leave the next a dangling pointer.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

bool automation_requested(int argc, const char* const* argv) {
#if defined(ULVO_AUTOMATION) && ULVO_AUTOMATION
  // Starts at 1 to skip the program name; the match is exact, so "--automation=1" does not count.
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--automation") == 0) return true;
#else
  (void)argc;
  (void)argv;
#endif
  return false;
}

void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the context: its sessions may ask for the view at any time.
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started),
                        new ViewSource(std::move(main_view)),
                        [](gpointer data, GClosure*) { delete static_cast<ViewSource*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace ulvo::platform

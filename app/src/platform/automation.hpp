// Remote control of the page by WebKit's WebDriver (WebKitWebDriver), for the end-to-end tests.
// Only a build made with ULVO_AUTOMATION (the dev build, never a release) honours it, and only
// when started with --automation, as the driver starts its browser: the driver passes its
// inspector address in WEBKIT_INSPECTOR_SERVER, which WebKit listens on by itself; we allow
// automation on the web context and hand every session the main window's own view.
#pragma once

#include <functional>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace ulvo::platform {

// Whether this run is driven: a build that allows automation, started with "--automation".
bool automation_requested(int argc, const char* const* argv);

// Lets a driver attach to the context. Each session is told who we are (ULVO and its version)
// and, when it asks for a browsing context, gets the view that main_view gives (null: none yet,
// which the driver reports as a failed session). Views must be made with
// "is-controlled-by-automation" for WebKit to accept them.
void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view);

}  // namespace ulvo::platform

// The Chromium-family browser that shows the Control Center as an app window (--app=URL).
// Windows: Edge, else Chrome, on the search path or in their usual installation folders.
// Elsewhere: the first of chromium, chromium-browser, google-chrome, microsoft-edge on the path.
#pragma once

#include <string>

namespace tl::platform {

// The browser's path, searched anew at every call; "" when there is none.
std::string FindAppBrowser();

}  // namespace tl::platform

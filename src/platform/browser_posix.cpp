#include "platform/browser.h"

#include "platform/process.h"

namespace tl::platform {

std::string FindAppBrowser() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"}) {
    if (auto p = LookPath(name)) return *p;
  }
  return "";
}

}  // namespace tl::platform

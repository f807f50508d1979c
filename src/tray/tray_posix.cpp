#include "tray/tray.h"
#include "tray/window_bounds.h"

namespace tl::tray {

// No notification area here: the headless controller stands in for the tray, with the real
// app-window work (no window is ever found, so each open request launches a browser).
std::shared_ptr<Controller> New(const std::string& localURL, const std::string& localToken, Callbacks callbacks,
                                const std::string& stateFolder) {
  AppWindowOptions o;
  o.localURL = localURL;
  o.localToken = localToken;
  o.consentURL = callbacks.ConsentURL;
  auto c = std::make_shared<HeadlessController>(localURL, localToken, std::move(callbacks));
  c->SetAppWindows(AppWindows::Create(std::move(o)));
  c->SetStateFolder(stateFolder);
  return c;
}

}  // namespace tl::tray

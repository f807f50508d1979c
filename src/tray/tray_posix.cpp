#include "tray/tray.h"

namespace tl::tray {

// No notification area here: the headless controller stands in for the tray.
std::shared_ptr<Controller> New(const std::string& localURL, const std::string& localToken, Callbacks callbacks) {
  return std::make_shared<HeadlessController>(localURL, localToken, std::move(callbacks));
}

}  // namespace tl::tray

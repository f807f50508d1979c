#include "platform/notify.h"

namespace tl::platform {

// The Windows balloon is shown by the tray controller and the assistant's notifier, which own
// a notification-area icon; the platform layer has none of its own.
Status ShowNotification(const std::string&, const std::string&, const DetachedStarter&) {
  return Fail(ErrNoNotifier);
}

}  // namespace tl::platform

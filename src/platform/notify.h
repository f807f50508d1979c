// Desktop notifications from the operating system: notify-send on Linux and the BSDs when it
// is installed. Where no notifier exists the call says so (ErrNoNotifier) instead of pretending.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/process.h"

namespace tl::platform {

inline constexpr ErrorCode ErrNoNotifier{"no desktop notifier available"};

// Shows one notification and does not wait for it to be read. `start` replaces the detached
// process start in tests.
Status ShowNotification(const std::string& title, const std::string& body, const DetachedStarter& start = nullptr);

}  // namespace tl::platform

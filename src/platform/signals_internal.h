// The platform halves of WithInterruptSignals: handlers that only set gSignalled.
#pragma once

#include <atomic>

namespace tl::platform::internal {

extern std::atomic<bool> gSignalled;
void InstallSignalHandlers();
void RestoreSignalHandlers();

}  // namespace tl::platform::internal

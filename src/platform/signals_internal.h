// The platform halves of WithInterruptSignals: handlers that set gSignalled and wake the one
// thread that waits for them, so that thread sleeps until something happens.
#pragma once

#include <atomic>

namespace tl::platform::internal {

extern std::atomic<bool> gSignalled;
void InstallSignalHandlers();
void RestoreSignalHandlers();
// Blocks until a handler ran or WakeSignalWaiter was called since the last return (a wake that
// comes first is not lost).
void WaitForSignalOrWake();
void WakeSignalWaiter();

}  // namespace tl::platform::internal

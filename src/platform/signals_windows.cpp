#include <windows.h>

#include "platform/signals_internal.h"

namespace tl::platform::internal {
namespace {

// An auto-reset event: the console handler runs on a thread of its own and may set it; the
// waiter sleeps on it instead of polling the flag.
HANDLE gWake = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gSignalled.store(true);
      if (gWake != nullptr) SetEvent(gWake);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void InstallSignalHandlers() {
  if (gWake == nullptr) gWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void RestoreSignalHandlers() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  if (gWake != nullptr) CloseHandle(gWake);
  gWake = nullptr;
}

void WaitForSignalOrWake() {
  if (gWake == nullptr) {
    Sleep(200);
    return;
  }
  WaitForSingleObject(gWake, INFINITE);
}

void WakeSignalWaiter() {
  if (gWake != nullptr) SetEvent(gWake);
}

}  // namespace tl::platform::internal

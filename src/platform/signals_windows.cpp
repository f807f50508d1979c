#include <windows.h>

#include "platform/signals_internal.h"

namespace tl::platform::internal {
namespace {

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gSignalled.store(true);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void InstallSignalHandlers() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void RestoreSignalHandlers() { SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

}  // namespace tl::platform::internal

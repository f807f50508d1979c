#include <windows.h>

#include "testutil/fake_agent.h"

namespace tl::testutil {

bool ProcessEnded(int pid) {
  if (pid <= 0) return true;
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (h == nullptr) return true;
  // An ended process whose handle someone still holds stays signalled, not gone.
  bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

}  // namespace tl::testutil

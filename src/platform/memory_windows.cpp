#include "platform/memory.h"

#include <windows.h>

namespace tl::platform {

void ReleaseFreeMemory() { HeapCompact(GetProcessHeap(), 0); }

void LimitThreadHeaps(int) {}  // the process heap is one heap for every thread

}  // namespace tl::platform

#include "platform/memory.h"

#include <windows.h>

namespace tl::platform {

void ReleaseFreeMemory() { HeapCompact(GetProcessHeap(), 0); }

}  // namespace tl::platform

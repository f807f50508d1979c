#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tl::platform {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed chunks of every thread's arena mapped until told otherwise.
  malloc_trim(0);
#endif
}

}  // namespace tl::platform

#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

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

void LimitThreadHeaps(int heaps) {
#if defined(__GLIBC__)
  // glibc otherwise allows eight arenas per processor.
  if (heaps > 0) (void)mallopt(M_ARENA_MAX, heaps);
#else
  (void)heaps;
#endif
}

}  // namespace tl::platform

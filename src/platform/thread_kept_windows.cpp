#include "platform/thread_kept.h"

#include <windows.h>

#include <cstdlib>

namespace tl::platform {

ThreadSlot::ThreadSlot(void (*destroy)(void*)) : index_(::FlsAlloc(destroy)) {
  // Without a slot there is no per-thread object to hand out: a process out of fiber-local
  // slots is beyond repair.
  if (index_ == FLS_OUT_OF_INDEXES) std::abort();
}

void* ThreadSlot::Get() const { return ::FlsGetValue(index_); }

void ThreadSlot::Set(void* value) const { ::FlsSetValue(index_, value); }

}  // namespace tl::platform

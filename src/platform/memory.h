// Giving freed heap memory back to the system.
#pragma once

namespace tl::platform {

// Returns the allocator's free pages to the system, so a process that was briefly large (a
// scan of many transcripts) shrinks back to its working size. A no-op where the allocator
// offers no such call or does it on its own.
void ReleaseFreeMemory();

}  // namespace tl::platform

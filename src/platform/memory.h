// Giving freed heap memory back to the system.
#pragma once

namespace tl::platform {

// Returns the allocator's free pages to the system, so a process that was briefly large (a
// scan of many transcripts) shrinks back to its working size. A no-op where the allocator
// offers no such call or does it on its own.
void ReleaseFreeMemory();

// Caps how many heaps the allocator keeps for the process's threads, for a long-running process
// whose worker threads come and go (each scan starts its own). An allocator that gives every
// new thread a heap of its own leaves the memory freed in each of them, spread between a few
// live blocks, where ReleaseFreeMemory cannot take it back. Called once, before the threads
// start; a no-op where the allocator has no such setting.
void LimitThreadHeaps(int heaps);

}  // namespace tl::platform

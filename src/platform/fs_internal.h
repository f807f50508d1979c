// Helpers shared by the POSIX and Windows file sources; internal to the platform package.
#pragma once

#include <string>
#include <string_view>

#include "platform/fs.h"

namespace tl::platform::internal {

// A fresh temporary name for WriteFileAtomic beside `path`: ".<base>.<16 hex>.tmp".
std::string AtomicTempPath(const std::string& path);

// While a FullDiskForTest lives, writes of file data fail as a full disk fails them.
bool DiskFullForTest();

// Hands a file whose flush was started to its PendingFlush (the platform's descriptor or handle).
struct PendingFlushMaker {
  static PendingFlush Make(intptr_t handle, std::string path);
};

// The flushes still pending in this process, as the PendingFlush objects hold them: a copy of
// the process (RunDetached) starts them at once, so the disk commits while the original goes
// on with its own work and then only joins the flush already under way. PendingFlushHandles
// copies at most `max` of the handles to `out` and returns how many; it takes no lock and
// allocates nothing (a copy's first steps).
inline constexpr size_t kMaxPendingFlushes = 8;
void RegisterPendingFlush(intptr_t handle);
void UnregisterPendingFlush(intptr_t handle);
size_t PendingFlushHandles(intptr_t* out, size_t max);

#if !defined(_WIN32)
// A pending slot's cut and rename handed over to the copy RunDetached makes: the copy holds the
// slot (and its lock) as the caller does and names the file at its start, after flushing the
// data itself where the caller had not waited for it yet. Before the copy: PendingMoveHandles
// puts the slots' descriptors in `out` (at most `max`; returns how many), descriptors the copy
// must keep. In the caller, once the copy exists: HandOverPendingMoves, after which the
// caller's PendingFlush only lets go of the slot. In the copy: RunPendingMoves names each
// slot and closes it. IsPendingMove tells a pending flush that is a slot's (its early flush is
// the move's).
size_t PendingMoveHandles(int* out, size_t max);
bool IsPendingMove(intptr_t handle);
void HandOverPendingMoves();
void RunPendingMoves();
// The files DeferRemoval left: in the caller once a copy exists, HandOverDeferredRemovals
// leaves them to the copy; in the copy, RunDeferredRemovals removes them.
void HandOverDeferredRemovals();
void RunDeferredRemovals();
#endif

}  // namespace tl::platform::internal

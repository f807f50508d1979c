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
// A pending slot's cut and rename handed over to the copy RunDetached makes, so the caller
// only waits for the data on disk. Before the copy: PrepareMoveHandOver opens each pending
// slot's socket pair and puts the copy's ends in `copy_fds` (at most `max`; returns how many),
// descriptors the copy must keep. After it, in the caller: FinishMoveHandOver closes the
// copy's ends, and, when no copy was made, its own too (the caller then moves the slot
// itself). In the copy, with every other descriptor closed: HandedOverMove tells which
// pending handles are its to finish (their early flush is skipped), and RunHandedOverMoves
// waits for the caller's word that the data is on disk (or flushes it itself when the word
// does not come), cuts and renames each slot, answers, and lets the slot go.
size_t PrepareMoveHandOver(int* copy_fds, size_t max);
void FinishMoveHandOver(bool copied);
bool HandedOverMove(intptr_t handle);
void RunHandedOverMoves();
#endif

}  // namespace tl::platform::internal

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
  static PendingFlush Make(intptr_t handle, std::string path) {
    PendingFlush p;
    p.handle_ = handle;
    p.path_ = std::move(path);
    return p;
  }
};

}  // namespace tl::platform::internal

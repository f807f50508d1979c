// Helpers shared by the POSIX and Windows file sources; internal to the platform package.
#pragma once

#include <string>
#include <string_view>

namespace tl::platform::internal {

// A fresh temporary name for WriteFileAtomic beside `path`: ".<base>.<16 hex>.tmp".
std::string AtomicTempPath(const std::string& path);

// While a FullDiskForTest lives, writes of file data fail as a full disk fails them.
bool DiskFullForTest();

}  // namespace tl::platform::internal

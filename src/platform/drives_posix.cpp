// A POSIX host has one tree and no drive letters.
#include "platform/drives.h"

namespace tl::platform {

std::vector<std::string> FixedDriveRoots() { return {}; }

}  // namespace tl::platform

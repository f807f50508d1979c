// The machine's fixed drives, for scans that look beyond the user's home folder. Windows lists
// its drive roots ("C:\", "D:\"); hosts without drive letters have none.
#pragma once

#include <string>
#include <vector>

namespace tl::platform {

// Roots of the fixed (non-removable, non-network) drives in the order the system reports them;
// empty when the list cannot be read or the host has no drives.
std::vector<std::string> FixedDriveRoots();

}  // namespace tl::platform

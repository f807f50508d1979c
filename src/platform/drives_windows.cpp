// Fixed drives from GetLogicalDriveStringsW and GetDriveTypeW.
#include <windows.h>

#include "platform/drives.h"
#include "platform/win_util_windows.h"

namespace tl::platform {

std::vector<std::string> FixedDriveRoots() {
  // 256 UTF-16 units hold 64 roots of "X:\" and their NULs; a longer list is not trusted.
  wchar_t buf[256] = {};
  DWORD n = GetLogicalDriveStringsW(255, buf);
  if (n == 0 || n > 255) return {};
  std::vector<std::string> out;
  const wchar_t* p = buf;
  while (p < buf + n && *p != L'\0') {
    std::wstring root(p);
    p += root.size() + 1;
    if (GetDriveTypeW(root.c_str()) == DRIVE_FIXED) out.push_back(internal::Narrow(root));
  }
  return out;
}

}  // namespace tl::platform

/*
 * Reads an extension's MIME type from the registry on each call, with no cache.
 */
#include "platform/mime.h"
#include "platform/win_util_windows.h"

namespace tl::platform {

std::string SystemMimeTypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  std::wstring key = internal::Widen(ext);
  wchar_t buf[256];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  // size comes back in bytes and counts the terminating null, which is taken off here.
  return internal::Narrow(std::wstring_view(buf, size / sizeof(wchar_t) > 0 ? size / sizeof(wchar_t) - 1 : 0));
}

}  // namespace tl::platform

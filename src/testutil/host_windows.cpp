/*
 * Windows versions of the helpers for time zones, symlinks, file sizes and files held open without
 * sharing. Paths come in as UTF-8 and go through one converter to wide text before they reach the
 * system. The scope objects act in their constructors and undo it in their destructors.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include "testutil/testutil.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tl::testutil {

namespace {

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  // With an explicit length the count includes no terminator: the first call measures, the second
  // fills exactly n characters.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  // A link stores its target as text, and Windows does not follow forward slashes in it.
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

}  // namespace

// _putenv_s changes the run-time's copy (which tzset reads) and the process environment
// together; an empty value removes the variable.
ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  if (const char* old = std::getenv("TZ")) saved_ = old;
  ::_putenv_s("TZ", tz.c_str());
  ::_tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  ::_putenv_s("TZ", saved_ ? saved_->c_str() : "");
  ::_tzset();
}

bool MakeSymlink(const std::string& target, const std::string& link) {
  const std::wstring t = Wide(target), l = Wide(link);
  const DWORD ta = ::GetFileAttributesW(t.c_str());
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Windows keeps file links and folder links apart, so the kind is taken from the target; a
  // target that cannot be found gets a file link.
  if (ta != INVALID_FILE_ATTRIBUTES && (ta & FILE_ATTRIBUTE_DIRECTORY) != 0) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!::CreateSymbolicLinkW(l.c_str(), t.c_str(), flags)) return false;
  // Wine answers success and makes nothing: the link counts only when it is there, as a link.
  const DWORD la = ::GetFileAttributesW(l.c_str());
  return la != INVALID_FILE_ATTRIBUTES && (la & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool SetFileSize(const std::string& path, int64_t size) {
  // Full sharing lets this open succeed beside other handles that allow writing, and OPEN_EXISTING
  // makes a missing file a failure instead of creating it.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = size;
  // SetEndOfFile cuts or extends the file at the current position, so the pointer has to move
  // first.
  const bool ok = ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
  ::CloseHandle(h);
  return ok;
}

HeldWithoutSharing::HeldWithoutSharing(const std::string& path) {
  // Share mode 0 makes other attempts to open the file fail until this handle is closed.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE is not null, so storing it would get past the destructor's null test.
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
}

HeldWithoutSharing::~HeldWithoutSharing() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace tl::testutil

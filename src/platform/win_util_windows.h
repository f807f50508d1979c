// UTF-8 / UTF-16 conversion and Win32 error values as tl::Error, for the platform package's
// Windows sources. Internal to the package.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace tl::platform::internal {

inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

inline std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The system's text for the error, without the line end FormatMessage adds (as Go prints it).
inline std::string WinErrorText(DWORD e) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, e, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) ::LocalFree(buf);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n')) w.pop_back();
  if (w.empty()) return "winapi error #" + std::to_string(e);
  return Narrow(w);
}

inline const ErrorCode* WinErrorCode(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return &ErrNotExist;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return &ErrExist;
    default:
      return nullptr;
  }
}

inline Error WinPathError(std::string_view op, std::string_view path, DWORD e) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(WinErrorText(e));
  return Error(std::move(msg), WinErrorCode(e));
}

inline Error WinLinkError(std::string_view op, std::string_view from, std::string_view to, DWORD e) {
  std::string msg;
  msg.append(op).append(" ").append(from).append(" ").append(to).append(": ").append(WinErrorText(e));
  return Error(std::move(msg), WinErrorCode(e));
}

}  // namespace tl::platform::internal

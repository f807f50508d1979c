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

// A path for the wide file calls. An absolute path gets the "\\?\" form, which lifts the
// 260-character limit (past it, the plain form reads as "does not exist"); that form skips
// Windows' own clean-up of the path, so it is made full first ("/" to "\", "." and ".."
// resolved). Relative paths and those already in a device form stay as they are.
inline std::wstring WidePath(std::string_view path) {
  std::wstring w = Widen(path);
  auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const bool drive = w.size() >= 3 && ((w[0] >= L'A' && w[0] <= L'Z') || (w[0] >= L'a' && w[0] <= L'z')) &&
                     w[1] == L':' && sep(w[2]);
  const bool unc = w.size() >= 3 && sep(w[0]) && sep(w[1]) && w[2] != L'?' && w[2] != L'.';
  if (!drive && !unc) return w;
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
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

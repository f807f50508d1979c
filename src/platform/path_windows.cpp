// Host path rules on Windows are the Windows rules of base/winpath.
#include <vector>

#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/win_util_windows.h"

namespace tl::platform {

std::string CleanPath(std::string_view p) { return winpath::Clean(p); }
bool IsCleanPath(std::string_view p) { return !p.empty() && winpath::Clean(p) == p; }

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return winpath::Clean(b);
  if (b.empty()) return winpath::Clean(a);
  return winpath::Join({std::string(a), std::string(b)});
}

std::string DirName(std::string_view p) { return winpath::Dir(p); }
std::string BaseName(std::string_view p) { return winpath::Base(p); }
bool IsAbsPath(std::string_view p) { return winpath::IsAbs(p); }

bool ParentDirInPlace(std::string& p) {
  // A long path has its volume far from its last separator: cut there. Short ones take the
  // full rules of DirName (drive roots, shares).
  if (p.size() > 1024) {
    size_t i = p.find_last_of("\\/");
    if (i != std::string::npos && i > 512) {
      p.resize(i);
      return true;
    }
  }
  std::string parent = DirName(p);
  if (parent == p) return false;
  p = std::move(parent);
  return true;
}

Result<std::string> AbsPath(std::string_view p) {
  if (IsAbsPath(p)) return CleanPath(p);
  std::wstring w = internal::Widen(p.empty() ? std::string_view(".") : p);
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return Fail(Error("GetFullPathName: " + internal::WinErrorText(::GetLastError())));
  std::vector<wchar_t> buf(n);
  n = ::GetFullPathNameW(w.c_str(), DWORD(buf.size()), buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return Fail(Error("GetFullPathName: " + internal::WinErrorText(::GetLastError())));
  return CleanPath(internal::Narrow(std::wstring_view(buf.data(), n)));
}

}  // namespace tl::platform

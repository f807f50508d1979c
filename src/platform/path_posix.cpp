// Host path rules on POSIX, as Go's path/filepath: one separator '/', lexical clean-up only
// (no symbolic links are followed).
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/posixpath.h"
#include "platform/fs.h"
#include "platform/sys_error_posix.h"

namespace tl::platform {

std::string CleanPath(std::string_view p) { return posixpath::Clean(p); }
bool IsCleanPath(std::string_view p) { return posixpath::IsClean(p); }

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // An empty part is left out before joining; otherwise "" and "b" would become the absolute "/b".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s;
  s.reserve(a.size() + b.size() + 1);
  s.append(a).push_back('/');
  s.append(b);
  return CleanPath(s);
}

// The slash is kept for the clean-up, so "/a" gives "/" and not an empty string. The path is not
// cleaned first: "a/b/" gives "a/b".
std::string DirName(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, i + 1));
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Nothing but slashes was there, so the name is the root itself.
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

// Cuts one level without allocating a new path and returns false at the top, so a loop can climb
// with it: "/a/b", "/a", "/" or "a/b", "a", ".". It expects a clean path, as doubled or trailing
// slashes are not collapsed.
bool ParentDirInPlace(std::string& p) {
  size_t i = p.rfind('/');
  if (i == std::string::npos) {
    if (p == ".") return false;
    p = ".";
    return true;
  }
  if (i == 0) {
    if (p.size() == 1) return false;
    p.resize(1);
    return true;
  }
  p.resize(i);
  return true;
}

Result<std::string> AbsPath(std::string_view p) {
  if (IsAbsPath(p)) return CleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Fail(Error("getwd: " + internal::ErrnoText(errno), internal::ErrnoCode(errno)));
  }
  // An empty p gives the working directory itself.
  return JoinPath(buf, p);
}

}  // namespace tl::platform

// Turning errno values into tl::Error the way Go prints its *PathError: "op path: text", with
// the text in Go's lower-case form and the identity of ErrNotExist / ErrExist kept, so callers
// can test err.Is(platform::ErrNotExist) as they would errors.Is(err, fs.ErrNotExist).
// Internal to the platform package.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace tl::platform::internal {

// strerror's text with its first letter lowered ("No such file or directory" becomes
// "no such file or directory"), which is how Go's syscall table spells the same errors.
inline std::string ErrnoText(int e) {
  // The answer to every failed probe for a file, spelled out: the C library's lookup of its
  // message goes through the message catalogue and touches pages no other step needs.
  if (e == ENOENT) return "no such file or directory";
  if (e == ENOTDIR) return "not a directory";
  char buf[256];
  std::string s;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  s = strerror_r(e, buf, sizeof buf);
#else
  if (strerror_r(e, buf, sizeof buf) == 0) s = buf;
#endif
  if (s.empty()) s = "errno " + std::to_string(e);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

inline const ErrorCode* ErrnoCode(int e) {
  if (e == ENOENT) return &ErrNotExist;
  if (e == EEXIST || e == ENOTEMPTY) return &ErrExist;
  return nullptr;
}

// "op path: text".
inline Error PathError(std::string_view op, std::string_view path, int e) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(e));
  return Error(std::move(msg), ErrnoCode(e));
}

// "op from to: text", as Go's *LinkError.
inline Error LinkError(std::string_view op, std::string_view from, std::string_view to, int e) {
  std::string msg;
  msg.append(op).append(" ").append(from).append(" ").append(to).append(": ").append(ErrnoText(e));
  return Error(std::move(msg), ErrnoCode(e));
}

}  // namespace tl::platform::internal

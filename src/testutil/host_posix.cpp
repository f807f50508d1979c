/*
 * Time zone, symlink and file size helpers built on POSIX calls; a zone change affects the whole
 * process until its scope object ends.
 */
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "testutil/testutil.h"

namespace tl::testutil {

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  // Copied before setenv can invalidate the pointer. An unset TZ leaves saved_ empty, which tells
  // the destructor to unset it again.
  if (const char* old = std::getenv("TZ")) saved_ = old;
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (saved_) {
    ::setenv("TZ", saved_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

bool MakeSymlink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool SetFileSize(const std::string& path, int64_t size) {
  std::error_code ec;
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size), ec);
  return !ec;
}

}  // namespace tl::testutil

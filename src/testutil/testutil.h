// Test-only helpers: every test works in its own temporary data home and user home, with an
// injected clock, and records the processes it would have started.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "platform/process.h"

namespace tl::testutil {

// A fresh temporary folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/rel, with parent folders created; writes content when given.
  std::string Write(const std::string& rel, const std::string& content) const;
  std::string Path(const std::string& rel) const;

 private:
  std::string path_;
};

// Sets environment variables for the scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A data home and a user home of the test's own; KESTREL_METRIC_HOME and HOME point at them
// for the scope, and the language variables are cleared so results do not depend on the machine.
class TestHomes {
 public:
  TestHomes();
  const std::string& data_home() const { return data_.path(); }
  const std::string& user_home() const { return user_.path(); }
  TempDir& data() { return data_; }
  TempDir& user() { return user_; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir data_;
  TempDir user_;
  ScopedEnv env_;
};

// A clock that stands still until moved.
class FakeClock {
 public:
  explicit FakeClock(Time start);
  Time Now() const;
  void Advance(std::chrono::nanoseconds d);
  void Set(Time t);
  Clock AsClock();

 private:
  mutable std::mutex mu_;
  Time now_;
};

// Records detached starts instead of running them.
class RecordingStarter {
 public:
  platform::DetachedStarter AsStarter();
  std::vector<platform::StartSpec> Starts() const;
  void FailWith(std::optional<std::string> message);

 private:
  mutable std::mutex mu_;
  std::vector<platform::StartSpec> starts_;
  std::optional<std::string> fail_;
};

// Path of the built trace-loom-gui executable (from TL_BINARY, set by CTest).
std::string BinaryPath();

// Windows has no POSIX permission bits (its stat reports 0666, or 0444 for a read-only file):
// there a case leaves the modes unchecked and checks the rest.
#ifdef _WIN32
inline constexpr bool kPosixModes = false;
#else
inline constexpr bool kPosixModes = true;
#endif
// A wanted path written with "/" in the host's separator: Windows' path rules clean "/" into
// "\\", so a case's expectation follows them there.
inline std::string Native(std::string p) {
#ifdef _WIN32
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
#endif
  return p;
}
inline std::vector<std::string> Native(std::vector<std::string> ps) {
  for (auto& p : ps) p = Native(std::move(p));
  return ps;
}

// The variable that names the user's home: the profile folder on Windows.
#ifdef _WIN32
inline constexpr const char* kHomeVar = "USERPROFILE";
#else
inline constexpr const char* kHomeVar = "HOME";
#endif

// The permission bits of what is at path (st_mode & 07777), -1 when it cannot be stat'ed.
int FileMode(const std::string& path);

// Compares an error message whose end is the system's own text. On POSIX the whole message is
// compared (`posix_text` is the C library's wording); on Windows the system's words after
// `prefix` differ between releases and wine, so only the prefix and that some text follows.
::testing::AssertionResult SysErrorIs(const std::string& got, const std::string& prefix,
                                      const std::string& posix_text);

// The process's local zone (what localtime and mktime use) for a scope, restored afterwards.
// The C library keeps its own copy of the environment on Windows, so the zone is set there and
// re-read (tzset) on every host.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};
// Zones without daylight saving, in a form the host's C library reads. The Windows C run-time
// knows no zone database: it reads "NAME[+|-]hh" (hours west of UTC, as POSIX counts them) and
// takes "Asia/Shanghai" for a zone called "Asi" at UTC with daylight saving.
#ifdef _WIN32
inline constexpr const char* kZoneUTC = "UTC0";
inline constexpr const char* kZoneUTCPlus8 = "CST-8";
#else
inline constexpr const char* kZoneUTC = "UTC";
inline constexpr const char* kZoneUTCPlus8 = "Asia/Shanghai";
#endif

// Makes a symbolic link at `link` to `target` (a file or a folder). False when the system made
// none: Windows makes links only with a privilege or in developer mode, and wine makes none.
bool MakeSymlink(const std::string& target, const std::string& link);
// MakeSymlink where the case goes on without the link: on POSIX a failure fails the case, on
// Windows it is noted and the case checks the rest.
bool MakeSymlinkWherePossible(const std::string& target, const std::string& link);
inline constexpr const char* kNoSymlinks =
    "the system makes no symbolic links here (Windows wants a privilege or developer mode; wine makes none)";

// Sets the length of an existing file; what it grows by reads as zeros and takes no disk space
// where the file system keeps sparse files. False on failure.
bool SetFileSize(const std::string& path, int64_t size);

#ifdef _WIN32
// Holds a file open with no sharing for the scope: every other open of it fails, as a file that
// another program locks does.
class HeldWithoutSharing {
 public:
  explicit HeldWithoutSharing(const std::string& path);
  ~HeldWithoutSharing();
  HeldWithoutSharing(const HeldWithoutSharing&) = delete;
  HeldWithoutSharing& operator=(const HeldWithoutSharing&) = delete;
  bool held() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};
#endif

}  // namespace tl::testutil

// Expects the permission bits of path where the platform has them.
#define TL_EXPECT_MODE(path, mode)          \
  if (!::tl::testutil::kPosixModes) {       \
  } else                                    \
    EXPECT_EQ(::tl::testutil::FileMode(path), (mode)) << (path)

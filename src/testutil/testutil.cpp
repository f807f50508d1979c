#include "testutil/testutil.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"

namespace tl::testutil {

namespace {

// Gives the owner full rights on every folder below root, so that a test which took them away
// (to provoke a write error) does not leave its temporary folder behind.
void RestoreOwnerRights(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The root comes first: without rights on it the iterator could not list it.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // A code of its own, so that trouble with one entry does not end the walk.
    std::error_code ec2;
    // Links are left alone because changing permissions follows them and could reach a folder
    // outside root. A folder is visited before the iterator enters it, so the rights added here
    // are in place in time.
    if (it->is_directory(ec2) && !it->is_symlink(ec2)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
    }
  }
}

}  // namespace

TempDir::~TempDir() {
  if (path_.empty()) return;
  if (platform::RemoveAll(path_)) return;
  // Needed only after a failed removal; a second failure is printed and the folder stays.
  RestoreOwnerRights(path_);
  if (auto st = platform::RemoveAll(path_); !st) {
    std::fprintf(stderr, "testutil: cannot remove %s: %s\n", path_.c_str(), st.error().what());
  }
}

std::string TempDir::Path(const std::string& rel) const { return platform::JoinPath(path_, rel); }

// Creates missing parent folders. A failure is recorded against the test without stopping it, and
// the full path is returned either way.
std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::string p = Path(rel);
  if (auto st = platform::MkdirAll(platform::DirName(p)); !st) {
    ADD_FAILURE() << "TempDir::Write: " << st.error().message();
    return p;
  }
  if (auto st = platform::WriteFile(p, content); !st) ADD_FAILURE() << "TempDir::Write: " << st.error().message();
  return p;
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    // An empty optional means the variable was not set before, which differs from set but empty,
    // so it is removed again.
    if (value) {
      platform::Setenv(name, *value);
    } else {
      platform::Unsetenv(name);
    }
  }
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  saved_.try_emplace(name, platform::LookupEnv(name));  // the first value seen is the one restored
  platform::Setenv(name, value);
}

void ScopedEnv::Unset(const std::string& name) {
  // Recorded even when the variable is not set, so that a later Set of the same name is undone by
  // removing it.
  saved_.try_emplace(name, platform::LookupEnv(name));
  platform::Unsetenv(name);
}

TestHomes::TestHomes() {
  env_.Set("KESTREL_METRIC_HOME", data_.path());
  env_.Set("HOME", user_.path());
#ifdef _WIN32
  // Windows finds the user's home (and the roaming and local application data under it)
  // through these, not HOME.
  env_.Set("USERPROFILE", user_.path());
  env_.Set("APPDATA", user_.path() + "\\AppData\\Roaming");
  env_.Set("LOCALAPPDATA", user_.path() + "\\AppData\\Local");
#endif
  static constexpr const char* kCleared[] = {
      "LANG",
      "LC_ALL",
      "LC_MESSAGES",
      "LANGUAGE",
      "KESTREL_METRIC_LANG",
      "KESTREL_METRIC_SERVER_URL",
      "KESTREL_METRIC_API_KEY",
      "KESTREL_METRIC_ORG",
      "KESTREL_METRIC_EMPLOYEE_ID",
      "KESTREL_METRIC_EMPLOYEE_NAME",
      "KESTREL_METRIC_EMPLOYEE_EMAIL",
      "KESTREL_METRIC_DEPARTMENT",
      "TRACE_LOOM_INTERNAL",
      "CODEX_HOME",
      "CLAUDE_CONFIG_DIR",
      "CURSOR_CONFIG_DIR",
      "ANTIGRAVITY_CONFIG_DIR",
      "GEMINI_CONFIG_DIR",
      "WORKBUDDY_CONFIG_DIR",
      "CODEBUDDY_CONFIG_DIR",
  };
  for (const char* name : kCleared) env_.Unset(name);
  // Any other employee field the machine happens to carry.
  for (const auto& [name, value] : platform::Environ()) {
    if (name.starts_with("KESTREL_METRIC_EMPLOYEE_")) env_.Unset(name);
  }
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

Clock FakeClock::AsClock() {
  // The function reads this object at each call, so a later Advance or Set shows through a Clock
  // handed out earlier; the FakeClock must outlive it.
  return [this] { return Now(); };
}

platform::DetachedStarter RecordingStarter::AsStarter() {
  return [this](const platform::StartSpec& spec) -> Status {
    std::lock_guard lock(mu_);
    // Recorded before the failure is decided, so Starts also lists refused starts. Nothing is
    // actually run.
    starts_.push_back(spec);
    if (fail_) return Fail(Error(*fail_));
    return {};
  };
}

std::vector<platform::StartSpec> RecordingStarter::Starts() const {
  std::lock_guard lock(mu_);
  // A copy made under the lock, which later starts do not change.
  return starts_;
}

void RecordingStarter::FailWith(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  // An empty optional makes later starts succeed again.
  fail_ = std::move(message);
}

std::string BinaryPath() {
  std::string p = platform::Getenv("TL_BINARY");
  if (p.empty()) {
    ADD_FAILURE() << "TL_BINARY is not set: run this test through ctest, or set TL_BINARY to the "
                     "built trace-loom-gui executable";
    return {};
  }
  // The path is still returned after this failure; only an unset variable gives the empty string.
  if (!platform::IsRegularFile(p)) ADD_FAILURE() << "TL_BINARY names no executable: " << p;
  return p;
}

int FileMode(const std::string& path) {
  struct stat st;
  // stat follows links, so a link reports its target's mode; -1 cannot be mistaken for a mode.
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type and keeps the permission, set-ID and sticky bits: 0100644 becomes
  // 0644.
  return int(st.st_mode & 07777);
}

bool MakeSymlinkWherePossible(const std::string& target, const std::string& link) {
  if (MakeSymlink(target, link)) return true;
#ifdef _WIN32
  // On Windows a missing link is only noted, and the caller learns from false that it cannot go on
  // with the link; elsewhere it also fails the test.
  std::printf("note: no link made at %s: %s\n", link.c_str(), kNoSymlinks);
#else
  ADD_FAILURE() << "symlink " << target << " " << link;
#endif
  return false;
}

::testing::AssertionResult SysErrorIs(const std::string& got, const std::string& prefix,
                                      const std::string& posix_text) {
#ifdef _WIN32
  (void)posix_text;
  // The system's wording is not compared here, but some must follow: the prefix alone does not
  // pass.
  if (got.starts_with(prefix) && got.size() > prefix.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << got << "\" is not \"" << prefix << "\" and the system's text";
#else
  // The whole text must match: prefix "open: " with "No such file or directory" accepts exactly
  // "open: No such file or directory".
  if (got == prefix + posix_text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << got << "\" is not \"" << prefix + posix_text << "\"";
#endif
}

}  // namespace tl::testutil

// Test-only helpers: every test works in its own temporary data home and user home, with an
// injected clock, and records the processes it would have started.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace tl::testutil

// Fixtures of the updater's tests: a release key trusted for the test's scope, a fake
// reporting server with its download area, a recording process starter, and manifests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "testutil/fake_server.h"
#include "testutil/release_server.h"
#include "testutil/testutil.h"
#include "updater/updater.h"

namespace tl::updater::testing {

// Trusts `key` (or nothing) while it lives.
class ScopedKeys {
 public:
  explicit ScopedKeys(const testutil::Ed25519Key* key) : saved_(UpdatePublicKeys()) {
    UpdatePublicKeys().clear();
    if (key) UpdatePublicKeys().push_back(key->PublicRaw());
  }
  ~ScopedKeys() { UpdatePublicKeys() = saved_; }
  ScopedKeys(const ScopedKeys&) = delete;
  ScopedKeys& operator=(const ScopedKeys&) = delete;

 private:
  std::vector<std::string> saved_;
};

// Records every start made through startProcess while it lives; fails them when asked.
class RecordingStarts {
 public:
  RecordingStarts() : saved_(startProcess) {
    startProcess = [this](const platform::StartSpec& s) -> Status {
      std::lock_guard lock(mu_);
      starts_.push_back(s);
      if (fail_) return Fail(Error("start refused"));
      return {};
    };
  }
  ~RecordingStarts() { startProcess = saved_; }
  RecordingStarts(const RecordingStarts&) = delete;
  RecordingStarts& operator=(const RecordingStarts&) = delete;
  std::vector<platform::StartSpec> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  void FailAll() { fail_ = true; }

 private:
  std::function<Status(const platform::StartSpec&)> saved_;
  std::mutex mu_;
  std::vector<platform::StartSpec> starts_;
  bool fail_ = false;
};

inline json::Value Entry(const std::string& filename, const std::string& bytes, const std::string& url = "") {
  json::Value e = json::Value::object();
  e["filename"] = filename;
  e["size"] = static_cast<int64_t>(bytes.size());
  e["sha256"] = crypto::Sha256Hex(bytes);
  if (!url.empty()) e["url"] = url;
  e["updated_at"] = "2026-12-01T10:00:00Z";
  return e;
}

inline json::Value PatchEntry(const std::string& from, const std::string& to, const std::string& patch,
                              const std::string& filename, const std::string& fromVersion = "0.2.31",
                              const std::string& toVersion = "0.2.32") {
  json::Value p = json::Value::object();
  p["from_version"] = fromVersion;
  p["to_version"] = toVersion;
  p["from_sha256"] = crypto::Sha256Hex(from);
  p["to_sha256"] = crypto::Sha256Hex(to);
  p["filename"] = filename;
  p["size"] = static_cast<int64_t>(patch.size());
  p["sha256"] = crypto::Sha256Hex(patch);
  return p;
}

// English messages for the test's scope.
class English {
 public:
  English() : restore_(i18n::WithLang("en")) {}
  ~English() { restore_(); }
  English(const English&) = delete;
  English& operator=(const English&) = delete;

 private:
  std::function<void()> restore_;
};

inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (auto entries = platform::ReadDir(dir)) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  return names;
}

}  // namespace tl::updater::testing

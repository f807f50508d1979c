// policy.json: loading with defaults, saving by rename, and the lock that serialises writers:
// the data home's file lock ("policy.json.lock" beside the policy), held for one load and one
// save.
#include <chrono>

#include "base/crypto.h"
#include "base/strings.h"
#include "config/config.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "policy/policy.h"
#include "policy/policy_internal.h"

namespace tl::policy {

namespace detail {

Result<std::string> resolveHome(const std::string& home) {
  std::string_view t = str::TrimSpace(home);
  if (t.empty()) return config::HomeDir();
  return platform::CleanPath(t);
}

Status writeJSONAtomic(const std::string& path, const json::Value& v) {
  std::string data = json::MarshalIndent(v);
  data.push_back('\n');
  return platform::WriteFileAtomic(path, data);
}

}  // namespace detail

namespace {

// A writer holds the lock for one load and one save, so a lock older than a few seconds was
// left by a process that died.
constexpr platform::FileLockOptions kLockOptions{.stale_after = std::chrono::seconds(5), .future_is_stale = true};
// Long enough to outlast a stale lock's takeover age with room to spare.
constexpr auto kLockWaitLimit = std::chrono::seconds(15);

Result<platform::FileLock> AcquireLock(const std::string& lock_path) {
  if (auto st = platform::MkdirAll(platform::DirName(lock_path)); !st) return Fail(st.error());
  auto lock = platform::FileLock::Acquire(lock_path, kLockOptions, kLockWaitLimit);
  if (!lock) return Fail(Wrap(lock.error(), "lock policy"));
  if (!lock->Held()) return Fail(ErrPolicyLocked);
  return lock;
}

// Loads the policy inside the lock and hands it, with whether the file existed, to `change`;
// saves when `change` says so.
Result<UpdateResult> UpdateLocked(const std::string& home,
                                  const std::function<bool(Policy&, const LoadResult&)>& change) {
  auto path = PolicyPath(home);
  if (!path) return Fail(path.error());
  auto lock = AcquireLock(*path + ".lock");
  if (!lock) return Fail(lock.error());
  LoadResult loaded = LoadFrom(home);
  if (loaded.error) return Fail(*loaded.error);
  UpdateResult out{std::move(loaded.policy), false};
  if (!change(out.policy, loaded)) return out;
  if (auto st = Save(home, out.policy); !st) return Fail(st.error());
  out.saved = true;
  return out;
}

}  // namespace

Result<std::string> PolicyPath(const std::string& home) {
  auto h = detail::resolveHome(home);
  if (!h) return Fail(h.error());
  return platform::JoinPath(*h, "policy.json");
}

Result<std::string> PendingDir(const std::string& home) {
  auto h = detail::resolveHome(home);
  if (!h) return Fail(h.error());
  return platform::JoinPath(*h, "pending");
}

LoadResult LoadFrom(const std::string& home) {
  LoadResult out;
  auto path = PolicyPath(home);
  if (!path) {
    out.error = path.error();
    return out;
  }
  auto data = platform::ReadFile(*path);
  if (!data) {
    if (!data.error().Is(platform::ErrNotExist)) {
      out.exists = true;
      out.error = data.error();
    }
    return out;
  }
  out.exists = true;
  if (str::TrimSpace(*data).empty()) return out;

  auto parsed = json::Parse(*data);
  if (!parsed) {
    out.error = Wrap(parsed.error(), "decode {}", *path);
    return out;
  }
  Policy p;
  if (auto st = DecodePolicyInto(*parsed, p); !st) {
    out.error = Wrap(st.error(), "decode {}", *path);
    return out;
  }
  if (p.UploadMode.empty()) p.UploadMode = std::string(ModeAuto);
  out.sanitized = SanitizePolicy(p);
  out.policy = std::move(p);
  return out;
}

Status Save(const std::string& home, const Policy& policy) {
  auto path = PolicyPath(home);
  if (!path) return Fail(path.error());
  Policy p = policy;
  if (p.UploadMode.empty()) p.UploadMode = std::string(ModeAuto);
  for (auto& r : p.ProjectRules) {
    if (!str::TrimSpace(r.Path).empty()) r.Path = detail::cleanRulePath(r.Path);
  }
  SanitizePolicy(p);
  return detail::writeJSONAtomic(*path, ToJSON(p));
}

Result<Policy> UpdatePolicy(const std::string& home, const std::function<void(Policy&)>& change) {
  auto r = UpdateLocked(home, [&](Policy& p, const LoadResult&) {
    change(p);
    return true;
  });
  if (!r) return Fail(r.error());
  return std::move(r->policy);
}

Result<UpdateResult> UpdatePolicyIf(const std::string& home, const std::function<bool(Policy&)>& change) {
  return UpdateLocked(home, [&](Policy& p, const LoadResult&) { return change(p); });
}

Result<bool> SanitizeAndSave(const std::string& home) {
  // Most starts find nothing to fix: look without the lock first.
  LoadResult first = LoadFrom(home);
  if (first.error) return Fail(*first.error);
  if (!first.sanitized) return false;
  auto r = UpdateLocked(home, [](Policy&, const LoadResult& loaded) { return loaded.sanitized; });
  if (!r) return Fail(r.error());
  return r->saved;
}

Result<Policy> EnsureFrontendInitialized(const std::string& home) {
  LoadResult first = LoadFrom(home);
  if (first.error) return Fail(*first.error);
  if (first.exists && first.policy.FrontendEnabled) return std::move(first.policy);
  auto r = UpdateLocked(home, [](Policy& p, const LoadResult& loaded) {
    if (loaded.exists && p.FrontendEnabled) return false;
    p.FrontendEnabled = true;
    p.UploadMode = std::string(ModeAuto);
    p.DefaultAllowProjectBox = true;
    p.NotificationsEnabled = true;
    if (!p.AutoStartConfigured) p.AutoStart = true;
    return true;
  });
  if (!r) return Fail(r.error());
  return std::move(r->policy);
}

}  // namespace tl::policy

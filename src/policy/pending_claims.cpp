// The per-session lock of held sessions and the claimed folders of resolutions: naming, putting
// back and recovering what a failed or killed resolution left.
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "policy/pending.h"
#include "policy/pending_internal.h"
#include "policy/policy_internal.h"

namespace tl::policy::detail {

namespace {

// Holders keep the lock for a few file operations; one older than this was left by a process
// that died.
constexpr platform::FileLockOptions kSessionLockOptions{.stale_after = std::chrono::seconds(5), .future_is_stale = true};
constexpr auto kSessionLockWait = std::chrono::seconds(10);
constexpr std::string_view kClaimSuffix = ".resolving";

std::string LockPathFor(const std::string& dir) {
  return platform::JoinPath(platform::DirName(dir), "." + platform::BaseName(dir) + ".lock");
}

// When `name` is a claim of the session folder `base`, whether it is abandoned at `now`.
bool IsAbandonedClaimOf(std::string_view name, std::string_view base, Time now) {
  if (!name.starts_with('.') || !name.ends_with(kClaimSuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kClaimSuffix.size());
  if (!name.starts_with(base) || name.size() <= base.size() || name[base.size()] != '.') return false;
  std::string_view rest = name.substr(base.size() + 1);
  int64_t nanos = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), nanos);
  if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-') return true;
  return now - Time(std::chrono::nanoseconds(nanos)) > kClaimAbandonAge;
}

// The session folder name a claim name belongs to (the text between the first dot and the next).
std::string_view ClaimBase(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kClaimSuffix)) return {};
  size_t dot = name.find('.', 1);
  if (dot == std::string_view::npos) return {};
  return name.substr(1, dot - 1);
}

std::string ReadOr(const std::string& path, std::string fallback = {}) {
  auto data = platform::ReadFile(path);
  return data ? std::move(*data) : std::move(fallback);
}

// Earlier of two stamps of the same format (RFC 3339 UTC, whole seconds: the text order is the
// time order); empty ones do not count.
std::string Earlier(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return std::min(a, b);
}
std::string Later(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return std::max(a, b);
}

Status WriteMeta(const std::string& dir, const PendingSession& meta) {
  std::string data = json::MarshalIndent(ToJSON(meta));
  data.push_back('\n');
  return platform::WriteFileAtomic(platform::JoinPath(dir, kMetaFile), data, {.make_folder = false});
}

template <typename F>
void ForEachLine(std::string_view data, F&& f) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = str::TrimSpace(data.substr(0, nl));
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (!line.empty()) f(line);
  }
}

}  // namespace

int countHeldEvents(std::string_view data) {
  int n = 0;
  ForEachLine(data, [&](std::string_view line) {
    if (model::ParseEvent(line)) ++n;
  });
  return n;
}

Result<platform::FileLock> lockSession(const std::string& dir) {
  if (auto st = platform::MkdirAll(platform::DirName(dir)); !st) return Fail(st.error());
  auto lock = platform::FileLock::Acquire(LockPathFor(dir), kSessionLockOptions,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(kSessionLockWait));
  if (!lock) return Fail(Wrap(lock.error(), "lock held session"));
  if (!lock->Held()) return Fail(Errorf("held session {} is locked by another process", platform::BaseName(dir)));
  return lock;
}

std::string claimPath(const std::string& dir, Time now) {
  return platform::JoinPath(platform::DirName(dir), fmt::format(".{}.{}-{}{}", platform::BaseName(dir), UnixNano(now),
                                                                crypto::RandomHex(6), kClaimSuffix));
}

void recoverAbandonedClaims(const std::string& dir, Time now) {
  const std::string pending = platform::DirName(dir);
  const std::string base = platform::BaseName(dir);
  auto entries = platform::ReadDir(pending);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.is_dir && IsAbandonedClaimOf(e.name, base, now)) (void)restoreClaim(platform::JoinPath(pending, e.name), dir);
  }
}

void recoverAllAbandonedClaims(const std::string& pending_dir, Time now) {
  auto entries = platform::ReadDir(pending_dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string_view base = ClaimBase(e.name);
    if (!e.is_dir || base.empty() || !IsAbandonedClaimOf(e.name, base, now)) continue;
    const std::string dir = platform::JoinPath(pending_dir, base);
    auto lock = lockSession(dir);
    if (!lock) continue;
    (void)restoreClaim(platform::JoinPath(pending_dir, e.name), dir);
  }
}

Status restoreClaim(const std::string& claimed, const std::string& dir) {
  if (!platform::Exists(dir)) {
    if (auto st = platform::Rename(claimed, dir); !st) return st;
    // The count follows the events file (a resolution may have put back only part of it).
    if (auto meta = readPendingMeta(dir)) {
      int n = countHeldEvents(ReadOr(platform::JoinPath(dir, kEventsFile)));
      if (meta->EventCount != n) {
        meta->EventCount = n;
        (void)WriteMeta(dir, *meta);
      }
    }
    return {};
  }
  // Staging made a fresh folder while the claim was out: the claimed events came first.
  // A claimed event already in the fresh folder (a restore that failed half-way before) is not
  // held twice.
  const std::string fresh_events = ReadOr(platform::JoinPath(dir, kEventsFile));
  std::set<std::string> fresh_uids;
  ForEachLine(fresh_events, [&](std::string_view line) {
    if (auto ev = model::ParseEvent(line); ev && !ev->EventUID.empty()) fresh_uids.insert(ev->EventUID);
  });
  std::string events;
  ForEachLine(ReadOr(platform::JoinPath(claimed, kEventsFile)), [&](std::string_view line) {
    if (auto ev = model::ParseEvent(line); ev && !ev->EventUID.empty() && fresh_uids.contains(ev->EventUID)) return;
    events.append(line);
    events.push_back('\n');
  });
  events += fresh_events;
  if (auto st = platform::WriteFileAtomic(platform::JoinPath(dir, kEventsFile), events, {.make_folder = false}); !st) {
    return st;
  }
  auto old_meta = readPendingMeta(claimed);
  auto fresh = readPendingMeta(dir);
  PendingSession meta = fresh ? *fresh : old_meta ? *old_meta : PendingSession{};
  if (old_meta && fresh) {
    meta.CreatedAt = Earlier(old_meta->CreatedAt, fresh->CreatedAt);
    meta.PromptedAt = Later(old_meta->PromptedAt, fresh->PromptedAt);
    if (!old_meta->FirstPrompt.empty()) meta.FirstPrompt = old_meta->FirstPrompt;
    if (!old_meta->Title.empty() && old_meta->Title != old_meta->SessionID) meta.Title = old_meta->Title;
    if (meta.ProjectKey.empty() || meta.ProjectKey == "general") {
      if (!old_meta->ProjectKey.empty()) meta.ProjectKey = old_meta->ProjectKey;
    }
    if (meta.ProjectName.empty() || meta.ProjectName == "general") {
      if (!old_meta->ProjectName.empty()) meta.ProjectName = old_meta->ProjectName;
    }
    if (meta.WorkspacePath.empty()) meta.WorkspacePath = old_meta->WorkspacePath;
    if (meta.Model.empty()) meta.Model = old_meta->Model;
  }
  meta.EventCount = countHeldEvents(events);
  if (auto st = WriteMeta(dir, meta); !st) return st;
  return platform::RemoveAll(claimed);
}

}  // namespace tl::policy::detail

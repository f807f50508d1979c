#include "queue/queue.h"

#include <atomic>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tl::queue {
namespace {

bool IsQueueFileName(std::string_view name) {
  return !str::HasPrefix(name, ".") && str::HasSuffix(name, ".json");
}

// Nanoseconds for the next file name, never below the previous one of this process: two
// events queued one after the other keep their order even when the clock stands still or
// steps back.
int64_t NextStamp() {
  static std::atomic<int64_t> last{0};
  int64_t now = UnixNano(Now());
  int64_t prev = last.load();
  int64_t next = 0;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

bool IsStale(Time mod_time) { return Now() - mod_time > kLockTakeoverAge; }

// Creates the file exclusively; one that exists but is stale is replaced once.
bool CreateOrReplaceStale(const std::string& path) {
  if (platform::CreateExclusive(path, "")) return true;
  auto info = platform::Stat(path);
  if (!info || !IsStale(info->mod_time)) return false;
  (void)platform::RemoveFile(path);
  return static_cast<bool>(platform::CreateExclusive(path, ""));
}

// Takes over the stale lock last modified at `seen`. Several processes may find it stale at
// once, and a plain "delete, then create" would let a late one delete the fresh lock of the
// one that came first (a rename aside has the same hole: it can move a fresh lock away). So
// the processes that saw this stale lock first compete for a claim named after it, created
// exclusively: one wins. The winner checks that "flush.lock" is still the lock it saw (only
// a claim holder ever removes a stale lock, so it cannot have turned into someone's fresh
// lock unnoticed), removes it and creates the new one exclusively. A claim whose holder died
// half-way is itself taken as stale after the takeover age.
Result<FlushLock> TakeOver(const std::string& lock_path, Time seen) {
  const std::string claim = fmt::format("{}.takeover-{}", lock_path, UnixNano(seen));
  if (!CreateOrReplaceStale(claim)) return FlushLock{};
  FlushLock acquired;
  auto now = platform::Stat(lock_path);
  if (now && now->mod_time == seen) {
    (void)platform::RemoveFile(lock_path);
    // A process that found no lock at all in between may have created one first: then it
    // holds the lock and we do not.
    if (platform::CreateExclusive(lock_path, "")) acquired = FlushLock(lock_path);
  }
  (void)platform::RemoveFile(claim);
  return acquired;
}

}  // namespace

FlushLock& FlushLock::operator=(FlushLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void FlushLock::Unlock() {
  if (path_.empty()) return;
  (void)platform::RemoveFile(path_);
  path_.clear();
}

Result<Queue> New(const std::string& home) {
  auto dir = config::QueueDir(home);
  if (!dir) return Fail(dir.error());
  auto lock = config::LockFilePath(home);
  if (!lock) return Fail(lock.error());
  return Queue(*dir, *lock);
}

Result<std::string> Queue::Enqueue(const model::Event& event) const {
  if (auto st = platform::MkdirAll(dir_); !st) return Fail(st.error());
  const std::string name = fmt::format("{:020d}-{}.json", NextStamp(), crypto::RandomHex(4));
  const std::string final_path = platform::JoinPath(dir_, name);
  // The dot keeps the half-written file out of every listing and count.
  const std::string tmp_path = platform::JoinPath(dir_, "." + name + ".tmp");
  if (auto st = platform::WriteFile(tmp_path, model::MarshalEvent(event), 0600); !st) return Fail(st.error());
  if (auto st = platform::Rename(tmp_path, final_path); !st) {
    (void)platform::RemoveFile(tmp_path);
    return Fail(st.error());
  }
  return final_path;
}

Result<std::vector<Item>> Queue::List() const {
  std::vector<Item> items;
  auto entries = platform::ReadDir(dir_);
  if (!entries) {
    if (entries.error().Is(platform::ErrNotExist)) return items;
    return Fail(entries.error());
  }
  for (const auto& entry : *entries) {
    if (entry.is_dir || !IsQueueFileName(entry.name)) continue;
    const std::string path = platform::JoinPath(dir_, entry.name);
    auto data = platform::ReadFile(path);
    if (!data) continue;  // maybe still being replaced or locked: the next listing retries it
    auto event = model::ParseEvent(*data);
    if (!event) {
      // Set aside, never deleted: the bytes may still be worth a look.
      (void)platform::Rename(path, path + ".corrupt");
      continue;
    }
    items.push_back(Item{path, std::move(*event)});
  }
  return items;
}

Result<int> Queue::Count() const {
  auto entries = platform::ReadDir(dir_);
  if (!entries) {
    if (entries.error().Is(platform::ErrNotExist)) return 0;
    return Fail(entries.error());
  }
  int n = 0;
  for (const auto& entry : *entries) {
    if (!entry.is_dir && IsQueueFileName(entry.name)) ++n;
  }
  return n;
}

Status Queue::Remove(const std::vector<std::string>& paths) const {
  std::optional<Error> first;
  for (const auto& p : paths) {
    auto st = platform::RemoveFile(p);
    if (!st && !st.error().Is(platform::ErrNotExist) && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return {};
}

Result<FlushLock> Queue::TryLock() const {
  if (auto st = platform::MkdirAll(platform::DirName(lockPath_)); !st) return Fail(st.error());
  auto created = platform::CreateExclusive(lockPath_, "");
  if (created) return FlushLock(lockPath_);
  if (!created.error().Is(platform::ErrExist)) return FlushLock{};

  auto info = platform::Stat(lockPath_);
  if (!info || !IsStale(info->mod_time)) return FlushLock{};

  return TakeOver(lockPath_, info->mod_time);
}

Status SpawnFlush(const std::string& program, const platform::DetachedStarter& start) {
  std::string path = program;
  if (path.empty()) {
    auto exe = platform::Executable();
    if (!exe) return Fail(exe.error());
    path = *exe;
  }
  platform::StartSpec spec;
  spec.program = path;
  spec.args = {"flush", "--once"};
  return start ? start(spec) : platform::StartDetached(spec);
}

}  // namespace tl::queue

#include "queue/queue.h"

#include <atomic>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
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

// The names of the queue's files, in the folder's order; a queue folder that does not exist
// yet holds none.
Result<std::vector<std::string>> QueueFileNames(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = platform::ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(platform::ErrNotExist)) return names;
    return Fail(entries.error());
  }
  for (const auto& entry : *entries) {
    if (!entry.is_dir && IsQueueFileName(entry.name)) names.push_back(entry.name);
  }
  return names;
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

std::string QueueFileName(int64_t stamp) { return fmt::format("{:020d}-{}.json", stamp, crypto::RandomHex(4)); }

// Enough for the hooks of a few agents that answer at the same moment; each flush puts back
// what was used.
constexpr int kSlotCount = 4;

std::string SlotName(int i) { return fmt::format("slot-{}", i); }

}  // namespace

Result<Queue> New(const std::string& home) {
  auto dir = config::QueueDir(home);
  if (!dir) return Fail(dir.error());
  auto lock = config::LockFilePath(home);
  if (!lock) return Fail(lock.error());
  return Queue(*dir, *lock);
}

Result<std::string> Queue::Enqueue(const model::Event& event, platform::PendingFlush* flush) const {
  if (auto st = platform::MkdirAll(dir_); !st) return Fail(st.error());
  const std::string name = QueueFileName(NextStamp());
  const std::string final_path = platform::JoinPath(dir_, name);
  const std::string data = model::MarshalEvent(event);
  if (flush != nullptr && platform::SlotsSupported()) {
    // A slot's flush writes the data alone; a new file's must also commit its creation, size
    // and name, several times slower. The caller waits for one of the two.
    const std::string slots = SlotDir();
    for (int i = 0; i < kSlotCount; ++i) {
      if (platform::WriteThroughSlot(platform::JoinPath(slots, SlotName(i)), data, final_path, flush)) {
        return final_path;
      }
    }
  }
  // The temporary name begins with a dot, which keeps the half-written file out of every
  // listing and count. One flush after the rename puts the event and its name on disk at once;
  // a crash before it returns can leave the name on an empty file, which the listing sets
  // aside as corrupt. The hook waits on this write, so the folder's stale temporary files are
  // left to the flush, which sweeps them.
  if (auto st = platform::WriteFileAtomic(final_path, data,
                                          {.mode = 0600, .make_folder = false,
                                           .sync = platform::AtomicWriteOptions::Sync::kAfterRename,
                                           .sweep_stale = false, .pending = flush});
      !st) {
    return Fail(st.error());
  }
  return final_path;
}

std::string Queue::SlotDir() const { return platform::JoinPath(dir_, ".slots"); }

void Queue::TendSlots() const {
  if (!platform::SlotsSupported()) return;
  const std::string slots = SlotDir();
  if (auto entries = platform::ReadDir(slots); entries) {
    for (const auto& entry : *entries) {
      if (entry.is_dir) continue;
      (void)platform::EmptySlot(platform::JoinPath(slots, entry.name), [&](std::string_view data) {
        // Named for when the writer wrote it, as near as the slot tells, so it keeps its place
        // among the queued events.
        int64_t stamp = UnixNano(entry.mod_time);
        if (stamp <= 0 || entry.mod_time > Now()) stamp = NextStamp();
        std::string to = platform::JoinPath(dir_, QueueFileName(stamp));
        if (!model::ParseStoredEvent(std::string(data))) to += ".corrupt";
        return to;
      });
    }
  }
  if (auto st = platform::MkdirAll(slots); !st) return;
  for (int i = 0; i < kSlotCount; ++i) {
    // A slot that is there already is kept (the exclusive create says so); a disk that cannot
    // take a slot now is asked again by the next flush.
    if (auto st = platform::CreateSlot(platform::JoinPath(slots, SlotName(i))); !st && !st.error().Is(platform::ErrExist)) {
      return;
    }
  }
}

Result<std::vector<Item>> Queue::List() const {
  std::vector<Item> items;
  auto names = QueueFileNames(dir_);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    const std::string path = platform::JoinPath(dir_, name);
    auto data = platform::ReadFile(path);
    if (!data) continue;  // maybe still being replaced or locked: the next listing retries it
    auto event = model::ParseStoredEvent(*data);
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
  auto names = QueueFileNames(dir_);
  if (!names) return Fail(names.error());
  return static_cast<int>(names->size());
}

Result<std::map<std::pair<std::string, std::string>, int>> Queue::CountBySession() const {
  std::map<std::pair<std::string, std::string>, int> counts;
  auto names = QueueFileNames(dir_);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    auto data = platform::ReadFile(platform::JoinPath(dir_, name));
    if (!data) continue;
    auto doc = json::Parse(*data);
    if (!doc || !doc->is_object()) continue;
    std::string id(str::TrimSpace(json::GetString(*doc, "session_id")));
    if (const json::Value* meta = json::Find(*doc, "raw_meta"); meta && meta->is_object()) {
      // Trimmed into a string of its own: a view would outlive the member's temporary copy.
      if (std::string parent(str::TrimSpace(json::GetString(*meta, "parent_thread_id"))); !parent.empty()) {
        id = std::move(parent);
      }
    }
    if (id.empty()) continue;
    ++counts[{std::string(str::TrimSpace(json::GetString(*doc, "agent_type"))), id}];
  }
  return counts;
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
  auto lock = platform::FileLock::TryAcquire(lockPath_, platform::FileLockOptions{.stale_after = kLockTakeoverAge});
  // A lock file that cannot be created for another reason is "busy" too: the next flush retries.
  if (!lock) return FlushLock{};
  return FlushLock(std::move(*lock));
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

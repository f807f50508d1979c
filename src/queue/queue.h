// The on-disk upload queue: one compact-JSON file per event in the data home's "queue"
// folder, named so that the order of the names is the order of queueing, and the
// "flush.lock" file that lets one upload at a time run on the machine.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/event.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tl::queue {

// A lock older than this was left by a process that died: every holder bounds its upload far
// below it.
inline constexpr std::chrono::seconds kLockTakeoverAge{300};

struct Item {
  std::string Path;
  model::Event Event;
};

// The flush lock while held. Unlock() (or the destructor) deletes "flush.lock" while it is
// still this holder's (a holder that was taken over leaves its successor's lock alone); a lock
// that was not acquired does nothing.
class FlushLock {
 public:
  FlushLock() = default;
  explicit FlushLock(platform::FileLock lock) : lock_(std::move(lock)) {}

  bool Acquired() const { return lock_.Held(); }
  void Unlock() { lock_.Release(); }

 private:
  platform::FileLock lock_;
};

class Queue {
 public:
  Queue(std::string dir, std::string lock_path) : dir_(std::move(dir)), lockPath_(std::move(lock_path)) {}

  const std::string& Dir() const { return dir_; }
  const std::string& LockPath() const { return lockPath_; }

  // Writes the event as a new queue file and returns its path. With `flush` (a caller that
  // waits for the disk), the event goes through a free slot when one is there, and in either
  // case the file's flush to disk is started and left to flush->Wait(): the event is on disk
  // only once that (or flush->WaitOnDisk()) returns, and a slot's file has its queue name only
  // then (after WaitOnDisk(), a detached copy that took the naming over may still be giving
  // it). Nothing that must follow the event on disk may be written before that wait.
  Result<std::string> Enqueue(const model::Event& event, platform::PendingFlush* flush = nullptr) const;
  // For the holder of the flush lock: moves what writers stopped before their rename left in
  // the slots into the queue (data that does not decode as an event goes in under a ".corrupt"
  // name), then creates the missing slots. Nothing where the system has no slots.
  void TendSlots() const;
  // The slots' folder: hidden inside the queue folder, so no listing or count of the queue
  // sees it.
  std::string SlotDir() const;
  // Every queued event in file-name order. Unreadable files are skipped and left in place;
  // files that do not decode are renamed to their name plus ".corrupt" and skipped.
  Result<std::vector<Item>> List() const;
  // The queued files, without reading them.
  Result<int> Count() const;
  // Queued events by session, keyed by (agent, session id); a sub-agent's event counts for the
  // parent thread it names. Nothing is set aside: a file that cannot be read or decoded now is
  // left for the next upload to judge, and simply not counted.
  Result<std::map<std::pair<std::string, std::string>, int>> CountBySession() const;
  // Deletes the files; one already gone is no failure. The first other failure is returned.
  Status Remove(const std::vector<std::string>& paths) const;
  // Takes the flush lock without waiting: a lock that is not acquired is the answer "busy",
  // not an error. The only error is a lock folder that cannot be created.
  Result<FlushLock> TryLock() const;

 private:
  std::string dir_;
  std::string lockPath_;
};

// The queue of the data home (empty: the default one); fails only when that cannot be found.
Result<Queue> New(const std::string& home);

// Starts `program` (empty: this executable) detached with the arguments "flush" "--once", and
// does not wait for it. `start` replaces the platform's detached start in tests.
Status SpawnFlush(const std::string& program, const platform::DetachedStarter& start = nullptr);

}  // namespace tl::queue

// A lock between processes made of a file that is created exclusively: the one lock of the data
// home ("flush.lock", "policy.json.lock", the lock of a held session). The file holds a random
// token of its holder; its modification time is when it was taken.
//
// A failed write of the token (a full disk) leaves no file, and a lock file that is empty or
// cannot be read holds no one: it is taken over two seconds after it was made, rather than
// once stale.
//
// A lock older than its stale age was left by a process that died and is taken over, by exactly
// one of the processes that find it stale at once: they compete for a claim file named after
// the stale lock's time, created exclusively (itself a lock of this kind, so a claim whose
// holder died is taken over the same way). The claim's winner checks that the lock is still the
// one it saw (same time, same token), removes it and creates its own exclusively. A release
// removes the file only while it still holds the releaser's token, so a holder that was taken
// over (a laptop asleep mid-upload) never deletes its successor's lock.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tl::platform {

struct FileLockOptions {
  std::chrono::seconds stale_after{300};
  // A lock dated more than stale_after in the future (the clock was set back) is stale too.
  bool future_is_stale = false;
};

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // One attempt without waiting. A lock held by another (or a takeover lost) is a FileLock that
  // is not Held(), not an error; the error is a failure to create the file other than its
  // existing (a full disk: then no file is left). The folder must exist. A folder at the path
  // counts as a lock and is taken over once stale, like any other; an empty or unreadable file
  // is taken over once two seconds old.
  static Result<FileLock> TryAcquire(const std::string& path, const FileLockOptions& opts);
  // Tries every `poll` until acquired or `wait` has passed (then: not Held()).
  static Result<FileLock> Acquire(const std::string& path, const FileLockOptions& opts,
                                  std::chrono::milliseconds wait,
                                  std::chrono::milliseconds poll = std::chrono::milliseconds(5));

  bool Held() const { return !path_.empty(); }
  // The lock file still holds this holder's token (it was not taken over meanwhile).
  bool StillHeld() const;
  // Removes the lock file when it still holds this holder's token; then not Held(). Idempotent.
  void Release();

 private:
  FileLock(std::string path, std::string token) : path_(std::move(path)), token_(std::move(token)) {}
  static Result<FileLock> TryAcquireAt(const std::string& path, const FileLockOptions& opts, int depth);

  std::string path_;
  std::string token_;
};

}  // namespace tl::platform

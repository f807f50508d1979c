// A lock between processes that the operating system keeps on an open file (flock on POSIX,
// LockFileEx on Windows) and drops when its holder closes the file or dies. For short sections
// that two processes run on one record: a holder killed mid-section leaves no lock behind for
// the next one to wait out. The lock file itself stays; it holds nothing.
//
// On POSIX the lock belongs to the open file, which a fork without exec shares: release it
// before such a fork, or the copy holds it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tl::platform {

class HeldLock {
 public:
  HeldLock() = default;
  ~HeldLock() { Release(); }
  HeldLock(HeldLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  HeldLock& operator=(HeldLock&& o) noexcept {
    if (this != &o) {
      Release();
      handle_ = o.handle_;
      o.handle_ = kNone;
    }
    return *this;
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Opens (creating it, 0600) the file at `path` and takes its lock, trying every few
  // milliseconds until `wait` has passed; then a HeldLock that is not Held(), not an error.
  // The error is a file that cannot be opened. The folder must exist.
  static Result<HeldLock> Acquire(const std::string& path, std::chrono::milliseconds wait);

  bool Held() const { return handle_ != kNone; }
  void Release();

 private:
  static constexpr intptr_t kNone = -1;
  explicit HeldLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNone;
};

}  // namespace tl::platform

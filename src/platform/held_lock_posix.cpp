/*
 * Polls a non-blocking flock on the opened file until it is granted or a steady-clock deadline
 * passes; the winning descriptor moves into the HeldLock, and Release closes it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/held_lock.h"
#include "platform/sys_error_posix.h"

namespace tl::platform {

using internal::ErrnoText;

Result<HeldLock> HeldLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error("open " + path + ": " + ErrnoText(errno)));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return HeldLock(fd);
    // Saved at once, since close() may overwrite errno before the message is built.
    const int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) {
      ::close(fd);
      return Fail(Error("lock " + path + ": " + ErrnoText(e)));
    }
    // Checked only after a failed try, so a wait of 0 still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return HeldLock();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void HeldLock::Release() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));  // closing the only descriptor drops the lock
  // Makes a second Release, or the destructor after one, a no-op instead of closing a reused
  // descriptor number.
  handle_ = kNone;
}

}  // namespace tl::platform

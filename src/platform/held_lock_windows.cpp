/*
 * Polls LockFileEx on one byte of the opened file until it is granted or a steady-clock deadline
 * passes; the HeldLock keeps the handle as an integer until Release closes it.
 */
#include <chrono>
#include <thread>

#include "platform/held_lock.h"
#include "platform/win_util_windows.h"

namespace tl::platform {

using internal::WidePath;
using internal::WinErrorText;

Result<HeldLock> HeldLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  // Not inheritable: a started program never holds the lock.
  HANDLE h = ::CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE is -1, the same as kNone, so without this return a failed open could pass
  // for a lock merely not held.
  if (h == INVALID_HANDLE_VALUE) return Fail(Error("open " + path + ": " + WinErrorText(::GetLastError())));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Zeroed, so the locked range starts at offset 0 for every holder; Windows allows locking past
    // the end, so an empty file works.
    OVERLAPPED at{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return HeldLock(reinterpret_cast<intptr_t>(h));
    }
    const DWORD e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
      ::CloseHandle(h);
      return Fail(Error("lock " + path + ": " + WinErrorText(e)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::CloseHandle(h);
      return HeldLock();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void HeldLock::Release() {
  if (handle_ == kNone) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the lock goes with the handle
  handle_ = kNone;
}

}  // namespace tl::platform

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/signals_internal.h"

namespace tl::platform::internal {
namespace {

// The self-pipe: write(2) is one of the few calls a handler may make, and the waiter blocks in
// read(2) on the other end instead of polling the flag.
int gPipe[2] = {-1, -1};

void Poke() {
  if (gPipe[1] < 0) return;
  const char b = 1;
  // A full pipe already holds a wake-up: the lost byte changes nothing.
  [[maybe_unused]] auto n = write(gPipe[1], &b, 1);
}

extern "C" void onSignal(int) {
  const int saved = errno;
  gSignalled.store(true);
  Poke();
  errno = saved;
}

}  // namespace

void InstallSignalHandlers() {
  if (gPipe[0] < 0 && pipe(gPipe) == 0) {
    for (int fd : gPipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(gPipe[1], F_SETFL, fcntl(gPipe[1], F_GETFL) | O_NONBLOCK);
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void RestoreSignalHandlers() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  for (int& fd : gPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void WaitForSignalOrWake() {
  if (gPipe[0] < 0) {
    // No pipe could be made: fall back to looking at the flag now and then.
    usleep(200 * 1000);
    return;
  }
  char buf[16];
  while (read(gPipe[0], buf, sizeof buf) < 0 && errno == EINTR) {
  }
}

void WakeSignalWaiter() { Poke(); }

}  // namespace tl::platform::internal

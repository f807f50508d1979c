#include "platform/signals.h"

#include <atomic>
#include <memory>
#include <thread>

#include "platform/signals_internal.h"

namespace tl::platform {

namespace internal {
std::atomic<bool> gSignalled{false};
}  // namespace internal

std::pair<Context, std::function<void()>> WithInterruptSignals(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  internal::gSignalled.store(false);
  internal::InstallSignalHandlers();
  // The handlers only set a flag and wake the watcher (all a handler may safely do); the
  // watcher turns the flag into the end of the context. It sleeps until then: an idle program
  // does not wake for it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher([stop, cancel = cancel] {
    while (!stop->load()) {
      if (internal::gSignalled.load()) {
        cancel();
        return;
      }
      internal::WaitForSignalOrWake();
    }
  });
  auto shared = std::make_shared<std::thread>(std::move(watcher));
  std::function<void()> done = [stop, shared, cancel = cancel] {
    stop->store(true);
    internal::WakeSignalWaiter();
    cancel();
    if (shared->joinable()) shared->join();
    internal::RestoreSignalHandlers();
  };
  return {ctx, done};
}

}  // namespace tl::platform

// Interrupt and terminate signals as the end of a context: SIGINT and SIGTERM on POSIX, the
// console control events (Ctrl+C, Ctrl+Break, close, log-off, shut-down) on Windows.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"

namespace tl::platform {

// A child of parent that ends when the process receives an interrupt or terminate signal. The
// returned function stops listening and restores the default handling; call it before the
// context goes away. One listener at a time per process.
std::pair<Context, std::function<void()>> WithInterruptSignals(const Context& parent);

}  // namespace tl::platform

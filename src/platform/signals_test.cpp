#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tl::platform {
namespace {

#ifndef _WIN32
TEST(InterruptSignals, ATerminateSignalEndsTheContextAndStopRestores) {
  auto [ctx, stop] = WithInterruptSignals(Context::Background());
  EXPECT_FALSE(ctx.Done());
  std::raise(SIGTERM);  // handled: the process goes on
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(10)));
  stop();

  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, stop2] = WithInterruptSignals(parent);
  cancel();  // the parent's end ends it too
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(10)));
  stop2();
}
#endif

}  // namespace
}  // namespace tl::platform

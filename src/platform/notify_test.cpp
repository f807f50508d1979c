/*
 * Checks ShowNotification by pointing PATH into a temporary home and recording the process start
 * instead of running it. The tests are built on POSIX systems only, as they expect notify-send.
 */
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/notify.h"
#include "testutil/testutil.h"

namespace tl::platform {
namespace {

#ifndef _WIN32
TEST(ShowNotification, UsesNotifySendWhenPresentAndEndsItsOptions) {
  testutil::TestHomes homes;
  std::string bin = homes.user().Write("bin/notify-send", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(Chmod(bin, 0755));
  homes.env().Set("PATH", homes.user().Path("bin"));
  testutil::RecordingStarter rec;
  ASSERT_TRUE(ShowNotification("-title", "body", rec.AsStarter()).has_value());
  auto starts = rec.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, bin);
  // The leading "-" of the title shows that "--" comes before the caller's text.
  std::vector<std::string> want{"--app-name=TraceLoom", "--expire-time=5000", "--", "-title", "body"};
  EXPECT_EQ(starts[0].args, want);
}

TEST(ShowNotification, SaysSoWithoutANotifier) {
  testutil::TestHomes homes;
  // Nothing is written under this directory, so the lookup has no program to find.
  homes.env().Set("PATH", homes.user().Path("empty"));
  testutil::RecordingStarter rec;
  auto st = ShowNotification("t", "b", rec.AsStarter());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrNoNotifier));
  EXPECT_TRUE(rec.Starts().empty());
}
#endif

}  // namespace
}  // namespace tl::platform

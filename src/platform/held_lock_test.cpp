#include "platform/held_lock.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::platform {
namespace {

using namespace std::chrono_literals;

// One holder at a time, even between two opens of one process; the lock goes with a release
// or the holder's end (moved-from and destroyed holders), and the file stays for the next.
TEST(HeldLockTest, OneHolderUntilReleaseOrEnd) {
  testutil::TempDir dir;
  const std::string path = dir.Path("codex.lock");
  auto first = HeldLock::Acquire(path, 0ms);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Held());
  auto second = HeldLock::Acquire(path, 30ms);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Held());

  HeldLock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  EXPECT_FALSE(HeldLock::Acquire(path, 0ms)->Held());
  moved.Release();
  {
    auto again = HeldLock::Acquire(path, 0ms);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->Held());
  }
  EXPECT_TRUE(HeldLock::Acquire(path, 0ms)->Held());  // the scope's end let it go
  EXPECT_TRUE(Exists(path));

  EXPECT_FALSE(HeldLock::Acquire(dir.Path("no/such/folder/x.lock"), 0ms));
}

}  // namespace
}  // namespace tl::platform

/*
 * Checks how a context ends and what that does to its relatives, by building small trees from
 * Background(), ending one node by cancel or deadline, and reading the state of the others. Waits
 * of an hour stand where a missed wake-up would show as a hang, so a quick finish is itself part
 * of the result.
 */
#include "base/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tl {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  // Without a deadline Remaining() gives 365 days, which is why a bound of 24h holds.
  EXPECT_GT(bg.Remaining(), 24h);
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = Context::WithCancel(Context::Background());

  cancelGrandchild();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done()) << "cancelling a child must not end its parent";

  auto [late, cancelLate] = Context::WithCancel(child);
  // The cancel walks down from parent to child and on to `late`. It also meets the grandchild,
  // which returns early because its reason is already set.
  cancelParent();
  for (const Context* c : {&parent, &child, &late}) {
    EXPECT_TRUE(c->Done());
    ASSERT_TRUE(c->Err().has_value());
    EXPECT_TRUE(c->Err()->Is(ErrCanceled));
    EXPECT_EQ(c->Err()->message(), "context canceled");
  }
  // Background keeps no list of children, so two trees started from it share no path a cancel
  // could take.
  EXPECT_FALSE(sibling.Done());

  // A child of an ended context starts ended; cancelling twice is harmless.
  auto [after, cancelAfter] = Context::WithCancel(parent);
  EXPECT_TRUE(after.Done());
  cancelParent();
  cancelChild();
  cancelAfter();
  cancelLate();
  cancelSibling();
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
}

TEST(ContextTest, DeadlinesAreInheritedAndTighten) {
  auto now = Context::Clock::now();
  auto [outer, cancelOuter] = Context::WithDeadline(Context::Background(), now + 1h);
  auto [inner, cancelInner] = Context::WithDeadline(outer, now + 2h);  // cannot extend the parent's
  auto [tight, cancelTight] = Context::WithDeadline(outer, now + 1min);
  auto [plain, cancelPlain] = Context::WithCancel(tight);
  // A new context first inherits the nearest deadline, then replaces it only with an earlier one:
  // 2h loses to the outer 1h, 1min wins, and `plain` copies that 1min from `tight`.
  EXPECT_EQ(inner.Deadline(), now + 1h);
  EXPECT_EQ(tight.Deadline(), now + 1min);
  EXPECT_EQ(plain.Deadline(), now + 1min);
  EXPECT_LE(plain.Remaining(), 1min);
  EXPECT_FALSE(plain.Done());

  auto [past, cancelPast] = Context::WithDeadline(outer, now - 1s);
  // No cancel has run here; Done() finds the end by comparing the deadline with the clock.
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err()->Is(ErrDeadlineExceeded));
  EXPECT_EQ(past.Remaining(), Context::Clock::duration::zero());
  cancelPast();  // cancelling after the deadline keeps the deadline's reason
  EXPECT_TRUE(past.Err()->Is(ErrDeadlineExceeded));

  auto [child, cancelChild] = Context::WithCancel(past);
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
  // The search for an end goes from a state up through its parents, so a child's passed deadline
  // leaves `outer` live.
  EXPECT_FALSE(outer.Done());
  cancelOuter();
  cancelInner();
  cancelTight();
  cancelPlain();
  cancelChild();
}

TEST(ContextTest, ShortTimeoutEnds) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // WaitFor returns once the deadline passes, well before its own limit.
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  cancel();
}

TEST(ContextTest, WaitForWakesOnAncestorCancel) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::atomic<bool> woke{false};
  std::thread waiter([&, c = child] {
    woke = c.WaitFor(1h);
  });
  // Gives the waiter time to block. If the cancel still came first the test would pass too, since
  // WaitFor checks the reason before it sleeps.
  std::this_thread::sleep_for(10ms);
  cancelParent();
  waiter.join();  // would hang for an hour if the cancel did not reach the child's signal
  EXPECT_TRUE(woke);
  cancelChild();
}

TEST(ContextTest, WaitForTimesOutWhileLive) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(ctx.WaitFor(1h));
}

TEST(ContextTest, ChildrenCreatedDuringCancelAllEnd) {
  // Children registered while the parent is being cancelled must still be woken.
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    std::vector<std::thread> makers;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i) {
      // Each thread may create its child before, during or after the cancel; it either registers
      // and is woken or starts already ended, so all four must count.
      makers.emplace_back([&, p = parent] {
        auto [c, cancelC] = Context::WithCancel(p);
        if (c.WaitFor(1h)) ++woke;
        cancelC();
      });
    }
    cancelParent();
    for (auto& t : makers) t.join();
    EXPECT_EQ(woke, 4);
  }
}

TEST(ContextTest, CancelFuncOutlivingContextIsSafe) {
  Context::CancelFunc cancel;
  {
    // `ctx` is the only owner of the state, as the cancel function holds just a weak pointer.
    auto [ctx, c] = Context::WithCancel(Context::Background());
    cancel = c;
  }
  cancel();  // the state is gone; nothing to do
  SUCCEED();
}

}  // namespace
}  // namespace tl

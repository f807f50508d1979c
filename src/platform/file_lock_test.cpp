#include "platform/file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "testutil/full_disk.h"
#include "testutil/testutil.h"

namespace tl::platform {
namespace {

using namespace std::chrono_literals;

constexpr FileLockOptions kOpts{.stale_after = std::chrono::seconds(300)};

class FileLockTest : public ::testing::Test {
 protected:
  std::string Lock() const { return homes_.data_home() + "/flush.lock"; }
  testutil::TestHomes homes_;
};

// Whatever sits at the lock's path is a held lock until its age passes, unless it is a file
// without a token (empty or unreadable): no holder writes one, so it is taken at once. Then
// exactly it is replaced by a lock of ours.
TEST_F(FileLockTest, WhatSitsAtThePathIsTakenOverOnceStale) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> kinds = {
      {"another holder's token", [](const std::string& p) { ASSERT_TRUE(WriteFile(p, "0123")); }},
      {"an empty file", [](const std::string& p) { ASSERT_TRUE(WriteFile(p, "")); }},
      {"an unreadable file", [](const std::string& p) { ASSERT_TRUE(WriteFile(p, "x", 0)); }},
      {"an empty folder", [](const std::string& p) { ASSERT_TRUE(MkdirAll(p)); }},
      {"a folder with files", [](const std::string& p) {
         ASSERT_TRUE(MkdirAll(p + "/inner"));
         ASSERT_TRUE(WriteFile(p + "/inner/f", "x"));
       }},
  };
  for (const auto& kind : kinds) {
    for (bool stale : {false, true}) {
      (void)RemoveAll(Lock());
      kind.make(Lock());
      ASSERT_TRUE(SetModTime(Lock(), Now() - (stale ? 301s : 10s)));
      // Root reads the "unreadable" file all the same.
      auto token = ReadFile(Lock());
      const bool tokenless = !IsDir(Lock()) && (!token || token->empty());
      auto got = FileLock::TryAcquire(Lock(), kOpts);
      ASSERT_TRUE(got) << kind.name << ": " << got.error().message();
      EXPECT_EQ(got->Held(), stale || tokenless) << kind.name << (stale ? " (stale)" : " (fresh)");
      if (got->Held()) {
        EXPECT_TRUE(got->StillHeld()) << kind.name;
        EXPECT_EQ(ReadFile(Lock())->size(), 32u) << kind.name;
        got->Release();
        EXPECT_FALSE(Exists(Lock())) << kind.name;
      } else {
        EXPECT_TRUE(Exists(Lock())) << kind.name << ": a held lock is left alone";
      }
      auto entries = ReadDir(homes_.data_home());
      for (const auto& e : *entries) EXPECT_EQ(e.name.find("takeover"), std::string::npos) << kind.name << ": " << e.name;
    }
  }
}

TEST_F(FileLockTest, ReleaseLeavesASuccessorsLock) {
  auto first = FileLock::TryAcquire(Lock(), kOpts);
  ASSERT_TRUE(first && first->Held());
  // Asleep past the stale age: another process takes over.
  ASSERT_TRUE(SetModTime(Lock(), Now() - 301s));
  auto second = FileLock::TryAcquire(Lock(), kOpts);
  ASSERT_TRUE(second && second->Held());
  EXPECT_FALSE(first->StillHeld());
  first->Release();
  EXPECT_TRUE(Exists(Lock())) << "the old holder's release deletes nothing of the new one";
  EXPECT_TRUE(second->StillHeld());
  auto third = FileLock::TryAcquire(Lock(), kOpts);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->Held());
  second->Release();
  EXPECT_FALSE(Exists(Lock()));
}

TEST_F(FileLockTest, AClaimLeftByADeadTakerIsTakenOverToo) {
  ASSERT_TRUE(WriteFile(Lock(), "dead"));
  ASSERT_TRUE(SetModTime(Lock(), Now() - 400s));
  // The claim is named after the stale lock's time, as the taker that died saw it.
  const std::string claim = Lock() + ".takeover-" + std::to_string(UnixNano(Stat(Lock())->mod_time));
  ASSERT_TRUE(WriteFile(claim, "dead taker"));
  ASSERT_TRUE(SetModTime(claim, Now() - 301s));
  auto got = FileLock::TryAcquire(Lock(), kOpts);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Held());
  EXPECT_FALSE(Exists(claim));
}

TEST_F(FileLockTest, FutureLocksAndWaiting) {
  ASSERT_TRUE(WriteFile(Lock(), "x"));
  ASSERT_TRUE(SetModTime(Lock(), Now() + 3600s));
  auto plain = FileLock::TryAcquire(Lock(), {.stale_after = 5s});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Held()) << "a lock from the future is not old";
  auto future = FileLock::TryAcquire(Lock(), {.stale_after = 5s, .future_is_stale = true});
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->Held()) << "unless the caller counts it stale";
  future->Release();

  // Acquire waits for a release, and gives up without an error.
  auto held = FileLock::TryAcquire(Lock(), kOpts);
  ASSERT_TRUE(held && held->Held());
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held->Release();
  });
  auto waited = FileLock::Acquire(Lock(), kOpts, 5000ms);
  releaser.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->Held());
  auto gave_up = FileLock::Acquire(Lock(), kOpts, 30ms);
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(gave_up->Held());

  auto nofolder = FileLock::TryAcquire(homes_.data_home() + "/none/x.lock", kOpts);
  ASSERT_FALSE(nofolder);
  EXPECT_TRUE(nofolder.error().Is(ErrNotExist));
}

// Racing takers of a free lock too: none of them may see another's lock before its token is in
// it and take it for an abandoned one.
TEST_F(FileLockTest, RacingTakersOfAStaleOrFreeLockLeaveOneHolder) {
  for (int round = 0; round < 60; ++round) {
    if (round % 2 == 0) {
      ASSERT_TRUE(WriteFile(Lock(), "dead"));
      ASSERT_TRUE(SetModTime(Lock(), Now() - 301s));
    }
    std::atomic<int> holders{0};
    std::atomic<bool> go{false};
    std::vector<FileLock> locks(8);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < locks.size(); ++i) {
      ts.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        auto got = FileLock::TryAcquire(Lock(), kOpts);
        if (got && got->Held()) {
          ++holders;
          locks[i] = std::move(*got);
        }
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(holders.load(), 1) << "round " << round;
    for (auto& l : locks) l.Release();
    EXPECT_FALSE(Exists(Lock()));
  }
}

class FileLockFullDiskTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::string Lock() const { return homes_.data_home() + "/flush.lock"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    auto entries = ReadDir(homes_.data_home());
    for (const auto& e : *entries) {
      if (e.name != ".filler") out.push_back(e.name);
    }
    return out;
  }
  testutil::TestHomes homes_;
};

// A lock whose token cannot be written is not taken and leaves no file, neither the lock nor a
// takeover's claim; once there is room the next attempt gets the lock at once.
TEST_P(FileLockFullDiskTest, AFailedWriteLeavesNothingHeld) {
  std::string why_not;
  auto disk = testutil::MakeFullDisk(GetParam(), homes_.data_home(), &why_not);
  if (!disk) GTEST_SKIP() << why_not;
  disk->Fill();
  for (int i = 0; i < 5; ++i) {
    auto got = FileLock::TryAcquire(Lock(), kOpts);
    EXPECT_FALSE(got && got->Held()) << "attempt " << i;
    EXPECT_THAT(Names(), ::testing::IsEmpty()) << "attempt " << i;
  }
  // A stale lock found on the full disk: its takeover's claim is not left behind either.
  disk->MakeRoom();
  ASSERT_TRUE(WriteFile(Lock(), "dead"));
  ASSERT_TRUE(SetModTime(Lock(), Now() - 301s));
  disk->Fill();
  for (int i = 0; i < 5; ++i) {
    auto got = FileLock::TryAcquire(Lock(), kOpts);
    EXPECT_FALSE(got && got->Held()) << "attempt " << i;
  }
  for (const auto& name : Names()) EXPECT_EQ(name.find("takeover"), std::string::npos) << name;

  disk->MakeRoom();
  auto got = FileLock::Acquire(Lock(), kOpts, 0ms);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Held());
  EXPECT_EQ(ReadFile(Lock())->size(), 32u);
}

INSTANTIATE_TEST_SUITE_P(Disks, FileLockFullDiskTest, ::testing::ValuesIn(testutil::FullDiskKinds()),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace tl::platform

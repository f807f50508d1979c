#include "queue/queue.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <thread>

#include "base/time.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "testutil/full_disk.h"
#include "testutil/testutil.h"

namespace tl::queue {
namespace {

using ::testing::ElementsAre;

model::Event Ev(const std::string& uid) {
  model::Event e;
  e.EventUID = uid;
  e.AgentType_ = "codex";
  e.HookEvent_ = "turn_complete";
  e.SessionID = "s1";
  e.Prompt = "fix <the> bug & test";
  return e;
}

std::vector<std::string> UIDs(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Event.EventUID);
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (auto entries = platform::ReadDir(dir)) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

class QueueTest : public ::testing::Test {
 protected:
  QueueTest() : q_(*New("")) {}
  testutil::TestHomes homes_;
  Queue q_;
};

TEST_F(QueueTest, LivesInTheDataHome) {
  EXPECT_EQ(q_.Dir(), platform::JoinPath(homes_.data_home(), "queue"));
  EXPECT_EQ(q_.LockPath(), platform::JoinPath(homes_.data_home(), "flush.lock"));
}

TEST_F(QueueTest, EnqueueWritesOneFilePerEventInQueueOrder) {
  EXPECT_THAT(*q_.List(), ::testing::IsEmpty()) << "a missing folder is an empty queue";
  EXPECT_EQ(*q_.Count(), 0);

  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    want.push_back("evt_" + std::to_string(i));
    ASSERT_TRUE(q_.Enqueue(Ev(want.back())));
  }
  auto items = q_.List();
  ASSERT_TRUE(items);
  EXPECT_EQ(UIDs(*items), want) << "events queued one after the other list in that order";
  EXPECT_EQ(*q_.Count(), 50);

  const Item& first = items->front();
  const std::string name = platform::BaseName(first.Path);
  ASSERT_EQ(name.size(), 20 + 1 + 8 + 5) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789"), 20u) << name;
  EXPECT_EQ(name[20], '-');
  EXPECT_EQ(name.substr(21, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_TRUE(name.ends_with(".json"));
  EXPECT_EQ(*platform::ReadFile(first.Path), model::MarshalEvent(Ev("evt_0"))) << "compact JSON, no newline";
  TL_EXPECT_MODE(first.Path, 0600);
  TL_EXPECT_MODE(q_.Dir(), 0700);
  EXPECT_EQ(first.Event.Prompt, "fix <the> bug & test");
}

TEST_F(QueueTest, ListingSetsAsideWhatDoesNotDecodeAndIgnoresHiddenFiles) {
  ASSERT_TRUE(q_.Enqueue(Ev("evt_good")));
  const std::string bad = homes_.data().Write("queue/00000000000000000001-deadbeef.json", "garbage");
  homes_.data().Write("queue/.00000000000000000002-cafebabe.json.tmp", model::MarshalEvent(Ev("evt_half")));
  ASSERT_TRUE(platform::MkdirAll(platform::JoinPath(q_.Dir(), "00000000000000000003-00000000.json")));
  homes_.data().Write("queue/00000000000000000004-00000000.txt", model::MarshalEvent(Ev("evt_other")));
  EXPECT_EQ(*q_.Count(), 2) << "the good file and the undecodable one";

  auto items = q_.List();
  ASSERT_TRUE(items);
  EXPECT_THAT(UIDs(*items), ElementsAre("evt_good"));
  EXPECT_FALSE(platform::Exists(bad));
  EXPECT_EQ(*platform::ReadFile(bad + ".corrupt"), "garbage") << "set aside, never deleted";
  EXPECT_EQ(*q_.Count(), 1);
  EXPECT_THAT(UIDs(*q_.List()), ElementsAre("evt_good"));
}

TEST_F(QueueTest, AWaitedEnqueueGoesThroughASlotAndTheFlushPutsItBack) {
  if (!platform::SlotsSupported()) GTEST_SKIP() << "no slots on this system";
  // A fresh home has no slots: the plain write, left to the caller's wait.
  platform::PendingFlush flush;
  ASSERT_TRUE(q_.Enqueue(Ev("evt_plain"), &flush));
  EXPECT_TRUE(flush.Active());
  ASSERT_TRUE(flush.Wait());

  q_.TendSlots();
  const std::vector<std::string> full = {"slot-0", "slot-1", "slot-2", "slot-3"};
  EXPECT_EQ(Names(q_.SlotDir()), full);
  auto path = q_.Enqueue(Ev("evt_slot"), &flush);
  ASSERT_TRUE(path);
  ASSERT_TRUE(flush.Wait());
  EXPECT_EQ(*platform::ReadFile(*path), model::MarshalEvent(Ev("evt_slot")));
  TL_EXPECT_MODE(*path, 0600);
  EXPECT_EQ(Names(q_.SlotDir()).size(), 3u);
  // An event larger than a slot, and a caller that does not wait, take the plain write.
  model::Event big = Ev("evt_big");
  big.Prompt = std::string(size_t(platform::kSlotSize), 'p');
  ASSERT_TRUE(q_.Enqueue(big, &flush));
  EXPECT_TRUE(flush.Active());
  ASSERT_TRUE(flush.Wait());
  ASSERT_TRUE(q_.Enqueue(Ev("evt_unwaited")));
  EXPECT_EQ(Names(q_.SlotDir()).size(), 3u);

  EXPECT_THAT(UIDs(*q_.List()), ElementsAre("evt_plain", "evt_slot", "evt_big", "evt_unwaited"));
  EXPECT_EQ(*q_.Count(), 4) << "the slots' folder is no queued file";
  q_.TendSlots();
  EXPECT_EQ(Names(q_.SlotDir()), full);
}

TEST_F(QueueTest, TendingMovesWhatAStoppedWriterLeftInASlotIntoTheQueue) {
  if (!platform::SlotsSupported()) GTEST_SKIP() << "no slots on this system";
  ASSERT_TRUE(q_.Enqueue(Ev("evt_before")));
  q_.TendSlots();
  auto filled = [](const std::string& data) {
    std::string s(size_t(platform::kSlotSize), ' ');
    return s.replace(0, data.size(), data);
  };
  // Stopped before the cut, after the cut, and a writer that never finished its record.
  homes_.data().Write("queue/.slots/slot-1", filled(model::MarshalEvent(Ev("evt_uncut"))));
  homes_.data().Write("queue/.slots/slot-2", model::MarshalEvent(Ev("evt_cut")));
  homes_.data().Write("queue/.slots/slot-3", filled(R"({"event_uid":"evt_ha)"));
  q_.TendSlots();
  auto items = q_.List();
  ASSERT_TRUE(items);
  EXPECT_THAT(UIDs(*items), ::testing::UnorderedElementsAre("evt_before", "evt_uncut", "evt_cut"));
  for (const auto& item : *items) EXPECT_EQ(*platform::ReadFile(item.Path), model::MarshalEvent(item.Event));
  int corrupt = 0;
  for (const auto& name : Names(q_.Dir())) {
    if (!name.ends_with(".corrupt")) continue;
    ++corrupt;
    EXPECT_EQ(*platform::ReadFile(platform::JoinPath(q_.Dir(), name)), R"({"event_uid":"evt_ha)")
        << "set aside, never overwritten";
  }
  EXPECT_EQ(corrupt, 1);
  EXPECT_EQ(Names(q_.SlotDir()), (std::vector<std::string>{"slot-0", "slot-1", "slot-2", "slot-3"}));
  for (const auto& name : Names(q_.SlotDir())) {
    EXPECT_EQ(*platform::ReadFile(platform::JoinPath(q_.SlotDir(), name)), std::string(size_t(platform::kSlotSize), ' '));
  }
}

TEST_F(QueueTest, CountsBySessionWithSubAgentsUnderTheirParentAndSetsNothingAside) {
  EXPECT_THAT(*q_.CountBySession(), ::testing::IsEmpty()) << "a missing folder holds no session";
  auto ev = [](const std::string& agent, const std::string& session, const std::string& parent = "") {
    model::Event e = Ev("u");
    e.AgentType_ = agent;
    e.SessionID = session;
    if (!parent.empty()) e.RawMeta["parent_thread_id"] = parent;
    return e;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q_.Enqueue(ev("codex", "root")));
  ASSERT_TRUE(q_.Enqueue(ev("codex", "child", "root")));
  ASSERT_TRUE(q_.Enqueue(ev("claude-code", "root")));  // the same id under another agent
  ASSERT_TRUE(q_.Enqueue(ev("codex", " ")));            // no session to count it for
  const std::string bad = homes_.data().Write("queue/00000000000000000001-deadbeef.json", "garbage");
  homes_.data().Write("queue/.00000000000000000002-cafebabe.json.tmp", model::MarshalEvent(ev("codex", "root")));

  auto counts = q_.CountBySession();
  ASSERT_TRUE(counts);
  using Key = std::pair<std::string, std::string>;
  EXPECT_THAT(*counts, ElementsAre(std::pair{Key{"claude-code", "root"}, 1}, std::pair{Key{"codex", "root"}, 4}));
  EXPECT_TRUE(platform::Exists(bad)) << "a read for counting moves nothing";
}

// A file that decodes as JSON but is no event we wrote would go out as an empty event with
// event_uid "": it is set aside as undecodable instead.
TEST_F(QueueTest, FilesOfTheWrongKindsAreSetAside) {
  struct Case {
    const char* name;
    std::string content;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"wrong kinds", R"({"event_uid":5,"tokens":"many"})", false},
      {"blank event_uid", R"({"event_uid":"  ","agent_type":"codex"})", false},
      {"no event_uid", R"({"agent_type":"codex"})", false},
      {"token of the wrong kind", R"({"event_uid":"u1","tokens":{"input_tokens":"9"}})", false},
      {"tool list with a number", R"({"event_uid":"u2","tools_used":["Edit",3]})", false},
      {"project name a number", R"({"event_uid":"u3","project":{"name":7}})", false},
      {"nulls are absent members", R"({"event_uid":"u4","model":null,"tokens":null})", true},
      {"unknown members are ignored", R"({"event_uid":"u5","extra":[1,2]})", true},
  };
  ASSERT_TRUE(platform::MkdirAll(q_.Dir()));
  auto path_of = [&](size_t i) { return platform::JoinPath(q_.Dir(), fmt::format("{:020d}-{:08x}.json", i + 1, i)); };
  for (size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(platform::WriteFile(path_of(i), cases[i].content));
  auto items = q_.List();
  ASSERT_TRUE(items);
  std::vector<std::string> listed = UIDs(*items);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(platform::Exists(path_of(i)), cases[i].listed) << cases[i].name;
    EXPECT_EQ(platform::Exists(path_of(i) + ".corrupt"), !cases[i].listed) << cases[i].name;
  }
  EXPECT_THAT(listed, ElementsAre("u4", "u5"));
}

TEST_F(QueueTest, RemoveTakesAGoneFileForRemoved) {
  auto a = q_.Enqueue(Ev("a"));
  auto b = q_.Enqueue(Ev("b"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(platform::RemoveFile(*a));
  EXPECT_TRUE(q_.Remove({*a, *b}));
  EXPECT_EQ(*q_.Count(), 0);
}

TEST_F(QueueTest, LockIsExclusiveAndReleased) {
  auto first = q_.TryLock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Acquired());
  EXPECT_EQ(platform::ReadFile(q_.LockPath())->size(), 32u) << "the holder's token";
  TL_EXPECT_MODE(q_.LockPath(), 0600);

  auto second = q_.TryLock();
  ASSERT_TRUE(second) << "a held lock is an answer, not an error";
  EXPECT_FALSE(second->Acquired());
  second->Unlock();
  EXPECT_TRUE(platform::Exists(q_.LockPath())) << "a lock not acquired deletes nothing";

  first->Unlock();
  EXPECT_FALSE(platform::Exists(q_.LockPath()));
  {
    auto scoped = q_.TryLock();
    ASSERT_TRUE(scoped && scoped->Acquired());
  }
  EXPECT_FALSE(platform::Exists(q_.LockPath())) << "released when it goes out of scope";
}

// A lock with its holder's token is taken over once stale; an empty one, as a writer that died
// before writing its token left it, holds no one and is taken within seconds.
TEST_F(QueueTest, OnlyAStaleOrEmptyLockIsTakenOver) {
  struct Case {
    int age_seconds;
    const char* content;
    bool acquired;
  };
  const std::string token(32, 'a');
  for (const Case c : {Case{10, token.c_str(), false}, Case{299, token.c_str(), false}, Case{301, token.c_str(), true},
                       Case{3600, token.c_str(), true}, Case{0, "", false}, Case{3, "", true},
                       Case{10, "", true}}) {
    ASSERT_TRUE(platform::CreateExclusive(q_.LockPath(), c.content));
    const Time taken = Now() - std::chrono::seconds(c.age_seconds);
    ASSERT_TRUE(platform::SetModTime(q_.LockPath(), taken));
    auto lock = q_.TryLock();
    ASSERT_TRUE(lock) << c.age_seconds;
    EXPECT_EQ(lock->Acquired(), c.acquired) << c.age_seconds;
    auto now = platform::ReadFile(q_.LockPath());
    ASSERT_TRUE(now) << c.age_seconds;
    EXPECT_EQ(*now != c.content, c.acquired) << c.age_seconds << ": a taken-over lock is a new one";
    EXPECT_EQ(now->size(), c.acquired ? 32u : std::string_view(c.content).size()) << c.age_seconds;
    lock->Unlock();
    ASSERT_TRUE(platform::RemoveFile(q_.LockPath()));
    EXPECT_THAT(Names(homes_.data_home()), ::testing::Not(::testing::Contains(::testing::HasSubstr("takeover"))));
  }
}

class QueueFullDiskTest : public QueueTest, public ::testing::WithParamInterface<std::string> {};

// A flush lock whose token could not be written is not left behind: the first flush after the
// disk has room takes the lock, rather than every flush finding it "in progress" for minutes.
TEST_P(QueueFullDiskTest, AFailedLockWriteLeavesNoLock) {
  std::string why_not;
  auto disk = testutil::MakeFullDisk(GetParam(), homes_.data_home(), &why_not);
  if (!disk) GTEST_SKIP() << why_not;
  disk->Fill();
  for (int i = 0; i < 3; ++i) {
    auto lock = q_.TryLock();
    ASSERT_TRUE(lock) << "busy, not an error";
    EXPECT_FALSE(lock->Acquired()) << "attempt " << i;
    EXPECT_FALSE(platform::Exists(q_.LockPath())) << "attempt " << i;
  }
  disk->MakeRoom();
  auto lock = q_.TryLock();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->Acquired());
  EXPECT_THAT(Names(homes_.data_home()), ::testing::Not(::testing::Contains(::testing::HasSubstr("tmp"))));
}

INSTANTIATE_TEST_SUITE_P(Disks, QueueFullDiskTest, ::testing::ValuesIn(testutil::FullDiskKinds()),
                         [](const auto& p) { return p.param; });

TEST_F(QueueTest, RacingTakeoversOfAStaleLockLeaveOneHolder) {
  constexpr int kRounds = 30;
  constexpr int kContenders = 8;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(platform::CreateExclusive(q_.LockPath(), ""));
    ASSERT_TRUE(platform::SetModTime(q_.LockPath(), Now() - std::chrono::hours(1)));
    std::vector<FlushLock> held(kContenders);
    std::latch start(kContenders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kContenders; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto lock = q_.TryLock();
        if (lock) held[static_cast<size_t>(i)] = std::move(*lock);
      });
    }
    for (auto& t : threads) t.join();
    int holders = 0;
    for (const auto& l : held) holders += l.Acquired() ? 1 : 0;
    ASSERT_EQ(holders, 1) << "round " << round;
    EXPECT_TRUE(platform::Exists(q_.LockPath())) << "round " << round;
    held.clear();
    EXPECT_FALSE(platform::Exists(q_.LockPath())) << "round " << round;
    EXPECT_THAT(Names(homes_.data_home()), ::testing::Not(::testing::Contains(::testing::HasSubstr("takeover"))));
  }
}

TEST_F(QueueTest, LockFolderThatCannotBeMadeIsTheOnlyError) {
  const std::string file = homes_.data().Write("not-a-folder", "x");
  Queue q(platform::JoinPath(file, "queue"), platform::JoinPath(file, "flush.lock"));
  EXPECT_FALSE(q.TryLock());
}

TEST(SpawnFlushTest, StartsFlushOnceDetached) {
  testutil::TestHomes homes;
  testutil::RecordingStarter rec;
  ASSERT_TRUE(SpawnFlush("", rec.AsStarter()));
  ASSERT_TRUE(SpawnFlush("/opt/trace-loom/trace-loom-gui", rec.AsStarter()));
  auto starts = rec.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].program, *platform::Executable()) << "an empty path means this executable";
  EXPECT_EQ(starts[1].program, "/opt/trace-loom/trace-loom-gui");
  for (const auto& s : starts) {
    EXPECT_THAT(s.args, ElementsAre("flush", "--once"));
    EXPECT_TRUE(s.env.empty()) << "the caller's environment as it is";
    EXPECT_EQ(s.dir, "");
  }

  rec.FailWith("no such program");
  auto failed = SpawnFlush("/missing", rec.AsStarter());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("no such program"));
}

}  // namespace
}  // namespace tl::queue

// Races of real processes over one data home: writers of one file, takers of one stale lock, a
// flush holder that was taken over, resolution against staging. Each child is a fork of this
// test process calling the library as the hook, the flush or the desktop process would; a
// start file lines them up so that they overlap.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/fs.h"
#include "policy/pending.h"
#include "policy/policy.h"
#include "queue/queue.h"
#include "state/state.h"
#include "testutil/testutil.h"

namespace tl {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process; its return value is the child's exit code.
pid_t Fork(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Children spin until the start file appears, so all of them begin together.
void AwaitStart(const std::string& start) {
  while (!platform::Exists(start)) std::this_thread::yield();
}

class RaceTest : public ::testing::Test {
 protected:
  std::string Home() const { return homes_.data_home(); }
  testutil::TestHomes homes_;
};

// Every read of a state file two processes keep replacing is one of the records written: the
// long one or the short one, whole, never a mix of both.
TEST_F(RaceTest, TwoWritersOfOneStateFileLeaveOnlyWholeRecords) {
  constexpr int kRounds = 2000;  // rounds per writer
  const state::Store store(platform::JoinPath(Home(), "state"));
  const std::string start = platform::JoinPath(Home(), "go");
  auto record = [](int writer, int round) {
    state::SessionState s;
    s.TranscriptOffset = writer * 1'000'000 + round;
    s.LastUserInput = std::string(writer == 1 ? 65536 : 20, char('0' + writer));
    return s;
  };
  std::vector<pid_t> kids;
  for (int w = 1; w <= 2; ++w) {
    kids.push_back(Fork([&, w] {
      AwaitStart(start);
      for (int i = 0; i < kRounds; ++i) {
        if (!store.Save("codex", "s1", record(w, i))) return 2;
      }
      return 0;
    }));
  }
  ASSERT_TRUE(platform::WriteFile(start, ""));
  const std::string path = store.PathFor("codex", "s1");
  int reads = 0, bad = 0;
  std::string example;
  auto check = [&] {
    auto data = platform::ReadFile(path);
    if (!data) return;
    ++reads;
    auto parsed = json::Parse(*data);
    bool whole = false;
    if (parsed && parsed->is_object()) {
      state::SessionState s = state::SessionStateFromJSON(*parsed);
      int w = int(s.TranscriptOffset / 1'000'000);
      whole = (w == 1 || w == 2) && *data == json::Marshal(state::ToJSON(record(w, int(s.TranscriptOffset % 1'000'000))));
    }
    if (!whole) {
      ++bad;
      if (example.empty()) example = std::to_string(data->size()) + " bytes ending " + data->substr(data->size() > 40 ? data->size() - 40 : 0);
    }
  };
  bool running = true;
  while (running) {
    check();
    running = false;
    for (pid_t k : kids) running |= ::waitpid(k, nullptr, WNOHANG) == 0;
  }
  check();
  EXPECT_EQ(bad, 0) << bad << " of " << reads << " reads were no written record, e.g. " << example;
  auto entries = platform::ReadDir(store.Dir());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u) << "no temporary file is left";
}

// Eight processes find one stale policy lock and each adds its own decision: every change
// reported as saved is in the file at the end.
TEST_F(RaceTest, EightTakersOfAStalePolicyLockLoseNoAcknowledgedChange) {
  constexpr int kRounds = 100, kTakers = 8;
  int lost = 0, acknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string home = platform::JoinPath(Home(), "r" + std::to_string(round));
    ASSERT_TRUE(platform::MkdirAll(home));
    const std::string lock = platform::JoinPath(home, "policy.json.lock");
    ASSERT_TRUE(platform::WriteFile(lock, "dead holder"));
    ASSERT_TRUE(platform::SetModTime(lock, Now() - 60s));
    const std::string start = platform::JoinPath(home, "go");
    std::vector<pid_t> kids;
    for (int t = 0; t < kTakers; ++t) {
      kids.push_back(Fork([&, t] {
        AwaitStart(start);
        auto r = policy::UpdatePolicy(home, [&](policy::Policy& p) {
          policy::SessionDecision d;
          d.SessionKey = "codex:s" + std::to_string(t);
          d.AgentType = "codex";
          d.SessionID = "s" + std::to_string(t);
          d.Decision = "allow";
          p.SessionDecisions[d.SessionKey] = d;
        });
        return r ? 0 : 3;
      }));
    }
    ASSERT_TRUE(platform::WriteFile(start, ""));
    std::vector<int> codes;
    for (pid_t k : kids) codes.push_back(WaitExit(k));
    auto loaded = policy::LoadFrom(home);
    ASSERT_FALSE(loaded.error) << loaded.error->message();
    for (int t = 0; t < kTakers; ++t) {
      if (codes[size_t(t)] != 0) continue;
      ++acknowledged;
      if (!loaded.policy.SessionDecisions.contains("codex:s" + std::to_string(t))) ++lost;
    }
    EXPECT_FALSE(platform::Exists(lock)) << "round " << round << ": the lock is released";
  }
  EXPECT_EQ(lost, 0) << lost << " of " << acknowledged << " acknowledged changes lost over " << kRounds << " rounds";
  EXPECT_EQ(acknowledged, kRounds * kTakers) << "a stale lock must not make writers give up";
}

// A flush that holds the lock past its stale age (asleep mid-upload) is taken over; its late
// release must leave the new holder's lock, so a third flush still finds it busy.
TEST_F(RaceTest, ATakenOverFlushHolderLeavesTheNewLock) {
  constexpr int kRounds = 20;
  int broken = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string home = platform::JoinPath(Home(), "f" + std::to_string(round));
    auto q = queue::New(home);
    ASSERT_TRUE(q);
    const std::string held = platform::JoinPath(home, "old-holds");
    const std::string release = platform::JoinPath(home, "old-releases");
    const std::string released = platform::JoinPath(home, "old-released");
    ASSERT_TRUE(platform::MkdirAll(home));
    pid_t old_holder = Fork([&] {
      auto lock = q->TryLock();
      if (!lock || !lock->Acquired()) return 4;
      if (!platform::WriteFile(held, "")) return 5;
      AwaitStart(release);
      lock->Unlock();
      return platform::WriteFile(released, "") ? 0 : 6;
    });
    while (!platform::Exists(held)) std::this_thread::sleep_for(1ms);
    // The old holder has slept past the takeover age.
    ASSERT_TRUE(platform::SetModTime(q->LockPath(), Now() - queue::kLockTakeoverAge - 1s));
    auto taker = q->TryLock();
    ASSERT_TRUE(taker);
    ASSERT_TRUE(taker->Acquired()) << "a lock past its age is taken over";
    ASSERT_TRUE(platform::WriteFile(release, ""));
    EXPECT_EQ(WaitExit(old_holder), 0);
    auto third = Fork([&] {
      auto lock = q->TryLock();
      if (!lock) return 7;
      return lock->Acquired() ? 8 : 0;
    });
    if (WaitExit(third) != 0 || !platform::Exists(q->LockPath())) ++broken;
    taker->Unlock();
    EXPECT_FALSE(platform::Exists(q->LockPath()));
  }
  EXPECT_EQ(broken, 0) << broken << " of " << kRounds << " rounds let a third flush run beside the new holder";
}

model::Event HeldEvent(int i) {
  model::Event e;
  e.EventUID = "uid-" + std::to_string(i);
  e.AgentType_ = "codex";
  e.HookEvent_ = "prompt_submit";
  e.SessionID = "race";
  e.Prompt = "prompt " + std::to_string(i);
  e.Timestamp = std::to_string(i);
  return e;
}

// One process stages events of a session while another resolves it again and again. In the
// first phase every answer fails to queue (the queue folder cannot be made), so everything must
// stay held with a true record: the count of the held events, the creation no later than the
// oldest of them, the question's time kept. In the second phase the answers succeed. At the end
// every event was queued exactly once and no claimed folder is left.
TEST_F(RaceTest, ResolutionRacingStagingLosesAndDoublesNothing) {
  constexpr int kPerPhase = 300;
  const Time t0 = *ParseRFC3339("2024-06-01T10:00:00Z");
  const std::string key = "codex:race";
  const std::string blocker = platform::JoinPath(Home(), "blocker");
  ASSERT_TRUE(platform::WriteFile(blocker, "a file where a folder must go"));
  auto q = queue::New(Home());
  ASSERT_TRUE(q);

  auto race = [&](int phase, bool answers_fail) {
    const std::string start = platform::JoinPath(Home(), "go" + std::to_string(phase));
    const std::string staged_all = platform::JoinPath(Home(), "staged-all" + std::to_string(phase));
    pid_t stager = Fork([&] {
      AwaitStart(start);
      int code = 0;
      for (int i = phase * kPerPhase; i < (phase + 1) * kPerPhase && code == 0; ++i) {
        auto staged = policy::StagePendingEvent(Home(), t0 + std::chrono::seconds(i), HeldEvent(i));
        if (!staged) {
          std::fprintf(stderr, "stage %d: %s\n", i, staged.error().message().c_str());
          code = 9;
        } else if (i == 0) {
          // A resolution holding the session's claim at this moment makes the mark fail; the
          // failed answer puts the session back, and the mark is tried again.
          bool marked = false;
          for (int tries = 0; tries < 2000 && !marked; ++tries) {
            marked = bool(policy::MarkPendingPrompted(Home(), key, t0));
            if (!marked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (!marked) code = 10;
        }
      }
      // Written also when staging failed, so the resolver stops and the failure is reported
      // rather than waited for.
      return platform::WriteFile(staged_all, "") ? code : 11;
    });
    pid_t resolver = Fork([&] {
      queue::Queue broken(platform::JoinPath(blocker, "queue"), platform::JoinPath(Home(), "flush.lock"));
      AwaitStart(start);
      while (!platform::Exists(staged_all)) {
        (void)policy::ResolvePendingSession(Home(), key, true, "", answers_fail ? &broken : &*q, Time{});
      }
      return 0;
    });
    EXPECT_TRUE(platform::WriteFile(start, ""));
    EXPECT_EQ(WaitExit(stager), 0);
    EXPECT_EQ(WaitExit(resolver), 0);
  };

  race(0, true);
  {
    auto detail = policy::GetPendingSession(Home(), key);
    ASSERT_TRUE(detail) << detail.error().message();
    std::set<std::string> uids;
    std::string earliest;
    for (const auto& ev : detail->events) {
      uids.insert(ev.EventUID);
      std::string stamp = FormatRFC3339(t0 + std::chrono::seconds(std::stoi(ev.Timestamp)));
      if (earliest.empty() || stamp < earliest) earliest = stamp;
    }
    EXPECT_EQ(int(uids.size()), kPerPhase) << "every event of the failed answers is still held";
    EXPECT_EQ(int(detail->events.size()), kPerPhase) << "and held once";
    EXPECT_EQ(detail->session.EventCount, int(detail->events.size())) << "event_count is the held events";
    EXPECT_EQ(detail->session.CreatedAt, earliest) << "created_at is that of the oldest held event";
    EXPECT_EQ(detail->session.PromptedAt, FormatRFC3339(t0)) << "the question's time is kept";
  }

  race(1, false);
  auto final = policy::ResolvePendingSession(Home(), key, true, "", &*q, Time{});
  EXPECT_FALSE(final.error && !final.error->Is(platform::ErrNotExist)) << final.error->message();

  std::map<std::string, int> queued;
  auto items = q->List();
  ASSERT_TRUE(items);
  for (const auto& it : *items) ++queued[it.Event.EventUID];
  int lost = 0, doubled = 0;
  for (int i = 0; i < 2 * kPerPhase; ++i) {
    int n = queued["uid-" + std::to_string(i)];
    if (n == 0) ++lost;
    if (n > 1) ++doubled;
  }
  EXPECT_EQ(lost, 0) << "events never queued";
  EXPECT_EQ(doubled, 0) << "events queued twice";
  EXPECT_FALSE(policy::GetPendingSession(Home(), key)) << "nothing is left held";
  auto entries = platform::ReadDir(platform::JoinPath(Home(), "pending"));
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(str::HasSuffix(e.name, ".resolving")) << e.name << " stranded";
}

}  // namespace
}  // namespace tl

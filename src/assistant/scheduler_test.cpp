/*
 * Checks the report schedule in three steps: the calculation of due jobs and the time parser
 * alone, then a running task, then single checks that must start nothing. The first tests fix each
 * instant with At and build schedules with small helpers, so the real date has no part in the
 * results. The task tests read their schedules through a real store and take the time from a clock
 * the test sets. In the running test a gated executor holds the jobs open, so that the test can
 * look at the scheduler while both kinds are busy.
 */
#include "assistant/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <thread>

#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::assistant {
namespace {

using namespace std::chrono_literals;

// The instant of a wall-clock time in a zone of fixed offset (the test zones keep no daylight
// saving, so the local zone of each agrees with it).
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t offsetSec) {
  using namespace std::chrono;
  // The date counts as whole days since 1970, and subtracting the offset turns wall-clock time
  // into UTC: 20:10 at an offset of 28800 seconds gives 12:10 UTC.
  const sys_days day{year{y} / month{mo} / std::chrono::day{d}};
  return FromUnix(int64_t(day.time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + s - offsetSec);
}

// `last` is the period already recorded as run; the empty default means none, so the schedule can
// still be due.
ReportSchedule daily(std::string time, bool workdays, std::string last = "") {
  ReportSchedule s;
  s.Enabled = true;
  s.TimeOfDay = std::move(time);
  s.WorkdaysOnly = workdays;
  s.LastRunPeriod = std::move(last);
  return s;
}

// Weekdays count from 0 for Sunday. The value goes in unchecked, because the table also passes 7
// and -1 to see the evaluation itself read them as Friday.
ReportSchedule weekly(std::string time, int weekday, std::string last = "") {
  ReportSchedule s;
  s.Enabled = true;
  s.TimeOfDay = std::move(time);
  s.Weekday = weekday;
  s.LastRunPeriod = std::move(last);
  return s;
}

// Daily and weekly schedules through EvaluateDue, in the machine's zone (TZ) and in an
// injected fixed zone; "" in `want` means nothing is due.
TEST(SchedulerTest, EvaluateDueTable) {
  struct Case {
    const char* name;
    // Without a value the default schedule stays in place, and the first case expects the two
    // defaults to yield no job.
    std::optional<ReportSchedule> d, w;
    int y;
    unsigned mo, day;
    int h, mi, s;
    std::vector<std::string> want;  // "kind period triggeredBy"
  };
  // 2026-12-16 is a Wednesday, 2026-12-18 a Friday, 2026-12-19 a Saturday, 2026-12-20 a Sunday.
  const Case cases[] = {
      {"defaults: nothing", std::nullopt, std::nullopt, 2026, 12, 16, 20, 10, 0, {}},
      {"started at 20:10 catches up", daily("18:00", true), std::nullopt, 2026, 12, 16, 20, 10, 0,
       {"daily 2026-12-16 catchup"}},
      {"18:05:00 schedule", daily("18:00", true), std::nullopt, 2026, 12, 16, 18, 5, 0, {"daily 2026-12-16 schedule"}},
      {"18:05:01 catchup", daily("18:00", true), std::nullopt, 2026, 12, 16, 18, 5, 1, {"daily 2026-12-16 catchup"}},
      {"before the time", daily("18:00", false), std::nullopt, 2026, 12, 16, 17, 59, 59, {}},
      {"saturday workdays only", daily("18:00", true), std::nullopt, 2026, 12, 19, 23, 0, 0, {}},
      {"saturday every day", daily("18:00", false), std::nullopt, 2026, 12, 19, 18, 0, 0, {"daily 2026-12-19 schedule"}},
      {"today recorded", daily("21:00", false, "2026-12-16"), std::nullopt, 2026, 12, 16, 22, 0, 0, {}},
      {"next morning: missed day not made up", daily("18:00", false, "2026-12-15"), std::nullopt, 2026, 12, 17, 9,
       0, 0, {}},
      {"7:5 reads 07:05", daily("7:5", false), std::nullopt, 2026, 12, 16, 7, 5, 0, {"daily 2026-12-16 schedule"}},
      {"24:00 never", daily("24:00", false), std::nullopt, 2026, 12, 16, 23, 59, 0, {}},
      {"12:60 never", daily("12:60", false), std::nullopt, 2026, 12, 16, 23, 59, 0, {}},
      {"12 never", daily("12", false), std::nullopt, 2026, 12, 16, 23, 59, 0, {}},
      {"12:30:00 never", daily("12:30:00", false), std::nullopt, 2026, 12, 16, 23, 59, 0, {}},
      {"letters never", daily("ab:cd", false), std::nullopt, 2026, 12, 16, 23, 59, 0, {}},
      {"blank daily is 18:00", daily(" ", false), std::nullopt, 2026, 12, 16, 17, 59, 0, {}},
      {"blank daily is 18:00 (due)", daily("", false), std::nullopt, 2026, 12, 16, 18, 0, 0,
       {"daily 2026-12-16 schedule"}},
      {"friday 17:29", std::nullopt, weekly("17:30", 5), 2026, 12, 18, 17, 29, 0, {}},
      {"friday 17:30", std::nullopt, weekly("17:30", 5), 2026, 12, 18, 17, 30, 0, {"weekly 2026-W51 schedule"}},
      {"saturday catches up", std::nullopt, weekly("17:30", 5), 2026, 12, 19, 10, 0, 0, {"weekly 2026-W51 catchup"}},
      {"next monday nothing", std::nullopt, weekly("17:30", 5), 2026, 12, 21, 18, 0, 0, {}},
      {"weekday 7 is friday", std::nullopt, weekly("17:30", 7), 2026, 12, 18, 17, 30, 0, {"weekly 2026-W51 schedule"}},
      {"weekday -1 is friday", std::nullopt, weekly("17:30", -1), 2026, 12, 17, 23, 0, 0, {}},
      {"blank weekly is 17:30", std::nullopt, weekly("", 5), 2026, 12, 18, 17, 29, 0, {}},
      {"weekday 0 not on saturday", std::nullopt, weekly("09:00", 0), 2026, 12, 19, 23, 0, 0, {}},
      {"weekday 0 due sunday", std::nullopt, weekly("09:00", 0), 2026, 12, 20, 9, 0, 0, {"weekly 2026-W51 schedule"}},
      {"week recorded", std::nullopt, weekly("09:00", 0, "2026-W51"), 2026, 12, 20, 9, 0, 0, {}},
      {"2026-12-31 is W53", std::nullopt, weekly("00:00", 4), 2026, 12, 31, 12, 0, 0, {"weekly 2026-W53 catchup"}},
      {"2027-01-01 is W53", std::nullopt, weekly("00:00", 5), 2027, 1, 1, 0, 3, 0, {"weekly 2026-W53 schedule"}},
      {"both due together", daily("18:00", false), weekly("17:30", 5), 2026, 12, 18, 18, 0, 0,
       {"daily 2026-12-18 schedule", "weekly 2026-W51 catchup"}},
  };
  // The zone name and the offset of a row must describe the same zone: At uses the offset, the
  // local evaluation uses the name.
  struct Zone {
    const char* tz;
    int64_t offset;
  } zones[] = {{testutil::kZoneUTC, 0}, {testutil::kZoneUTCPlus8, 8 * 3600}};
  for (const auto& z : zones) {
    testutil::ScopedTimeZone tz(z.tz);
    for (const auto& c : cases) {
      AssistantSettings s = DefaultSettings();
      if (c.d) s.DailyReport = *c.d;
      if (c.w) s.WeeklyReport = *c.w;
      const Time now = At(c.y, c.mo, c.day, c.h, c.mi, c.s, z.offset);
      // No zone means the machine's local one, set just above. Both ways must agree, so every case
      // runs four times: two zones, each read locally and as a fixed offset.
      for (auto loc : {std::optional<ScheduleZone>{}, std::optional{ScheduleZone::Fixed(z.offset)}}) {
        std::vector<std::string> got;
        for (const auto& j : EvaluateDue(now, loc, s)) {
          got.push_back(j.Kind + " " + j.PeriodKey + " " + j.TriggeredBy);
          // Equality is allowed, since a job is due from the very second of its time, as in the
          // 18:00:00 case.
          EXPECT_LE(j.ScheduledAt, now) << c.name;
        }
        // The whole list is compared, so the order counts too: daily comes before weekly.
        EXPECT_EQ(got, c.want) << c.name << " in " << z.tz << (loc ? " (fixed)" : " (local)");
      }
    }
  }
}

TEST(SchedulerTest, ScheduledAtIsTheLocalMoment) {
  testutil::ScopedTimeZone tz(testutil::kZoneUTCPlus8);
  AssistantSettings s = DefaultSettings();
  s.DailyReport = daily("18:00", false);
  auto jobs = EvaluateDue(At(2026, 12, 16, 20, 10, 0, 8 * 3600), std::nullopt, s);
  ASSERT_EQ(jobs.size(), 1u);
  // 18:00 at eight hours ahead of UTC is 10:00 UTC. It is the planned moment, not the 20:10 at
  // which the check was made.
  EXPECT_EQ(FormatRFC3339(jobs[0].ScheduledAt), "2026-12-16T10:00:00Z");
  // 01:00 in Shanghai is still the previous day in UTC: the period is the local date.
  s.DailyReport = daily("00:30", false);
  jobs = EvaluateDue(At(2026, 12, 17, 1, 0, 0, 8 * 3600), std::nullopt, s);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].PeriodKey, "2026-12-17");
}

// The defaults 9 and 15 are the expected result of the blank row alone, so they can't be mistaken
// for parsed values. The row "+7: 05" shows that a plus sign and a space inside the text are
// accepted.
TEST(SchedulerTest, ParseHHMM) {
  struct Case {
    const char* in;
    bool ok;
    int h, m;
  } cases[] = {{"18:00", true, 18, 0}, {" 7:5 ", true, 7, 5}, {"", true, 9, 15}, {"+7: 05", true, 7, 5},
               {"0:0", true, 0, 0},    {"23:59", true, 23, 59}, {"24:00", false, 0, 0}, {"12:60", false, 0, 0},
               {"-1:00", false, 0, 0}, {"12", false, 0, 0},     {"1:2:3", false, 0, 0}, {"a:b", false, 0, 0},
               {":30", false, 0, 0},   {"12:", false, 0, 0}};
  for (const auto& c : cases) {
    // Starting from -1 makes an output that was never written fail the comparison. After a refused
    // text the outputs are not looked at.
    int h = -1, m = -1;
    EXPECT_EQ(parseHHMM(c.in, 9, 15, h, m), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.h) << c.in;
      EXPECT_EQ(m, c.m) << c.in;
    }
  }
}

// An executor that blocks each job until released, and counts the calls per kind.
struct GateExecutor {
  // Guards the counts, the contexts and `open`, which the job tasks and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> calls;
  // Keeps the latest context of each kind, so that the test can read its deadline while the job is
  // blocked.
  std::map<std::string, Context> ctxs;
  // Never goes back to false, so jobs started after the release return at once.
  bool open = false;
  // The function captures `this`, so the gate has to outlive the scheduler and its jobs. The test
  // ensures this by resetting the scheduler before the gate leaves scope.
  ExecuteReportFunc fn() {
    return [this](const Context& ctx, const DueJob& j) -> Status {
      std::unique_lock l(mu);
      calls[j.Kind]++;
      ctxs.insert_or_assign(j.Kind, ctx);
      cv.notify_all();
      cv.wait(l, [&] { return open || ctx.Done(); });
      return {};
    };
  }
  // Compares the total count, so a call made before the wait began is not missed. Gives false if
  // the count is not reached within five seconds.
  bool waitCalls(const std::string& kind, int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return calls[kind] >= n; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

class SchedulerTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = *Store::NewStore(homes.data_home());
    store->UpdateSettings([](AssistantSettings& s) {
      s.DailyReport = daily("18:00", false);
      s.WeeklyReport = weekly("17:30", 5);
    });
  }
  testutil::TestHomes homes;
  std::shared_ptr<Store> store;
  // 18:01 is one minute past the daily time and 31 minutes past the weekly one, so both reports
  // are due at the first check.
  testutil::FakeClock clock{At(2026, 12, 18, 18, 1, 0, 0)};  // a Friday
};

TEST_F(SchedulerTaskTest, RunsDueJobsOnceAndNeverTwoOfAKind) {
  GateExecutor ex;
  auto sched = std::make_unique<Scheduler>(store, ex.fn());
  sched->now = clock.AsClock();
  sched->loc = ScheduleZone::Fixed(0);
  // The usual delays of 8 and 30 seconds shrink to milliseconds; the 60 ms pause below then spans
  // about a dozen ticks.
  sched->initialDelay = 1ms;
  sched->tickInterval = 5ms;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  sched->Start(ctx);
  // A daily and a weekly job start together at the first check.
  ASSERT_TRUE(ex.waitCalls("daily", 1));
  // The daily job is still held at the gate, so the weekly one can arrive only if it has a task of
  // its own.
  ASSERT_TRUE(ex.waitCalls("weekly", 1));
  EXPECT_EQ(sched->Running(), (std::set<std::string>{"daily", "weekly"}));
  // Many ticks pass while both run: no second job of either kind.
  std::this_thread::sleep_for(60ms);
  {
    std::lock_guard l(ex.mu);
    EXPECT_EQ(ex.calls["daily"], 1);
    EXPECT_EQ(ex.calls["weekly"], 1);
    auto dl = ex.ctxs.at("daily").Deadline();
    ASSERT_TRUE(dl) << "each job runs under a deadline";
    // The default job timeout of 300 seconds is left in place; asking for more than 200 leaves
    // room for a slow machine.
    EXPECT_GT(*dl - Context::Clock::now(), 200s);
  }
  // The executor records the period the way the report run does; after that nothing more runs.
  store->UpdateSettings([](AssistantSettings& s) {
    s.DailyReport.LastRunPeriod = "2026-12-18";
    s.WeeklyReport.LastRunPeriod = "2026-W51";
  });
  // The gate opens only after both periods are recorded. Otherwise the next tick would find the
  // kinds idle and the same periods due, and start them again.
  ex.release();
  // Polls for about a second, because a kind leaves the running set some time after its executor
  // has returned.
  for (int i = 0; i < 500 && !sched->Running().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(sched->Running().empty());
  std::this_thread::sleep_for(40ms);
  {
    std::lock_guard l(ex.mu);
    EXPECT_EQ(ex.calls["daily"], 1);
    EXPECT_EQ(ex.calls["weekly"], 1);
  }
  // The next day's time comes: one new daily job.
  clock.Set(At(2026, 12, 19, 18, 0, 30, 0));
  // The 19th is a Saturday, which this daily schedule includes. Nothing records that day here, so
  // the wait asks for at least two calls, not exactly two.
  ASSERT_TRUE(ex.waitCalls("daily", 2));
  cancel();
  sched.reset();  // joins the task and the jobs (their context has ended)
}

TEST_F(SchedulerTaskTest, NothingWithoutStoreExecutorOrReadableSettings) {
  // Atomic because the executor would count from job tasks, not from the test thread.
  std::atomic<int> calls{0};
  auto exec = [&](const Context&, const DueJob&) -> Status {
    ++calls;
    return {};
  };
  auto ctx = Context::Background();
  {
    Scheduler noStore(nullptr, exec);
    noStore.CheckOnce(ctx);
    Scheduler noExec(store, nullptr);
    // At this clock time both reports are due, so the missing executor is the only thing that
    // holds them back.
    noExec.now = clock.AsClock();
    noExec.CheckOnce(ctx);
  }
  {
    auto [done, cancel] = Context::WithCancel(ctx);
    cancel();
    Scheduler s(store, exec);
    s.now = clock.AsClock();
    s.CheckOnce(done);
  }
  // Comes last, since the checks before it need the settings intact. From here on loading gives
  // the defaults together with a parse error.
  ASSERT_TRUE(platform::WriteFile(homes.data_home() + "/assistant/config.json", "{broken"));
  {
    Scheduler s(store, exec);
    s.now = clock.AsClock();
    s.CheckOnce(ctx);
  }
  // The schedulers were destroyed at the end of their blocks, and that waits for their jobs, so a
  // job started by mistake would be counted by now.
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tl::assistant

// The report schedule: due-time evaluation and the checking task.
#include "assistant/scheduler.h"

#include <ctime>

#include "base/strings.h"

namespace tl::assistant {
namespace {

using namespace std::chrono;

// std::localtime returns a pointer to shared static storage, so the lock must be held until its
// fields are copied. It covers only the calls in this file.
std::mutex localtimeMu;

struct localParts {
  sys_days date;  // the local calendar date
  int wday = 0;   // 0 = Sunday
};

// Rounds down before 1970 as well, where plain division would round toward zero: -1 ns gives -1,
// not 0.
int64_t floorUnix(Time t) {
  const int64_t ns = UnixNano(t);
  return ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
}

localParts partsOf(Time t, const ScheduleZone& z) {
  const int64_t secs = floorUnix(t);
  if (!z.Local) {
    const int64_t s = secs + z.OffsetSec;
    // Same rounding for days: second -1 belongs to day -1, 1969-12-31.
    const int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    sys_days d{std::chrono::days{days}};
    return {d, int(weekday(d).c_encoding())};
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::lock_guard lock(localtimeMu);
  const std::tm* tm = std::localtime(&tt);
  // Falls back to 1970-01-01, which was a Thursday, so date and weekday still agree.
  if (!tm) return {sys_days{}, 4};
  sys_days d{year{tm->tm_year + 1900} / month{unsigned(tm->tm_mon + 1)} / day{unsigned(tm->tm_mday)}};
  return {d, tm->tm_wday};
}

// The moment of hour:minute:00 on the local date `d`.
Time momentOf(sys_days d, int hour, int minute, const ScheduleZone& z) {
  if (!z.Local) {
    const int64_t s = int64_t(d.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 - z.OffsetSec;
    return FromUnix(s);
  }
  const year_month_day ymd{d};
  std::tm tm{};
  tm.tm_year = int(ymd.year()) - 1900;
  tm.tm_mon = int(unsigned(ymd.month())) - 1;
  tm.tm_mday = int(unsigned(ymd.day()));
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value lets mktime decide whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  std::lock_guard lock(localtimeMu);
  return FromUnix(static_cast<int64_t>(std::mktime(&tm)));
}

std::string dateKey(sys_days d) {
  const year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// ISO 8601 week of a date: the week belongs to the year of its Thursday.
std::string isoWeekKey(sys_days d) {
  const int isoWday = int(weekday(d).iso_encoding());  // 1 = Monday .. 7 = Sunday
  // Friday 2027-01-01 moves back to Thursday 2026-12-31, 364 days after 1 January 2026, so the key
  // is "2026-W53".
  const sys_days thursday = d - std::chrono::days{isoWday - 1} + std::chrono::days{3};
  const year_month_day ty{thursday};
  const sys_days jan1{ty.year() / January / 1};
  const int week = int((thursday - jan1).count() / 7) + 1;
  return fmt::format("{:04d}-W{:02d}", int(ty.year()), week);
}

std::optional<DueJob> dueAt(Time now, Time scheduled, const std::string& kind, const std::string& key,
                            const ReportSchedule& s) {
  // LastRunPeriod is the only guard against repeating a period: the job stays due at each check
  // until the settings hold this key.
  if (now < scheduled || s.LastRunPeriod == key) return std::nullopt;
  DueJob j;
  j.Kind = kind;
  j.PeriodKey = key;
  // Up to and including 300 seconds late counts as on schedule; for an 18:00 report, 18:05:00 is
  // "schedule" and 18:05:01 is "catchup".
  j.TriggeredBy = (now - scheduled) <= seconds{300} ? "schedule" : "catchup";
  j.ScheduledAt = scheduled;
  return j;
}

bool parseInt(std::string_view s, int& out) {
  s = str::TrimSpace(s);
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // Checked after every digit, so a long run of digits cannot overflow v.
    if (v > 1'000'000) return false;  // far beyond any hour or minute
  }
  out = int(neg ? -v : v);
  return true;
}

}  // namespace

// Blank text means the default time, while malformed text returns false and leaves hour and minute
// untouched. "9:5" gives 09:05; "18:00:00" and "24:00" are rejected.
bool parseHHMM(std::string_view text, int defHour, int defMinute, int& hour, int& minute) {
  text = str::TrimSpace(text);
  if (text.empty()) {
    hour = defHour;
    minute = defMinute;
    return true;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
  int h = 0, m = 0;
  if (!parseInt(text.substr(0, colon), h) || !parseInt(text.substr(colon + 1), m)) return false;
  if (h < 0 || h > 23 || m < 0 || m > 59) return false;
  hour = h;
  minute = m;
  return true;
}

std::optional<DueJob> evaluateDailyDue(Time now, const ScheduleZone& loc, const ReportSchedule& s) {
  // Only today's local date is considered, so a daily report missed before midnight is not caught
  // up the next day.
  const localParts p = partsOf(now, loc);
  if (s.WorkdaysOnly && (p.wday == 0 || p.wday == 6)) return std::nullopt;
  int h = 0, m = 0;
  // An unreadable time yields no job instead of falling back to 18:00.
  if (!parseHHMM(s.TimeOfDay, 18, 0, h, m)) return std::nullopt;
  return dueAt(now, momentOf(p.date, h, m, loc), "daily", dateKey(p.date), s);
}

std::optional<DueJob> evaluateWeeklyDue(Time now, const ScheduleZone& loc, const ReportSchedule& s) {
  int h = 0, m = 0;
  if (!parseHHMM(s.TimeOfDay, 17, 30, h, m)) return std::nullopt;
  const int wd = (s.Weekday >= 0 && s.Weekday <= 6) ? s.Weekday : 5;
  const localParts p = partsOf(now, loc);
  // Maps Monday to 0 and Sunday to 6, so the week runs Monday to Sunday like the key's ISO week.
  // On a Sunday with Weekday 5, monday is six days back and target is that week's Friday, so a
  // missed report can still be caught up.
  const sys_days monday = p.date - std::chrono::days{(p.wday + 6) % 7};
  const sys_days target = monday + std::chrono::days{(wd + 6) % 7};
  return dueAt(now, momentOf(target, h, m, loc), "weekly", isoWeekKey(p.date), s);
}

// Any kind other than "weekly" gets a date key.
std::string PeriodKeyFor(std::string_view kind, Time now, std::optional<ScheduleZone> loc) {
  const localParts p = partsOf(now, loc.value_or(ScheduleZone::LocalZone()));
  return kind == "weekly" ? isoWeekKey(p.date) : dateKey(p.date);
}

std::vector<DueJob> EvaluateDue(Time now, std::optional<ScheduleZone> loc, const AssistantSettings& s) {
  const ScheduleZone z = loc.value_or(ScheduleZone::LocalZone());
  std::vector<DueJob> out;
  if (s.DailyReport.Enabled) {
    if (auto j = evaluateDailyDue(now, z, s.DailyReport)) out.push_back(*j);
  }
  if (s.WeeklyReport.Enabled) {
    if (auto j = evaluateWeeklyDue(now, z, s.WeeklyReport)) out.push_back(*j);
  }
  return out;
}

Scheduler::Scheduler(std::shared_ptr<Store> store, ExecuteReportFunc execute)
    : store_(std::move(store)), execute_(std::move(execute)) {}

// The loop is stopped and joined first, so it can add no more jobs. Job threads are then joined
// without holding mu_, because each needs that lock to finish; joining under it would deadlock.
Scheduler::~Scheduler() {
  Context::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
  }
  if (stop) stop();
  if (task_.joinable()) task_.join();
  std::vector<jobTask> jobs;
  {
    std::lock_guard lock(mu_);
    jobs.swap(jobs_);
  }
  for (auto& j : jobs) {
    if (j.t.joinable()) j.t.join();
  }
}

void Scheduler::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  // A second call does nothing, and its context is ignored.
  if (started_) return;
  started_ = true;
  auto [child, cancel] = Context::WithCancel(ctx);
  stop_ = cancel;
  task_ = std::thread([this, c = child] { loop(c); });
}

void Scheduler::loop(const Context& ctx) {
  // WaitFor returning true means the context ended, so stopping cuts the delay short.
  if (ctx.WaitFor(initialDelay)) return;
  CheckOnce(ctx);
  // A long check delays the next one; checks never overlap.
  while (!ctx.WaitFor(tickInterval)) CheckOnce(ctx);
}

std::set<std::string> Scheduler::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

void Scheduler::CheckOnce(const Context& ctx) {
  if (!store_ || !execute_ || ctx.Done()) return;
  auto [settings, err] = store_->LoadSettings();
  if (err) return;  // an unreadable settings file suspends the schedule
  const auto due = EvaluateDue(now(), loc, settings);
  std::lock_guard lock(mu_);
  // Finished job tasks are joined here, so a long-lived process keeps no dead threads.
  std::erase_if(jobs_, [](jobTask& j) {
    // The flag is a plain bool because it is read and written only under mu_. Once it is set, the
    // job needs the lock no more, so joining here cannot deadlock.
    if (!*j.done) return false;
    j.t.join();
    return true;
  });
  for (const auto& job : due) {
    // At most one job per kind runs at a time. A skipped one is evaluated afresh at the next
    // check.
    if (running_.contains(job.Kind)) continue;
    // Marked before the thread starts, so no later check can start the same kind twice.
    running_.insert(job.Kind);
    auto done = std::make_shared<bool>(false);
    jobs_.push_back({std::thread([this, ctx, job, done] {
                       auto [jctx, cancel] = Context::WithTimeout(ctx, jobTimeout);
                       (void)execute_(jctx, job);  // the executor records its own failures
                       cancel();
                       // Clearing the kind and setting the flag under one lock means a check sees
                       // both or neither.
                       std::lock_guard l(mu_);
                       running_.erase(job.Kind);
                       *done = true;
                     }),
                     done});
  }
}

}  // namespace tl::assistant

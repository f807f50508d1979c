// The report schedule: a task of the desktop process that wakes up at fixed intervals, reads the
// daily and weekly schedules from the settings and hands each report that is due to an executor.
// A report missed while the program was not running is made up later in the same period
// ("catchup"), never for a period that has already ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assistant/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tl::assistant {

// The zone a schedule is read in: the machine's local zone, or a fixed offset from UTC.
struct ScheduleZone {
  bool Local = true;
  int64_t OffsetSec = 0;
  static ScheduleZone LocalZone() { return {}; }
  static ScheduleZone Fixed(int64_t offsetSec) { return {false, offsetSec}; }
};

struct DueJob {
  std::string Kind;         // "daily" or "weekly"
  std::string PeriodKey;    // "2026-12-19" or "2026-W51"
  std::string TriggeredBy;  // "schedule" or "catchup"
  Time ScheduledAt;
};

using ExecuteReportFunc = std::function<Status(const Context&, const DueJob&)>;

// Hour and minute of "HH:MM"; a blank text gives the defaults.
bool parseHHMM(std::string_view text, int defHour, int defMinute, int& hour, int& minute);

// The period a report of `kind` made at `now` belongs to: the local date, or for "weekly" the
// ISO week ("2026-W51").
std::string PeriodKeyFor(std::string_view kind, Time now, std::optional<ScheduleZone> loc = std::nullopt);

// The jobs due at `now`: daily first, then weekly. No side effects.
std::vector<DueJob> EvaluateDue(Time now, std::optional<ScheduleZone> loc, const AssistantSettings& s);
std::optional<DueJob> evaluateDailyDue(Time now, const ScheduleZone& loc, const ReportSchedule& s);
std::optional<DueJob> evaluateWeeklyDue(Time now, const ScheduleZone& loc, const ReportSchedule& s);

class Scheduler {
 public:
  Scheduler(std::shared_ptr<Store> store, ExecuteReportFunc execute);
  // Ends the task and waits for it and for every job task.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the task and returns at once; the task ends with ctx. Only the first call starts it.
  void Start(const Context& ctx);
  // One check: every due job whose kind is not busy starts in a task of its own.
  void CheckOnce(const Context& ctx);
  // Kinds whose job is being executed (tests).
  std::set<std::string> Running();

  // Replaceable before Start (tests).
  Clock now = [] { return Now(); };
  std::optional<ScheduleZone> loc;
  std::chrono::milliseconds initialDelay{8000};
  std::chrono::milliseconds tickInterval{30000};
  std::chrono::milliseconds jobTimeout{300000};

 private:
  void loop(const Context& ctx);
  std::shared_ptr<Store> store_;
  ExecuteReportFunc execute_;
  std::mutex mu_;
  std::set<std::string> running_;
  struct jobTask {
    std::thread t;
    std::shared_ptr<bool> done;  // set under mu_ when the task ends
  };
  std::vector<jobTask> jobs_;
  std::thread task_;
  bool started_ = false;
  Context::CancelFunc stop_;
};

}  // namespace tl::assistant

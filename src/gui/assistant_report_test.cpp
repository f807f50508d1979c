// Reports end to end: the local API over a real socket, the fake claude tool, the event stream,
// the stored records and the schedule's last-run keys.
#include <gtest/gtest.h>

#include "assistant/scheduler.h"
#include "assistant/store.h"
#include "base/strings.h"
#include "config/config.h"
#include "gui/assistant_manager.h"
#include "gui/assistant_test_support.h"
#include "gui/test_support.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "testutil/fake_agent.h"
#include "testutil/fake_server.h"

namespace tl::gui {
namespace {

using testing::Eventually;
using testing::ServerFixture;
using testing::StreamReader;
using testutil::FakeAgent;

// Drives the report routes over HTTP while the tests look into the same store object the server
// uses, so a record saved through Store() is visible to the routes at once.
class ReportFixture : public testing::AssistantFixture {
 public:
  ReportFixture() : AssistantFixture({}, "sess-1") {}
  assistant::Store& Store() { return *fx->server->assistant->store(); }

  // Status 0 means that no response came at all. A body that is not JSON yields a null value with
  // the real status, so the export tests read lastBody instead.
  std::pair<int, json::Value> Send(const std::string& method, const std::string& path, const std::string& body = "") {
    auto c = fx->Client();
    httplib::Result res = method == "POST"     ? c->Post(path, fx->TokenHeader(), body, "application/json")
                          : method == "DELETE" ? c->Delete(path, fx->TokenHeader())
                                               : c->Get(path, fx->TokenHeader());
    if (!res) return {0, json::Value()};
    lastBody = res->body;
    lastHeaders = res->headers;
    auto v = json::Parse(res->body);
    return {res->status, v ? *v : json::Value()};
  }
  // Counts from 1 over the fixture's whole life, so a test with several runs has to ask for its
  // second run with Done(2).
  json::Value Done(int n = 1) { return NthEvent("assistant_report_done", n); }

  std::string lastBody;
  httplib::Headers lastHeaders;
};

// A finished report without a period key, which is also what the export test needs to reach the
// file name built from the id.
assistant::ReportRecord record(const std::string& id, const std::string& kind, const std::string& created) {
  assistant::ReportRecord r;
  r.ID = id;
  r.Kind = kind;
  r.Status = "done";
  r.Content = "# " + id;
  r.CreatedAt = created;
  return r;
}

TEST(AssistantReports, GenerateRunExportAndSchedule) {
  ReportFixture f;
  const std::string today = assistant::PeriodKeyFor("daily", Now());
  // An empty object leaves kind, engine and prompt to their defaults: a daily report by the
  // installed claude.
  auto [status, reply] = f.Send("POST", "/api/local/assistant/reports/generate", "{}");
  ASSERT_EQ(status, 200) << json::Marshal(reply);
  EXPECT_EQ(reply["ok"], true);
  auto rep = reply["report"];
  EXPECT_EQ(rep["status"], "running");
  EXPECT_EQ(rep["kind"], "daily");
  EXPECT_EQ(rep["period_key"], today);
  EXPECT_EQ(rep["triggered_by"], "manual");
  EXPECT_EQ(rep["engine"], "claude-code");
  EXPECT_EQ(rep["title"], "Daily Work Report (" + today + " · Personal)");
  const std::string id = rep["id"];
  EXPECT_TRUE(id.starts_with("rep_"));

  // Waiting here first makes the later reads stable, because the record and the schedule keys are
  // written before this event is sent.
  json::Value done = f.Done();
  auto progress = f.Named("assistant_report_progress");
  // Counted after the run has ended, so this also shows that no second progress event was sent
  // along the way.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["report_id"], id);
  EXPECT_EQ(progress[0]["status"], "running");
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["error"], "");
  EXPECT_EQ(done["auth_required"], false);
  // The hint is left out altogether when no sign-in is needed, not sent empty.
  EXPECT_FALSE(done.contains("auth_hint"));

  auto calls = f.claude->Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto args = calls[0]["args"].get<std::vector<std::string>>();
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("--strict-mcp-config"));
  EXPECT_TRUE(has("Edit,Write,NotebookEdit,Bash,WebFetch,WebSearch"));
  // The prompt is the last argument of the CLI call; it must carry the task context and today's
  // period.
  EXPECT_NE(args.back().find("[Task Context]"), std::string::npos);
  EXPECT_NE(args.back().find(today), std::string::npos);

  auto [ds, dr] = f.Send("GET", "/api/local/assistant/reports/detail?id=" + id);
  ASSERT_EQ(ds, 200);
  EXPECT_EQ(dr["report"]["status"], "done");
  EXPECT_EQ(dr["report"]["content"], "Hello");
  auto [settings, serr] = f.Store().LoadSettings();
  EXPECT_EQ(settings.DailyReport.LastRunPeriod, today);
  EXPECT_EQ(settings.DailyReport.LastStatus, "done");
  // Changes a local copy that is never saved. Enabled from 00:00 on every day of the week, the
  // schedule has just the recorded period left to keep today's report from being due.
  settings.DailyReport.Enabled = true;
  settings.DailyReport.TimeOfDay = "00:00";
  settings.DailyReport.WorkdaysOnly = false;
  EXPECT_TRUE(assistant::EvaluateDue(Now(), std::nullopt, settings).empty()) << "today's daily report is made";

  auto [es, er] = f.Send("GET", "/api/local/assistant/reports/export?id=" + id);
  ASSERT_EQ(es, 200);
  EXPECT_EQ(f.lastBody, "Hello");
  // Looks at lastHeaders when called, so it can be used again after the next Send.
  auto header = [&](const char* n) {
    auto it = f.lastHeaders.find(n);
    return it == f.lastHeaders.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header("Content-Disposition"), "attachment; filename=\"traceloom-daily-" + today + ".md\"");
  EXPECT_EQ(header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(header("Cache-Control"), "no-store");
  // Without a period key the export name falls back to the report id.
  ASSERT_TRUE(f.Store().SaveReport(record("rep_noperiod", "manual", "2026-01-01T00:00:00Z")));
  f.Send("GET", "/api/local/assistant/reports/export?id=rep_noperiod");
  EXPECT_EQ(header("Content-Disposition"), "attachment; filename=\"traceloom-rep_noperiod.md\"");
  EXPECT_EQ(f.lastBody, "# rep_noperiod");
}

TEST(AssistantReports, ListDetailAndDeleteReplies) {
  ReportFixture f;
  // 55 records, five more than the default limit, with the creation second equal to the index, so
  // rep_54 is the newest. Every fifth one is weekly: rep_00, rep_05 and so on up to rep_50.
  for (int i = 0; i < 55; ++i) {
    ASSERT_TRUE(f.Store().SaveReport(
        record(fmt::format("rep_{:02d}", i), i % 5 == 0 ? "weekly" : "daily", fmt::format("2026-12-01T00:00:{:02d}Z", i))));
  }
  // None of these is a usable limit, so each request must get the default of 50.
  for (const char* limit : {"abc", "0", "-3", ""}) {
    auto [s, r] = f.Send("GET", std::string("/api/local/assistant/reports?limit=") + limit);
    ASSERT_EQ(s, 200);
    EXPECT_EQ(r["reports"].size(), 50u) << limit;
    EXPECT_EQ(r["reports"][0]["id"], "rep_54") << "newest first";
  }
  // The capital letter and the trailing space must not matter to the filter. The three newest
  // weekly reports are rep_50, rep_45 and rep_40.
  auto [ws, wr] = f.Send("GET", "/api/local/assistant/reports?kind=Weekly%20&limit=3");
  ASSERT_EQ(wr["reports"].size(), 3u);
  for (const auto& r : wr["reports"]) EXPECT_EQ(r["kind"], "weekly");
  EXPECT_EQ(wr["reports"][0]["id"], "rep_50");

  // The order counts: the second DELETE of rep_01 shows that a report already gone is still
  // answered with 200.
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/local/assistant/reports/detail?id=rep_nope", 404, "report not found"},
      {"GET", "/api/local/assistant/reports/export?id=rep_nope", 404, "report not found"},
      {"GET", "/api/local/assistant/reports/detail?id=%20", 400, "id is required"},
      {"GET", "/api/local/assistant/reports/export", 400, "id is required"},
      {"DELETE", "/api/local/assistant/reports", 400, "id is required"},
      {"DELETE", "/api/local/assistant/reports?id=rep_01", 200, ""},
      {"DELETE", "/api/local/assistant/reports?id=rep_01", 200, ""},
      {"POST", "/api/local/assistant/reports", 405, "method not allowed"},
      {"GET", "/api/local/assistant/reports/generate", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    auto [s, r] = f.Send(c.method, c.path);
    EXPECT_EQ(s, c.status) << c.method << " " << c.path;
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error) << c.path;
    }
  }
  EXPECT_FALSE(platform::Exists(f.Home() + "/reports/rep_01.json"));
}

// The runs share one fixture and build on each other: the numbers given to Done and the count of
// claude calls both depend on the runs before them.
TEST(AssistantReports, Failures) {
  ReportFixture f;
  // A named engine that is not installed, while claude is.
  auto [ns, nr] = f.Send("POST", "/api/local/assistant/reports/generate", R"({"engine":"codex"})");
  EXPECT_EQ(ns, 400);
  EXPECT_EQ(nr["code"], "engine_not_installed");
  EXPECT_TRUE(f.Store().ListReports("", 0)->empty()) << "nothing stored";
  // Without a named engine a stored default that is missing falls back.
  f.Store().UpdateSettings([](assistant::AssistantSettings& s) { s.DefaultEngine = "codex"; });
  // The tool prints nothing, so the run has no error of its own and fails for its empty text.
  f.claude->SetScenario({{"stdout", json::Value::array()}});
  auto [es, er] = f.Send("POST", "/api/local/assistant/reports/generate", R"({"kind":"Weekly "})");
  ASSERT_EQ(es, 200) << json::Marshal(er);
  EXPECT_EQ(er["report"]["engine"], "claude-code");
  EXPECT_EQ(er["report"]["kind"], "weekly");
  EXPECT_EQ(er["report"]["period_key"], assistant::PeriodKeyFor("weekly", Now()));
  json::Value d1 = f.Done(1);
  EXPECT_EQ(d1["status"], "error");
  EXPECT_EQ(d1["error"], "Local CLI returned empty report content");
  // Can be read without waiting, because the schedule is written before the done event.
  EXPECT_EQ(f.Store().LoadSettings().first.WeeklyReport.LastStatus, "error");
  // The notification is sent after the done event, so it may not have arrived yet and has to be
  // polled for.
  ASSERT_TRUE(Eventually([&] { return !f.Named("desktop_notification").empty(); }));
  EXPECT_EQ(f.Named("desktop_notification")[0]["subtitle"],
            std::string(er["report"]["title"]) + " Generation Failed");

  // A sign-in prompt in standard error.
  f.claude->SetScenario({{"stderr", "Open https://x.test/login.\n"},
                         {"stdout", json::Value::array({FakeAgent::Line(R"({"type":"result","result":"Please run /login"})")})}});
  auto [ms, mr] = f.Send("POST", "/api/local/assistant/reports/generate", R"({"kind":"manual"})");
  ASSERT_EQ(ms, 200);
  // A manual report has the daily wording in its title, though it belongs to no schedule.
  EXPECT_EQ(mr["report"]["title"], "Daily Work Report (" + assistant::PeriodKeyFor("daily", Now()) + " · Personal)");
  json::Value d2 = f.Done(2);
  EXPECT_EQ(d2["status"], "error");
  EXPECT_EQ(d2["auth_required"], true);
  // The tool's answer is not empty, so the run first counts as done; the sign-in test then turns
  // it into an error and uses the answer as its message.
  EXPECT_EQ(d2["error"], "Please run /login");
  EXPECT_EQ(d2["auth_hint"]["login_cmd"], "claude auth login");
  // The runs so far were one weekly and one manual, so the daily keys must still be untouched.
  EXPECT_TRUE(f.Store().LoadSettings().first.DailyReport.LastRunPeriod.empty()) << "manual changes no schedule";

  // Aborted through the run registry: an error, without the sign-in test.
  f.claude->SetScenario({{"hang", true}, {"stderr", "Please run /login\n"}});
  auto [as, ar] = f.Send("POST", "/api/local/assistant/reports/generate", R"({"kind":"manual"})");
  ASSERT_EQ(as, 200);
  // The third call follows the weekly and the sign-in run; the refused "codex" request never
  // reached claude. Waiting for it makes sure the abort hits a tool that is really running.
  ASSERT_TRUE(Eventually([&] { return f.claude->Calls().size() == 3; }));
  EXPECT_TRUE(f.S().assistant->abortRun(ar["report"]["id"]));
  json::Value d3 = f.Done(3);
  EXPECT_EQ(d3["status"], "error");
  // The hanging tool has printed a sign-in prompt, yet a cancelled run must not be reported as
  // needing one.
  EXPECT_EQ(d3["auth_required"], false);
  EXPECT_NE(d3["error"], "");
}

TEST(AssistantReports, DeletedRunningReportStaysDeleted) {
  ReportFixture f;
  // The tool never ends by itself, so the done event below can come about through the abort that
  // the DELETE makes.
  f.claude->SetScenario({{"hang", true}});
  auto [s, r] = f.Send("POST", "/api/local/assistant/reports/generate", "{}");
  ASSERT_EQ(s, 200);
  const std::string id = r["report"]["id"];
  ASSERT_TRUE(Eventually([&] { return !f.claude->Calls().empty(); }));
  auto [ds, dr] = f.Send("DELETE", "/api/local/assistant/reports?id=" + id);
  EXPECT_EQ(ds, 200);
  // The event is sent for a deleted report too, and by then the run has passed the point where it
  // would have written its record back.
  f.Done();
  // The run leaves the registry after the done event and the notification, so the count may still
  // be 1 for a moment.
  EXPECT_TRUE(Eventually([&] { return f.S().assistant->activeRunCount() == 0; }));
  EXPECT_TRUE(f.Store().ListReports("", 0)->empty());
  EXPECT_FALSE(platform::Exists(f.Home() + "/reports/" + id + ".json"));
}

// Calls the startup step directly on a prepared store: the report left "running" must fail with
// the message, and the finished one beside it must keep its status.
TEST(AssistantReports, InterruptedReportsFailAtStart) {
  ReportFixture f;
  auto running = record("rep_left", "daily", "2026-12-01T00:00:00Z");
  running.Status = "running";
  ASSERT_TRUE(f.Store().SaveReport(running));
  ASSERT_TRUE(f.Store().SaveReport(record("rep_fine", "daily", "2026-12-01T00:00:01Z")));
  f.S().assistant->failInterruptedReports();
  auto left = f.Store().GetReport("rep_left");
  EXPECT_EQ(left->Status, "error");
  EXPECT_EQ(left->Error, "Report interrupted: the program exited while generating");
  EXPECT_EQ(f.Store().GetReport("rep_fine")->Status, "done");
}

// Calls the executor without the scheduler's timing, once with a working tool and once with none
// installed.
TEST(AssistantReports, ScheduledExecutor) {
  ReportFixture f;
  auto& m = *f.S().assistant;
  // The period and the trigger come from the job and not from the clock, and both must reach the
  // schedule and the stored record unchanged.
  assistant::DueJob job{"daily", "2026-12-18", "catchup", Now()};
  // The run has ended (and recorded the period) by the time the executor returns.
  ASSERT_TRUE(m.executeScheduledReport(Context::Background(), job));
  auto s = f.Store().LoadSettings().first;
  EXPECT_EQ(s.DailyReport.LastRunPeriod, "2026-12-18");
  EXPECT_EQ(s.DailyReport.LastStatus, "done");
  auto list = *f.Store().ListReports("daily", 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].TriggeredBy, "catchup");
  EXPECT_EQ(list[0].Status, "done");
  // A start that fails is recorded in the schedule.
  const std::string tool = f.claude->Path();
  // The path is copied first because the fake object is gone after the reset. With the tool
  // removed no engine is left to fall back on, so the start itself fails.
  f.claude.reset();
  ASSERT_TRUE(platform::RemoveFile(tool));
  ASSERT_FALSE(platform::Exists(tool));
  assistant::DueJob weekly{"weekly", "2026-W51", "schedule", Now()};
  EXPECT_FALSE(m.executeScheduledReport(Context::Background(), weekly));
  s = f.Store().LoadSettings().first;
  // No run existed to record this, so the keys come from the executor's own error path, under the
  // weekly schedule.
  EXPECT_EQ(s.WeeklyReport.LastRunPeriod, "2026-W51");
  EXPECT_EQ(s.WeeklyReport.LastStatus, "error");
  EXPECT_NE(s.WeeklyReport.LastError.find("No local AI CLI tool found"), std::string::npos) << s.WeeklyReport.LastError;
}

}  // namespace
}  // namespace tl::gui

// Work reports: the four report routes, the shared start of a report, its engine run and the
// executor the report schedule calls. A report is stored "running" the moment it starts and
// rewritten once when its run ends; the pages learn of both moments through the event stream.
#include <thread>
#include <variant>

#include "assistant/notify.h"
#include "base/strings.h"
#include "gui/assistant_manager.h"
#include "gui/server.h"
#include "i18n/i18n.h"
#include "platform/fs.h"

namespace tl::gui {
namespace {

// Counted from startReportGeneration, before the run's task is started, so time spent waiting for
// that task to begin is part of the five minutes.
constexpr auto kReportDeadline = std::chrono::minutes(5);

Reply storeUnavailable() { return writeError(500, "assistant store unavailable"); }

// The fields shared by the progress and done events. The report text is left out: a page that
// wants it asks the detail route with report_id.
json::Value reportEvent(const assistant::ReportRecord& r) {
  json::Value v = json::Value::object();
  v["report_id"] = r.ID;
  v["kind"] = r.Kind;
  v["period_key"] = r.PeriodKey;
  v["title"] = r.Title;
  v["status"] = r.Status;
  v["triggered_by"] = r.TriggeredBy;
  return v;
}

}  // namespace

// Every kind other than "weekly" takes the daily wording, "manual" included: a manual report of a
// non-admin is titled "Daily Work Report (<period> · Personal)".
std::string buildReportTitle(std::string_view kind, std::string_view periodKey, const assistant::RoleContext& rc) {
  const std::string scope = rc.IsAdmin ? i18n::Pick("个人 + 团队", "Personal + Team") : i18n::Pick("个人", "Personal");
  if (kind == "weekly") return i18n::Pickf("工作周报（{} · {}）", "Weekly Work Report ({} · {})", periodKey, scope);
  return i18n::Pickf("工作日报（{} · {}）", "Daily Work Report ({} · {})", periodKey, scope);
}

void assistantManager::failInterruptedReports() {
  if (!store_) return;
  (void)store_->FailRunningReports(
      i18n::Pick("报告生成被中断：程序在生成时退出", "Report interrupted: the program exited while generating"));
}

// Writes the last-run keys of the kind's schedule. The period is recorded for failed runs as well
// as for good ones, and whoever triggered the run: a daily report made by hand from the page
// counts as that day's.
void assistantManager::recordSchedule(const std::string& kind, const std::string& period, const std::string& status,
                                      const std::string& error) {
  // A "manual" kind has no schedule of its own, so it must leave both of them untouched.
  if (!store_ || (kind != "daily" && kind != "weekly")) return;
  const std::string at = FormatRFC3339(srv_->clockNow());
  (void)store_->UpdateSettings([&](assistant::AssistantSettings& s) {
    // Has to be a reference, or the four assignments would change a copy and the settings being
    // updated would stay as they were.
    auto& sched = kind == "weekly" ? s.WeeklyReport : s.DailyReport;
    sched.LastRunPeriod = period;
    sched.LastRunAt = at;
    sched.LastStatus = status;
    sched.LastError = error;
  });
}

// Picks the engine, stores the record, registers the run and hands it to a background task, in
// that order. Each early return comes before the registration, so a caller that gets EngineMissing
// or Err has no run to cancel and no Done to wait for. `trigger` and `kind` are separate: kind
// "daily" with trigger "manual" is a daily report asked for by hand, and it still uses the daily
// schedule's engine and prompt as defaults.
assistantManager::reportStart assistantManager::startReportGeneration(const Context& ctx, const std::string& kind,
                                                                      const std::string& periodKey,
                                                                      const std::string& trigger,
                                                                      const std::string& engine,
                                                                      const std::string& prompt) {
  reportStart out;
  if (!store_) {
    out.Err = Error("assistant store unavailable");
    return out;
  }
  auto bundle = contextBundle(ctx);
  auto [settings, serr] = store_->LoadSettings();
  // Null for kind "manual", which therefore falls through to the general default engine and may
  // have an empty instruction.
  const assistant::ReportSchedule* sched = kind == "weekly"  ? &settings.WeeklyReport
                                           : kind == "daily" ? &settings.DailyReport
                                                             : nullptr;
  // Points into bundle.Engines, so it is valid no longer than this call; the task below gets its
  // own copy of the entry.
  const assistant::EngineInfo* chosen = nullptr;
  // An engine the user named is used or refused, never replaced: asking for "codex" when just
  // claude is installed ends here with EngineMissing.
  if (trigger == "manual" && !engine.empty()) {
    chosen = assistant::findEngineInfo(bundle.Engines, engine);
    if (!chosen || !chosen->Available) {
      out.EngineMissing = newEngineNotInstalledError(engine, chosen != nullptr, chosen ? *chosen : assistant::EngineInfo{});
      return out;
    }
  } else {
    // Without such a choice the wish is a preference: the argument, then the schedule's engine,
    // then the default engine. PickDefaultEngine may settle on another installed one, so a stored
    // default of "codex" that is missing can still give a "claude-code" report.
    std::string preferred = engine;
    if (preferred.empty() && sched) preferred = assistant::NormalizeEngineID(sched->Engine);
    if (preferred.empty()) preferred = assistant::NormalizeEngineID(settings.DefaultEngine);
    const std::string picked = assistant::PickDefaultEngine(bundle.Engines, preferred);
    chosen = picked.empty() ? nullptr : assistant::findEngineInfo(bundle.Engines, picked);
    if (!chosen || !chosen->Available) {
      // The error describes the engine that was wanted, since there is no usable pick to describe.
      // With no preference, or one the table doesn't list, it goes out without engine details.
      const auto* info = preferred.empty() ? nullptr : assistant::findEngineInfo(bundle.Engines, preferred);
      out.EngineMissing = newEngineNotInstalledError(preferred, info != nullptr, info ? *info : assistant::EngineInfo{});
      return out;
    }
  }

  std::string instruction(str::TrimSpace(prompt));
  if (instruction.empty() && sched) instruction = sched->Prompt;
  // One clock reading serves both the creation time and the prompt, so the two cannot fall on
  // different days around midnight.
  const Time now = srv_->clockNow();
  assistant::ReportRecord rec;
  rec.ID = assistant::NewID("rep");
  rec.Kind = kind;
  rec.PeriodKey = periodKey;
  rec.Title = buildReportTitle(kind, periodKey, bundle.Role);
  rec.Role = bundle.Role.Role;
  rec.ScopeLabel = bundle.Role.ScopeLabel;
  rec.IncludesTeamScope = bundle.Role.IsAdmin;
  rec.Engine = chosen->ID;
  // The record keeps the bare instruction; the full text built by BuildReportPrompt goes to the
  // engine and is not stored.
  rec.Prompt = instruction;
  rec.Status = "running";
  rec.TriggeredBy = trigger;
  rec.CreatedAt = FormatRFC3339(now);
  const std::string enginePrompt = assistant::BuildReportPrompt(kind, instruction, now, bundle.Role);
  // Saved before anything is announced, so a page reacting to the progress event finds the record,
  // and a failed save leaves no registered run behind.
  if (auto st = store_->SaveReport(rec); !st) {
    out.Err = st.error();
    return out;
  }
  // The run outlives the request or the schedule's job that started it.
  auto [runCtx, cancel] = Context::WithTimeout(baseContext(), kReportDeadline);
  // Must come before the task starts: a delete or shutdown can then cancel a run that has barely
  // begun, and the unregisterRun at the end of runReport cannot happen ahead of this call.
  registerRun(rec.ID, cancel);
  srv_->Broadcast("assistant_report_progress", reportEvent(rec));

  // Shared with the task because this function returns long before the run ends. A caller may drop
  // Done without blocking, as the HTTP route does.
  auto finished = std::make_shared<std::promise<void>>();
  out.Done = finished->get_future().share();
  out.Record = rec;
  // `self` keeps the server alive while the task works through the raw `this`. The other captures
  // are copies or shared handles, since the locals they come from are gone by the time the run is
  // under way.
  srv_->startRunTask([self = srv_->shared_from_this(), this, rec, engineInfo = *chosen, enginePrompt,
                      autoSync = settings.AutoSyncMCP, mcp = bundle.MCP, runCtx = runCtx, cancel = cancel, finished] {
    runReport(rec, engineInfo, enginePrompt, autoSync, mcp, runCtx, cancel);
    // Set after runReport returns, so a waiter on Done finds the record, the schedule keys and the
    // run registry already settled.
    finished->set_value();
  });
  return out;
}

// Runs the engine and turns its outcome into the final record. The results are published in a
// fixed order: store, schedule, done event, notification, then the registry. A page that reloads
// on the done event therefore reads the finished record, not the "running" one.
void assistantManager::runReport(assistant::ReportRecord rec, assistant::EngineInfo engine, std::string prompt,
                                 bool autoSync, assistant::MCPConfig mcp, Context ctx, Context::CancelFunc cancel) {
  assistant::RunRequest rr;
  rr.Engine = engine.ID;
  rr.BinaryPath = engine.BinaryPath;
  rr.Prompt = prompt;
  rr.Permission = assistant::kPermissionReadOnly;
  rr.IsScheduled = true;  // every report run is an unattended read-only one
  rr.WorkspaceDir = assistant::AssistantWorkspaceDir(dataHome_);
  rr.UserHome = srv_->UserHome();
  rr.HomeDir = dataHome_;
  rr.MCP = mcp;
  rr.AutoSyncMCP = autoSync;
  auto outcome = runner_.Run(ctx, rr);
  const auto& res = outcome.Result;
  // Taken over before the error is looked at, so text produced by a run that then failed is still
  // kept with the report.
  rec.Content = res.Text;
  rec.DurationMs = res.DurationMs;
  if (outcome.Err) {
    rec.Status = "error";
    rec.Error = outcome.Err->message();
  } else if (str::TrimSpace(res.Text).empty()) {
    rec.Status = "error";
    rec.Error = i18n::Pick("本地 CLI 未返回报告内容", "Local CLI returned empty report content");
  } else {
    rec.Status = "done";
  }
  assistant::AuthRequirement auth;
  // A cancelled run may have printed a sign-in prompt before it was stopped, but it ended because
  // someone stopped it, so it is not reported as a sign-in problem. Any other context error still
  // goes through the test.
  if (!ctx.Err() || !ctx.Err()->Is(ErrCanceled)) {
    auth = assistant::DetectAuthRequired(engine.ID, rec.Error, res.Text, res.Stderr);
    // This can overturn a "done" from above: a CLI may end normally with "Please run /login" as
    // its whole answer, which is no report.
    if (auth.Required) {
      rec.AuthRequired = true;
      rec.Status = "error";
      if (str::TrimSpace(rec.Error).empty()) {
        // An empty error mostly means the run had counted as done, so the CLI's own text becomes
        // the error. The reason is left for a run that failed with a blank message and no text.
        rec.Error = std::string(str::TrimSpace(res.Text));
        if (rec.Error.empty()) rec.Error = auth.Reason;
      }
    }
  }
  // A report deleted during its run is not written again.
  if (store_) (void)store_->UpdateReportIfExists(rec);
  // Runs even when the report was deleted meanwhile, so deleting it does not clear the period from
  // the schedule. The done event below is sent in that case too.
  recordSchedule(rec.Kind, rec.PeriodKey, rec.Status, rec.Error);

  json::Value done = reportEvent(rec);
  done["engine"] = rec.Engine;
  done["error"] = rec.Error;
  done["auth_required"] = rec.AuthRequired;
  if (rec.AuthRequired) done["auth_hint"] = assistant::ToJSON(auth);
  srv_->Broadcast("assistant_report_done", done);

  std::map<std::string, std::string> extras{{"subtab", "reports"}, {"report_id", rec.ID}};
  const std::string heading = i18n::Pick("TraceLoom AI 助手", "TraceLoom AI Assistant");
  if (rec.Status == "done") {
    srv_->sendDesktopNotification(heading, rec.Title,
                                  i18n::Pick("报告已生成，点击客户端查看或导出 Markdown。",
                                             "Report generated. Click to view or export Markdown."),
                                  "assistant", extras);
  } else {
    srv_->sendDesktopNotification(heading, i18n::Pickf("{} 生成失败", "{} Generation Failed", rec.Title), rec.Error,
                                  "assistant", extras);
  }
  // Last but for the cancel, so activeRunCount stays above zero until the results are out. Calling
  // cancel before the ctx.Err() test would make a finished run look aborted.
  unregisterRun(rec.ID);
  if (cancel) cancel();
}

// The empty engine and prompt let the schedule's own settings apply. Success means that the run
// was started: a report that ends as "error" still returns success here, with its failure in the
// record and the schedule.
Status assistantManager::executeScheduledReport(const Context& ctx, const assistant::DueJob& job) {
  auto started = startReportGeneration(ctx, job.Kind, job.PeriodKey, job.TriggeredBy, "", "");
  std::optional<Error> err = started.Err;
  if (started.EngineMissing) err = Error(started.EngineMissing->Message);
  if (err) {
    // No run exists to do this at its end, so the failed start is recorded here.
    recordSchedule(job.Kind, job.PeriodKey, "error", err->message());
    return Fail(*err);
  }
  // The kind stays busy while its run goes on; a scheduler stopping early stops the wait.
  while (started.Done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    // Waiting in 50 ms steps lets a cancelled ctx be noticed. Leaving the loop does not stop the
    // run, which hangs on the base context and not on this one.
    if (ctx.Done()) break;
  }
  return {};
}

Reply Server::handleAssistantReports(const Request& req) {
  auto store = assistant ? assistant->store() : nullptr;
  if (!store) return storeUnavailable();
  if (req.Method == "GET") {
    std::string kind(str::TrimSpace(req.QueryValue("kind")));
    int limit = 50;
    int64_t n = 0;
    // Values that are unusable fall back to 50 rather than being clamped: "abc", "0", "-3" and
    // "1000001" all list up to 50 reports.
    if (str::ParseInt64(str::TrimSpace(req.QueryValue("limit")), n) && n > 0 && n <= 1'000'000) limit = int(n);
    auto list = store->ListReports(kind, limit);
    if (!list) return writeError(500, list.error().message());
    json::Value reports = json::Value::array();
    for (const auto& r : *list) reports.push_back(assistant::ToJSON(r));
    return writeJSON(200, {{"reports", reports}});
  }
  if (req.Method == "DELETE") {
    std::string id(str::TrimSpace(req.QueryValue("id")));
    if (id.empty()) return writeError(400, "id is required");
    // A running report is stopped too; its end then writes nothing back.
    (void)assistant->abortRun(id);
    // A file already gone counts as deleted; an id that names no file at all does not.
    auto st = store->DeleteReport(id);
    // Deleting rep_01 twice answers 200 both times; an id of which sanitizeID leaves nothing
    // answers 500.
    if (!st && (!st.error().Is(platform::ErrNotExist) || assistant::sanitizeID(id).empty())) {
      return writeError(500, st.error().message());
    }
    return writeJSON(200, {{"ok", true}});
  }
  return methodNotAllowed();
}

namespace {

// Returns the record, or the reply to send in its place, so that detail and export answer a blank
// id, an unknown report and a store error alike.
std::variant<assistant::ReportRecord, Reply> reportByQuery(assistant::Store& store, const Request& req) {
  std::string id(str::TrimSpace(req.QueryValue("id")));
  if (id.empty()) return writeError(400, "id is required");
  auto rec = store.GetReport(id);
  if (!rec) {
    if (rec.error().Is(platform::ErrNotExist)) return writeError(404, "report not found");
    return writeError(500, rec.error().message());
  }
  return *rec;
}

}  // namespace

Reply Server::handleAssistantReportDetail(const Request& req) {
  auto store = assistant ? assistant->store() : nullptr;
  if (!store) return storeUnavailable();
  if (req.Method != "GET") return methodNotAllowed();
  auto got = reportByQuery(*store, req);
  if (auto* r = std::get_if<Reply>(&got)) return *r;
  return writeJSON(200, {{"report", assistant::ToJSON(std::get<assistant::ReportRecord>(got))}});
}

// Exports the stored text whatever the status; a report still running has no content yet and gives
// an empty body.
Reply Server::handleAssistantReportExport(const Request& req) {
  auto store = assistant ? assistant->store() : nullptr;
  if (!store) return storeUnavailable();
  if (req.Method != "GET") return methodNotAllowed();
  auto got = reportByQuery(*store, req);
  if (auto* r = std::get_if<Reply>(&got)) return *r;
  const auto& rec = std::get<assistant::ReportRecord>(got);
  // The id is a sanitized store id; kind and period key are cleaned of quotes and separators
  // so the header cannot be broken by an edited record.
  auto clean = [](std::string s) {
    std::erase_if(s, [](char c) { return c == '"' || c == '\\' || c == '/' || c == '\r' || c == '\n' || c == ';'; });
    return s;
  };
  // "daily" with "2026-12-18" gives traceloom-daily-2026-12-18.md; a record without a period is
  // named by its id, as in traceloom-rep_noperiod.md.
  const std::string name = rec.PeriodKey.empty() ? fmt::format("traceloom-{}.md", clean(rec.ID))
                                                 : fmt::format("traceloom-{}-{}.md", clean(rec.Kind), clean(rec.PeriodKey));
  Reply rep;
  rep.Status = 200;
  rep.SetHeader("Content-Type", "text/markdown; charset=utf-8");
  rep.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  // The same address gives an empty body during the run and the report afterwards, so a cached
  // copy could be out of date.
  rep.SetHeader("Cache-Control", "no-store");
  rep.Body = rec.Content;
  return rep;
}

// Replies as soon as the run has started, with the record still "running"; the result follows in
// the assistant_report_done event.
Reply Server::handleAssistantReportGenerate(const Request& req) {
  auto store = assistant ? assistant->store() : nullptr;
  if (!store) return storeUnavailable();
  if (req.Method != "POST") return methodNotAllowed();
  json::Value body = json::Value::object();
  // The body is optional: malformed JSON, or JSON that is not an object, counts as {} and so asks
  // for a daily report with the default engine.
  if (!decodeJSONBody(req, body) || !body.is_object()) body = json::Value::object();
  std::string kind = str::ToLower(str::TrimSpace(json::GetString(body, "kind")));
  if (kind != "daily" && kind != "weekly" && kind != "manual") kind = "daily";
  const std::string period = assistant::PeriodKeyFor(kind, clockNow());
  const std::string engine = assistant::NormalizeEngineID(json::GetString(body, "engine"));
  auto started = assistant->startReportGeneration(req.Ctx, kind, period, "manual", engine,
                                                  json::GetString(body, "prompt"));
  if (started.EngineMissing) return writeEngineNotInstalledError(*started.EngineMissing);
  if (started.Err) return writeError(400, started.Err->message());
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["report"] = assistant::ToJSON(started.Record);
  return writeJSON(200, v);
}

}  // namespace tl::gui

// The assistant manager: the one object through which the Control Center reaches the AI
// assistant. It owns the assistant's store, the single engine runner and the registry of
// engine runs in progress, and assembles on demand the context every engine run needs (the
// effective configuration, the MCP endpoint, the user's role and the detected engines).
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/engines.h"
#include "assistant/login_terminal.h"
#include "assistant/mcp.h"
#include "assistant/prompts.h"
#include "assistant/runner.h"
#include "assistant/scheduler.h"
#include "assistant/store.h"
#include "base/context.h"
#include "config/config.h"
#include "gui/router.h"
#include "remote/remote.h"

namespace tl::gui {

class Server;

// What every engine run starts from.
struct assistantContextBundle {
  config::Config Config;
  assistant::MCPConfig MCP;
  assistant::RoleContext Role;
  std::vector<assistant::EngineInfo> Engines;  // engine-table order
};

struct engineNotInstalledError {
  assistant::EngineID EngineID;
  assistant::EngineInfo Engine;
  bool HasInfo = false;
  std::string Message;
};
class assistantManager {
 public:
  // Opens the store on the server's data home, resolved first when the server has none.
  explicit assistantManager(Server* srv);

  // The data home the assistant works in: the server's, or the default one when the server
  // was built without one; empty when none can be found.
  const std::string& dataHome() const { return dataHome_; }
  // Absent only when no data home can be found.
  std::shared_ptr<assistant::Store> store() const { return store_; }
  assistant::Runner& runner() { return runner_; }

  // Records the desktop context as the base of every later run and starts the report schedule.
  void startScheduler(const Context& ctx);
  // Absent only without a store.
  assistant::Scheduler* scheduler() { return scheduler_.get(); }

  // Stores a "running" report and starts its engine run; nothing is started on an error (an
  // engineNotInstalledError message or a store error). `done`, when given, is ready once the
  // run has stored its record and the schedule's last-run keys.
  struct reportStart {
    assistant::ReportRecord Record;
    std::optional<engineNotInstalledError> EngineMissing;
    std::optional<Error> Err;
    std::shared_future<void> Done;
  };
  reportStart startReportGeneration(const Context& ctx, const std::string& kind, const std::string& periodKey,
                                    const std::string& trigger, const std::string& engine, const std::string& prompt);
  // The schedule's executor: returns when the run it started has ended, or at once with the
  // start's error (recorded in the kind's schedule).
  Status executeScheduledReport(const Context& ctx, const assistant::DueJob& job);
  // Cancels every registered run at once, without waiting for them.
  void shutdown();
  void registerRun(const std::string& id, Context::CancelFunc cancel);
  void unregisterRun(const std::string& id);
  bool abortRun(const std::string& id);
  int activeRunCount();
  Context baseContext();

  assistantContextBundle contextBundle(const Context& ctx);

  // Every assistant message left "streaming" by an earlier process becomes an error; called
  // when the server starts, before any run exists.
  void failInterruptedAnswers();
  // Every report left "running" by an earlier process becomes an error; called with the above.
  void failInterruptedReports();

  // Replaceable parts (tests).
  assistant::DetectFunc detectEngines;
  // Opens the engine sign-in terminal (LaunchEngineLoginTerminal when empty).
  std::function<Result<assistant::TerminalLoginResult>(const Context&, const assistant::TerminalLoginRequest&)>
      loginTerminal;
  // The signed-in identity for the role context (the server's sign-in status by default); none
  // means the signed-out context of the configuration.
  std::function<std::optional<remote::AuthMeResponse>(const Context&, const config::Config&)> authIdentity;

 private:
  Server* srv_;
  std::string dataHome_;
  std::shared_ptr<assistant::Store> store_;
  assistant::Runner runner_;
  std::mutex mu_;
  std::map<std::string, Context::CancelFunc> activeRuns_;
  Context baseCtx_ = Context::Background();
  std::unique_ptr<assistant::Scheduler> scheduler_;
  void runReport(assistant::ReportRecord rec, assistant::EngineInfo engine, std::string prompt, bool autoSync,
                 assistant::MCPConfig mcp, Context ctx, Context::CancelFunc cancel);
  void recordSchedule(const std::string& kind, const std::string& period, const std::string& status,
                      const std::string& error);
};

engineNotInstalledError newEngineNotInstalledError(const std::string& engineID, bool hasInfo,
                                                   const assistant::EngineInfo& info);
Reply writeEngineNotInstalledError(const engineNotInstalledError& err);

// "Daily Work Report (2026-12-18 · Personal)" in the current language.
std::string buildReportTitle(std::string_view kind, std::string_view periodKey, const assistant::RoleContext& rc);

// Merges one streamed tool event into a run's tool-call list.
std::vector<assistant::ToolEvent> appendOrUpdateTool(std::vector<assistant::ToolEvent> list,
                                                     const assistant::ToolEvent& ev);

}  // namespace tl::gui

// The assistant manager: the one object through which the Control Center reaches the AI
// assistant. It owns the assistant's store, the single engine runner and the registry of
// engine runs in progress, and assembles on demand the context every engine run needs (the
// effective configuration, the MCP endpoint, the user's role and the detected engines).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/engines.h"
#include "assistant/mcp.h"
#include "assistant/prompts.h"
#include "assistant/runner.h"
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

  // Records the desktop context as the base of every later run.
  void startScheduler(const Context& ctx);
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

  // Replaceable parts (tests).
  assistant::DetectFunc detectEngines;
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
};

struct engineNotInstalledError {
  assistant::EngineID EngineID;
  assistant::EngineInfo Engine;
  bool HasInfo = false;
  std::string Message;
};
engineNotInstalledError newEngineNotInstalledError(const std::string& engineID, bool hasInfo,
                                                   const assistant::EngineInfo& info);
Reply writeEngineNotInstalledError(const engineNotInstalledError& err);

// Merges one streamed tool event into a run's tool-call list.
std::vector<assistant::ToolEvent> appendOrUpdateTool(std::vector<assistant::ToolEvent> list,
                                                     const assistant::ToolEvent& ev);

}  // namespace tl::gui

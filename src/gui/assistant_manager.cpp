// The assistant manager, its run registry, the context bundle and the shared run helpers.
#include "gui/assistant_manager.h"

#include "base/strings.h"
#include "gui/server.h"
#include "i18n/i18n.h"
#include "installer/installer.h"
#include "installer/targets.h"

namespace tl::gui {

assistantManager::assistantManager(Server* srv) : srv_(srv) {
  // A blank data home is resolved once, here: the store, the engines' working folder and
  // everything else derived from it then agree on one folder.
  dataHome_ = std::string(str::TrimSpace(srv->HomeDir()));
  if (dataHome_.empty()) {
    if (auto h = config::HomeDir()) dataHome_ = *h;
  }
  if (!dataHome_.empty()) {
    if (auto s = assistant::Store::NewStore(dataHome_)) store_ = *s;
  }
  if (store_) {
    scheduler_ = std::make_unique<assistant::Scheduler>(
        store_, [this](const Context& ctx, const assistant::DueJob& job) { return executeScheduledReport(ctx, job); });
    scheduler_->now = [srv] { return srv->clockNow(); };
  }
  detectEngines = assistant::DetectEngines;
  // The signed-in identity from the sign-in status (its 30-second cache allowed); none when
  // signed out or unreachable, which gives the configuration's signed-out role context.
  authIdentity = [srv](const Context& ctx, const config::Config& cfg) -> std::optional<remote::AuthMeResponse> {
    auto st = srv->checkRemoteAuthStatus(ctx, false, cfg);
    return st.authMe;
  };
}

void assistantManager::startScheduler(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    baseCtx_ = ctx;
  }
  if (scheduler_) scheduler_->Start(ctx);
}

Context assistantManager::baseContext() {
  std::lock_guard lock(mu_);
  return baseCtx_;
}

void assistantManager::shutdown() {
  std::vector<Context::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : activeRuns_) cancels.push_back(c);
    activeRuns_.clear();
  }
  for (auto& c : cancels) {
    if (c) c();
  }
}

void assistantManager::registerRun(const std::string& id, Context::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  activeRuns_[id] = std::move(cancel);
}

void assistantManager::unregisterRun(const std::string& id) {
  std::lock_guard lock(mu_);
  activeRuns_.erase(id);
}

bool assistantManager::abortRun(const std::string& id) {
  Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = activeRuns_.find(id);
    if (it == activeRuns_.end() || !it->second) return false;
    cancel = it->second;
  }
  cancel();
  return true;
}

int assistantManager::activeRunCount() {
  std::lock_guard lock(mu_);
  return int(activeRuns_.size());
}

assistantContextBundle assistantManager::contextBundle(const Context& ctx) {
  assistantContextBundle b;
  b.Config = config::LoadFrom(dataHome_).config;
  b.MCP = assistant::BuildMCPConfig(b.Config);
  std::optional<remote::AuthMeResponse> identity;
  if (authIdentity) identity = authIdentity(ctx, b.Config);
  b.Role = assistant::RoleContextFromAuth(identity, b.Config);
  std::vector<installer::DoctorItem> items;
  if (auto d = installer::Doctor(srv_->installerOptions(installer::AllTargets()))) items = *d;
  auto detect = detectEngines ? detectEngines : assistant::DetectFunc(assistant::DetectEngines);
  b.Engines = detect(srv_->UserHome(), items, b.MCP);
  return b;
}

void assistantManager::failInterruptedAnswers() {
  if (!store_) return;
  (void)store_->FailStreamingMessages(
      i18n::Pick("回答被中断：程序在回答时退出", "Reply interrupted: the program exited while answering"));
}

engineNotInstalledError newEngineNotInstalledError(const std::string& engineID, bool hasInfo,
                                                   const assistant::EngineInfo& info) {
  engineNotInstalledError e;
  e.EngineID = engineID;
  e.Engine = info;
  e.HasInfo = hasInfo;
  if (engineID.empty()) {
    e.Message = i18n::Pick("未检测到可用的本地 AI CLI 工具（claude / codex / agy / cursor-agent / codebuddy）",
                           "No local AI CLI tool found (claude / codex / agy / cursor-agent / codebuddy).");
    return e;
  }
  std::string hint;
  if (hasInfo && !info.InstallHint.empty()) {
    hint = i18n::Pickf("（安装参考：{}）", " (Install hint: {})", info.InstallHint);
  }
  e.Message = i18n::Pickf("本地未检测到可用的 {} CLI 工具{}", "Local {} CLI tool is not installed or unavailable{}.",
                          assistant::EngineDisplayName(engineID), hint);
  return e;
}

Reply writeEngineNotInstalledError(const engineNotInstalledError& err) {
  json::Value v = json::Value::object();
  v["error"] = err.Message;
  v["code"] = "engine_not_installed";
  if (err.HasInfo) v["engine"] = assistant::ToJSON(err.Engine);
  return writeJSON(400, v);
}

std::vector<assistant::ToolEvent> appendOrUpdateTool(std::vector<assistant::ToolEvent> list,
                                                     const assistant::ToolEvent& ev) {
  if (ev.Name.empty() && !ev.Status.empty()) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->Status == "running") {
        it->Status = ev.Status;
        break;
      }
    }
    return list;
  }
  if (ev.Status != "running") {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->Name == ev.Name && it->Status == "running") {
        it->Status = ev.Status;
        return list;
      }
    }
  }
  list.push_back(ev);
  return list;
}

}  // namespace tl::gui

// What the assistant tab shows before any run: the status (engines, MCP state, role, effective
// settings, templates, runs in progress), the settings and their patch, and the MCP sync of the
// engines that keep their own MCP configuration.
#include "assistant/mcp.h"
#include "base/strings.h"
#include "gui/assistant_manager.h"
#include "gui/server.h"
#include "i18n/i18n.h"
#include "installer/installer.h"
#include "installer/targets.h"

namespace tl::gui {
namespace {

// Answers the assistant tab's status, settings, MCP sync and engine login requests. Status, sync
// and login take one context bundle per request and read the engines and the MCP connection from
// it, while the settings route works on the store alone. A settings change goes through
// applySettingsPatch inside the store's UpdateSettings, and the reply shows what was saved. Status
// stores nothing itself, whereas sync hands the connection to the managed engines and detects the
// engines again afterwards.
Reply storeUnavailable() { return writeError(500, "assistant store unavailable"); }

std::string trimmed(std::string_view s) { return std::string(str::TrimSpace(s)); }

// A schedule object is taken whole: members it leaves out count as false or empty; the
// last-run keys are never touched here.
void patchSchedule(assistant::ReportSchedule& s, const json::Value& v, bool weekly) {
  s.Enabled = json::GetBool(v, "enabled");
  if (!weekly) s.WorkdaysOnly = json::GetBool(v, "workdays_only");
  // Time is the exception to the whole-object rule: a missing or blank one keeps the stored time,
  // so {"enabled":true} on a schedule set to 19:15 still runs at 19:15.
  if (auto t = trimmed(json::GetString(v, "time")); !t.empty()) s.TimeOfDay = t;
  if (weekly) {
    if (const auto* wd = json::Find(v, "weekday"); wd && wd->is_number_integer()) {
      const int64_t d = wd->get<int64_t>();
      // 0 to 6 are accepted, and any other number keeps the stored day: with 3 stored, a 7 leaves
      // 3.
      if (d >= 0 && d <= 6) s.Weekday = int(d);
    }
  }
  s.Engine = assistant::NormalizeEngineID(json::GetString(v, "engine"));
  s.Prompt = json::GetString(v, "prompt");
}

// Works field by field on the settings it is given. A member that is missing, of the wrong type or
// not an accepted value leaves its field as it was, without an error to the caller.
void applySettingsPatch(assistant::AssistantSettings& s, const json::Value& body) {
  // Aliases are resolved before the check, so "agy" is stored as "antigravity". An empty or
  // unknown name is ignored, which means a patch can replace the default engine but not clear it.
  if (auto e = assistant::NormalizeEngineID(json::GetString(body, "default_engine"));
      !e.empty() && assistant::IsValidEngine(e)) {
    s.DefaultEngine = e;
  }
  // Compared as sent, without trimming: " full" matches neither word and changes nothing.
  if (const auto p = json::GetString(body, "default_permission"); p == "read-only" || p == "full") {
    s.DefaultPermission = p;
  }
  // Looked up with Find because GetBool would read a missing member as false and switch the option
  // off in each patch that doesn't mention it.
  if (const auto* v = json::Find(body, "auto_sync_mcp"); v && v->is_boolean()) s.AutoSyncMCP = v->get<bool>();
  if (const auto* v = json::Find(body, "relay_auto_analyze_artifacts"); v && v->is_boolean()) {
    s.RelayAutoAnalyzeArtifacts = v->get<bool>();
  }
  if (const auto* v = json::Find(body, "relay_auto_analyze_engine"); v && v->is_string()) {
    const std::string t = trimmed(v->get<std::string>());
    // Unlike the default engine, this one can be cleared: blank text such as "  " empties it,
    // while an unknown name keeps the stored engine.
    if (t.empty()) {
      s.RelayAutoAnalyzeEngine.clear();
    } else if (auto e = assistant::NormalizeEngineID(t); assistant::IsValidEngine(e)) {
      s.RelayAutoAnalyzeEngine = e;
    }
  }
  if (const auto* v = json::Find(body, "daily_report"); v && v->is_object()) patchSchedule(s.DailyReport, *v, false);
  if (const auto* v = json::Find(body, "weekly_report"); v && v->is_object()) patchSchedule(s.WeeklyReport, *v, true);
  // An array replaces the whole list, so templates left out of it are gone and [] removes them
  // all. Null or another type keeps the list.
  if (const auto* v = json::Find(body, "custom_templates"); v && v->is_array()) {
    std::vector<assistant::PromptTemplate> list;
    for (const auto& item : *v) {
      if (!item.is_object()) continue;
      assistant::PromptTemplate t;
      t.Name = trimmed(json::GetString(item, "name"));
      t.Prompt = trimmed(json::GetString(item, "prompt"));
      if (t.Name.empty() || t.Prompt.empty()) continue;
      t.ID = trimmed(json::GetString(item, "id"));
      // A template that comes with an id keeps it, so editing one doesn't change its identity; a
      // new id is made just for those without.
      if (t.ID.empty()) t.ID = assistant::NewID("tpl");
      t.Description = trimmed(json::GetString(item, "description"));
      t.Category = "custom";
      list.push_back(std::move(t));
    }
    s.CustomTemplates = std::move(list);
  }
}

}  // namespace

Reply Server::handleAssistantStatus(const Request& req) {
  auto store = assistant ? assistant->store() : nullptr;
  if (!store) return storeUnavailable();
  if (req.Method != "GET") return methodNotAllowed();
  auto bundle = assistant->contextBundle(req.Ctx);
  auto [settings, err] = store->LoadSettings();
  // A failed load doesn't fail the status: the tab still gets its engines and MCP state, with
  // default settings in "config". The settings route answers 500 in the same case.
  if (err) settings = assistant::DefaultSettings();
  const auto* current = assistant::findEngineInfo(bundle.Engines, settings.DefaultEngine);
  if (settings.DefaultEngine.empty() || !current || !current->Available) {
    // Shown only: the stored choice stays for when its engine is back.
    if (auto pick = assistant::PickDefaultEngine(bundle.Engines, settings.DefaultEngine); !pick.empty()) {
      settings.DefaultEngine = pick;
    }
  }
  const std::string check = req.QueryValue("check_mcp");
  assistant::MCPCheckResult mcp;
  mcp.Configured = bundle.MCP.Configured;
  mcp.Endpoint = bundle.MCP.Endpoint;
  // The connection is tried on request, with "1" or "true" in any case; "yes" or "2" don't count.
  // Otherwise the reply carries just the configured flag and the endpoint, and "connected" stays
  // false.
  if ((check == "1" || str::EqualFold(check, "true")) && bundle.MCP.Configured) {
    mcp = assistant::TestMCPConnection(req.Ctx, bundle.MCP);
  }
  json::Value engines = json::Value::array();
  for (const auto& e : bundle.Engines) engines.push_back(assistant::ToJSON(e));
  json::Value templates = json::Value::array();
  for (const auto& t : assistant::BuiltinTemplates(bundle.Role)) templates.push_back(assistant::ToJSON(t));
  for (const auto& t : settings.CustomTemplates) templates.push_back(assistant::ToJSON(t));
  json::Value v = json::Value::object();
  v["engines"] = engines;
  v["mcp"] = assistant::ToJSON(mcp);
  v["role_context"] = assistant::ToJSON(bundle.Role);
  v["config"] = assistant::ToJSON(settings);
  v["templates"] = templates;
  v["default_daily_prompt"] = assistant::DefaultReportPrompt("daily", bundle.Role);
  v["default_weekly_prompt"] = assistant::DefaultReportPrompt("weekly", bundle.Role);
  v["active_runs"] = assistant->activeRunCount();
  return writeJSON(200, v);
}

Reply Server::handleAssistantConfig(const Request& req) {
  auto store = assistant ? assistant->store() : nullptr;
  if (!store) return storeUnavailable();
  if (req.Method == "GET") {
    auto [settings, err] = store->LoadSettings();
    if (err) return writeError(500, err->message());
    return writeJSON(200, assistant::ToJSON(settings));
  }
  if (req.Method == "PUT" || req.Method == "POST") {
    json::Value body;
    if (!decodeJSONBody(req, body)) return writeError(400, "invalid JSON body");
    // JSON that isn't an object counts as an empty patch, so it changes no field.
    if (!body.is_object()) body = json::Value::object();
    auto [saved, err] = store->UpdateSettings([&](assistant::AssistantSettings& s) { applySettingsPatch(s, body); });
    if (err) return writeError(500, err->message());
    json::Value v = json::Value::object();
    v["ok"] = true;
    v["config"] = assistant::ToJSON(saved);
    return writeJSON(200, v);
  }
  return methodNotAllowed();
}

// Writes the MCP connection into the available engines whose mode is "managed", or into the one
// named in the body, then tests the connection and reports both.
Reply Server::handleAssistantMCPSync(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  if (!assistant) return storeUnavailable();
  json::Value body = json::Value::object();
  // An unreadable body is no error here, unlike in the other POST routes: it means no filter, so
  // the sync covers each managed engine.
  if (!decodeJSONBody(req, body) || !body.is_object()) body = json::Value::object();
  auto bundle = assistant->contextBundle(req.Ctx);
  if (!bundle.MCP.Configured) {
    return writeError(400, i18n::Pick("请先在「设置」中登录或配置服务端连接地址与密钥",
                                      "Please sign in or configure the server URL and API key in Settings first."));
  }
  const std::string filter = assistant::NormalizeEngineID(json::GetString(body, "engine"));
  json::Value results = json::Value::object();
  for (const auto& e : bundle.Engines) {
    if (!filter.empty() && e.ID != filter) continue;
    if (e.MCPMode != "managed" || !e.Available) continue;
    auto st = assistant::SyncManagedMCP(req.Ctx, e.ID, e.BinaryPath, UserHome(), bundle.MCP);
    // One engine's failure is noted under its id and the loop goes on to the next.
    results[e.ID] = st ? std::string("ok") : "error: " + st.error().message();
  }
  auto mcp = assistant::TestMCPConnection(req.Ctx, bundle.MCP);
  std::vector<installer::DoctorItem> items;
  // When the doctor fails, items stays empty and detection still runs.
  if (auto d = installer::Doctor(installerOptions(installer::AllTargets()))) items = *d;
  auto detect = assistant->detectEngines ? assistant->detectEngines : assistant::DetectFunc(assistant::DetectEngines);
  json::Value engines = json::Value::array();
  // Detected again because bundle.Engines was read before the sync and would show the state from
  // before it.
  for (const auto& e : detect(UserHome(), items, bundle.MCP)) engines.push_back(assistant::ToJSON(e));
  json::Value v = json::Value::object();
  // "ok" tells whether the MCP connection test succeeded, not whether the engines were synced: it
  // can be true beside an "error: ..." entry in "results".
  v["ok"] = mcp.Connected;
  v["results"] = results;
  v["mcp"] = assistant::ToJSON(mcp);
  v["engines"] = engines;
  return writeJSON(200, v);
}

Reply Server::handleAssistantEngineLogin(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  if (!assistant) return storeUnavailable();
  std::string engineText;
  if (!decodeJSONBody(req, {{"engine", &engineText}})) return writeError(400, "invalid JSON body");
  const std::string engine = assistant::NormalizeEngineID(engineText);
  // An unknown engine is refused here rather than ignored as in the settings patch. The message
  // quotes the trimmed input, so " foo " is reported as foo.
  if (!assistant::IsValidEngine(engine)) {
    return writeError(400, i18n::Pickf("不支持的本地工具: {}", "Unsupported local tool: {}", trimmed(engineText)));
  }
  auto bundle = assistant->contextBundle(req.Ctx);
  const auto* info = assistant::findEngineInfo(bundle.Engines, engine);
  if (!info || !info->Available) {
    // The flag separates an engine missing from the list, sent with an empty EngineInfo, from one
    // that is listed but not available.
    return writeEngineNotInstalledError(
        newEngineNotInstalledError(engine, info != nullptr, info ? *info : assistant::EngineInfo{}));
  }
  assistant::TerminalLoginRequest lr{engine, info->BinaryPath, UserHome(), assistant->dataHome()};
  auto res = assistant->loginTerminal ? assistant->loginTerminal(req.Ctx, lr)
                                      : assistant::LaunchEngineLoginTerminal(req.Ctx, lr);
  if (!res) return writeError(500, res.error().message());
  json::Value v = assistant::ToJSON(*res);
  // Added to the launch result's own JSON, which already holds the terminal, the login command and
  // the script path.
  v["ok"] = true;
  v["message"] = i18n::Pickf("已打开本地终端（{}）引导登录 {}", "Opened local terminal ({}) to sign in to {}", res->Terminal,
                             res->EngineName);
  return writeJSON(200, v);
}

}  // namespace tl::gui

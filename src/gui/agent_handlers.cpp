// The hook and agent routes: connect and disconnect agents, quick and whole-machine detection,
// the locations the user sets, and the system file picker. Every change of the policy goes
// through UpdatePolicy; every change of state ends with notifyStateChanged.
#include "base/strings.h"
#include "gui/file_dialog.h"
#include "gui/server.h"
#include "i18n/i18n.h"
#include "installer/connect.h"
#include "installer/stable_binary.h"
#include "policy/policy.h"

namespace tl::gui {

namespace {

constexpr auto kDeepScanDeadline = std::chrono::seconds(15);
constexpr auto kPickerDeadline = std::chrono::seconds(120);

json::Value hookResultDTO(const installer::ActionResult& r) {
  json::Value v = json::Value::object();
  v["target"] = r.Target;
  v["config_path"] = r.ConfigPath;
  v["status"] = r.Status;
  if (!r.BackupPath.empty()) v["backup_path"] = r.BackupPath;
  v["message"] = r.Message;
  return v;
}

json::Value hookTargetsJSON(const std::vector<installer::hookTargetDTO>& dtos) {
  json::Value list = json::Value::array();
  for (const auto& d : dtos) list.push_back(installer::ToJSON(d));
  return list;
}

json::Value resultsJSON(const std::vector<installer::ActionResult>& results) {
  json::Value list = json::Value::array();
  for (const auto& r : results) list.push_back(hookResultDTO(r));
  return list;
}

Result<std::vector<installer::Target>> parseTargetList(const std::vector<std::string>& targets) {
  std::string joined = str::Join(targets, ",");
  if (str::TrimSpace(joined).empty()) joined = "all";
  return installer::ParseTargets(joined);
}

std::string singleTargetMessage() {
  return i18n::Pick("请指定单个有效的 AI 工具 target", "Please specify a single valid AI tool target.");
}

}  // namespace

// The executable the hooks run: the console build beside this one, as a stable copy unless this
// is a test build (whose copy would vanish with the test).
Result<std::string> Server::hookExecutable() const {
  auto exe = executablePath();
  if (!exe) return Fail(exe.error());
  std::string path = installer::resolveCLIBinaryPathFrom(*exe);
  if (!installer::isTestBuildBinary(path)) {
    if (auto stable = installer::EnsureStableBinary(userHome, homeDir, path); stable && !str::TrimSpace(*stable).empty()) {
      path = *stable;
    }
  }
  return path;
}

Reply Server::handleHooksInstall(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::vector<std::string> targets;
  bool force = false;
  if (!decodeJSONBody(req, {{"targets", &targets}, {"force", &force}})) return writeError(400, "invalid JSON body");
  auto parsed = parseTargetList(targets);
  if (!parsed) return writeError(400, parsed.error().message());
  auto exe = hookExecutable();
  if (!exe) return writeError(500, exe.error().message());

  auto opts = installerOptions(*parsed);
  opts.BinaryPath = *exe;
  opts.RequireDetected = !force;
  auto out = installer::Install(opts);
  if (out.Err) {
    bool not_detected = out.Err->Is(installer::ErrTargetNotDetected) ||
                        (!out.Results.empty() && out.Results.back().Status == "not_detected");
    return writeError(not_detected ? 400 : 500, out.Err->message());
  }
  updateAgentDisabledState(*parsed, false);
  healHooks();
  notifyStateChanged();
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["results"] = resultsJSON(out.Results);
  v["hook_targets"] = hookTargetsJSON(doctorDTOs());
  return writeJSON(200, v);
}

Reply Server::handleHooksUninstall(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::vector<std::string> targets;
  if (!decodeJSONBody(req, {{"targets", &targets}})) return writeError(400, "invalid JSON body");
  auto parsed = parseTargetList(targets);
  if (!parsed) return writeError(400, parsed.error().message());
  auto out = installer::Uninstall(installerOptions(*parsed));
  if (out.Err) return writeError(500, out.Err->message());
  // Switched off: the first-run connection and "connect all" leave these agents alone.
  updateAgentDisabledState(*parsed, true);
  notifyStateChanged();
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["results"] = resultsJSON(out.Results);
  v["hook_targets"] = hookTargetsJSON(doctorDTOs());
  return writeJSON(200, v);
}

Reply Server::handleAgentsDetect(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  bool deep = false;
  if (!decodeJSONBody(req, {{"deep", &deep}})) return writeError(400, "invalid JSON body");
  auto opts = installerOptions(installer::AllTargets());

  std::vector<installer::DoctorItem> items;
  if (!deep) {
    auto r = installer::Doctor(opts);
    if (!r) return writeError(500, r.error().message());
    items = std::move(*r);
  } else {
    auto [ctx, cancel] = Context::WithTimeout(req.Ctx, kDeepScanDeadline);
    auto r = installer::DeepScanTargets(ctx, opts);
    cancel();
    if (!r) return writeError(500, r.error().message());
    items = std::move(r->Items);
    if (!r->Found.empty()) storeScannedLocations(r->Found);
  }
  auto cards = installer::doctorItemsToDTOs(items);
  int64_t detected = 0;
  for (const auto& c : cards) detected += c.Detected ? 1 : 0;
  notifyStateChanged();
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["deep"] = deep;
  v["detected_count"] = detected;
  v["hook_targets"] = hookTargetsJSON(cards);
  return writeJSON(200, v);
}

void Server::storeScannedLocations(const std::map<installer::Target, installer::TargetOverride>& found) {
  const std::string stamp = FormatRFC3339(now());
  // A policy that cannot be read is left alone: UpdatePolicyIf does not write it.
  auto r = policy::UpdatePolicyIf(homeDir, [&](policy::Policy& p) {
    bool changed = false;
    for (const auto& [target, ov] : found) {
      std::string key = str::ToLower(str::TrimSpace(target));
      auto it = p.AgentOverrides.find(key);
      bool replaceable = it == p.AgentOverrides.end() || it->second.AutoScan ||
                         (str::TrimSpace(it->second.AppPath).empty() && str::TrimSpace(it->second.ConfigPath).empty());
      if (!replaceable) continue;  // the user's own locations are never replaced by finds
      policy::UpsertAgentOverride(p, key, ov.AppPath, ov.ConfigPath, true, stamp);
      changed = true;
    }
    return changed;
  });
  if (r && r->saved) healHooks();
}

Reply Server::handleAgentsConfig(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string target, app_path, config_path;
  bool reset = false, connect = false;
  if (!decodeJSONBody(req, {{"target", &target},
                            {"app_path", &app_path},
                            {"config_path", &config_path},
                            {"reset", &reset},
                            {"connect", &connect}})) {
    return writeError(400, "invalid JSON body");
  }
  if (str::EqualFold(str::TrimSpace(target), "all") || str::TrimSpace(target).empty()) {
    return writeError(400, singleTargetMessage());
  }
  auto parsed = installer::ParseTargets(target);
  if (!parsed || parsed->size() != 1) return writeError(400, singleTargetMessage());
  const installer::Target agent = parsed->front();

  auto loaded = policy::LoadFrom(homeDir);
  if (loaded.error) return writeError(500, loaded.error->message());

  std::optional<installer::TargetOverride> resolved;
  if (!reset) {
    auto r = installer::ResolveTargetOverride(agent, userHome, app_path, config_path);
    if (!r) return writeError(400, r.error().message());
    resolved = *r;
  }
  const std::string stamp = FormatRFC3339(now());
  auto saved = policy::UpdatePolicy(homeDir, [&](policy::Policy& p) {
    if (reset) {
      policy::RemoveAgentOverride(p, agent);
      return;
    }
    policy::UpsertAgentOverride(p, agent, resolved->AppPath, resolved->ConfigPath, false, stamp);
    if (connect) policy::SetAgentDisabled(p, agent, false);
  });
  if (!saved) return writeError(500, saved.error().message());

  if (connect && !reset) {
    auto exe = hookExecutable();
    if (!exe) return writeError(500, exe.error().message());
    auto opts = installerOptions({agent});
    opts.BinaryPath = *exe;
    opts.RequireDetected = true;
    auto out = installer::Install(opts);
    // The locations stay saved: the user can scan or correct them and try again.
    if (out.Err) return writeError(400, out.Err->message());
    healHooks();
  }
  notifyStateChanged();
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["hook_targets"] = hookTargetsJSON(doctorDTOs());
  v["policy"] = policy::ToJSON(*saved);
  return writeJSON(200, v);
}

Reply Server::handleAgentsPickPath(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string kind, title;
  if (!decodeJSONBody(req, {{"kind", &kind}, {"title", &title}})) return writeError(400, "invalid JSON body");
  auto [ctx, cancel] = Context::WithTimeout(req.Ctx, kPickerDeadline);
  auto picked = pickLocalPath(ctx, kind, title);
  cancel();
  if (!picked) return writeError(400, picked.error().message());
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["cancelled"] = picked->cancelled;
  v["path"] = picked->cancelled ? std::string() : picked->path;
  return writeJSON(200, v);
}

void Server::registerAgentRoutes(Router& mux) {
  auto self = this;
  mux.Handle("/api/local/hooks/install", [self](const Request& r) { return self->handleHooksInstall(r); });
  mux.Handle("/api/local/hooks/uninstall", [self](const Request& r) { return self->handleHooksUninstall(r); });
  mux.Handle("/api/local/agents/detect", [self](const Request& r) { return self->handleAgentsDetect(r); });
  mux.Handle("/api/local/agents/config", [self](const Request& r) { return self->handleAgentsConfig(r); });
  mux.Handle("/api/local/agents/pick-path", [self](const Request& r) { return self->handleAgentsPickPath(r); });
}

}  // namespace tl::gui

// The policy area of the local API: read the policy, merge the page's edits into it, pause and
// resume uploading, add or remove one project rule. Every write goes through UpdatePolicy,
// which reloads policy.json under its lock and applies only this request's change, so a change
// another writer saved in the meantime survives.
#include <climits>

#include "base/strings.h"
#include "gui/server.h"
#include "policy/policy.h"

namespace tl::gui {
namespace {

// A pause longer than a year counts as a year: the time arithmetic stays far from overflow.
constexpr int64_t kMaxPauseMinutes = 525'600;
constexpr int64_t kDefaultPauseMinutes = 60;

bool validUploadMode(std::string_view m) {
  return m == policy::ModeAsk || m == policy::ModeAuto || m == policy::ModeManual;
}

bool validRuleDecision(std::string_view d) {
  // Compared as sent: " deny" is no decision.
  return d == policy::RuleAllow || d == policy::RuleAsk || d == policy::RuleDeny;
}

bool presentNotNull(const json::Value& body, std::string_view key) {
  const json::Value* m = body.is_object() ? json::Find(body, key) : nullptr;
  return m != nullptr && !m->is_null();
}

Reply policyReply(const policy::Policy& p) {
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["policy"] = policy::ToJSON(p);
  return writeJSON(200, v);
}

}  // namespace

std::vector<std::string> cleanTerms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : terms) {
    std::string t(str::TrimSpace(raw));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

void Server::registerPolicyRoutes(Router& mux) {
  mux.Handle("/api/local/policy", [this](const Request& r) { return handlePolicy(r); });
  mux.Handle("/api/local/policy/pause", [this](const Request& r) { return handlePolicyPause(r); });
  mux.Handle("/api/local/policy/resume", [this](const Request& r) { return handlePolicyResume(r); });
  mux.Handle("/api/local/policy/project-rule", [this](const Request& r) { return handleProjectRule(r); });
}

Reply Server::handlePolicy(const Request& req) {
  if (req.Method == "GET") {
    policy::LoadResult loaded = policy::LoadFrom(homeDir);
    if (loaded.error) return writeError(500, loaded.error->message());
    return writeJSON(200, policy::ToJSON(loaded.policy));
  }
  if (req.Method != "PUT" && req.Method != "POST") return methodNotAllowed();

  if (policy::LoadResult loaded = policy::LoadFrom(homeDir); loaded.error) {
    return writeError(500, loaded.error->message());
  }
  json::Value body;
  if (!decodeJSONBody(req, body)) return writeError(400, "invalid JSON body");
  policy::Policy patch;
  if (!policy::DecodePolicyInto(body, patch)) return writeError(400, "invalid JSON body");
  // The decoded record starts from the defaults: only a mode the body names counts.
  const bool modeGiven = presentNotNull(body, "upload_mode") && !patch.UploadMode.empty();
  if (modeGiven && !validUploadMode(patch.UploadMode)) return writeError(400, "invalid upload_mode");

  auto saved = policy::UpdatePolicy(homeDir, [&](policy::Policy& p) {
    if (modeGiven) p.UploadMode = patch.UploadMode;
    p.FrontendEnabled = true;
    if (presentNotNull(body, "default_allow_project_box")) p.DefaultAllowProjectBox = patch.DefaultAllowProjectBox;
    if (presentNotNull(body, "notifications_enabled")) p.NotificationsEnabled = patch.NotificationsEnabled;
    if (patch.OnboardingCompleted) p.OnboardingCompleted = true;
    if (!patch.PausedUntil.empty()) p.PausedUntil = patch.PausedUntil;
    if (presentNotNull(body, "custom_redact_terms")) p.CustomRedactTerms = cleanTerms(patch.CustomRedactTerms);
    if (presentNotNull(body, "project_rules")) p.ProjectRules = patch.ProjectRules;
    if (presentNotNull(body, "session_decisions")) p.SessionDecisions = patch.SessionDecisions;
  });
  if (!saved) return writeError(500, saved.error().message());
  notifyStateChanged();
  return policyReply(*saved);
}

Reply Server::handlePolicyPause(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  int64_t minutes = 0;
  if (!decodeJSONBody(req, {{"minutes", &minutes}})) return writeError(400, "invalid JSON body");
  if (minutes <= 0) minutes = kDefaultPauseMinutes;
  if (minutes > kMaxPauseMinutes) minutes = kMaxPauseMinutes;
  const std::string until = FormatRFC3339(now() + std::chrono::minutes(minutes));
  auto saved = policy::UpdatePolicy(homeDir, [&](policy::Policy& p) {
    p.FrontendEnabled = true;
    p.PausedUntil = until;
  });
  if (!saved) return writeError(500, saved.error().message());
  notifyStateChanged();
  return policyReply(*saved);
}

Reply Server::handlePolicyResume(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  auto saved = policy::UpdatePolicy(homeDir, [](policy::Policy& p) { p.PausedUntil.clear(); });
  if (!saved) return writeError(500, saved.error().message());
  notifyStateChanged();
  return policyReply(*saved);
}

Reply Server::handleProjectRule(const Request& req) {
  std::string path, key, name, decision;
  if (req.Method == "POST") {
    if (!decodeJSONBody(req, {{"path", &path}, {"project_key", &key}, {"project_name", &name},
                              {"decision", &decision}})) {
      return writeError(400, "invalid JSON body");
    }
    if (str::TrimSpace(path).empty() && str::TrimSpace(key).empty()) {
      return writeError(400, "path or project_key is required");
    }
    if (!validRuleDecision(decision)) return writeError(400, "decision must be allow, ask, or deny");
    const std::string at = FormatRFC3339(now());
    auto saved = policy::UpdatePolicy(homeDir, [&](policy::Policy& p) {
      p.FrontendEnabled = true;
      policy::UpsertProjectRule(p, path, key, name, decision, at);
    });
    if (!saved) return writeError(500, saved.error().message());
    notifyStateChanged();
    return policyReply(*saved);
  }
  if (req.Method == "DELETE") {
    // A body that does not decode is no failure: the query can still name the rule.
    std::string bodyPath, bodyKey;
    if (!decodeJSONBody(req, {{"path", &bodyPath}, {"project_key", &bodyKey}})) bodyPath.clear(), bodyKey.clear();
    const std::string candidates[] = {bodyPath, bodyKey, req.QueryValue("path"), req.QueryValue("project_key")};
    std::string value;
    for (const auto& candidate : candidates) {
      if (!str::TrimSpace(candidate).empty()) {
        value = std::string(str::TrimSpace(candidate));
        break;
      }
    }
    if (value.empty()) return writeError(400, "path or project_key is required");
    bool removed = false;
    auto saved = policy::UpdatePolicy(homeDir, [&](policy::Policy& p) {
      removed = policy::RemoveProjectRule(p, value);
      if (!removed && !str::TrimSpace(bodyKey).empty()) removed = policy::RemoveProjectRule(p, bodyKey);
    });
    if (!saved) return writeError(500, saved.error().message());
    notifyStateChanged();
    json::Value v = json::Value::object();
    v["ok"] = true;
    v["removed"] = removed;
    v["policy"] = policy::ToJSON(*saved);
    return writeJSON(200, v);
  }
  return methodNotAllowed();
}

}  // namespace tl::gui

// The decision on one captured event and the matching of a workspace against project rules.
// Rule paths are Windows paths whatever the host, so all comparisons go through winpath.
#include <optional>

#include "base/strings.h"
#include "base/winpath.h"
#include "platform/env.h"
#include "policy/policy.h"
#include "policy/policy_internal.h"

namespace tl::policy {

namespace detail {

bool isSameOrChildPath(std::string_view workspace, std::string_view rule_path) {
  std::string ws = cleanRulePath(workspace);
  std::string rule = cleanRulePath(rule_path);
  if (ws.empty() || rule.empty()) return false;
  ws = winpath::Key(ws);
  rule = winpath::Key(rule);
  if (ws == rule) return true;
  if (ws.size() > rule.size() && ws.starts_with(rule) && ws[rule.size()] == '\\') return true;
  // A drive root ("c:\") already ends in the separator.
  return rule.ends_with('\\') && ws.starts_with(rule);
}

bool isBroadRulePath(std::string_view cleaned, std::string_view user_home) {
  if (!user_home.empty() && equalRulePath(cleaned, user_home)) return true;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool drive = cleaned.size() >= 2 && is_letter(cleaned[0]) && cleaned[1] == ':';
  bool network = cleaned.size() >= 2 && is_sep(cleaned[0]) && is_sep(cleaned[1]);
  if (!drive && !network) return false;

  std::string s = str::ReplaceAll(str::ToLower(cleaned), "\\", "/");
  if (network) {
    auto parts = str::Split(str::TrimRight(std::string_view(s).substr(2), "/"), "/");
    return parts.size() < 3;  // a server, or a server and its share
  }
  auto parts = str::Split(str::TrimRight(s, "/"), "/");
  if (parts.size() == 1) return true;                         // drive root
  if (parts.size() == 2) return parts[1] == "users";          // the users folder
  return parts.size() == 3 && parts[1] == "users" && !parts[2].empty();  // one user's folder
}

}  // namespace detail

namespace {

using detail::cleanRulePath;

bool IsExplicitlyTemporary(std::string_view key) {
  std::string_view k = str::TrimSpace(key);
  if (k.empty()) return false;
  return IsTemporaryProjectKey(k);
}

}  // namespace

std::optional<ProjectRule> MatchProjectRule(std::string_view workspace_path, std::string_view project_key,
                                            const Policy& p) {
  std::string ws = cleanRulePath(workspace_path);
  bool exact_only = IsExplicitlyTemporary(project_key);
  if (!ws.empty()) {
    std::optional<std::string> home;  // looked up once, and only when a path rule needs it
    const ProjectRule* best = nullptr;
    std::string best_path;
    for (const auto& r : p.ProjectRules) {
      if (str::TrimSpace(r.Path).empty()) continue;
      std::string rule_path = cleanRulePath(r.Path);
      if (!home) {
        auto h = platform::UserHomeDir();
        home = h ? *h : std::string();
      }
      bool matches = (exact_only || detail::isBroadRulePath(rule_path, *home))
                         ? detail::equalRulePath(ws, rule_path)
                         : detail::isSameOrChildPath(ws, rule_path);
      if (matches && (best == nullptr || rule_path.size() > best_path.size())) {
        best = &r;
        best_path = std::move(rule_path);
      }
    }
    if (best != nullptr) {
      ProjectRule out = *best;
      out.Path = std::move(best_path);
      return out;
    }
  }
  std::string_view key = str::TrimSpace(project_key);
  if (!key.empty()) {
    for (const auto& r : p.ProjectRules) {
      if (str::TrimSpace(r.Path).empty() && str::TrimSpace(r.ProjectKey) == key) return r;
    }
  }
  return std::nullopt;
}

std::string EvaluateHookWithParent(std::string_view agent, std::string_view session_id,
                                   std::string_view parent_session_id, std::string_view workspace_path,
                                   const Policy& p, std::string_view project_key, Time now) {
  for (std::string_view id : {session_id, parent_session_id}) {
    if (str::TrimSpace(id).empty()) continue;
    auto it = p.SessionDecisions.find(SessionKey(agent, id));
    if (it == p.SessionDecisions.end()) continue;
    const SessionDecision& d = it->second;
    if (d.DeletedRemote || d.Decision == RuleDeny) return std::string(DecisionDeny);
    if (d.Decision == RuleAllow) return std::string(DecisionAllow);
  }
  if (IsPaused(now, p)) return std::string(DecisionDeny);
  if (!p.FrontendEnabled) return std::string(DecisionAllow);
  if (p.UploadMode == ModeManual) return std::string(DecisionDeny);
  if (auto rule = MatchProjectRule(workspace_path, project_key, p)) {
    if (rule->Decision == RuleDeny) return std::string(DecisionDeny);
    if (rule->Decision == RuleAllow) return std::string(DecisionAllow);
  }
  // An empty mode is "auto" (a record built in memory may not have been through the loader).
  if (p.UploadMode == ModeAuto || p.UploadMode.empty()) return std::string(DecisionAllow);
  return std::string(DecisionHoldPending);
}

}  // namespace tl::policy

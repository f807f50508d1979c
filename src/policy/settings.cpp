// Settings applied to a caller's copy of the policy, and the normalisation every load and save
// runs. Agent names are keys (trimmed, lower case); folder paths follow Windows rules.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "base/winpath.h"
#include "policy/policy.h"
#include "policy/policy_internal.h"

namespace tl::policy {

namespace detail {

// Blank input returns empty before winpath::Clean is reached, so callers can test empty() to mean
// that no path was given.
std::string cleanRulePath(std::string_view p) {
  std::string_view t = str::TrimSpace(p);
  if (t.empty()) return {};
  return winpath::Clean(t);
}

// Cleans both sides, so neither has to be in stored form. Two blank paths are equal, which is why
// searches by folder skip rules without a path before asking.
bool equalRulePath(std::string_view a, std::string_view b) {
  std::string ca = cleanRulePath(a);
  std::string cb = cleanRulePath(b);
  if (ca.empty() || cb.empty()) return ca.empty() && cb.empty();
  return winpath::Equal(ca, cb);
}

}  // namespace detail

namespace {

using detail::cleanRulePath;
using detail::equalRulePath;

std::string AgentKey(std::string_view agent) { return str::ToLower(str::TrimSpace(agent)); }

std::string NowStamp() { return FormatRFC3339(Now()); }

// Trimmed, lower-cased, without blanks or repeats, sorted; `drop` left out as well.
std::vector<std::string> NormalizedAgents(const std::vector<std::string>& list, std::string_view drop = {}) {
  // The set drops repeats and sorts in one go. `drop` is compared with normalised keys, so it must
  // already have been through AgentKey: "Codex" passed as it stands would drop nothing.
  std::set<std::string> seen;
  for (const auto& a : list) {
    std::string k = AgentKey(a);
    if (k.empty() || (!drop.empty() && k == drop)) continue;
    seen.insert(std::move(k));
  }
  return {seen.begin(), seen.end()};
}

bool SanitizeOverrides(Policy& p) {
  if (p.AgentOverrides.empty()) return false;
  bool changed = false;
  std::map<std::string, AgentOverride> out;
  // Keys that were already in their normal form win over spellings that only normalise to them,
  // so a hand-edited "Codex" never replaces what the program itself wrote under "codex".
  for (int pass = 0; pass < 2; ++pass) {
    // Pass 0 takes keys that equal their own normal form, pass 1 the others. With "CODEX" and
    // "Codex" stored but no "codex", map order puts "CODEX" first and its entry is kept.
    for (const auto& [key, o] : p.AgentOverrides) {
      std::string nk = AgentKey(key);
      bool normal = nk == key;
      if (normal != (pass == 0)) continue;
      AgentOverride cleaned = o;
      cleaned.AppPath = cleanRulePath(o.AppPath);
      cleaned.ConfigPath = cleanRulePath(o.ConfigPath);
      // An entry without a path is dropped before it can claim its key, so a "codex" with two
      // blank paths does not block a "Codex" that has one.
      if (nk.empty() || (cleaned.AppPath.empty() && cleaned.ConfigPath.empty())) {
        changed = true;
        continue;
      }
      if (!normal || cleaned != o) changed = true;
      if (out.contains(nk)) {
        changed = true;
        continue;
      }
      out.emplace(std::move(nk), std::move(cleaned));
    }
  }
  p.AgentOverrides = std::move(out);
  return changed;
}

}  // namespace

// Normalises the stored names while comparing, so a hand-edited " Codex " counts even before
// SanitizePolicy has run.
bool Policy::IsAgentDisabled(std::string_view agent) const {
  std::string k = AgentKey(agent);
  if (k.empty() || DisabledAgents.empty()) return false;
  return std::any_of(DisabledAgents.begin(), DisabledAgents.end(),
                     [&](const std::string& a) { return AgentKey(a) == k; });
}

// Without an id the result is empty; without an agent it is the bare id. The agent's case is kept,
// unlike in AgentKey.
std::string SessionKey(std::string_view agent, std::string_view session_id) {
  std::string_view a = str::TrimSpace(agent);
  std::string_view id = str::TrimSpace(session_id);
  if (id.empty()) return {};
  if (a.empty()) return std::string(id);
  std::string key;
  key.reserve(a.size() + 1 + id.size());
  key.append(a).append(":").append(id);
  return key;
}

bool IsTemporaryProjectKey(std::string_view key) {
  std::string_view k = str::TrimSpace(key);
  if (k.empty()) return true;
  if (str::EqualFold(k, "general")) return true;
  return k.size() >= 8 && str::EqualFold(k.substr(0, 8), "general:");
}

bool SanitizePolicy(Policy& p) {
  bool changed = false;
  for (auto& r : p.ProjectRules) {
    // Applies to folder rules only: a rule without a path has nothing but its key to be found by,
    // so it keeps even "general". An empty key is skipped so that it does not count as a change.
    if (!str::TrimSpace(r.Path).empty() && !r.ProjectKey.empty() && IsTemporaryProjectKey(r.ProjectKey)) {
      r.ProjectKey.clear();
      changed = true;
    }
  }
  if (SanitizeOverrides(p)) changed = true;
  if (!p.DisabledAgents.empty()) {
    auto normalized = NormalizedAgents(p.DisabledAgents);
    if (normalized != p.DisabledAgents) {
      p.DisabledAgents = std::move(normalized);
      changed = true;
    }
  }
  return changed;
}

void SetAgentDisabled(Policy& p, std::string_view agent, bool disabled) {
  std::string k = AgentKey(agent);
  if (k.empty()) return;
  // Taking the agent out first serves both directions: enabling is then finished, and disabling
  // adds it back exactly once.
  auto list = NormalizedAgents(p.DisabledAgents, k);
  if (disabled) {
    list.push_back(k);
    std::sort(list.begin(), list.end());
  }
  p.DisabledAgents = std::move(list);
}

void UpsertAgentOverride(Policy& p, std::string_view agent, std::string_view app_path, std::string_view config_path,
                         bool auto_scan, std::string_view updated_at) {
  std::string k = AgentKey(agent);
  if (k.empty()) return;
  AgentOverride o;
  o.AppPath = cleanRulePath(app_path);
  o.ConfigPath = cleanRulePath(config_path);
  if (o.AppPath.empty() && o.ConfigPath.empty()) {
    RemoveAgentOverride(p, k);
    return;
  }
  o.AutoScan = auto_scan;
  o.UpdatedAt = str::TrimSpace(updated_at).empty() ? NowStamp() : std::string(updated_at);
  // Replaces the whole entry: a path left blank in this call clears the stored one.
  p.AgentOverrides[k] = std::move(o);
}

bool RemoveAgentOverride(Policy& p, std::string_view agent) {
  return p.AgentOverrides.erase(AgentKey(agent)) > 0;
}

void UpsertProjectRule(Policy& p, std::string_view path, std::string_view project_key, std::string_view project_name,
                       std::string_view decision, std::string_view updated_at) {
  std::string clean_path = cleanRulePath(path);
  std::string key(str::TrimSpace(project_key));
  // Repeats the rule of SanitizePolicy, because the new values are written after that pass has
  // run.
  if (!clean_path.empty() && IsTemporaryProjectKey(key)) key.clear();
  std::string name(str::TrimSpace(project_name));
  std::string stamp = str::TrimSpace(updated_at).empty() ? NowStamp() : std::string(updated_at);

  SanitizePolicy(p);

  ProjectRule* target = nullptr;
  for (auto& r : p.ProjectRules) {
    // A folder rule is matched by path alone, so a new project key for the same folder updates
    // that rule. Without a path, only path-less rules are candidates and the key must match in
    // exact case.
    if (!clean_path.empty()) {
      if (!str::TrimSpace(r.Path).empty() && equalRulePath(r.Path, clean_path)) {
        target = &r;
        break;
      }
    } else if (!key.empty() && str::TrimSpace(r.Path).empty() && str::TrimSpace(r.ProjectKey) == key) {
      target = &r;
      break;
    }
  }
  if (target == nullptr) target = &p.ProjectRules.emplace_back();
  target->Path = std::move(clean_path);
  target->ProjectKey = std::move(key);
  target->ProjectName = std::move(name);
  target->Decision = std::string(decision);
  target->UpdatedAt = std::move(stamp);
}

bool RemoveProjectRule(Policy& p, std::string_view value) {
  std::string_view v = str::TrimSpace(value);
  if (v.empty()) return false;
  // A rule goes when its folder or its key matches, so "proj" also removes a folder rule carrying
  // that key.
  auto matches = [&](const ProjectRule& r) {
    if (!str::TrimSpace(r.Path).empty() && equalRulePath(r.Path, v)) return true;
    return str::TrimSpace(r.ProjectKey) == v;
  };
  auto before = p.ProjectRules.size();
  std::erase_if(p.ProjectRules, matches);
  return p.ProjectRules.size() != before;
}

void MarkSessionsDeletedRemote(Policy& p, const std::vector<std::string>& session_keys, Time t) {
  if (t == Time{}) t = Now();
  std::string stamp = FormatRFC3339(t);
  for (const auto& raw : session_keys) {
    std::string key(str::TrimSpace(raw));
    if (key.empty()) continue;
    SessionDecision d;
    // Starts from a copy of any existing decision, so fields not set below survive.
    if (auto it = p.SessionDecisions.find(key); it != p.SessionDecisions.end()) d = it->second;
    d.SessionKey = key;
    // Fills in only what is still empty. The first colon splits, so "codex:a:b" gives agent
    // "codex" and id "a:b".
    if (auto colon = key.find(':'); colon != std::string::npos) {
      if (d.AgentType.empty()) d.AgentType = key.substr(0, colon);
      if (d.SessionID.empty()) d.SessionID = key.substr(colon + 1);
    }
    d.Decision = std::string(RuleDeny);
    d.DeletedRemote = true;
    d.UpdatedAt = stamp;
    p.SessionDecisions[key] = std::move(d);
  }
}

// An empty or unreadable PausedUntil means not paused, and the end instant itself is already
// outside the pause.
bool IsPaused(Time t, const Policy& p) {
  if (str::TrimSpace(p.PausedUntil).empty()) return false;
  auto until = ParseRFC3339(p.PausedUntil);
  if (!until) return false;
  if (t == Time{}) t = Now();
  return t < *until;
}

}  // namespace tl::policy

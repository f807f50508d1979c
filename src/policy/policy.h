// The consent policy: policy.json in the data home, the setters callers apply to a loaded copy,
// and the one decision every captured event passes (allow, deny or hold for consent).
//
// Writers never load, change and save on their own: every read-modify-write goes through
// UpdatePolicy, which serialises writers of all processes with a short lock file beside
// policy.json and reloads the file inside it, so one writer cannot silently undo another's
// change. Readers (LoadFrom) take no lock: the file is always replaced whole by a rename.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace tl::policy {

// Upload modes. An empty mode counts as "auto"; any other value behaves as "ask".
inline constexpr std::string_view ModeAsk = "ask";
inline constexpr std::string_view ModeAuto = "auto";
inline constexpr std::string_view ModeManual = "manual";

// Rule decisions ("allow", "ask", "deny"); session decisions use "allow" and "deny".
inline constexpr std::string_view RuleAllow = "allow";
inline constexpr std::string_view RuleAsk = "ask";
inline constexpr std::string_view RuleDeny = "deny";

// Results of EvaluateHookWithParent.
inline constexpr std::string_view DecisionAllow = "allow";
inline constexpr std::string_view DecisionDeny = "deny";
inline constexpr std::string_view DecisionHoldPending = "hold_pending";

// Another process kept policy.json.lock for longer than a writer is willing to wait.
inline constexpr ErrorCode ErrPolicyLocked{"policy.json is locked by another process"};

struct ProjectRule {
  std::string Path;         // "path", always written (cleaned; empty for a rule by key alone)
  std::string ProjectKey;   // "project_key", when not empty
  std::string ProjectName;  // "project_name", when not empty
  std::string Decision;     // "decision", always written
  std::string UpdatedAt;    // "updated_at", when not empty
  bool operator==(const ProjectRule&) const = default;
};

struct SessionDecision {
  std::string SessionKey;     // "session_key", always
  std::string AgentType;      // "agent_type", always
  std::string SessionID;      // "session_id", always
  std::string WorkspacePath;  // "workspace_path", when not empty
  std::string ProjectName;    // "project_name", when not empty
  std::string Decision;       // "decision", always
  bool DeletedRemote = false; // "deleted_remote", when true
  std::string UpdatedAt;      // "updated_at", when not empty
  bool operator==(const SessionDecision&) const = default;
};

struct AgentOverride {
  std::string AppPath;     // "app_path", when not empty
  std::string ConfigPath;  // "config_path", when not empty
  bool AutoScan = false;   // "auto_scan", when true
  std::string UpdatedAt;   // "updated_at", when not empty
  bool operator==(const AgentOverride&) const = default;
};

// The record of policy.json. A default-constructed Policy is the default record. Empty lists and
// maps are the absent members of the file (they are left out when written).
struct Policy {
  bool FrontendEnabled = false;                              // "frontend_enabled", always
  std::string UploadMode = std::string(ModeAuto);            // "upload_mode", always
  bool DefaultAllowProjectBox = true;                        // "default_allow_project_box", always
  bool NotificationsEnabled = true;                          // "notifications_enabled", always
  std::string PausedUntil;                                   // "paused_until", when not empty
  bool AutoStart = false;                                    // "auto_start", always
  bool AutoStartConfigured = false;                          // "auto_start_configured", when true
  bool OnboardingCompleted = false;                          // "onboarding_completed", when true
  bool InitialConnectDone = false;                           // "initial_connect_done", when true
  std::vector<std::string> CustomRedactTerms;                // "custom_redact_terms", when not empty
  std::vector<ProjectRule> ProjectRules;                     // "project_rules", when not empty
  std::map<std::string, SessionDecision> SessionDecisions;   // "session_decisions", when not empty
  std::map<std::string, AgentOverride> AgentOverrides;       // "agent_overrides", when not empty
  std::vector<std::string> DisabledAgents;                   // "disabled_agents", when not empty

  // Whether the agent (trimmed, lower-cased) is among DisabledAgents; false for a blank agent.
  bool IsAgentDisabled(std::string_view agent) const;
  bool operator==(const Policy&) const = default;
};

// --- JSON -------------------------------------------------------------------------------------

json::Value ToJSON(const ProjectRule& r);
json::Value ToJSON(const SessionDecision& d);
json::Value ToJSON(const AgentOverride& o);
json::Value ToJSON(const Policy& p);
// Decodes a policy object over what `p` already holds: members absent or null keep their
// value, unknown keys are ignored, a known member of the wrong kind is an error (the record is
// then left part-way; LoadFrom throws it away). Used for the file and for the partial records
// the Control Center receives.
Status DecodePolicyInto(const json::Value& v, Policy& p);
Result<ProjectRule> ProjectRuleFromJSON(const json::Value& v);
Result<SessionDecision> SessionDecisionFromJSON(const json::Value& v);

// --- File -------------------------------------------------------------------------------------

// "policy.json" and "pending" in the data home; a blank home means the default data home, any
// other is trimmed and cleaned. Fail only when the default data home cannot be found.
Result<std::string> PolicyPath(const std::string& home);
Result<std::string> PendingDir(const std::string& home);

// The outcome of loading: the policy always (the defaults when the file is missing or broken),
// and an error only when policy.json exists but cannot be read or decoded. Callers must tell
// the two cases apart: a broken file is no permission to upload.
struct LoadResult {
  Policy policy;
  std::optional<Error> error;
  bool exists = false;     // policy.json was there (even if empty or broken)
  bool sanitized = false;  // SanitizePolicy changed the loaded record
};
LoadResult LoadFrom(const std::string& home);

// Writes the policy whole (normalised copy: empty mode "auto", rule paths cleaned, sanitised),
// indented JSON plus "\n", mode 0600, by rename. Takes no lock: outside UpdatePolicy it is for
// writers that own the file outright (tests, first creation).
Status Save(const std::string& home, const Policy& p);

// The read-modify-write of policy.json for every writer: takes policy.json.lock, reloads the
// file, applies `change` and saves, then releases the lock. A file that cannot be read or
// decoded is not overwritten: its error is returned and `change` is not called. Returns the
// policy as handed to Save. Not reentrant: `change` must not call UpdatePolicy itself (the inner
// call would wait for the outer one's lock until it counts as stale).
Result<Policy> UpdatePolicy(const std::string& home, const std::function<void(Policy&)>& change);
// As UpdatePolicy, but `change` returns whether to save; when it returns false the file is left
// untouched. `saved` tells which happened.
struct UpdateResult {
  Policy policy;
  bool saved = false;
};
Result<UpdateResult> UpdatePolicyIf(const std::string& home, const std::function<bool(Policy&)>& change);

// Loads and rewrites the file only when sanitising changed it: (saved, error).
Result<bool> SanitizeAndSave(const std::string& home);
// Turns the front end on (mode "auto", project box and notifications on, launch at login unless
// it was configured) when policy.json is missing or the front end is off; a broken file fails.
Result<Policy> EnsureFrontendInitialized(const std::string& home);

// --- Settings on a caller's copy (the caller saves, through UpdatePolicy) ---------------------

// Returns true when anything changed.
bool SanitizePolicy(Policy& p);
void SetAgentDisabled(Policy& p, std::string_view agent, bool disabled);
// A blank updated_at means the current time.
void UpsertAgentOverride(Policy& p, std::string_view agent, std::string_view app_path,
                         std::string_view config_path, bool auto_scan, std::string_view updated_at);
bool RemoveAgentOverride(Policy& p, std::string_view agent);
void UpsertProjectRule(Policy& p, std::string_view path, std::string_view project_key,
                       std::string_view project_name, std::string_view decision, std::string_view updated_at);
bool RemoveProjectRule(Policy& p, std::string_view value);
// A zero time (Time{}) means now.
void MarkSessionsDeletedRemote(Policy& p, const std::vector<std::string>& session_keys, Time t);
// Whether capture is paused at `t` (zero: now): paused_until parses and lies strictly after it.
bool IsPaused(Time t, const Policy& p);

// A stored override location (application or configuration) in the form this host opens: the
// stored text uses Windows separators whatever the host, so where "\\" is no separator it is
// read as "/" before cleaning by the host's rules (on Windows the two forms coincide). Empty for
// a blank location. Every reader of agent_overrides that opens the location goes through it.
std::string HostOverridePath(std::string_view stored);

// Which rules clean an override's folder: the host's, since the folder is opened on this
// machine, or Windows' on any host (the stored form, for checks of Windows examples).
enum class OverridePathRules { Host, Windows };
// The agent's custom data folder named by the overrides (keyed by the lower-cased, trimmed
// agent): the trimmed `config_path` cleaned, a file ending in ".json" (any case) replaced by its
// folder and, for "antigravity", a last element "config" (any case) by its parent. Empty when
// there are no overrides, no entry or a blank path. Under the host's rules a backslash counts as
// a separator too, since the stored text uses Windows separators whatever the host.
std::string CustomAgentConfigDir(const std::map<std::string, AgentOverride>* overrides, std::string_view agent,
                                 OverridePathRules rules = OverridePathRules::Host);

// "agent:id", both trimmed; the id alone when the agent is blank; empty when the id is blank.
std::string SessionKey(std::string_view agent, std::string_view session_id);
// Blank, "general" or beginning "general:", in any letter case.
bool IsTemporaryProjectKey(std::string_view key);

// --- Decision ---------------------------------------------------------------------------------

// The project rule that covers a workspace (longest path match, broad folders exact only), else
// the path-less rule of the project key. The rule's Path is returned cleaned.
std::optional<ProjectRule> MatchProjectRule(std::string_view workspace_path, std::string_view project_key,
                                            const Policy& p);
// "allow", "deny" or "hold_pending" for one captured event.
std::string EvaluateHookWithParent(std::string_view agent, std::string_view session_id,
                                   std::string_view parent_session_id, std::string_view workspace_path,
                                   const Policy& p, std::string_view project_key, Time now);

}  // namespace tl::policy

// Held sessions: events the policy could neither allow nor deny wait under "pending" in the data
// home, one folder per session (named by the SHA-256 of the session key) holding meta.json (a
// PendingSession) and events.jsonl (one compact event per line), until the user answers.
//
// Resolution claims a session's folder by renaming it to a hidden name before it reads it, so
// an event staged at the same moment either lands in the claimed copy (and is resolved with it)
// or in a fresh folder that stays held and can be resolved on its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/event.h"
#include "queue/queue.h"

namespace tl::policy {

struct PendingSession {
  std::string SessionKey;     // "session_key"
  std::string AgentType;      // "agent_type"
  std::string SessionID;      // "session_id"
  std::string Title;          // "title"
  std::string FirstPrompt;    // "first_prompt", when not empty
  std::string LatestPrompt;   // "latest_prompt", when not empty
  std::string ProjectKey;     // "project_key", when not empty
  std::string ProjectName;    // "project_name", when not empty
  std::string WorkspacePath;  // "workspace_path", when not empty
  std::string Model;          // "model", when not empty
  int EventCount = 0;         // "event_count"
  std::string CreatedAt;      // "created_at"
  std::string UpdatedAt;      // "updated_at"
  std::string PromptedAt;     // "prompted_at", when not empty
  bool operator==(const PendingSession&) const = default;
};

json::Value ToJSON(const PendingSession& s);
// Unknown keys are ignored; a known member of the wrong kind, or a value that is not an
// object, is an error.
Result<PendingSession> PendingSessionFromJSON(const json::Value& v);

// What staging wrote, and whether the caller should ask the user now.
struct StageResult {
  PendingSession session;
  bool ask = false;
};
// Holds one event (a zero `now` means the current time). An event whose non-empty event_uid is
// already held is not added again.
Result<StageResult> StagePendingEvent(const std::string& home, Time now, const model::Event& ev);
// Records that the user was asked (prompted_at = now, zero meaning the current time).
Status MarkPendingPrompted(const std::string& home, const std::string& session_key, Time now);
// Every held session whose meta.json reads, newest updated_at first, ties by key.
Result<std::vector<PendingSession>> ListPendingSessions(const std::string& home);

struct PendingDetail {
  PendingSession session;
  std::vector<model::Event> events;  // file order; unreadable lines skipped
};
// A missing or unreadable meta.json fails with "pending session <key>: <cause>" (a missing
// session still tests Is(platform::ErrNotExist)).
Result<PendingDetail> GetPendingSession(const std::string& home, const std::string& session_key);

// The user's answer to a held session: stores the session decision (and, for the project
// decision "allow" or "deny", a project rule) through UpdatePolicy, queues the held events when
// allowed (re-redacted with the policy's custom terms), deletes the held folder and records the
// synced-turn count. `q` may be null: the data home's queue is opened then. A zero `now` means
// the current time. On failure `enqueued` still tells how many events reached the queue.
struct ResolveResult {
  int enqueued = 0;
  std::optional<Error> error;
};
ResolveResult ResolvePendingSession(const std::string& home, const std::string& session_key, bool allow,
                                    const std::string& project_decision, const queue::Queue* q, Time now);

inline constexpr ErrorCode ErrSessionKeyRequired{"session_key is required"};

// The rule stored for every session without a project folder.
inline constexpr std::string_view TemporaryRuleKey = "general";
inline constexpr std::string_view TemporaryRuleName = "所有临时会话";

}  // namespace tl::policy

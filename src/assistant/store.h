// The assistant's files in the data home: settings (assistant/config.json), chats
// (assistant/chats/<id>.json) and reports (reports/<id>.json). The store keeps nothing in memory
// but its folder; one mutex serialises every read and write, so a change made through one
// caller is seen by the next call of any other.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/prompts.h"
#include "assistant/stream.h"
#include "base/error.h"
#include "base/json.h"

namespace tl::assistant {

struct ReportSchedule {
  bool Enabled = false;        // "enabled"
  std::string TimeOfDay;       // "time", "18:00"
  bool WorkdaysOnly = false;   // "workdays_only"
  int Weekday = 0;             // "weekday", 0 = Sunday
  std::string Engine;          // "engine", left out when empty
  std::string Prompt;          // "prompt", left out when empty
  std::string LastRunPeriod;   // "last_run_period", left out when empty
  std::string LastRunAt;       // "last_run_at", left out when empty
  std::string LastStatus;      // "last_status", left out when empty
  std::string LastError;       // "last_error", left out when empty
};

struct AssistantSettings {
  std::string DefaultEngine;      // "default_engine", left out when empty
  std::string DefaultPermission;  // "default_permission", left out when empty
  bool AutoSyncMCP = true;        // "auto_sync_mcp"
  bool RelayAutoAnalyzeArtifacts = false;  // "relay_auto_analyze_artifacts"
  std::string RelayAutoAnalyzeEngine;      // "relay_auto_analyze_engine", left out when empty
  ReportSchedule DailyReport;     // "daily_report"
  ReportSchedule WeeklyReport;    // "weekly_report"
  std::vector<PromptTemplate> CustomTemplates;  // "custom_templates", left out when empty
};
AssistantSettings DefaultSettings();
json::Value ToJSON(const ReportSchedule& s);
json::Value ToJSON(const AssistantSettings& s);
// Decodes over `base`: members the value lacks keep base's values (nested objects key by key).
Result<AssistantSettings> SettingsFromJSON(const json::Value& v, AssistantSettings base);

struct ChatMessage {
  std::string ID;       // "id"
  std::string Role;     // "role": "user" or "assistant"
  std::string Content;  // "content"
  std::vector<ToolEvent> ToolCalls;  // "tool_calls", left out when empty
  std::string Engine;   // "engine", left out when empty
  std::string Status;   // "status", left out when empty: "streaming", "done", "error", "aborted"
  std::string Error;    // "error", left out when empty
  bool AuthRequired = false;  // "auth_required", left out when false
  std::string CreatedAt;      // "created_at"
  int64_t DurationMs = 0;     // "duration_ms", left out when 0
};

struct ChatSession {
  std::string ID;                 // "id"
  std::string Title;              // "title"
  std::string Engine;             // "engine"
  std::string ExternalSessionID;  // "external_session_id", left out when empty
  std::string PermissionMode;     // "permission_mode"
  std::string WorkspacePath;      // "workspace_path", left out when empty
  std::string CreatedAt;          // "created_at"
  std::string UpdatedAt;          // "updated_at"
  std::vector<ChatMessage> Messages;  // "messages"
};

struct ChatSummary {
  std::string ID, Title, Engine, PermissionMode;
  int MessageCount = 0;
  std::string LastMessage;  // left out when empty
  std::string CreatedAt, UpdatedAt;
};

struct ReportRecord {
  std::string ID;          // "id"
  std::string Kind;        // "kind"
  std::string PeriodKey;   // "period_key"
  std::string Title;       // "title"
  std::string Role;        // "role"
  std::string ScopeLabel;  // "scope_label"
  bool IncludesTeamScope = false;  // "includes_team_scope"
  std::string Engine;      // "engine"
  std::string Prompt;      // "prompt"
  std::string Content;     // "content"
  std::string Status;      // "status"
  std::string Error;       // "error", left out when empty
  bool AuthRequired = false;  // "auth_required", left out when false
  std::string TriggeredBy;    // "triggered_by"
  std::string CreatedAt;      // "created_at"
  int64_t DurationMs = 0;     // "duration_ms", left out when 0
};

json::Value ToJSON(const ChatMessage& m);
json::Value ToJSON(const ChatSession& c);
json::Value ToJSON(const ChatSummary& s);
json::Value ToJSON(const ReportRecord& r);
Result<ChatSession> ChatSessionFromJSON(const json::Value& v);
Result<ReportRecord> ReportRecordFromJSON(const json::Value& v);

// prefix + "_" + 16 lower-case hex digits.
std::string NewID(std::string_view prefix);
// Letters, digits, "_" and "-" of an id free of "..", "/" and "\"; "" otherwise.
std::string sanitizeID(std::string_view id);

class Store {
 public:
  // A blank folder means the default data home; an error only when none can be found.
  static Result<std::shared_ptr<Store>> NewStore(const std::string& homeDir);
  const std::string& HomeDir() const { return homeDir_; }

  // The settings are usable even beside an error.
  std::pair<AssistantSettings, std::optional<Error>> LoadSettings();
  std::pair<AssistantSettings, std::optional<Error>> UpdateSettings(
      const std::function<void(AssistantSettings&)>& change);

  Result<std::vector<ChatSummary>> ListChats();
  Result<ChatSession> GetChat(const std::string& id);
  Status SaveChat(const ChatSession& chat);
  // Reads, changes and writes one chat under the store's lock, so concurrent changes never
  // lose each other. A chat whose file is gone is not written again (ErrNotExist).
  Result<ChatSession> UpdateChat(const std::string& id, const std::function<void(ChatSession&)>& change);
  Status DeleteChat(const std::string& id);

  Result<std::vector<ReportRecord>> ListReports(const std::string& kind, int limit);
  Result<ReportRecord> GetReport(const std::string& id);
  Status SaveReport(const ReportRecord& report);
  Status DeleteReport(const std::string& id);
  // Writes the record only while its file exists, so a report deleted during its run stays
  // deleted (ErrNotExist then).
  Status UpdateReportIfExists(const ReportRecord& report);
  // Every report still "running" becomes "error" with `message`; for the start of a process.
  int FailRunningReports(const std::string& message);

  // Every assistant message still "streaming" becomes "error" with `message`; for the start of
  // a process, when no run exists yet. Returns how many were changed.
  int FailStreamingMessages(const std::string& message);

 private:
  explicit Store(std::string home) : homeDir_(std::move(home)) {}
  std::string configPath() const;
  std::string chatsDir() const;
  std::string reportsDir() const;
  std::pair<AssistantSettings, std::optional<Error>> loadLocked();
  Result<ChatSession> getChatLocked(const std::string& id);
  Status saveChatLocked(const ChatSession& chat);

  std::string homeDir_;
  std::mutex mu_;
};

}  // namespace tl::assistant

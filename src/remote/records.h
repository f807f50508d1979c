// The reporting server's records of uploaded sessions, relays, share links and artifacts, as
// they come over the wire. The Control Center hands most of them on to the web interface
// unchanged, so the omissions below also hold for its replies. See codec.h for the rules of
// Fields; every integer is a signed 64-bit integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "remote/codec.h"

namespace tl::remote {

// --- Uploaded sessions and the overview ----------------------------------------------------------

// One uploaded session as the server summarises it.
struct RemoteSession {
  std::string SessionID, EnterpriseID, ProjectKey, ProjectName, WorkspacePath, GitRepo, GitBranch, AgentType;
  std::vector<std::string> AgentsUsed;
  std::string Model, EmployeeID, EmployeeName, EmployeeEmail, Department, Title, LatestSummary;
  int64_t TotalEvents = 0, InputTokens = 0, OutputTokens = 0, TotalTokens = 0;
  double EstimatedCostUSD = 0;
  std::string FirstActivityAt, LastActivityAt;
  int64_t ActiveShareCount = 0, ActiveLinkCount = 0;
  bool IsMine = false;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("enterprise_id", s.EnterpriseID);
    v("project_key", s.ProjectKey);
    v("project_name", s.ProjectName);
    v("workspace_path", s.WorkspacePath);
    v("git_repo", s.GitRepo);
    v("git_branch", s.GitBranch);
    v("agent_type", s.AgentType);
    v("agents_used", s.AgentsUsed);
    v("model", s.Model);
    v("employee_id", s.EmployeeID);
    v("employee_name", s.EmployeeName);
    v("employee_email", s.EmployeeEmail, kOmitEmpty);
    v("department", s.Department);
    v("title", s.Title);
    v("latest_summary", s.LatestSummary);
    v("total_events", s.TotalEvents);
    v("input_tokens", s.InputTokens);
    v("output_tokens", s.OutputTokens);
    v("total_tokens", s.TotalTokens);
    v("estimated_cost_usd", s.EstimatedCostUSD);
    v("first_activity_at", s.FirstActivityAt);
    v("last_activity_at", s.LastActivityAt);
    v("active_share_count", s.ActiveShareCount);
    v("active_link_count", s.ActiveLinkCount);
    v("is_mine", s.IsMine, kOmitEmpty);
  }
};

// One uploaded event; nothing is left out.
struct RemoteEvent {
  std::string EventUID, AgentType, HookEvent, SessionID, TurnID, Timestamp, EnterpriseID, DepartmentID, EmployeeID,
      EmployeeName, EmployeeEmail, Department, ProjectKey, ProjectName, WorkspacePath, GitRepo, GitBranch, Model,
      Prompt, ResponseSummary, WorkSummary;
  int64_t InputTokens = 0, OutputTokens = 0, CacheReadTokens = 0, CacheCreationTokens = 0, ReasoningTokens = 0,
          TotalTokens = 0;
  double EstimatedCostUSD = 0;
  std::vector<std::string> ToolsUsed, FilesTouched;
  int64_t DurationMS = 0;
  std::string Status;
  json::Value RawMeta = json::Value::object();
  std::string CreatedAt;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("event_uid", s.EventUID);
    v("agent_type", s.AgentType);
    v("hook_event", s.HookEvent);
    v("session_id", s.SessionID);
    v("turn_id", s.TurnID);
    v("timestamp", s.Timestamp);
    v("enterprise_id", s.EnterpriseID);
    v("department_id", s.DepartmentID);
    v("employee_id", s.EmployeeID);
    v("employee_name", s.EmployeeName);
    v("employee_email", s.EmployeeEmail);
    v("department", s.Department);
    v("project_key", s.ProjectKey);
    v("project_name", s.ProjectName);
    v("workspace_path", s.WorkspacePath);
    v("git_repo", s.GitRepo);
    v("git_branch", s.GitBranch);
    v("model", s.Model);
    v("prompt", s.Prompt);
    v("response_summary", s.ResponseSummary);
    v("work_summary", s.WorkSummary);
    v("input_tokens", s.InputTokens);
    v("output_tokens", s.OutputTokens);
    v("cache_read_tokens", s.CacheReadTokens);
    v("cache_creation_tokens", s.CacheCreationTokens);
    v("reasoning_tokens", s.ReasoningTokens);
    v("total_tokens", s.TotalTokens);
    v("estimated_cost_usd", s.EstimatedCostUSD);
    v("tools_used", s.ToolsUsed);
    v("files_touched", s.FilesTouched);
    v("duration_ms", s.DurationMS);
    v("status", s.Status);
    v("raw_meta", s.RawMeta);
    v("created_at", s.CreatedAt);
  }
};

// A file touched in a session: how often, when last, and by whom.
struct RemoteFileTouch {
  std::string Path;
  int64_t TouchCount = 0;
  std::string LastTouchedAt;
  std::vector<std::string> Contributors;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("touch_count", s.TouchCount);
    v("last_touched_at", s.LastTouchedAt);
    v("contributors", s.Contributors);
  }
};

// One sub-agent of a session.
struct SubagentSummary {
  std::string SubagentKey, SubagentName, Model;
  int64_t EventCount = 0, TotalTokens = 0;
  std::vector<std::string> ToolsUsed;
  std::string LatestSummary, LastActivityAt;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("subagent_key", s.SubagentKey);
    v("subagent_name", s.SubagentName);
    v("model", s.Model, kOmitEmpty);
    v("event_count", s.EventCount);
    v("total_tokens", s.TotalTokens);
    v("tools_used", s.ToolsUsed, kOmitEmpty);
    v("latest_summary", s.LatestSummary, kOmitEmpty);
    v("last_activity_at", s.LastActivityAt, kOmitEmpty);
  }
};

// Who is asking, as the server sees it.
struct SessionViewer {
  std::string Role;
  bool IsAdmin = false;
  std::string EmployeeID, Username, DisplayName, Email;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("role", s.Role);
    v("is_admin", s.IsAdmin);
    v("employee_id", s.EmployeeID);
    v("username", s.Username);
    v("display_name", s.DisplayName);
    v("email", s.Email);
  }
};

struct ListSessionsResponse {
  int64_t Days = 0;
  std::string StartDate, EndDate;
  int64_t Total = 0;
  std::optional<SessionViewer> Viewer;
  std::vector<RemoteSession> Sessions;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("days", s.Days);
    v("start_date", s.StartDate);
    v("end_date", s.EndDate);
    v("total", s.Total);
    v("viewer", s.Viewer, kOmitEmpty);
    v("sessions", s.Sessions);
  }
};

// --- Relays ------------------------------------------------------------------------------------------

struct EnterpriseInfo {
  std::string ID, Name, Slug;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("slug", s.Slug);
  }
};

struct DepartmentInfo {
  std::string ID, EnterpriseID, ParentID, Name, Code;
  int64_t SortOrder = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("enterprise_id", s.EnterpriseID);
    v("parent_id", s.ParentID, kOmitEmpty);
    v("name", s.Name);
    v("code", s.Code, kOmitEmpty);
    v("sort_order", s.SortOrder);
  }
};

struct ColleagueUser {
  int64_t ID = 0;
  std::string Username, DisplayName, Role, DepartmentID, DepartmentName, EmployeeID, Email;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("username", s.Username);
    v("display_name", s.DisplayName);
    v("role", s.Role);
    v("department_id", s.DepartmentID, kOmitEmpty);
    v("department_name", s.DepartmentName, kOmitEmpty);
    v("employee_id", s.EmployeeID, kOmitEmpty);
    v("email", s.Email, kOmitEmpty);
  }
};

struct ColleaguesResponse {
  std::optional<EnterpriseInfo> Enterprise;
  std::vector<DepartmentInfo> Departments;
  std::vector<ColleagueUser> Users;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enterprise", s.Enterprise);
    v("departments", s.Departments);
    v("users", s.Users);
  }
};

// One recipient of a relay, a user or a department.
struct ShareTarget {
  std::string TargetType, TargetID, TargetName, TargetSublabel;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("target_type", s.TargetType);
    v("target_id", s.TargetID);
    v("target_name", s.TargetName);
    v("target_sublabel", s.TargetSublabel, kOmitEmpty);
  }
};

struct ShareReceipt {
  int64_t UserID = 0;
  std::string Username, DisplayName, Status, MemoryNote, LinkedSessionID;
  int64_t ViewCount = 0;
  std::string FirstViewedAt, LastViewedAt;
  std::optional<std::string> AcknowledgedAt;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("user_id", s.UserID);
    v("username", s.Username);
    v("display_name", s.DisplayName);
    v("status", s.Status);
    v("memory_note", s.MemoryNote);
    v("linked_session_id", s.LinkedSessionID);
    v("view_count", s.ViewCount);
    v("first_viewed_at", s.FirstViewedAt);
    v("last_viewed_at", s.LastViewedAt);
    v("acknowledged_at", s.AcknowledgedAt, kOmitEmpty);
  }
};

struct ShareSessionStats {
  int64_t TotalEvents = 0, TotalTokens = 0;
  std::string AgentType, Model;
  std::optional<std::string> FirstActivityAt, LastActivityAt;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("total_events", s.TotalEvents);
    v("total_tokens", s.TotalTokens);
    v("agent_type", s.AgentType);
    v("model", s.Model);
    v("first_activity_at", s.FirstActivityAt, kOmitEmpty);
    v("last_activity_at", s.LastActivityAt, kOmitEmpty);
  }
};

// What a relay and a read-only link are about (the session or sessions, their project and
// title), in the order both records write it.
template <class S, class V>
void ShareSubjectFields(S& s, V& v) {
    v("enterprise_id", s.EnterpriseID);
    v("session_id", s.SessionID);
    v("share_scope", s.ShareScope, kOmitEmpty);
    v("session_ids", s.SessionIDs, kOmitEmpty);
    v("session_count", s.SessionCount, kOmitEmpty);
    v("agent_types", s.AgentTypes, kOmitEmpty);
    v("project_key", s.ProjectKey);
    v("project_name", s.ProjectName);
    v("title", s.Title);
}

// The same subject in a request to create a relay or a link: every field left out when empty.
template <class S, class V>
void ShareRequestSubjectFields(S& s, V& v) {
    v("session_id", s.SessionID, kOmitEmpty);
    v("session_ids", s.SessionIDs, kOmitEmpty);
    v("share_scope", s.ShareScope, kOmitEmpty);
    v("project_key", s.ProjectKey, kOmitEmpty);
    v("project_name", s.ProjectName, kOmitEmpty);
    v("agent_types", s.AgentTypes, kOmitEmpty);
    v("title", s.Title, kOmitEmpty);
}

// One attached file.
struct ShareArtifact {
  std::string ID, EnterpriseID, ShareID, RootShareID, LinkID, SessionID, Stage, StageLabel;
  int64_t RoundNumber = 0;
  std::string FileName, MimeType;
  int64_t FileSize = 0;
  std::string SHA256, Note;
  std::optional<int64_t> UploadedByUserID;
  std::string UploadedByUsername, UploadedByName, UploadedByDepartment, ShareTitle;
  bool CanDelete = false;
  std::string DownloadPath, DownloadURL, TextPreview, Status, CreatedAt;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("enterprise_id", s.EnterpriseID, kOmitEmpty);
    v("share_id", s.ShareID, kOmitEmpty);
    v("root_share_id", s.RootShareID, kOmitEmpty);
    v("link_id", s.LinkID, kOmitEmpty);
    v("session_id", s.SessionID, kOmitEmpty);
    v("stage", s.Stage, kOmitEmpty);
    v("stage_label", s.StageLabel, kOmitEmpty);
    v("round_number", s.RoundNumber, kOmitEmpty);
    v("file_name", s.FileName);
    v("mime_type", s.MimeType);
    v("file_size", s.FileSize);
    v("sha256", s.SHA256, kOmitEmpty);
    v("note", s.Note, kOmitEmpty);
    v("uploaded_by_user_id", s.UploadedByUserID, kOmitEmpty);
    v("uploaded_by_username", s.UploadedByUsername, kOmitEmpty);
    v("uploaded_by_name", s.UploadedByName, kOmitEmpty);
    v("uploaded_by_department", s.UploadedByDepartment, kOmitEmpty);
    v("share_title", s.ShareTitle, kOmitEmpty);
    v("can_delete", s.CanDelete, kOmitEmpty);
    v("download_path", s.DownloadPath, kOmitEmpty);
    v("download_url", s.DownloadURL, kOmitEmpty);
    v("text_preview", s.TextPreview, kOmitEmpty);
    v("status", s.Status, kOmitEmpty);
    v("created_at", s.CreatedAt, kOmitEmpty);
  }
};

// One relay.
struct SessionShare {
  std::string ID, EnterpriseID, SessionID, ShareScope;
  std::vector<std::string> SessionIDs;
  int64_t SessionCount = 0;
  std::vector<std::string> AgentTypes;
  std::string ProjectKey, ProjectName, Title, Stage, StageLabel, NextStage, HandoffNote;
  std::optional<std::string> ParentShareID;
  std::string RootShareID;
  int64_t RelayDepth = 0;
  std::optional<int64_t> SharedByUserID;
  std::string SharedByUsername, SharedByName, SharedByDepartment, Status, CreatedAt, UpdatedAt;
  std::vector<ShareTarget> Targets;
  std::vector<ShareReceipt> Receipts;
  int64_t AcknowledgedCount = 0, HandedOffCount = 0, IgnoredCount = 0, DownstreamCount = 0, ViewedCount = 0;
  std::optional<ShareReceipt> MyReceipt;
  std::string MyStatus;
  bool IsSharer = false, IsRecipient = false, CanManage = false;
  std::string MCPPrompt;
  int64_t ArtifactCount = 0, ChainArtifactCount = 0;
  std::vector<ShareArtifact> Artifacts;
  ShareSessionStats SessionStats;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    ShareSubjectFields(s, v);
    v("stage", s.Stage);
    v("stage_label", s.StageLabel);
    v("next_stage", s.NextStage, kOmitEmpty);
    v("handoff_note", s.HandoffNote);
    v("parent_share_id", s.ParentShareID, kOmitEmpty);
    v("root_share_id", s.RootShareID);
    v("relay_depth", s.RelayDepth);
    v("shared_by_user_id", s.SharedByUserID, kOmitEmpty);
    v("shared_by_username", s.SharedByUsername);
    v("shared_by_name", s.SharedByName);
    v("shared_by_department", s.SharedByDepartment);
    v("status", s.Status);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
    v("targets", s.Targets);
    v("receipts", s.Receipts);
    v("acknowledged_count", s.AcknowledgedCount);
    v("handed_off_count", s.HandedOffCount, kOmitEmpty);
    v("ignored_count", s.IgnoredCount, kOmitEmpty);
    v("downstream_count", s.DownstreamCount, kOmitEmpty);
    v("viewed_count", s.ViewedCount);
    v("my_receipt", s.MyReceipt, kOmitEmpty);
    v("my_status", s.MyStatus);
    v("is_sharer", s.IsSharer);
    v("is_recipient", s.IsRecipient);
    v("can_manage", s.CanManage);
    v("mcp_prompt", s.MCPPrompt, kOmitEmpty);
    v("artifact_count", s.ArtifactCount, kOmitEmpty);
    v("chain_artifact_count", s.ChainArtifactCount, kOmitEmpty);
    v("artifacts", s.Artifacts, kOmitEmpty);
    v("session_stats", s.SessionStats);
  }
};

// One read-only link.
struct ShareLink {
  std::string ID, Token, EnterpriseID, SessionID, ShareScope;
  std::vector<std::string> SessionIDs;
  int64_t SessionCount = 0;
  std::vector<std::string> AgentTypes;
  std::string ProjectKey, ProjectName, Title, Note;
  std::optional<int64_t> CreatedByUserID;
  std::string CreatedByUsername, CreatedByName;
  std::optional<std::string> ExpiresAt;
  int64_t ViewCount = 0;
  std::optional<std::string> LastViewedAt;
  std::string Status, CreatedAt, UpdatedAt, ShareURL;
  int64_t ArtifactCount = 0;
  std::vector<ShareArtifact> Artifacts;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("token", s.Token);
    ShareSubjectFields(s, v);
    v("note", s.Note);
    v("created_by_user_id", s.CreatedByUserID, kOmitEmpty);
    v("created_by_username", s.CreatedByUsername);
    v("created_by_name", s.CreatedByName);
    v("expires_at", s.ExpiresAt, kOmitEmpty);
    v("view_count", s.ViewCount);
    v("last_viewed_at", s.LastViewedAt, kOmitEmpty);
    v("status", s.Status);
    v("created_at", s.CreatedAt);
    v("updated_at", s.UpdatedAt);
    v("share_url", s.ShareURL);
    v("artifact_count", s.ArtifactCount, kOmitEmpty);
    v("artifacts", s.Artifacts, kOmitEmpty);
  }
};

// One session of a relay of several sessions.
struct BundledSharedSession {
  RemoteSession Session;
  std::vector<RemoteEvent> Events;
  int64_t TotalEvents = 0;
  std::vector<SubagentSummary> SubagentSummaries;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session", s.Session);
    v("events", s.Events);
    v("total_events", s.TotalEvents);
    v("subagent_summaries", s.SubagentSummaries, kOmitEmpty);
  }
};

struct ShareDetailResponse {
  SessionShare Share;
  RemoteSession Session;
  std::vector<BundledSharedSession> Sessions;
  std::vector<RemoteEvent> Events;
  int64_t TotalEventsInSession = 0;
  std::vector<RemoteFileTouch> FilesTouched;
  std::vector<json::Value> Contributors, RelayChain;
  std::vector<ShareReceipt> Receipts;
  std::vector<ShareArtifact> Artifacts, ChainArtifacts;
  std::string MemoryBrief, MCPPrompt;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("share", s.Share);
    v("session", s.Session);
    v("sessions", s.Sessions, kOmitEmpty);
    v("events", s.Events);
    v("total_events_in_session", s.TotalEventsInSession);
    v("files_touched", s.FilesTouched);
    v("contributors", s.Contributors);
    v("relay_chain", s.RelayChain);
    v("receipts", s.Receipts);
    v("artifacts", s.Artifacts, kOmitEmpty);
    v("chain_artifacts", s.ChainArtifacts, kOmitEmpty);
    v("memory_brief", s.MemoryBrief);
    v("mcp_prompt", s.MCPPrompt);
  }
};

struct ListSharesResponse {
  std::string Box;
  int64_t Total = 0, ReceivedCount = 0, UnacknowledgedCount = 0, SentCount = 0;
  std::vector<SessionShare> Shares;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("box", s.Box);
    v("total", s.Total);
    v("received_count", s.ReceivedCount);
    v("unacknowledged_count", s.UnacknowledgedCount);
    v("sent_count", s.SentCount);
    v("shares", s.Shares);
  }
};

struct CreateShareRequest {
  std::string SessionID;
  std::vector<std::string> SessionIDs;
  std::string ShareScope, ProjectKey, ProjectName;
  std::vector<std::string> AgentTypes;
  std::string Title, Stage, HandoffNote, ParentShareID;
  std::vector<int64_t> UserIDs;
  std::vector<std::string> DepartmentIDs;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    ShareRequestSubjectFields(s, v);
    v("stage", s.Stage, kOmitEmpty);
    v("handoff_note", s.HandoffNote, kOmitEmpty);
    v("parent_share_id", s.ParentShareID, kOmitEmpty);
    v("user_ids", s.UserIDs, kOmitEmpty);
    v("department_ids", s.DepartmentIDs, kOmitEmpty);
  }
};

struct RevokeResponse {
  bool OK = false;
  std::string ID, Status, UpdatedAt;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ok", s.OK);
    v("id", s.ID);
    v("status", s.Status);
    v("updated_at", s.UpdatedAt);
  }
};

struct AckShareRequest {
  std::string MemoryNote, LinkedSessionID, Status;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("memory_note", s.MemoryNote, kOmitEmpty);
    v("linked_session_id", s.LinkedSessionID, kOmitEmpty);
    v("status", s.Status, kOmitEmpty);
  }
};

struct AckShareResponse {
  bool OK = false;
  std::string ShareID;
  std::optional<ShareReceipt> Receipt;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ok", s.OK);
    v("share_id", s.ShareID);
    v("receipt", s.Receipt, kOmitEmpty);
  }
};

struct CreateShareLinkRequest {
  std::string SessionID;
  std::vector<std::string> SessionIDs;
  std::string ShareScope, ProjectKey, ProjectName;
  std::vector<std::string> AgentTypes;
  std::string Title, Note;
  std::optional<int64_t> ExpiresInHours;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    ShareRequestSubjectFields(s, v);
    v("note", s.Note, kOmitEmpty);
    v("expires_in_hours", s.ExpiresInHours, kOmitEmpty);
  }
};

struct ListShareLinksResponse {
  int64_t Total = 0;
  std::vector<ShareLink> Links;
  std::vector<ShareLink> ShareLinks;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("total", s.Total);
    v("links", s.Links);
    v("share_links", s.ShareLinks, kOmitEmpty);
  }
};

struct UploadShareArtifactResult {
  std::optional<ShareArtifact> Artifact;
  std::string MCPPrompt;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("artifact", s.Artifact);
    v("mcp_prompt", s.MCPPrompt, kOmitEmpty);
  }
};

// --- Session detail and deletion (they name relays and links) ---------------------------------------

struct SessionDetailResponse {
  RemoteSession Session;
  std::vector<RemoteEvent> Events;
  int64_t TotalEvents = 0, RawEventCount = 0;
  std::vector<RemoteFileTouch> FilesTouched;
  std::vector<SessionShare> Shares;
  std::vector<ShareLink> ShareLinks;
  std::vector<SubagentSummary> SubagentSummaries;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session", s.Session);
    v("events", s.Events);
    v("total_events", s.TotalEvents);
    v("raw_event_count", s.RawEventCount, kOmitEmpty);
    v("files_touched", s.FilesTouched);
    v("shares", s.Shares);
    v("share_links", s.ShareLinks);
    v("subagent_summaries", s.SubagentSummaries, kOmitEmpty);
  }
};

struct DeleteSessionResponse {
  bool OK = false;
  std::string SessionID;
  int64_t DeletedEvents = 0, RevokedShares = 0, RevokedLinks = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ok", s.OK);
    v("session_id", s.SessionID);
    v("deleted_events", s.DeletedEvents);
    v("revoked_shares", s.RevokedShares);
    v("revoked_links", s.RevokedLinks);
  }
};

struct BatchDeleteResult {
  std::string SessionID;
  bool OK = false;
  int64_t DeletedEvents = 0, RevokedShares = 0, RevokedLinks = 0;
  std::string Error;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("ok", s.OK);
    v("deleted_events", s.DeletedEvents, kOmitEmpty);
    v("revoked_shares", s.RevokedShares, kOmitEmpty);
    v("revoked_links", s.RevokedLinks, kOmitEmpty);
    v("error", s.Error, kOmitEmpty);
  }
};

struct BatchDeleteSessionsResponse {
  bool OK = false;
  int64_t DeletedSessions = 0, DeletedEvents = 0;
  std::vector<BatchDeleteResult> Results;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ok", s.OK);
    v("deleted_sessions", s.DeletedSessions);
    v("deleted_events", s.DeletedEvents);
    v("results", s.Results);
  }
};

}  // namespace tl::remote

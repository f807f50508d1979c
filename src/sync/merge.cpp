// One root session's parsed sources merged into one listed session: the events once each in a
// stable order, the transcript and token totals that stand for the session, how much of it is
// already uploaded and what the consent policy would decide for it.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "parser/fields.h"
#include "parser/parser.h"
#include "sync/scan.h"

namespace tl::sync {
namespace {

bool IsRealProject(const model::Project& p) {
  auto k = str::TrimSpace(p.Key);
  return !k.empty() && k != "general";
}

std::string MetaString(const json::Value& meta, std::string_view key) {
  if (!meta.is_object()) return "";
  auto it = meta.find(std::string(key));
  if (it == meta.end() || !it->is_string()) return "";
  return std::string(str::TrimSpace(it->get_ref<const std::string&>()));
}

std::string CollapsedTitle(std::string_view prompt) {
  return model::TruncateRunes(str::CollapseSpace(prompt), 100);
}

}  // namespace

std::optional<Time> parseEventTimestamp(const model::Event& ev) {
  auto t = ParseRFC3339(ev.Timestamp);
  if (!t) return std::nullopt;
  return *t;
}

std::pair<int, bool> computeSourceSyncedTurns(const state::Store* store, std::string_view agent,
                                              std::string_view rawSessionID, std::string_view transcriptPath,
                                              int64_t fileSize, int turnCount) {
  if (store == nullptr || turnCount <= 0) return {0, false};
  auto key = parser::StateKey(rawSessionID, transcriptPath);
  if (str::TrimSpace(key).empty()) return {0, false};
  auto loaded = store->Load(std::string(agent), key);
  state::SessionState st = loaded ? *loaded : state::SessionState{};
  if (st.SyncedTurns) return {std::min(turnCount, std::max(0, *st.SyncedTurns)), true};
  if (st.TurnCount > 0) return {std::min(turnCount, st.TurnCount), false};
  if (st.TranscriptOffset > 0 && fileSize > 0 && st.TranscriptOffset >= fileSize) return {turnCount, false};
  return {0, false};
}

std::string resolvePolicyDecision(std::string_view sessionKey, const policy::Policy& pol,
                                  const model::Project& project) {
  if (auto it = pol.SessionDecisions.find(std::string(sessionKey)); it != pol.SessionDecisions.end()) {
    if (it->second.DeletedRemote) return std::string(policy::RuleDeny);
    if (!str::TrimSpace(it->second.Decision).empty()) return it->second.Decision;
  }
  if (auto rule = policy::MatchProjectRule(project.WorkspacePath, project.Key, pol);
      rule && !str::TrimSpace(rule->Decision).empty()) {
    return rule->Decision;
  }
  if (!pol.FrontendEnabled) return std::string(policy::RuleAllow);
  if (pol.UploadMode == policy::ModeAuto) return std::string(policy::RuleAllow);
  if (pol.UploadMode == policy::ModeManual) return std::string(policy::RuleDeny);
  return std::string(policy::RuleAsk);
}

LocalSessionItem buildLocalSessionItem(std::string_view agent, std::string_view rootID, std::string_view rootTitle,
                                       const std::vector<model::Event>& events, std::string_view transcriptPath,
                                       int syncedTurns, bool anyRecorded, int subagentCount,
                                       const policy::Policy& pol) {
  std::string rootConvTitle, otherConvTitle, rootPrompt, anyPrompt, rootSummary, anySummary, rootModel, anyModel;
  const model::Project* rootReal = nullptr;
  const model::Project* anyReal = nullptr;
  const model::Project* anyKeyed = nullptr;
  LocalSessionItem item;
  for (const auto& ev : events) {
    const bool isRoot = ev.SessionID == rootID;
    auto conv = MetaString(ev.RawMeta, "conversation_title");
    if (!conv.empty()) {
      if (isRoot && rootConvTitle.empty()) rootConvTitle = conv;
      if (!isRoot && otherConvTitle.empty()) otherConvTitle = conv;
    }
    std::string prompt(str::TrimSpace(ev.Prompt));
    if (!prompt.empty()) {
      if (isRoot && rootPrompt.empty()) rootPrompt = prompt;
      if (anyPrompt.empty()) anyPrompt = prompt;
    }
    std::string summary(str::TrimSpace(ev.WorkSummary));
    if (summary.empty()) summary = std::string(str::TrimSpace(ev.ResponseSummary));
    if (!summary.empty()) {
      if (isRoot) rootSummary = summary;
      anySummary = summary;
    }
    if (IsRealProject(ev.Project_)) {
      if (isRoot && rootReal == nullptr) rootReal = &ev.Project_;
      if (anyReal == nullptr) anyReal = &ev.Project_;
    }
    if (anyKeyed == nullptr && !str::TrimSpace(ev.Project_.Key).empty()) anyKeyed = &ev.Project_;
    std::string modelName(str::TrimSpace(ev.Model));
    if (!modelName.empty()) {
      if (isRoot) rootModel = modelName;
      if (anyModel.empty()) anyModel = modelName;
    }
    item.Tokens.Add(ev.Tokens);
    for (const auto& t : ev.ToolsUsed) parser::AddUnique(item.ToolsUsed, t);
    for (const auto& f : ev.FilesTouched) parser::AddUnique(item.FilesTouched, f);
    if (!str::TrimSpace(ev.Timestamp).empty()) {
      if (item.FirstActivityAt.empty() || ev.Timestamp < item.FirstActivityAt) item.FirstActivityAt = ev.Timestamp;
      if (item.LastActivityAt.empty() || ev.Timestamp > item.LastActivityAt) item.LastActivityAt = ev.Timestamp;
    }
  }
  const std::string latest = rootSummary.empty() ? anySummary : rootSummary;
  std::string title(str::TrimSpace(rootTitle));
  if (title.empty()) title = rootConvTitle;
  if (title.empty() && !rootPrompt.empty()) title = CollapsedTitle(rootPrompt);
  if (title.empty()) title = otherConvTitle;
  if (title.empty() && !anyPrompt.empty()) title = CollapsedTitle(anyPrompt);
  if (title.empty()) title = model::TruncateRunes(latest, 100);
  if (title.empty()) title = std::string(rootID);

  const model::Project* chosen = rootReal ? rootReal : anyReal ? anyReal : anyKeyed;
  model::Project project = chosen ? *chosen : model::Project{};

  item.SessionKey = policy::SessionKey(agent, rootID);
  item.AgentType = std::string(agent);
  item.SessionID = std::string(rootID);
  item.Title = title;
  item.FirstPrompt = rootPrompt.empty() ? anyPrompt : rootPrompt;
  item.LatestSummary = latest;
  item.ProjectKey = project.Key;
  item.ProjectName = project.Name;
  item.WorkspacePath = project.WorkspacePath;
  item.GitRepo = project.GitRepo;
  item.GitBranch = project.GitBranch;
  item.Model = rootModel.empty() ? anyModel : rootModel;
  item.TurnCount = static_cast<int>(events.size());
  item.SubagentCount = subagentCount;
  item.PolicyDecision = resolvePolicyDecision(item.SessionKey, pol, project);
  item.TranscriptPath = std::string(transcriptPath);

  const policy::SessionDecision* stored = nullptr;
  if (auto it = pol.SessionDecisions.find(item.SessionKey); it != pol.SessionDecisions.end()) stored = &it->second;
  int counted = syncedTurns;
  if (stored && stored->DeletedRemote) {
    counted = 0;
  } else if (!anyRecorded &&
             ((stored && stored->Decision == policy::RuleDeny) || item.PolicyDecision == policy::RuleDeny)) {
    counted = 0;
  }
  item.SyncedTurns = std::clamp(counted, 0, item.TurnCount);
  if (item.SyncedTurns > 0 && item.SyncedTurns < item.TurnCount) {
    item.SyncStatus = "partial";
  } else if (item.TurnCount > 0 && item.SyncedTurns >= item.TurnCount) {
    item.SyncStatus = "synced";
  } else {
    item.SyncStatus = "unsynced";
  }
  return item;
}

scannedSession mergeSessionGroup(std::string_view agent, std::string_view rootID, std::string_view rootTitle,
                                 std::vector<rawParsedSource> sources, const state::Store* store,
                                 const policy::Policy& pol) {
  scannedSession out;
  std::set<std::string, std::less<>> subagents;
  std::set<std::string, std::less<>> seenUIDs;
  bool tokensTaken = false, pathTaken = false, anyRecorded = false;
  int syncedSum = 0;
  std::string path;
  for (auto& src : sources) {
    const bool isRoot = src.RawSessionID == rootID;
    if (!str::TrimSpace(src.RawSessionID).empty() && !isRoot) subagents.insert(src.RawSessionID);
    if (src.LastCodexTotal && (isRoot || !tokensTaken)) {
      out.LastCodexTotal = src.LastCodexTotal;
      tokensTaken = true;
    }
    if (!str::TrimSpace(src.TranscriptPath).empty() && (!pathTaken || isRoot)) {
      path = src.TranscriptPath;
      out.FileSize = src.FileSize;
      pathTaken = true;
    }
    const int count = static_cast<int>(src.Events.size());
    auto [synced, recorded] =
        computeSourceSyncedTurns(store, agent, src.RawSessionID, src.TranscriptPath, src.FileSize, count);
    out.Sources.push_back({src.RawSessionID, src.TranscriptPath, src.FileSize, count, synced, src.LastCodexTotal});
    syncedSum += synced;
    anyRecorded = anyRecorded || recorded;
    for (auto& ev : src.Events) {
      if (!ev.EventUID.empty()) {
        if (!seenUIDs.insert(ev.EventUID).second) continue;
      }
      out.Events.push_back(std::move(ev));
    }
    src.Events = {};
  }
  // The times are read once: a session can hold thousands of events.
  std::vector<std::optional<Time>> times;
  times.reserve(out.Events.size());
  for (const auto& ev : out.Events) times.push_back(parseEventTimestamp(ev));
  std::vector<size_t> order(out.Events.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto& evs = out.Events;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& ta = times[a];
    const auto& tb = times[b];
    const bool sameTime = (!ta && !tb) || (ta && tb && *ta == *tb);
    if (!sameTime) {
      if (ta.has_value() != tb.has_value()) return ta.has_value();
      return *ta < *tb;
    }
    if (evs[a].Timestamp == evs[b].Timestamp) {
      const bool ra = evs[a].SessionID == rootID, rb = evs[b].SessionID == rootID;
      if (ra != rb) return ra;
      return evs[a].EventUID < evs[b].EventUID;
    }
    return evs[a].Timestamp < evs[b].Timestamp;
  });
  std::vector<model::Event> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(out.Events[i]));
  out.Events = std::move(sorted);
  out.Item = buildLocalSessionItem(agent, rootID, rootTitle, out.Events, path, syncedSum, anyRecorded,
                                   static_cast<int>(subagents.size()), pol);
  return out;
}

// ---- JSON -----------------------------------------------------------------------------------

json::Value ToJSON(const LocalSessionItem& it) {
  json::Value v = json::Value::object();
  v["session_key"] = it.SessionKey;
  v["agent_type"] = it.AgentType;
  v["session_id"] = it.SessionID;
  v["title"] = it.Title;
  v["first_prompt"] = it.FirstPrompt;
  v["latest_summary"] = it.LatestSummary;
  v["project_key"] = it.ProjectKey;
  v["project_name"] = it.ProjectName;
  v["workspace_path"] = it.WorkspacePath;
  v["git_repo"] = it.GitRepo;
  v["git_branch"] = it.GitBranch;
  v["model"] = it.Model;
  v["turn_count"] = it.TurnCount;
  v["synced_turns"] = it.SyncedTurns;
  if (it.SubagentCount != 0) v["subagent_count"] = it.SubagentCount;
  v["sync_status"] = it.SyncStatus;
  v["policy_decision"] = it.PolicyDecision;
  v["tokens"] = model::ToJSON(it.Tokens);
  v["tools_used"] = json::Value::array();
  for (const auto& t : it.ToolsUsed) v["tools_used"].push_back(t);
  v["files_touched"] = json::Value::array();
  for (const auto& f : it.FilesTouched) v["files_touched"].push_back(f);
  v["first_activity_at"] = it.FirstActivityAt;
  v["last_activity_at"] = it.LastActivityAt;
  v["transcript_path"] = it.TranscriptPath;
  return v;
}

json::Value ToJSON(const ScanResult& r) {
  json::Value v = json::Value::object();
  v["start_date"] = r.StartDate;
  v["end_date"] = r.EndDate;
  v["days"] = r.Days;
  v["total"] = r.Total;
  v["by_agent"] = json::Value::object();
  for (const auto& [k, n] : r.ByAgent) v["by_agent"][k] = n;
  v["projects"] = json::Value::array();
  for (const auto& p : r.Projects) v["projects"].push_back(p);
  v["sessions"] = json::Value::array();
  for (const auto& s : r.Sessions) v["sessions"].push_back(ToJSON(s));
  return v;
}

json::Value ToJSON(const AgentStats& s) {
  json::Value v = json::Value::object();
  v["sessions"] = s.Sessions;
  v["turns"] = s.Turns;
  v["events_queued"] = s.EventsQueued;
  return v;
}

json::Value ToJSON(const Summary& s) {
  json::Value v = json::Value::object();
  v["days"] = s.Days;
  v["sessions_scanned"] = s.SessionsScanned;
  v["turns_parsed"] = s.TurnsParsed;
  v["events_queued"] = s.EventsQueued;
  v["by_agent"] = json::Value::object();
  for (const auto& [k, a] : s.ByAgent) v["by_agent"][k] = ToJSON(a);
  return v;
}

json::Value ToJSON(const SubagentPreviewSummary& s) {
  json::Value v = json::Value::object();
  if (!s.SubagentKey.empty()) v["subagent_key"] = s.SubagentKey;
  v["subagent_name"] = s.SubagentName;
  if (!s.Model.empty()) v["model"] = s.Model;
  v["turn_count"] = s.TurnCount;
  v["total_tokens"] = s.TotalTokens;
  if (!s.ToolsUsed.empty()) {
    v["tools_used"] = json::Value::array();
    for (const auto& t : s.ToolsUsed) v["tools_used"].push_back(t);
  }
  if (!s.LatestSummary.empty()) v["latest_summary"] = s.LatestSummary;
  return v;
}

json::Value ToJSON(const LocalSessionPreview& p) {
  json::Value v = json::Value::object();
  v["session"] = ToJSON(p.Session);
  v["turns"] = json::Value::array();
  for (const auto& ev : p.Turns) v["turns"].push_back(model::ToJSON(ev));
  if (!p.SubagentSummaries.empty()) {
    v["subagent_summaries"] = json::Value::array();
    for (const auto& s : p.SubagentSummaries) v["subagent_summaries"].push_back(ToJSON(s));
  }
  return v;
}

}  // namespace tl::sync

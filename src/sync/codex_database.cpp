// Codex threads that no rollout file covered, back-filled from Codex's own databases: the
// history database's turns when it has them, else one event from the thread record.
//
// A thread's turns are numbered over its whole history, before the window is applied, so a
// turn keeps its "sync-turn-<n>" (and its id) whatever window a scan uses.
#include <algorithm>

#include "base/strings.h"
#include "parser/codex_records.h"
#include "sync/internal.h"

namespace tl::sync {

namespace {

// Database times our clock cannot hold count as no time.
int64_t DBTime(int64_t unixSeconds) { return unixSeconds > 0 && UnixSecondsFit(unixSeconds) ? unixSeconds : 0; }

std::string TranscriptPathOf(const parser::CodexMetadata& md, const parser::CodexThreadMeta& th) {
  if (!th.RolloutPath.empty()) return th.RolloutPath;
  if (!md.HistoryDBPath.empty()) return md.HistoryDBPath + "#" + th.ID;
  return md.StateDBPath + "#" + th.ID;
}

std::string ParentOf(const parser::CodexMetadata& md, const parser::CodexThreadMeta& th) {
  if (!th.ParentThreadID.empty()) return th.ParentThreadID;
  if (auto it = md.ParentByChild.find(th.ID); it != md.ParentByChild.end()) return it->second;
  return "";
}

}  // namespace

std::string firstNonBoilerplateCodexText(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    auto t = str::TrimSpace(c);
    if (!t.empty() && !parser::IsCodexInjectedBoilerplate(t)) return std::string(t);
  }
  return "";
}

std::vector<parsedSession> backfillCodexFromSQLiteFiltered(const parser::CodexMetadata* meta,
                                                           const std::set<std::string, std::less<>>& covered,
                                                           Time windowStart,
                                                           const std::set<std::string, std::less<>>& wanted,
                                                           const config::Config& cfg) {
  if (!meta || meta->Threads.empty()) return {};
  const auto& md = *meta;
  const int64_t windowUnix = Unix(windowStart);

  std::vector<const parser::CodexThreadMeta*> selected;
  for (const auto& [id, th] : md.Threads) {
    if (id.empty() || covered.contains(id)) continue;
    if (DBTime(th.UpdatedAt) < windowUnix) continue;
    if (!wanted.empty() && !wanted.contains(id) && !wanted.contains(md.ResolveRootThreadID(id))) continue;
    selected.push_back(&th);
  }
  std::sort(selected.begin(), selected.end(), [](const auto* a, const auto* b) {
    int64_t ua = DBTime(a->UpdatedAt), ub = DBTime(b->UpdatedAt);
    return ua != ub ? ua < ub : a->ID < b->ID;
  });
  std::vector<std::string> ids;
  for (const auto* th : selected) ids.push_back(th->ID);
  std::sort(ids.begin(), ids.end());
  // The whole history of the selected threads: the window is applied per turn below, after
  // the turns are numbered.
  const auto history = parser::LoadCodexHistoryTurns(md.HistoryDBPath, ids, 0);

  std::vector<parsedSession> out;
  for (const auto* thp : selected) {
    const auto& th = *thp;
    const auto resolved = md.ResolveProject(th.ID, th.CWD);
    const std::string model(str::TrimSpace(th.Model));
    const std::string transcript = TranscriptPathOf(md, th);
    const int64_t updatedAt = DBTime(th.UpdatedAt);

    std::vector<parser::CodexSQLiteTurn> kept;
    if (auto it = history.find(th.ID); it != history.end()) {
      const auto& turns = it->second;
      for (size_t i = 0; i < turns.size(); ++i) {
        const auto& t = turns[i];
        const bool last = i + 1 == turns.size();
        if (t.Prompt.empty() && t.Response.empty() && !(last && th.TokensUsed > 0)) continue;
        kept.push_back(t);
        if (kept.back().Timestamp == Time{} && updatedAt > 0) kept.back().Timestamp = FromUnix(updatedAt);
      }
    }

    std::vector<model::Event> events;
    auto finish = [&](model::Event ev, std::string_view source, int64_t durationMs, std::string_view status) {
      ev.Project_ = resolved.Project;
      ev.DurationMs = durationMs;
      if (!status.empty()) ev.Status = std::string(status);
      ev.RawMeta["source"] = std::string(source);
      events.push_back(std::move(ev));
    };
    for (size_t i = 0; i < kept.size(); ++i) {
      const auto& t = kept[i];
      if (t.Timestamp != Time{} && t.Timestamp < windowStart) continue;
      backfillTurn turn{std::string(model::AgentCodex), th.ID, int(i + 1), resolved.Project.WorkspacePath, model,
                        t.Prompt, t.Response, {}, t.ToolsUsed, t.FilesTouched, t.Timestamp, transcript};
      if (i == 0 && turn.Prompt.empty()) {
        turn.Prompt = firstNonBoilerplateCodexText({th.FirstUserMessage, th.Title, th.Name});
      }
      if (i + 1 == kept.size() && th.TokensUsed > 0) turn.Tokens.TotalTokens = th.TokensUsed;
      // The resolved project replaces any detected one, so it is handed to the builder at once.
      finish(buildBackfillEventWithProject(turn, cfg, resolved.Project), "codex_history_sqlite", t.DurationMs,
             t.Status);
    }
    if (kept.empty() && (th.TokensUsed > 0 || !th.Title.empty() || !th.FirstUserMessage.empty())) {
      const int64_t at = updatedAt > 0 ? updatedAt : DBTime(th.CreatedAt);
      backfillTurn turn{std::string(model::AgentCodex), th.ID, 1, resolved.Project.WorkspacePath, model,
                        firstNonBoilerplateCodexText({th.FirstUserMessage, th.Title, th.Name}), "", {}, {}, {},
                        FromUnix(at), transcript};
      if (th.TokensUsed > 0) turn.Tokens.TotalTokens = th.TokensUsed;
      if (at > 0 && at >= windowUnix && (!turn.Prompt.empty() || parser::HasAnyToken(turn.Tokens))) {
        finish(buildBackfillEventWithProject(turn, cfg, resolved.Project), "codex_state_sqlite", 0, "completed");
      }
    }
    if (events.empty()) continue;
    const std::string parent = ParentOf(md, th);
    for (auto& ev : events) {
      if (!resolved.Thread.Name.empty()) ev.RawMeta["conversation_title"] = resolved.Thread.Name;
      if (!parent.empty()) ev.RawMeta["parent_thread_id"] = parent;
    }
    parsedSession s;
    s.SessionID = th.ID;
    s.Events = std::make_shared<const std::vector<model::Event>>(std::move(events));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tl::sync

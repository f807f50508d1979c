// The scan turned into actions on chosen sessions: the redacted preview of one session, and
// the backfill of chosen (or all eligible) sessions into the upload queue with their state
// advanced and an "allow" decision recorded. Nothing here uploads; the caller flushes.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "config/config.h"
#include "platform/fs.h"
#include "queue/queue.h"
#include "redact/redact.h"
#include "sync/scan.h"

namespace tl::sync {
namespace {

std::string RawMetaStr(const json::Value& meta, const char* key) {
  if (!meta.is_object()) return "";
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return "";
  return std::string(str::TrimSpace(it->get_ref<const std::string&>()));
}

void AppendUniqueStr(std::vector<std::string>& list, const std::vector<std::string>& items) {
  for (const auto& raw : items) {
    std::string s(str::TrimSpace(raw));
    if (s.empty() || std::find(list.begin(), list.end(), s) != list.end()) continue;
    list.push_back(std::move(s));
  }
}

bool IsAgentName(std::string_view a) {
  const auto& all = model::AllAgents();
  return std::find(all.begin(), all.end(), a) != all.end();
}

int64_t CurrentSize(const std::string& path) {
  if (str::TrimSpace(path).empty()) return 0;
  auto st = platform::Stat(path);
  return st && !st->is_dir ? st->size : 0;
}

// The sub-agent summaries of a preview, in order of first appearance.
class subagentSummaries {
 public:
  void Add(std::string_view rootID, const model::Event& ev) {
    std::string key = RawMetaStr(ev.RawMeta, "subagent_session_id");
    if (key.empty() && ev.SessionID != rootID) key = ev.SessionID;
    const std::string name = RawMetaStr(ev.RawMeta, "subagent_name");
    const std::string group = !key.empty() ? key : !name.empty() ? name : std::string("subagent");
    const std::string display = !name.empty() ? name : group;
    auto it = index_.find(group);
    if (it == index_.end()) {
      it = index_.emplace(group, list_.size()).first;
      SubagentPreviewSummary s;
      s.SubagentKey = group;
      s.SubagentName = display;
      list_.push_back(std::move(s));
    }
    auto& s = list_[it->second];
    if (s.SubagentName == s.SubagentKey && display != group) s.SubagentName = display;
    s.TurnCount += 1;
    s.TotalTokens += ev.Tokens.TotalTokens;
    if (auto m = str::TrimSpace(ev.Model); !m.empty()) s.Model = std::string(m);
    AppendUniqueStr(s.ToolsUsed, ev.ToolsUsed);
    if (!str::TrimSpace(ev.ResponseSummary).empty()) {
      s.LatestSummary = model::TruncateRunes(str::CollapseSpace(ev.ResponseSummary), 160);
    } else if (auto w = str::TrimSpace(ev.WorkSummary); !w.empty() && !isPlaceholderWorkSummary(w)) {
      s.LatestSummary = std::string(w);
    }
  }
  std::vector<SubagentPreviewSummary> Take() { return std::move(list_); }

 private:
  std::map<std::string, size_t> index_;
  std::vector<SubagentPreviewSummary> list_;
};

std::vector<std::string> TermsOr(const CustomTermList& given, const policy::Policy& pol) {
  return given ? *given : pol.CustomRedactTerms;
}

Summary DaysOnly(int days) {
  Summary s;
  s.Days = days;
  return s;
}

}  // namespace

std::vector<SubagentPreviewSummary> summarizeSubagentsForPreview(std::string_view rootSessionID,
                                                                 const std::vector<model::Event>& subEvents) {
  subagentSummaries subs;
  for (const auto& ev : subEvents) subs.Add(rootSessionID, ev);
  return subs.Take();
}

std::vector<std::string> targetsForSessionKeys(const std::vector<std::string>& targets,
                                               const std::vector<std::string>& keys) {
  if (!targets.empty() || keys.empty()) return targets;
  std::vector<std::string> out;
  for (const auto& raw : keys) {
    auto key = str::TrimSpace(raw);
    auto colon = key.find(':');
    if (colon == std::string_view::npos) return {};
    std::string agent(key.substr(0, colon));
    if (!IsAgentName(agent)) return {};
    if (std::find(out.begin(), out.end(), agent) == out.end()) out.push_back(std::move(agent));
  }
  return out;
}

model::Event applyRedactionToEvent(const std::vector<std::string>& terms, model::Event ev) {
  ev.Prompt = redact::TextWithTerms(ev.Prompt, terms);
  ev.ResponseSummary = redact::TextWithTerms(ev.ResponseSummary, terms);
  ev.WorkSummary = model::BuildWorkSummary(ev.HookEvent_, ev.Prompt, ev.ResponseSummary, ev.ToolsUsed);
  return ev;
}

bool isPlaceholderWorkSummary(std::string_view text) {
  auto t = str::TrimSpace(text);
  return t == "Submitted prompt" || t == "Completed agent turn" || t == "Session ended" ||
         str::HasPrefix(t, "Used tools: ");
}

bool isSubagentEventForPreview(std::string_view rootSessionID, const model::Event& ev) {
  if (!ev.SessionID.empty() && !rootSessionID.empty() && ev.SessionID != rootSessionID) return true;
  for (const char* k : {"subagent_name", "subagent_session_id", "parent_conversation_id", "parent_thread_id"}) {
    if (!RawMetaStr(ev.RawMeta, k).empty()) return true;
  }
  return false;
}

Result<LocalSessionPreview> PreviewLocalSession(std::string_view sessionKey, const CustomTermList& customTerms,
                                                const ScanOptions& opts) {
  const std::string key(str::TrimSpace(sessionKey));
  if (key.empty()) return Fail(Error("session_key is required"));
  ScanOptions o = opts;
  o.Targets = targetsForSessionKeys(opts.Targets, {key});
  auto scanned = scanAllLocalSessionsFiltered({key}, o);
  if (!scanned) return Fail(scanned.error());
  const policy::Policy pol = policy::LoadFrom(opts.HomeDir).policy;
  const auto terms = TermsOr(customTerms, pol);
  const scannedSession* found = nullptr;
  for (const auto& s : scanned->first) {
    if (s.Item.SessionKey == key) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return Fail(Wrap(Error(platform::ErrNotExist), "session {}", key));

  LocalSessionPreview p;
  std::vector<model::Event> subEvents;
  const std::string& rootID = found->Item.SessionID;
  for (const auto& original : found->Events) {
    auto ev = applyRedactionToEvent(terms, original);
    if (str::TrimSpace(ev.ResponseSummary).empty() && isPlaceholderWorkSummary(ev.WorkSummary)) ev.WorkSummary.clear();
    if (isSubagentEventForPreview(rootID, ev)) {
      subEvents.push_back(std::move(ev));
    } else {
      p.Turns.push_back(std::move(ev));
    }
  }
  p.SubagentSummaries = summarizeSubagentsForPreview(rootID, subEvents);
  if (p.Turns.empty()) {
    for (auto& ev : subEvents) {
      if (!str::TrimSpace(ev.Prompt).empty() || !str::TrimSpace(ev.ResponseSummary).empty()) {
        p.Turns.push_back(std::move(ev));
      }
    }
  }
  p.Session = found->Item;
  p.Session.Title = redact::TextWithTerms(p.Session.Title, terms);
  p.Session.FirstPrompt = redact::TextWithTerms(p.Session.FirstPrompt, terms);
  p.Session.LatestSummary = redact::TextWithTerms(p.Session.LatestSummary, terms);
  if (isPlaceholderWorkSummary(p.Session.LatestSummary)) p.Session.LatestSummary.clear();
  return p;
}

std::pair<Summary, std::optional<Error>> persistScannedSessions(const std::string& homeDir, int days,
                                                                const std::vector<scannedSession>& sessions,
                                                                const CustomTermList& customTerms, const Clock& now,
                                                                const persistFilter& filter) {
  auto loaded = policy::LoadFrom(homeDir);
  if (loaded.error) return {Summary{}, loaded.error};
  const policy::Policy& pol = loaded.policy;
  const auto terms = TermsOr(customTerms, pol);
  auto q = queue::New(homeDir);
  if (!q) return {Summary{}, q.error()};
  auto stateDir = config::StateDir(homeDir);
  if (!stateDir) return {Summary{}, stateDir.error()};
  const auto store = state::NewStore(*stateDir);
  const std::string stamp = FormatRFC3339(now ? now() : tl::Now());

  Summary sum = DaysOnly(days);
  std::vector<policy::SessionDecision> decisions;
  std::optional<Error> firstQueueError;
  int due = 0;
  for (const auto& s : sessions) {
    if (filter && !filter(s, pol)) continue;
    const auto& item = s.Item;
    const int events = static_cast<int>(s.Events.size());
    sum.SessionsScanned += 1;
    sum.TurnsParsed += events;
    int queued = 0;
    bool allQueued = true;
    for (const auto& ev : s.Events) {
      if (auto path = q->Enqueue(applyRedactionToEvent(terms, ev))) {
        ++queued;
      } else {
        allQueued = false;
        if (!firstQueueError) firstQueueError = path.error();
      }
    }
    due += events;
    sum.EventsQueued += queued;
    // Nothing of the session reached the queue: no "allow" is recorded for it either, so it
    // stays as undecided as it was.
    if (events > 0 && queued == 0) continue;
    auto& agentSum = sum.ByAgent[item.AgentType];
    // A failed state advance still counts the session: its events are in the queue.
    auto failAdvance = [&](const Error& e) {
      agentSum.Sessions += 1;
      agentSum.Turns += events;
      agentSum.EventsQueued += queued;
      return std::pair<Summary, std::optional<Error>>{sum, e};
    };
    // A session some of whose events never reached the queue keeps its old state, so it still
    // reads unsynced and the next sync queues it again (under the same ids).
    if (allQueued) {
      if (s.Sources.empty()) {
        auto st = advanceSessionState(&store, item.AgentType, item.SessionID, item.TranscriptPath,
                                      CurrentSize(item.TranscriptPath), events, s.LastCodexTotal);
        if (!st) return failAdvance(st.error());
      }
      for (const auto& src : s.Sources) {
        const int64_t size = src.FileSize == 0 ? CurrentSize(src.TranscriptPath) : src.FileSize;
        auto st = advanceSessionState(&store, item.AgentType, src.RawSessionID, src.TranscriptPath, size,
                                      src.TurnCount, src.LastCodexTotal);
        if (!st) return failAdvance(st.error());
      }
    }
    policy::SessionDecision d;
    d.SessionKey = item.SessionKey;
    d.AgentType = item.AgentType;
    d.SessionID = item.SessionID;
    d.WorkspacePath = item.WorkspacePath;
    d.ProjectName = item.ProjectName;
    d.Decision = std::string(policy::RuleAllow);
    d.UpdatedAt = stamp;
    decisions.push_back(std::move(d));
    agentSum.Sessions += 1;
    agentSum.Turns += events;
    agentSum.EventsQueued += queued;
  }
  if (!decisions.empty()) {
    // The run's decisions go into the file as it is now, under the writers' lock: whatever
    // another process saved while the run queued its events stays.
    auto saved = policy::UpdatePolicy(homeDir, [&](policy::Policy& p) {
      for (const auto& d : decisions) p.SessionDecisions[d.SessionKey] = d;
    });
    if (!saved) return {sum, saved.error()};
  }
  if (due > 0 && sum.EventsQueued == 0) {
    return {sum, Error(firstQueueError ? firstQueueError->message() : std::string(ErrNothingQueued.message),
                       &ErrNothingQueued)};
  }
  return {sum, std::nullopt};
}

std::pair<Summary, std::optional<Error>> SyncSelectedSessions(const SelectiveSyncOptions& opts) {
  auto window = resolveScanWindow(opts);
  if (!window) return {Summary{}, window.error()};
  std::vector<std::string> keys;
  std::set<std::string, std::less<>> selected;
  for (const auto& raw : opts.SessionKeys) {
    std::string k(str::TrimSpace(raw));
    if (k.empty() || !selected.insert(k).second) continue;
    keys.push_back(std::move(k));
  }
  if (keys.empty()) return {DaysOnly(window->days), std::nullopt};
  ScanOptions o = opts;
  o.Targets = targetsForSessionKeys(opts.Targets, keys);
  auto scanned = scanAllLocalSessionsFiltered(keys, o);
  if (!scanned) return {Summary{}, scanned.error()};
  return persistScannedSessions(opts.HomeDir, window->days, scanned->first, opts.CustomTerms, opts.Now,
                                [&](const scannedSession& s, const policy::Policy&) {
                                  return selected.contains(s.Item.SessionKey);
                                });
}

std::pair<Summary, std::optional<Error>> SyncAllLocalSessions(const SyncAllOptions& opts) {
  ScanOptions o = opts;
  if (o.Days < 1 && str::TrimSpace(o.StartDate).empty() && str::TrimSpace(o.EndDate).empty()) o.Days = 30;
  auto window = resolveScanWindow(o);
  if (!window) return {Summary{}, window.error()};
  auto loaded = policy::LoadFrom(o.HomeDir);
  if (loaded.error) return {Summary{}, loaded.error};
  if (o.Targets.empty()) {
    for (const auto& a : model::AllAgents()) {
      if (!loaded.policy.IsAgentDisabled(a)) o.Targets.push_back(a);
    }
    if (o.Targets.empty()) return {DaysOnly(window->days), std::nullopt};
  }
  auto scanned = scanAllLocalSessionsFiltered({}, o);
  if (!scanned) return {Summary{}, scanned.error()};
  return persistScannedSessions(o.HomeDir, window->days, scanned->first, opts.CustomTerms, o.Now,
                                [](const scannedSession& s, const policy::Policy& pol) {
                                  if (s.Events.empty() || s.Item.SyncStatus == "synced" ||
                                      s.Item.PolicyDecision == policy::RuleDeny) {
                                    return false;
                                  }
                                  auto it = pol.SessionDecisions.find(s.Item.SessionKey);
                                  return it == pol.SessionDecisions.end() ||
                                         (it->second.Decision != policy::RuleDeny && !it->second.DeletedRemote);
                                });
}

}  // namespace tl::sync

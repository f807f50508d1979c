// Applying the user's answer to a held session.
//
// The session's folder is claimed first, by renaming it under the session lock to a hidden
// unique name beside it. Staging takes the same lock, so no line is being appended while the
// folder is claimed, and the claimed copy is complete when it is read. From then on a hook that
// stages another event of the session creates a fresh folder under the old name, which stays
// held and is asked about and resolved on its own. When the resolution fails, the events it did
// not queue are put back (merged into a fresh folder when there is one); a resolution that dies
// leaves its claim to be put back by the next staging, listing or resolution of the session.
#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "config/config.h"
#include "platform/fs.h"
#include "policy/pending.h"
#include "policy/pending_internal.h"
#include "policy/policy.h"
#include "policy/policy_internal.h"
#include "redact/redact.h"
#include "state/state.h"

namespace tl::policy {

namespace {

ResolveResult Failed(Error e, int enqueued = 0) { return ResolveResult{enqueued, std::move(e)}; }

// The held event lines from index `from` on, to be put back after a failure.
std::string EventLines(const std::vector<model::Event>& events, size_t from) {
  std::string out;
  for (size_t i = from; i < events.size(); ++i) {
    out += model::MarshalEvent(events[i]);
    out.push_back('\n');
  }
  return out;
}

// Puts the claim back under the session lock; what is put back stays held. A claim that cannot
// be put back now is recovered later.
void PutBack(const std::string& claimed, const std::string& dir) {
  auto lock = detail::lockSession(dir);
  if (!lock) return;
  (void)detail::restoreClaim(claimed, dir);
}

void ApplyDecision(Policy& p, const PendingSession& held, const std::string& key, bool allow,
                   const std::string& project_decision, const std::string& stamp) {
  SessionDecision d;
  d.SessionKey = key;
  d.AgentType = held.AgentType;
  d.SessionID = held.SessionID;
  d.WorkspacePath = held.WorkspacePath;
  d.ProjectName = held.ProjectName;
  d.Decision = std::string(allow ? RuleAllow : RuleDeny);
  d.UpdatedAt = stamp;
  p.SessionDecisions[key] = std::move(d);

  if (project_decision != RuleAllow && project_decision != RuleDeny) return;
  if (IsTemporaryProjectKey(held.ProjectKey)) {
    UpsertProjectRule(p, "", TemporaryRuleKey, TemporaryRuleName, project_decision, stamp);
  } else if (!str::TrimSpace(held.WorkspacePath).empty() || !str::TrimSpace(held.ProjectKey).empty()) {
    UpsertProjectRule(p, held.WorkspacePath, held.ProjectKey, held.ProjectName, project_decision, stamp);
  }
}

void Reredact(model::Event& ev, const std::vector<std::string>& terms) {
  if (terms.empty()) return;
  ev.Prompt = redact::TextWithTerms(ev.Prompt, terms);
  ev.ResponseSummary = redact::TextWithTerms(ev.ResponseSummary, terms);
  ev.WorkSummary = model::BuildWorkSummary(ev.HookEvent_, ev.Prompt, ev.ResponseSummary, ev.ToolsUsed);
}

void RecordSyncedTurns(const std::string& home, const PendingSession& held, bool allow, int enqueued,
                       int turns_completed) {
  std::string id(str::TrimSpace(held.SessionID));
  if (id.empty()) return;
  auto dir = config::StateDir(home);
  if (!dir) return;
  state::Store store = state::NewStore(*dir);
  auto st = store.Load(held.AgentType, id);
  if (!st) return;
  if (allow) {
    if (enqueued == 0) return;
    st->SetSyncedTurns(std::max({st->TurnCount, turns_completed, 1}));
  } else {
    if (st->SyncedTurns) return;
    st->SetSyncedTurns(0);
  }
  (void)store.Save(held.AgentType, id, *st);
}

}  // namespace

ResolveResult ResolvePendingSession(const std::string& home, const std::string& session_key, bool allow,
                                    const std::string& project_decision, const queue::Queue* q, Time now) {
  std::string key(str::TrimSpace(session_key));
  if (key.empty()) return Failed(ErrSessionKeyRequired);
  if (now == Time{}) now = Now();
  const std::string stamp = FormatRFC3339(now);
  auto resolved_home = detail::resolveHome(home);
  if (!resolved_home) return Failed(resolved_home.error());
  const std::string& h = *resolved_home;

  // A missing or unreadable session fails here, before anything is changed.
  if (auto shown = GetPendingSession(h, key); !shown) return Failed(shown.error());

  auto pending = PendingDir(h);
  if (!pending) return Failed(pending.error());
  const std::string dir = detail::pendingSessionDir(*pending, key);
  const std::string claimed = detail::claimPath(dir, Now());
  {
    auto lock = detail::lockSession(dir);
    if (!lock) return Failed(lock.error());
    detail::recoverAbandonedClaims(dir, Now());
    // Losing this rename means another answer took the session first: it is gone for us.
    if (auto st = platform::Rename(dir, claimed); !st) return Failed(Wrap(st.error(), "pending session {}", key));
  }

  auto held = detail::readPendingMeta(claimed);
  if (!held) {
    PutBack(claimed, dir);
    return Failed(Wrap(held.error(), "pending session {}", key));
  }
  auto events = detail::readPendingEvents(claimed);
  if (!events) {
    PutBack(claimed, dir);
    return Failed(events.error());
  }

  auto saved = UpdatePolicy(h, [&](Policy& p) { ApplyDecision(p, *held, key, allow, project_decision, stamp); });
  if (!saved) {
    PutBack(claimed, dir);
    return Failed(saved.error());
  }

  int enqueued = 0;
  int turns_completed = 0;
  if (allow) {
    std::optional<queue::Queue> own;
    const queue::Queue* target = q;
    // Only what was not queued goes back: a queued event is on its way to the server.
    auto fail_from = [&](size_t i, Error e) {
      if (platform::WriteFileAtomic(platform::JoinPath(claimed, detail::kEventsFile), EventLines(events->events, i),
                                    {.make_folder = false})) {
        PutBack(claimed, dir);
      }
      return Failed(std::move(e), enqueued);
    };
    for (size_t i = 0; i < events->events.size(); ++i) {
      auto& ev = events->events[i];
      if (target == nullptr) {
        auto opened = queue::New(h);
        if (!opened) return fail_from(i, opened.error());
        own.emplace(std::move(*opened));
        target = &*own;
      }
      Reredact(ev, saved->CustomRedactTerms);
      if (auto path = target->Enqueue(ev); !path) return fail_from(i, path.error());
      ++enqueued;
      if (ev.HookEvent_ == model::HookTurnComplete) ++turns_completed;
    }
  }

  if (auto st = platform::RemoveAll(claimed); !st) return Failed(st.error(), enqueued);
  RecordSyncedTurns(h, *held, allow, enqueued, turns_completed);
  return ResolveResult{enqueued, std::nullopt};
}

}  // namespace tl::policy

/*
 * Stages events into per-session pending folders, answers them through ResolvePendingSession, and
 * reads the outcome back from the queue, the stored policy, the session state and the folder
 * itself. The fixture's helpers reopen these stores from the test's own home at each call, so an
 * assertion sees what reached the disk rather than something cached in the test. Event times are
 * passed in, counted from kT0, which makes the stamps in the expected records fixed strings. The
 * later tests cover failures, staging that runs alongside answers, and folders renamed to a claim
 * name by a resolution that died or is still at work.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "config/config.h"
#include "platform/fs.h"
#include "policy/pending.h"
#include "policy/pending_test_support.h"
#include "policy/policy.h"
#include "queue/queue.h"
#include "state/state.h"
#include "testutil/testutil.h"

namespace tl::policy {
namespace {

using namespace std::chrono_literals;

// The workspace is spelled with forward slashes and a trailing slash on purpose: a session
// decision keeps that spelling, while a project rule stores it as C:\Work\App, and the first test
// checks both.
model::Event Ev(std::string uid, std::string_view hook, std::string session, std::string prompt = "") {
  model::Event e = PendingCodexEvent(std::move(uid), hook, std::move(session), std::move(prompt), "completed");
  e.Project_ = {"repo-1", "Repo One", "C:/Work/App/", "", ""};
  return e;
}

class ResolveTest : public PendingHomeTest {
 protected:
  // ASSERT_TRUE returns from this helper alone, so a failed staging marks the test as failed but
  // its remaining lines still run.
  void Stage(const model::Event& e, Time at = kT0) {
    auto r = StagePendingEvent(Home(), at, e);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Opens the queue under the home afresh, which is where events land when ResolvePendingSession
  // is given a null queue. The events come back in the order List gives, and the tests index into
  // it.
  std::vector<model::Event> Queued() const {
    auto q = queue::New(Home());
    EXPECT_TRUE(q);
    auto items = q->List();
    EXPECT_TRUE(items);
    std::vector<model::Event> out;
    for (auto& it : *items) out.push_back(it.Event);
    return out;
  }
  Policy Stored() const {
    LoadResult r = LoadFrom(Home());
    EXPECT_FALSE(r.error);
    return r.policy;
  }
  state::Store Store() const { return state::NewStore(*config::StateDir(Home())); }
  // A failed load records a test failure and yields an empty state, so callers can read fields of
  // the result without checking it first.
  state::SessionState State(const std::string& id) const {
    auto s = Store().Load("codex", id);
    EXPECT_TRUE(s);
    return s ? *s : state::SessionState{};
  }
  // The default time is one minute after kT0, hence the 10:01:00Z stamps in the expected decisions
  // and rules. The null queue stands for the home's own queue.
  ResolveResult Resolve(const std::string& key, bool allow, const std::string& project, Time at = kT0 + 1min) {
    return ResolvePendingSession(Home(), key, allow, project, nullptr, at);
  }
};

TEST_F(ResolveTest, AllowWithProjectRuleQueuesEverythingAndCleansUp) {
  Stage(Ev("evt_1", model::HookPromptSubmit, "s1", "first"));
  Stage(Ev("evt_2", model::HookTurnComplete, "s1"));
  Stage(Ev("evt_3", model::HookTurnComplete, "s1"));
  Stage(Ev("evt_4", model::HookTurnComplete, "s1"));
  // The saved state knows two turns, while the staged events hold one prompt and three finished
  // turns. The larger number has to win, so this state must be stored before the answer is given.
  state::SessionState st;
  st.TurnCount = 2;
  ASSERT_TRUE(Store().Save("codex", "s1", st));

  // The blanks around the key are part of the test: the answer must still find the session and
  // store its decision under the trimmed key.
  ResolveResult r = Resolve(" codex:s1 ", true, "allow");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.enqueued, 4);

  auto queued = Queued();
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0].EventUID, "evt_1");
  EXPECT_EQ(queued[3].EventUID, "evt_4");
  EXPECT_FALSE(platform::Exists(SessionDir("codex:s1")));
  auto listed = ListPendingSessions(Home());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // A resolution works on a renamed copy of the session folder, which a listing leaves out;
  // reading the raw directory is what shows that this copy is gone too.
  auto pending_entries = platform::ReadDir(platform::JoinPath(Home(), "pending"));
  ASSERT_TRUE(pending_entries);
  EXPECT_TRUE(pending_entries->empty()) << "no claimed copy is left behind";

  Policy p = Stored();
  // The decision keeps the workspace path exactly as the event spelled it, unlike the project rule
  // checked below.
  EXPECT_EQ(p.SessionDecisions.at("codex:s1"),
            (SessionDecision{"codex:s1", "codex", "s1", "C:/Work/App/", "Repo One", "allow", false,
                             "2024-06-01T10:01:00Z"}));
  ASSERT_EQ(p.ProjectRules.size(), 1u);
  EXPECT_EQ(p.ProjectRules[0], (ProjectRule{"C:\\Work\\App", "repo-1", "Repo One", "allow", "2024-06-01T10:01:00Z"}));
  // Three finished turns beat the state's two.
  EXPECT_EQ(State("s1").SyncedTurns, std::optional<int>(3));
  EXPECT_FALSE(platform::Exists(platform::JoinPath(Home(), "policy.json.lock")));
}

// Shows that the two inputs act separately: the allow flag sets the session's decision, and the
// decision string sets the project rule. With allow true and "ask", for example, the session is
// stored as "allow" and no rule is written.
TEST_F(ResolveTest, ProjectDecisionTable) {
  struct Case {
    const char* name;
    std::string project_key;
    std::string workspace;
    bool allow;
    std::string decision;
    // Without a value, the case expects the rule list to stay empty.
    std::optional<ProjectRule> want_rule;
  };
  const std::string stamp = "2024-06-01T10:01:00Z";
  const Case cases[] = {
      {"temporary project gets the rule for all temporary sessions", "general", "C:\\tmp\\x", true, "allow",
       ProjectRule{"", "general", "所有临时会话", "allow", stamp}},
      {"blank key is temporary too", "", "C:\\tmp\\x", false, "deny",
       ProjectRule{"", "general", "所有临时会话", "deny", stamp}},
      {"deny the project", "repo-1", "C:\\Work\\App", false, "deny",
       ProjectRule{"C:\\Work\\App", "repo-1", "Repo One", "deny", stamp}},
      {"ask writes no rule", "repo-1", "C:\\Work\\App", true, "ask", std::nullopt},
      {"empty writes no rule", "repo-1", "C:\\Work\\App", false, "", std::nullopt},
      {"decision compared exactly", "repo-1", "C:\\Work\\App", true, "Allow", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty policy, since a rule left by the case before would break the
    // count of one or zero rules. The session id changes as well, because queue and state are not
    // reset.
    ASSERT_TRUE(Save(Home(), Policy{}));
    std::string session = "case-" + std::to_string(n++);
    model::Event e = Ev("e-" + session, model::HookPromptSubmit, session, "p");
    e.Project_ = {c.project_key, "Repo One", c.workspace, "", ""};
    Stage(e);
    ResolveResult r = Resolve("codex:" + session, c.allow, c.decision);
    ASSERT_FALSE(r.error) << r.error->message();
    // This is the count of this one answer; the queue itself keeps growing over the cases.
    EXPECT_EQ(r.enqueued, c.allow ? 1 : 0);
    Policy p = Stored();
    EXPECT_EQ(p.SessionDecisions.at("codex:" + session).Decision, c.allow ? "allow" : "deny");
    if (c.want_rule) {
      ASSERT_EQ(p.ProjectRules.size(), 1u);
      EXPECT_EQ(p.ProjectRules[0], *c.want_rule);
    } else {
      EXPECT_TRUE(p.ProjectRules.empty());
    }
    EXPECT_FALSE(platform::Exists(SessionDir("codex:" + session)));
  }
}

TEST_F(ResolveTest, DenyQueuesNothingAndRecordsZeroSyncedTurnsOnce) {
  Stage(Ev("evt_1", model::HookPromptSubmit, "fresh", "p"));
  ResolveResult r = Resolve("codex:fresh", false, "deny");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.enqueued, 0);
  EXPECT_TRUE(Queued().empty());
  // A denied session that had no state gets an explicit zero, which is different from having no
  // count at all.
  EXPECT_EQ(State("fresh").SyncedTurns, std::optional<int>(0));
  EXPECT_EQ(Stored().SessionDecisions.at("codex:fresh").Decision, "deny");

  state::SessionState st;
  // With five turns already recorded, a denial must not set the count back to zero.
  st.SetSyncedTurns(5);
  ASSERT_TRUE(Store().Save("codex", "known", st));
  Stage(Ev("evt_2", model::HookPromptSubmit, "known", "p"));
  ASSERT_FALSE(Resolve("codex:known", false, "").error);
  EXPECT_EQ(State("known").SyncedTurns, std::optional<int>(5)) << "a recorded count stays";
}

TEST_F(ResolveTest, AllowedPromptWithoutStateCountsOneTurn) {
  Stage(Ev("evt_1", model::HookPromptSubmit, "s1", "p"));
  ResolveResult r = Resolve("codex:s1", true, "");
  ASSERT_FALSE(r.error);
  // No turn has finished and no state exists, yet the released prompt counts as one turn under
  // way.
  EXPECT_EQ(State("s1").SyncedTurns, std::optional<int>(1));
}

TEST_F(ResolveTest, ReleasedEventsAreRedactedWithCustomTerms) {
  model::Event plain = Ev("evt_plain", model::HookTurnComplete, "clean", "nothing secret");
  plain.ResponseSummary = "done";
  // This text is not what BuildWorkSummary would produce, so the comparison below would also catch
  // a summary that was rebuilt although no term applies.
  plain.WorkSummary = "kept as it was";
  Stage(plain);
  ASSERT_FALSE(Resolve("codex:clean", true, "").error);
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(model::MarshalEvent(queued[0]), model::MarshalEvent(plain)) << "no terms: queued unchanged";
  // Empties the queue on disk, so that the second half again expects exactly one event.
  ASSERT_TRUE(platform::RemoveAll(queue::New(Home())->Dir()));

  Policy p;
  // The first term is plain text and matches in any letter case, here PROJECT-x and project-x. The
  // "re:" prefix makes the second a regular expression, which matches tok_123.
  p.CustomRedactTerms = {"Project-X", "re:tok_[0-9]+"};
  ASSERT_TRUE(Save(Home(), p));
  model::Event e = Ev("evt_1", model::HookTurnComplete, "s1", "ship PROJECT-x with tok_123");
  e.ResponseSummary = "pushed project-x";
  e.WorkSummary = "ship PROJECT-x with tok_123";
  e.ToolsUsed = {"Bash"};
  Stage(e);
  ASSERT_FALSE(Resolve("codex:s1", true, "").error);
  queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Prompt, "ship [REDACTED] with [REDACTED]");
  EXPECT_EQ(queued[0].ResponseSummary, "pushed [REDACTED]");
  // The summary is expected to be built anew from the redacted prompt and response, not redacted
  // in place. The event was staged with the raw terms in its summary, so a stale copy would show
  // up here.
  EXPECT_EQ(queued[0].WorkSummary, model::BuildWorkSummary(model::HookTurnComplete, queued[0].Prompt,
                                                           queued[0].ResponseSummary, {"Bash"}));
  EXPECT_EQ(queued[0].WorkSummary.find("tok_123"), std::string::npos);
}

TEST_F(ResolveTest, FailuresBeforeAnythingChanges) {
  ResolveResult blank = Resolve("  ", true, "");
  ASSERT_TRUE(blank.error);
  EXPECT_TRUE(blank.error->Is(ErrSessionKeyRequired));

  // The error must name the session for the reader and still match ErrNotExist for code that tests
  // for the cause.
  ResolveResult missing = Resolve("codex:nope", true, "allow");
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->message().starts_with("pending session codex:nope")) << missing.error->message();
  EXPECT_TRUE(missing.error->Is(platform::ErrNotExist));
  EXPECT_FALSE(platform::Exists(platform::JoinPath(Home(), "policy.json"))) << "nothing is stored";

  // A broken policy: the error is returned and the session stays held as it was.
  Stage(Ev("evt_1", model::HookPromptSubmit, "s1", "p"));
  // The policy has to be loaded before the decision can be added to it, so unreadable JSON stops
  // the answer before any event is queued.
  homes_.data().Write("policy.json", "{broken");
  ResolveResult broken = Resolve("codex:s1", true, "allow");
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.enqueued, 0);
  EXPECT_TRUE(Queued().empty());
  // Both ways of reaching the session are checked, by key and by listing, since a folder left
  // under a claim name would be missing from them.
  auto held = GetPendingSession(Home(), "codex:s1");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->events.size(), 1u);
  auto list = ListPendingSessions(Home());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(ResolveTest, QueueFailureKeepsTheSessionHeldAndTheDecision) {
  Stage(Ev("evt_1", model::HookPromptSubmit, "s1", "p"));
  Stage(Ev("evt_2", model::HookTurnComplete, "s1"));
  // A regular file stands where the queue's parent folder should be, so creating the queue folder
  // below it fails on any platform.
  const std::string blocker = homes_.data().Write("not-a-folder", "x");
  queue::Queue broken(platform::JoinPath(blocker, "queue"), platform::JoinPath(Home(), "flush.lock"));
  ResolveResult r = ResolvePendingSession(Home(), "codex:s1", true, "", &broken, kT0);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.enqueued, 0);
  EXPECT_EQ(Stored().SessionDecisions.at("codex:s1").Decision, "allow") << "the decision is saved first";
  auto held = GetPendingSession(Home(), "codex:s1");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->events.size(), 2u);
  // The synced count must stay unset, because no turn was handed to the queue.
  EXPECT_FALSE(State("s1").SyncedTurns.has_value());
}

TEST_F(ResolveTest, EventStagedAfterTheAnswerIsHeldAfresh) {
  Stage(Ev("evt_1", model::HookPromptSubmit, "s1", "p"));
  ASSERT_FALSE(Resolve("codex:s1", false, "").error);
  // The denial removed the session's folder, so this staging opens a new record that counts one
  // event, not two. Allowing it later releases evt_2; the denied evt_1 does not come back.
  Stage(Ev("evt_2", model::HookTurnComplete, "s1"), kT0 + 2min);
  auto list = ListPendingSessions(Home());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).EventCount, 1);
  ResolveResult r = Resolve("codex:s1", true, "", kT0 + 3min);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.enqueued, 1);
  EXPECT_EQ(Queued().at(0).EventUID, "evt_2");
}

TEST_F(ResolveTest, StagingWhileResolvingLosesNothing) {
  constexpr int kEvents = 150;
  // These two are shared with the staging thread and must be atomic; the sum of enqueued events
  // further down is touched by the main thread alone and can be a plain int.
  std::atomic<bool> done{false};
  std::atomic<int> stage_errors{0};
  std::thread stager([&] {
    for (int i = 0; i < kEvents; ++i) {
      auto r = StagePendingEvent(Home(), kT0, Ev("evt_" + std::to_string(i), model::HookTurnComplete, "s1"));
      if (!r) {
        ++stage_errors;
        ADD_FAILURE() << r.error().message();
      }
    }
    done = true;
  });
  int enqueued = 0;
  auto resolve_once = [&] {
    // Staging may be mid-way in a fresh folder; an answer that finds nothing complete fails and
    // is simply given again.
    ResolveResult r = ResolvePendingSession(Home(), "codex:s1", true, "", nullptr, kT0);
    // The count is added whether or not the answer failed, so the final sum must match 150
    // exactly: a lost event makes it smaller, one released twice makes it larger.
    enqueued += r.enqueued;
  };
  while (!done) resolve_once();
  stager.join();
  // Events staged after the loop's last answer are still held. With the stager joined, this answer
  // collects them without a race.
  resolve_once();

  EXPECT_EQ(stage_errors.load(), 0);
  EXPECT_EQ(enqueued, kEvents);
  // The set proves that no id is missing, and the plain queue size proves that none was queued
  // twice.
  std::set<std::string> ids;
  for (const auto& e : Queued()) ids.insert(e.EventUID);
  EXPECT_EQ(ids.size(), size_t(kEvents));
  EXPECT_EQ(Queued().size(), size_t(kEvents));
  auto list = ListPendingSessions(Home());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace tl::policy

namespace tl::policy {
namespace {

class ClaimTest : public ResolveTest {
 protected:
  // What a resolution that died after its claim leaves: the session folder under a claim name
  // made `age` ago.
  std::string LeaveClaim(const std::string& key, std::chrono::nanoseconds age) {
    const std::string dir = SessionDir(key);
    // The claim time sits in the folder name as nanoseconds on the real clock, unrelated to the
    // 2024 times passed to Stage. The folder itself was made moments ago, so the name alone makes
    // the claim look old or young.
    const std::string claimed = platform::JoinPath(platform::DirName(dir), "." + platform::BaseName(dir) + "." +
                                                   std::to_string(UnixNano(Now() - age)) + "-0a0b0c.resolving");
    EXPECT_TRUE(platform::Rename(dir, claimed));
    return claimed;
  }
};

// The next staging, listing or resolution of the session puts a dead resolution's events back;
// merged with what was staged meanwhile, the record keeps its first creation, its question
// and a true count.
TEST_F(ClaimTest, AClaimLeftByADeadResolutionIsPutBack) {
  enum class Trigger { Staging, Listing, Resolution };
  for (Trigger trigger : {Trigger::Staging, Trigger::Listing, Trigger::Resolution}) {
    const int t = int(trigger);
    const std::string sid = "s" + std::to_string(t);
    const std::string key = "codex:" + sid;
    Stage(Ev("evt_1" + sid, model::HookPromptSubmit, sid, "first"), kT0);
    // Marks the session before it is claimed, so the merged record can be checked for the time of
    // its question.
    ASSERT_TRUE(MarkPendingPrompted(Home(), key, kT0 + 1s));
    const std::string claimed = LeaveClaim(key, 20min);
    Stage(Ev("evt_2" + sid, model::HookTurnComplete, sid), kT0 + 5min);
    if (trigger == Trigger::Listing) {
      auto list = ListPendingSessions(Home());
      ASSERT_TRUE(list);
      bool found = false;
      for (const auto& s : *list) {
        // The session of the staging round is still held when the listing round runs, so the list
        // is searched by key instead of being compared as a whole.
        if (s.SessionKey != key) continue;
        found = true;
        EXPECT_EQ(s.EventCount, 2) << t;
      }
      EXPECT_TRUE(found) << t;
    } else if (trigger == Trigger::Resolution) {
      ResolveResult r = Resolve(key, true, "", kT0 + 6min);
      ASSERT_FALSE(r.error) << r.error->message();
      EXPECT_EQ(r.enqueued, 2) << "the recovered event is resolved with the session";
      EXPECT_FALSE(platform::Exists(claimed));
      // An answered session has no held folder left, so the checks after this branch cannot apply
      // to it.
      continue;
    } else {
      Stage(Ev("evt_3" + sid, model::HookTurnComplete, sid), kT0 + 7min);
    }
    EXPECT_FALSE(platform::Exists(claimed)) << t;
    auto held = GetPendingSession(Home(), key);
    ASSERT_TRUE(held) << held.error().message();
    std::vector<std::string> uids;
    for (const auto& ev : held->events) uids.push_back(ev.EventUID);
    // In the listing round this is evt_1s1, evt_2s1 with a count of 2; the staging round adds a
    // third event and expects 3.
    std::vector<std::string> want = {"evt_1" + sid, "evt_2" + sid};
    if (trigger == Trigger::Staging) want.push_back("evt_3" + sid);
    EXPECT_EQ(uids, want) << t << ": the claimed events come first";
    EXPECT_EQ(held->session.EventCount, int(want.size())) << t;
    EXPECT_EQ(held->session.CreatedAt, FormatRFC3339(kT0)) << t;
    EXPECT_EQ(held->session.PromptedAt, FormatRFC3339(kT0 + 1s)) << t;
    EXPECT_EQ(held->session.FirstPrompt, "first") << t;
  }
}

TEST_F(ClaimTest, AYoungClaimBelongsToAResolutionAtWork) {
  Stage(Ev("evt_1", model::HookPromptSubmit, "s1", "p"));
  // Ten seconds is young enough for the resolution to be still running. Taking its folder back now
  // would let the same events be released twice.
  const std::string claimed = LeaveClaim("codex:s1", 10s);
  auto list = ListPendingSessions(Home());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  Stage(Ev("evt_2", model::HookTurnComplete, "s1"), kT0 + 1min);
  EXPECT_TRUE(platform::IsDir(claimed)) << "left to its resolution";
  // The new event goes into a fresh folder beside the claim, so the session holds evt_2 alone.
  EXPECT_EQ(GetPendingSession(Home(), "codex:s1")->events.size(), 1u);
}

// A hook killed in the middle of its line leaves a partial last line; the next event starts on
// a line of its own instead of being glued to it and lost.
TEST_F(ClaimTest, APartialLastLineDoesNotSwallowTheNextEvent) {
  Stage(Ev("evt_1", model::HookPromptSubmit, "s1", "p"));
  // Appends JSON cut off inside a key and without a line break, directly after the complete line
  // of evt_1. The fragment must not be counted: two events remain, and evt_2 is readable.
  ASSERT_TRUE(platform::AppendFile(platform::JoinPath(SessionDir("codex:s1"), "events.jsonl"), R"({"event_uid":"evt_cut","agent)"));
  Stage(Ev("evt_2", model::HookTurnComplete, "s1"), kT0 + 1min);
  auto held = GetPendingSession(Home(), "codex:s1");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->events.size(), 2u);
  EXPECT_EQ(held->events[1].EventUID, "evt_2");
  EXPECT_EQ(held->session.EventCount, 2);
}

}  // namespace
}  // namespace tl::policy

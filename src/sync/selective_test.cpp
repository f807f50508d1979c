#include <gtest/gtest.h>

#include "base/strings.h"
#include "parser/parser.h"
#include "platform/fs.h"
#include "queue/queue.h"
#include "sync/scan.h"
#include "sync/scan_test_support.h"

namespace tl::sync {
namespace {

using testing::ScanHome;

class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override { resetCachesForTest(); }

  std::vector<model::Event> Queued() {
    auto q = queue::New(h.homes.data_home());
    auto items = q->List();
    std::vector<model::Event> out;
    if (items) {
      for (auto& it : *items) out.push_back(it.Event);
    }
    return out;
  }
  policy::Policy Pol() { return policy::LoadFrom(h.homes.data_home()).policy; }
  void SavePolicy(const policy::Policy& p) { ASSERT_TRUE(policy::Save(h.homes.data_home(), p)); }
  state::SessionState State(const std::string& agent, const std::string& id) {
    auto store = state::NewStore(*config::StateDir(h.homes.data_home()));
    return store.Load(agent, parser::StateKey(id, "")).value_or(state::SessionState{});
  }
  SelectiveSyncOptions Selected(std::vector<std::string> keys) {
    SelectiveSyncOptions o;
    static_cast<ScanOptions&>(o) = h.Options();
    o.SessionKeys = std::move(keys);
    return o;
  }
  SyncAllOptions All() {
    SyncAllOptions o;
    static_cast<ScanOptions&>(o) = h.Options();
    return o;
  }
  static policy::SessionDecision Decision(const std::string& key, const std::string& d, bool deleted = false) {
    auto colon = key.find(':');
    return {key, key.substr(0, colon), key.substr(colon + 1), "", "", d, deleted, ""};
  }

  ScanHome h;
};

TEST_F(SyncFixture, PreviewRedactsWithTheGivenOrThePolicysTerms) {
  h.Codex("s1", "", "2025-03-01T08:00:00Z", "deploy zebracorn now");
  policy::Policy p;
  p.CustomRedactTerms = {"zebracorn"};
  SavePolicy(p);
  auto absent = PreviewLocalSession(" codex:s1 ", std::nullopt, h.Options());
  ASSERT_TRUE(absent) << absent.error().message();
  ASSERT_EQ(absent->Turns.size(), 1u);
  EXPECT_FALSE(str::Contains(absent->Turns[0].Prompt, "zebracorn")) << absent->Turns[0].Prompt;
  EXPECT_FALSE(str::Contains(absent->Session.Title, "zebracorn"));
  auto empty = PreviewLocalSession("codex:s1", std::vector<std::string>{}, h.Options());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Turns[0].Prompt, "deploy zebracorn now");
  EXPECT_FALSE(json::Marshal(ToJSON(*empty)).contains("subagent_summaries"));

  auto blank = PreviewLocalSession("  ", std::nullopt, h.Options());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "session_key is required");
  auto unknown = PreviewLocalSession("codex:nope", std::nullopt, h.Options());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(platform::ErrNotExist));
  EXPECT_EQ(unknown.error().message(), "session codex:nope: file does not exist");
}

TEST_F(SyncFixture, PreviewOfASessionMadeOfSubAgents) {
  // root-1 has no rollout of its own: its child's events are the turns.
  h.Codex("child-1", "root-1", "2025-03-01T09:00:00Z", "sub task");
  auto p = PreviewLocalSession("codex:root-1", std::nullopt, h.Options());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Turns.size(), 1u);
  EXPECT_EQ(p->Turns[0].SessionID, "child-1");
  ASSERT_EQ(p->SubagentSummaries.size(), 1u);
  EXPECT_EQ(p->SubagentSummaries[0].SubagentKey, "child-1");
  EXPECT_EQ(p->SubagentSummaries[0].LatestSummary, "done: sub task");
}

TEST(SummarizeSubagentsForPreview, GroupingNamesAndSummaries) {
  auto ev = [](std::string session, std::string name, std::string response, std::string work) {
    model::Event e;
    e.SessionID = std::move(session);
    if (!name.empty()) e.RawMeta["subagent_name"] = name;
    e.ResponseSummary = std::move(response);
    e.WorkSummary = std::move(work);
    e.Tokens.TotalTokens = 10;
    e.ToolsUsed = {" Read ", "Read", ""};
    return e;
  };
  auto subs = summarizeSubagentsForPreview(
      "root", {ev("root", "", "", "Completed agent turn"), ev("kid", "", "first\n\n  reply", ""),
               ev("kid", "Explorer", "", "Used tools: Read"), ev("root", "", "", "real work")});
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].SubagentKey, "subagent");
  EXPECT_EQ(subs[0].SubagentName, "subagent");
  EXPECT_EQ(subs[0].TurnCount, 2);
  EXPECT_EQ(subs[0].LatestSummary, "real work");
  EXPECT_EQ(subs[1].SubagentKey, "kid");
  EXPECT_EQ(subs[1].SubagentName, "Explorer");  // named by a later event
  EXPECT_EQ(subs[1].LatestSummary, "first reply");
  EXPECT_EQ(subs[1].TotalTokens, 20);
  EXPECT_EQ(subs[1].ToolsUsed, (std::vector<std::string>{"Read"}));
}

TEST(PreviewHelpers, PlaceholdersRedactionAndSubagentTest) {
  for (const auto* t : {" Submitted prompt ", "Completed agent turn", "Session ended", "Used tools: Bash"}) {
    EXPECT_TRUE(isPlaceholderWorkSummary(t)) << t;
  }
  EXPECT_FALSE(isPlaceholderWorkSummary("Used tools:"));
  model::Event e;
  e.HookEvent_ = "turn_complete";
  e.WorkSummary = "stale";
  auto r = applyRedactionToEvent({}, e);
  EXPECT_EQ(r.WorkSummary, model::BuildWorkSummary("turn_complete", "", "", {}));
  model::Event sub;
  sub.SessionID = "root";
  EXPECT_FALSE(isSubagentEventForPreview("root", sub));
  sub.RawMeta["parent_thread_id"] = "x";
  EXPECT_TRUE(isSubagentEventForPreview("root", sub));
  EXPECT_EQ(targetsForSessionKeys({}, {"codex:a", " claude-code:b", "codex:c"}),
            (std::vector<std::string>{"codex", "claude-code"}));
  EXPECT_TRUE(targetsForSessionKeys({}, {"codex:a", "Codex:b"}).empty());
  EXPECT_EQ(targetsForSessionKeys({"cursor"}, {"codex:a"}), (std::vector<std::string>{"cursor"}));
}

TEST_F(SyncFixture, SelectedSessionsAreQueuedWhateverTheirStatus) {
  h.Codex("a", "", "2025-03-01T08:00:00Z", "alpha");
  h.Codex("b", "", "2025-03-01T09:00:00Z", "beta");
  h.Claude("c", "2025-03-01T10:00:00Z", "gamma");
  policy::Policy p;
  p.SessionDecisions["codex:b"] = Decision("codex:b", "deny");
  SavePolicy(p);

  auto [blank, blankErr] = SyncSelectedSessions(Selected({" ", ""}));
  EXPECT_FALSE(blankErr);
  EXPECT_EQ(json::Marshal(ToJSON(blank)),
            "{\"days\":30,\"sessions_scanned\":0,\"turns_parsed\":0,\"events_queued\":0,\"by_agent\":{}}");

  // Repeated keys persist once; a key of no known agent widens the scan to all agents.
  auto [sum, err] = SyncSelectedSessions(Selected({"codex:a", " codex:a", "codex:b", "other:zzz"}));
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(sum.SessionsScanned, 2);
  EXPECT_EQ(sum.EventsQueued, 2);
  EXPECT_EQ(sum.ByAgent.at("codex").Sessions, 2);
  EXPECT_EQ(Queued().size(), 2u);
  auto pol = Pol();
  EXPECT_EQ(pol.SessionDecisions.at("codex:b").Decision, "allow");
  EXPECT_EQ(pol.SessionDecisions.at("codex:a").UpdatedAt, "2025-03-05T12:00:00Z");
  EXPECT_FALSE(pol.SessionDecisions.contains("claude-code:c"));
  EXPECT_EQ(State("codex", "a").SyncedTurns, 1);

  // Now "synced": selected again, it is queued again under the same id.
  auto scan = ScanLocalSessions(h.Options());
  for (const auto& s : scan->Sessions) {
    if (s.SessionKey == "codex:a") {
      EXPECT_EQ(s.SyncStatus, "synced");
    }
  }
  auto firstUID = Queued()[0].EventUID;
  auto [again, againErr] = SyncSelectedSessions(Selected({"codex:a"}));
  ASSERT_FALSE(againErr);
  EXPECT_EQ(again.EventsQueued, 1);
  int same = 0;
  for (const auto& ev : Queued()) same += ev.EventUID == firstUID;
  EXPECT_EQ(same, 2);
}

TEST_F(SyncFixture, SyncAllSkipsIneligibleSessionsAndKeepsAnUntouchedPolicy) {
  h.Codex("fresh", "", "2025-03-01T08:00:00Z", "fresh");
  h.Codex("done", "", "2025-03-01T09:00:00Z", "done");
  h.Codex("denied", "", "2025-03-01T10:00:00Z", "denied");
  h.Codex("gone", "", "2025-03-01T11:00:00Z", "gone");
  h.Claude("cc", "2025-03-01T11:00:00Z", "claude");
  auto store = state::NewStore(*config::StateDir(h.homes.data_home()));
  state::SessionState synced;
  synced.SyncedTurns = 1;
  ASSERT_TRUE(store.Save("codex", "done", synced));
  policy::Policy p;
  p.SessionDecisions["codex:denied"] = Decision("codex:denied", "deny");
  p.SessionDecisions["codex:gone"] = Decision("codex:gone", "allow", true);
  p.DisabledAgents = {"claude-code"};
  SavePolicy(p);

  auto [sum, err] = SyncAllLocalSessions(All());
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(sum.SessionsScanned, 1);
  ASSERT_EQ(Queued().size(), 1u);
  EXPECT_EQ(Queued()[0].SessionID, "fresh");
  EXPECT_EQ(Pol().SessionDecisions.at("codex:gone").DeletedRemote, true);

  // Nothing eligible any more: the policy file keeps its bytes and its time.
  const auto path = *policy::PolicyPath(h.homes.data_home());
  const auto bytes = *platform::ReadFile(path);
  const auto mtime = platform::Stat(path)->mod_time;
  auto [none, noneErr] = SyncAllLocalSessions(All());
  ASSERT_FALSE(noneErr);
  EXPECT_EQ(none.SessionsScanned, 0);
  EXPECT_EQ(*platform::ReadFile(path), bytes);
  EXPECT_EQ(platform::Stat(path)->mod_time, mtime);

  // Every agent disabled: the window's days only.
  p = Pol();
  p.DisabledAgents = model::AllAgents();
  SavePolicy(p);
  auto [off, offErr] = SyncAllLocalSessions(All());
  EXPECT_FALSE(offErr);
  EXPECT_EQ(json::Marshal(ToJSON(off)),
            "{\"days\":30,\"sessions_scanned\":0,\"turns_parsed\":0,\"events_queued\":0,\"by_agent\":{}}");
}

TEST_F(SyncFixture, UnreadablePolicyEndsBothSyncsWithNothingQueued) {
  h.Codex("a", "", "2025-03-01T08:00:00Z", "alpha");
  h.homes.data().Write("policy.json", "{broken");
  auto [s1, e1] = SyncSelectedSessions(Selected({"codex:a"}));
  EXPECT_TRUE(e1);
  auto [s2, e2] = SyncAllLocalSessions(All());
  EXPECT_TRUE(e2);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(*platform::ReadFile(*policy::PolicyPath(h.homes.data_home())), "{broken");
}

TEST_F(SyncFixture, ARunKeepsPolicyChangesMadeWhileItRan) {
  h.Codex("a", "", "2025-03-01T08:00:00Z", "alpha");
  auto scanned = scanAllLocalSessionsFiltered({}, h.Options());
  ASSERT_TRUE(scanned);
  // Another writer saves a deny and a setting between the run's load and its save.
  auto [sum, err] = persistScannedSessions(
      h.homes.data_home(), 30, scanned->first, std::nullopt, h.Options().Now,
      [&](const scannedSession&, const policy::Policy&) {
        EXPECT_TRUE(policy::UpdatePolicy(h.homes.data_home(), [](policy::Policy& p) {
          p.SessionDecisions["codex:other"] = Decision("codex:other", "deny");
          p.UploadMode = "manual";
        }));
        return true;
      });
  ASSERT_FALSE(err);
  auto pol = Pol();
  EXPECT_EQ(pol.SessionDecisions.at("codex:a").Decision, "allow");
  EXPECT_EQ(pol.SessionDecisions.at("codex:other").Decision, "deny");
  EXPECT_EQ(pol.UploadMode, "manual");
}

TEST_F(SyncFixture, AFailedEnqueueLeavesTheSessionUnsyncedAndUndecided) {
  h.Codex("a", "", "2025-03-01T08:00:00Z", "alpha");
  // A file where the queue folder belongs: every enqueue fails.
  h.homes.data().Write("queue", "not a folder");
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "sync all" : "selected");
    auto [sum, err] = all ? SyncAllLocalSessions(All()) : SyncSelectedSessions(Selected({"codex:a"}));
    // Events were due and none was queued: that is the run's failure, not a sync of nothing.
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(ErrNothingQueued));
    EXPECT_NE(err->message(), ErrNothingQueued.message);  // the queue's own failure
    EXPECT_EQ(sum.SessionsScanned, 1);
    EXPECT_EQ(sum.EventsQueued, 0);
    EXPECT_FALSE(State("codex", "a").SyncedTurns.has_value());
    EXPECT_FALSE(Pol().SessionDecisions.contains("codex:a"));
  }
  auto scan = ScanLocalSessions(h.Options());
  ASSERT_EQ(scan->Sessions.size(), 1u);
  EXPECT_EQ(scan->Sessions[0].SyncStatus, "unsynced");
}

TEST_F(SyncFixture, AFailedStateAdvanceCountsTheSessionItQueued) {
  h.Codex("a", "", "2025-03-01T08:00:00Z", "alpha");
  // A file where the state folder belongs: the events are queued, the state cannot follow.
  h.homes.data().Write("state", "not a folder");
  auto [sum, err] = SyncSelectedSessions(Selected({"codex:a"}));
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->Is(ErrNothingQueued));
  EXPECT_EQ(sum.EventsQueued, 1);
  ASSERT_TRUE(sum.ByAgent.contains("codex"));
  EXPECT_EQ(sum.ByAgent.at("codex").Sessions, 1);
  EXPECT_EQ(sum.ByAgent.at("codex").Turns, 1);
  EXPECT_EQ(sum.ByAgent.at("codex").EventsQueued, 1);
}

}  // namespace
}  // namespace tl::sync

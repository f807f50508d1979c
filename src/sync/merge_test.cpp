/*
 * Pins how sources of one codex session group become a single listed item: which source supplies
 * each value, how events are ordered and deduplicated, how saved sync state and policy shape the
 * result, and the exact JSON written. Events and sources are built in memory by small helpers, so
 * the transcript paths are just text. Tests that need saved state write it to a store in their own
 * temporary folder before calling the merge, which looks it up by session id.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "parser/parser.h"
#include "sync/scan.h"
#include "testutil/testutil.h"

namespace tl::sync {
namespace {

// The timestamp stays plain text, so a test can pass one that does not parse. Project and raw
// metadata are left unset; tests that need them fill them in on the returned event.
model::Event Ev(std::string uid, std::string session, std::string ts, std::string prompt = "") {
  model::Event e;
  e.EventUID = std::move(uid);
  e.SessionID = std::move(session);
  e.Timestamp = std::move(ts);
  e.Prompt = std::move(prompt);
  return e;
}

// The agent is fixed to codex, matching the calls below. The closing null means no cached figures:
// the source carries its events itself.
rawParsedSource Src(std::string id, std::string path, int64_t size, std::vector<model::Event> evs,
                    std::optional<model::TokenUsage> total = std::nullopt) {
  return {"codex", std::move(id), std::move(path), size, std::move(evs), total, nullptr};
}

// Keeps order, repeats and blank uids, so one comparison checks sorting and deduplication
// together.
std::vector<std::string> UIDs(const scannedSession& s) {
  std::vector<std::string> out;
  for (const auto& e : s.Events) out.push_back(e.EventUID);
  return out;
}

TEST(MergeSessionGroup, RootSourceWinsPathSizeAndTotalsWhicheverComesFirst) {
  model::TokenUsage subTotal, rootTotal;
  subTotal.TotalTokens = 7;
  rootTotal.TotalTokens = 99;
  auto sub = Src("child", "/t/child.jsonl", 10, {Ev("b", "child", "2024-05-01T10:00:01Z")}, subTotal);
  auto root = Src("root", "/t/root.jsonl", 500, {Ev("a", "root", "2024-05-01T10:00:00Z")}, rootTotal);
  // Both orders are tried because taking values from the first source would pass when the root
  // leads and give 10 and 7 when the child does. Each vector holds copies, so one pass cannot use
  // up the other's data.
  for (const auto& order : {std::vector{sub, root}, std::vector{root, sub}}) {
    auto s = mergeSessionGroup("codex", "root", "", order, nullptr, policy::Policy{});
    // Two sources, but only the one whose id differs from the root counts as a sub-agent.
    EXPECT_EQ(s.Item.SubagentCount, 1);
    EXPECT_EQ(s.Item.TranscriptPath, "/t/root.jsonl");
    EXPECT_EQ(s.FileSize, 500);
    // Asserted rather than expected, since the next line dereferences the optional.
    ASSERT_TRUE(s.LastCodexTotal);
    EXPECT_EQ(s.LastCodexTotal->TotalTokens, 99);
    EXPECT_EQ(s.Sources.size(), 2u);
  }
}

TEST(MergeSessionGroup, DuplicateUIDsOnceAndTheEventOrder) {
  // One uid from two sources appears once; events without an id both stay.
  auto a = Src("root", "/a", 1, {Ev("u1", "root", "2024-05-01T10:00:00Z"), Ev("", "root", "2024-05-01T10:00:05Z")});
  auto b = Src("root", "/b", 1, {Ev("u1", "root", "2024-05-01T10:00:00Z"), Ev("", "root", "2024-05-01T10:00:05Z")});
  auto s = mergeSessionGroup("codex", "root", "", {a, b}, nullptr, policy::Policy{});
  // Four events go in and three come out. The two blank ones also agree in session and time, so a
  // blank uid must not serve as a deduplication key.
  EXPECT_EQ(UIDs(s), (std::vector<std::string>{"u1", "", ""}));

  // Timed before untimed, earlier first; equal texts: root events first, then the smaller uid;
  // the same instant in two spellings sorts by text.
  auto mixed = Src("child", "/c", 1,
                   {Ev("z-untimed", "root", "not a time"), Ev("c-child", "child", "2024-05-01T10:00:00Z"),
                    Ev("b-root", "root", "2024-05-01T10:00:00Z"), Ev("a-root", "root", "2024-05-01T10:00:00Z"),
                    Ev("early", "child", "2024-05-01T09:00:00Z"), Ev("offset", "root", "2024-05-01T18:00:00+08:00"),
                    Ev("y-untimed", "child", "also not")});
  auto m = mergeSessionGroup("codex", "root", "", {mixed}, nullptr, policy::Policy{});
  // 18:00+08:00 is the same instant as 10:00Z, but its text is greater, so "offset" follows even
  // the child's event: text is compared before root membership. The untimed pair shows the same,
  // as "also not" precedes "not a time" although it belongs to the child.
  EXPECT_EQ(UIDs(m), (std::vector<std::string>{"early", "a-root", "b-root", "c-child", "offset", "y-untimed",
                                               "z-untimed"}));
}

TEST(ComputeSourceSyncedTurns, StateCasesForThreeEvents) {
  testutil::TempDir dir;
  auto store = state::NewStore(dir.path());
  struct Case {
    std::string name;
    state::SessionState st;
    int64_t size;
    int want;
    // Whether the count came from a recorded synced_turns value rather than being inferred from
    // other state.
    bool recorded;
  };
  // Each state sets a single field, so each case below exercises one source of the count.
  state::SessionState five, minus, turns, offEq, offLess;
  five.SyncedTurns = 5;
  minus.SyncedTurns = -2;
  turns.TurnCount = 2;
  offEq.TranscriptOffset = 300;
  offLess.TranscriptOffset = 299;
  // With three events, a recorded 5 is capped to 3 and a recorded -2 is raised to 0, yet both
  // still count as recorded. Without a record, a turn count of 2 is used; failing that, an offset
  // of 300 reaches the file size of 300 and covers all 3, while 299 covers none.
  std::vector<Case> cases = {{"synced5", five, 300, 3, true},   {"minus", minus, 300, 0, true},
                             {"turns", turns, 300, 2, false},   {"offset-eq", offEq, 300, 3, false},
                             {"offset-lt", offLess, 300, 0, false}};
  for (const auto& c : cases) {
    // The key is made with a blank path while the call below passes one, so the state has to be
    // found by session id alone.
    ASSERT_TRUE(store.Save("codex", parser::StateKey(c.name, ""), c.st));
    auto [n, rec] = computeSourceSyncedTurns(&store, "codex", c.name, "/t/x.jsonl", c.size, 3);
    EXPECT_EQ(n, c.want) << c.name;
    EXPECT_EQ(rec, c.recorded) << c.name;
  }
  EXPECT_EQ(computeSourceSyncedTurns(nullptr, "codex", "synced5", "", 300, 3), std::make_pair(0, false));
  // The state saved for this session holds 5, but with no events nothing is synced and nothing is
  // reported as recorded.
  EXPECT_EQ(computeSourceSyncedTurns(&store, "codex", "synced5", "", 300, 0), std::make_pair(0, false));
  EXPECT_EQ(computeSourceSyncedTurns(&store, "codex", "unknown", "", 300, 3), std::make_pair(0, false));
}

TEST(MergeSessionGroup, SyncStatusAgainstDecisions) {
  testutil::TempDir dir;
  auto store = state::NewStore(dir.path());
  state::SessionState recorded, unrecorded;
  recorded.SyncedTurns = 1;
  unrecorded.TurnCount = 2;
  // The bare session id is the key under which the merge finds the state of a source with a blank
  // path.
  ASSERT_TRUE(store.Save("codex", "rec", recorded));
  ASSERT_TRUE(store.Save("codex", "unrec", unrecorded));
  state::SessionState nine;
  nine.SyncedTurns = 9;
  ASSERT_TRUE(store.Save("codex", "full", nine));
  // Uids are the id plus 1 or 2, so two sources built from the same id overlap completely.
  auto two = [](const std::string& id) {
    return Src(id, "", 0, {Ev(id + "1", id, "2024-05-01T10:00:00Z"), Ev(id + "2", id, "2024-05-01T10:00:01Z")});
  };
  policy::Policy pol;
  pol.SessionDecisions["codex:rec"] = {"codex:rec", "codex", "rec", "", "", "deny", false, ""};
  pol.SessionDecisions["codex:unrec"] = {"codex:unrec", "codex", "unrec", "", "", "deny", false, ""};
  pol.SessionDecisions["codex:gone"] = {"codex:gone", "codex", "gone", "", "", "allow", true, ""};
  // A recorded turn is saved here so that the 0 expected below must come from the decision, not
  // from a lack of state.
  ASSERT_TRUE(store.Save("codex", "gone", recorded));

  auto rec = mergeSessionGroup("codex", "rec", "", {two("rec")}, &store, pol).Item;
  EXPECT_EQ(rec.SyncedTurns, 1);
  // One recorded turn out of two; a deny does not hide what was recorded as synced.
  EXPECT_EQ(rec.SyncStatus, "partial");
  EXPECT_EQ(rec.PolicyDecision, "deny");
  auto unrec = mergeSessionGroup("codex", "unrec", "", {two("unrec")}, &store, pol).Item;
  // The saved turn count of 2 would cover both events, but it is only inferred, and under a deny
  // it does not count.
  EXPECT_EQ(unrec.SyncedTurns, 0);
  EXPECT_EQ(unrec.SyncStatus, "unsynced");
  auto gone = mergeSessionGroup("codex", "gone", "", {two("gone")}, &store, pol).Item;
  // The stored decision says allow, but the true flag beside it turns the result into deny and
  // drops the recorded turn as well.
  EXPECT_EQ(gone.PolicyDecision, "deny");
  EXPECT_EQ(gone.SyncedTurns, 0);
  // Two sources of one session overlapping by uid: their sum is held to turn_count.
  auto full = two("full");
  // The saved 9 exceeds even the four events of both copies, while shared uids leave two turns.
  // Without the limit, synced turns could exceed the turn count.
  auto m = mergeSessionGroup("codex", "full", "", {full, full}, &store, pol).Item;
  EXPECT_EQ(m.TurnCount, 2);
  EXPECT_EQ(m.SyncedTurns, 2);
  EXPECT_EQ(m.SyncStatus, "synced");
}

// A project rule decides first. Without one, a disabled frontend allows whatever the mode, and
// only an enabled frontend lets the mode decide.
TEST(ResolvePolicyDecision, RulesBeforeFrontendAndMode) {
  model::Project proj{"repo", "repo", "/work/repo", "", ""};
  struct Case {
    std::string name;
    bool frontend;
    std::string mode;
    std::string rule;  // "" for none
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"off+ask", false, "auto", "ask", "ask"},
                                         {"off", false, "manual", "", "allow"},
                                         {"manual+allow", true, "manual", "allow", "allow"},
                                         {"manual", true, "manual", "", "deny"},
                                         {"auto", true, "auto", "", "allow"},
                                         {"ask", true, "ask", "", "ask"}}) {
    policy::Policy p;
    p.FrontendEnabled = c.frontend;
    p.UploadMode = c.mode;
    // A case without a rule must add none, or the frontend and mode would never be reached.
    if (!c.rule.empty()) policy::UpsertProjectRule(p, "/work/repo", "repo", "repo", c.rule, "");
    EXPECT_EQ(resolvePolicyDecision("codex:s", p, proj), c.want) << c.name;
  }
  policy::Policy p;
  // A session decision is returned word for word, even when it is none of the usual values.
  p.SessionDecisions["codex:s"] = {"codex:s", "codex", "s", "", "", "whatever", false, ""};
  EXPECT_EQ(resolvePolicyDecision("codex:s", p, proj), "whatever");
}

TEST(BuildLocalSessionItem, TitlesAndProjectChoice) {
  const std::string longPrompt = "  first\n\n  words " + std::string(300, 'x');
  auto item = buildLocalSessionItem("codex", "root", "", {Ev("a", "root", "t", longPrompt)}, "", 0, false, 0, {});
  // Collapsed, "first words " takes 12 runes, leaving room for 88 of the 300 x's.
  EXPECT_EQ(item.Title, model::TruncateRunes("first words " + std::string(300, 'x'), 100));
  // Unlike the title, the first prompt is only trimmed at its ends: inner line breaks and full
  // length stay.
  EXPECT_EQ(item.FirstPrompt, std::string(str::TrimSpace(longPrompt)));

  auto titled = Ev("a", "child", "t", "prompt");
  titled.RawMeta["conversation_title"] = std::string(300, 'T');
  auto t2 = buildLocalSessionItem("codex", "root", "", {titled}, "", 0, false, 0, {});
  // A title from event metadata beats the prompt, even from a child's event, and is not cut to 100
  // runes.
  EXPECT_EQ(t2.Title, std::string(300, 'T'));
  EXPECT_EQ(buildLocalSessionItem("codex", "root", "  Given  ", {titled}, "", 0, false, 0, {}).Title, "Given");
  // With no title, metadata or prompt, the session id stands in.
  EXPECT_EQ(buildLocalSessionItem("codex", "root", "", {}, "", 0, false, 0, {}).Title, "root");

  // The title is the first 100 runes of the prompt with its white space collapsed, whatever
  // kind of white space and wherever it falls against the 100th rune.
  const std::string nbsp = "\u00a0", ideo = "\u3000", e = "\u00e9";
  // The cases move white space around the cut: after 99 letters the space is the 100th rune and b
  // falls outside, while after 98 the b is the 100th. The accented letters take two bytes each, so
  // counting bytes would cut too early.
  for (const std::string& prompt : {std::string(99, 'a') + " b", std::string(99, 'a') + " \t\n" + nbsp + " b",
                                    std::string(100, 'a') + "   b", std::string(98, 'a') + "  b  c",
                                    " \t" + nbsp + std::string(120, 'a'), "x" + nbsp + ideo + "y  ",
                                    std::string(60, 'a') + "\xff\xfe " + std::string(60, 'b'),
                                    [&] { std::string s; for (int i = 0; i < 70; ++i) s += e + " "; return s; }(),
                                    std::string("\r\n\v\f")}) {
    auto it = buildLocalSessionItem("codex", "root", "", {Ev("a", "root", "t", prompt)}, "", 0, false, 0, {});
    // The expected value collapses the whole prompt and then cuts it, so any shortcut in the
    // builder must give the same result.
    const std::string want = model::TruncateRunes(str::CollapseSpace(prompt), 100);
    EXPECT_EQ(it.Title, want.empty() ? std::string("root") : want) << prompt;
  }

  // "general" stands until a real project of a non-root event, which yields to a root event's.
  auto general = Ev("1", "root", "t");
  general.Project_ = {"general", "General", "", "", ""};
  auto childReal = Ev("2", "child", "t");
  childReal.Project_ = {"child-repo", "child", "/c", "", ""};
  auto rootReal = Ev("3", "root", "t");
  rootReal.Project_ = {"root-repo", "root", "/r", "git@x", "main"};
  EXPECT_EQ(buildLocalSessionItem("codex", "root", "", {general}, "", 0, false, 0, {}).ProjectKey, "general");
  EXPECT_EQ(buildLocalSessionItem("codex", "root", "", {general, childReal}, "", 0, false, 0, {}).ProjectKey,
            "child-repo");
  // The root's event comes last and still wins, so the choice does not depend on event order.
  auto both = buildLocalSessionItem("codex", "root", "", {general, childReal, rootReal}, "", 0, false, 0, {});
  EXPECT_EQ(both.ProjectKey, "root-repo");
  // The branch comes from the same project as the key, not from an earlier candidate.
  EXPECT_EQ(both.GitBranch, "main");
}

// Compares the marshalled text itself, so member order and the form of empty values matter: empty
// lists are written as [] and blank strings are kept.
TEST(LocalSessionItem, JSONIsByteExact) {
  LocalSessionItem it;
  it.SessionKey = "codex:s";
  it.AgentType = "codex";
  it.SessionID = "s";
  it.SyncStatus = "unsynced";
  it.PolicyDecision = "allow";
  const std::string tail =
      "\"sync_status\":\"unsynced\",\"policy_decision\":\"allow\",\"tokens\":{\"input_tokens\":0,\"output_tokens\":0,"
      "\"cache_read_tokens\":0,\"cache_creation_tokens\":0,\"reasoning_tokens\":0,\"total_tokens\":0},"
      "\"tools_used\":[],\"files_touched\":[],\"first_activity_at\":\"\",\"last_activity_at\":\"\","
      "\"transcript_path\":\"\"}";
  // The expected text is split where subagent_count belongs, so both checks share the two halves.
  const std::string head =
      "{\"session_key\":\"codex:s\",\"agent_type\":\"codex\",\"session_id\":\"s\",\"title\":\"\",\"first_prompt\":\"\","
      "\"latest_summary\":\"\",\"project_key\":\"\",\"project_name\":\"\",\"workspace_path\":\"\",\"git_repo\":\"\","
      "\"git_branch\":\"\",\"model\":\"\",\"turn_count\":0,\"synced_turns\":0,";
  // A subagent count of zero is left out altogether, unlike the other zero counts.
  EXPECT_EQ(json::Marshal(ToJSON(it)), head + tail);
  it.SubagentCount = 2;
  EXPECT_EQ(json::Marshal(ToJSON(it)), head + "\"subagent_count\":2," + tail);
}

}  // namespace
}  // namespace tl::sync

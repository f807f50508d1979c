#include <gtest/gtest.h>

#include "base/strings.h"
#include "sync/sync.h"
#include "sync/test_support.h"

namespace tl::sync {
namespace {

using testing::FixturePath;
using testing::Meta;
using testing::Summaries;

// The modification time the tests hand in: the time of records that carry none.
const Time kFallback = FromUnix(1'740'873'600);  // 2025-03-02T00:00:00Z

parsedFileResult Parse(const std::string& agent, const std::string& fixture, Time cutoff = Time{},
                       const agentMetadata& meta = {}) {
  auto r = parseTranscriptFileWithContext(agent, FixturePath(fixture), cutoff, kFallback, meta, config::Config{},
                                          nullptr);
  EXPECT_TRUE(r) << fixture << ": " << (r ? "" : r.error().message());
  return r.value_or(parsedFileResult{});
}

struct consumerCase {
  std::string agent;
  std::string fixture;
  std::string session;
  std::vector<std::string> events;
};

void Check(const consumerCase& c, const agentMetadata& meta = {}) {
  auto r = Parse(c.agent, c.fixture, Time{}, meta);
  EXPECT_EQ(r.Session.SessionID, c.session) << c.fixture;
  EXPECT_EQ(Summaries(r), c.events) << c.fixture;
  EXPECT_FALSE(r.SkippedBeforeCutoff) << c.fixture;
  for (const auto& ev : r.Session.events()) {
    EXPECT_EQ(Meta(ev, "backfill"), "true");
    EXPECT_EQ(Meta(ev, "transcript_path"), FixturePath(c.fixture));
    EXPECT_EQ(ev.EventUID, deterministicUID(c.agent, ev.SessionID, ev.TurnID, *ParseRFC3339(ev.Timestamp), ev.Prompt))
        << "whole-second turn times and prompts without secrets hash as they are shown";
  }
}

TEST(ClaudeHistory, Turns) {
  const consumerCase cases[] = {
      // An unanswered prompt merges into the next one.
      {"claude-code", "claude/merge_prompts.jsonl", "c1",
       {"sync-turn-1 2025-03-01T08:01:00Z p=second try r= tok=0/0/0/0 tools= files= proj=general|general model="}},
      // A user record of tool results only and an isMeta record neither open nor close a turn.
      {"claude-code", "claude/tools_meta.jsonl", "c2",
       {"sync-turn-1 2025-03-01T08:00:06Z p=read the file r=done reading tok=22/6/0/28 tools=Read files=/w/a.go "
        "proj=w|w model=claude-x"}},
      // Three streamed records of one message count its largest usage once; the time is the
      // last assistant record's.
      {"claude-code", "claude/streamed.jsonl", "c3",
       {"sync-turn-1 2025-03-01T08:00:03Z p=stream it r=part two tok=100/9/50/159 tools=Bash files= proj=w|w "
        "model=claude-x"}},
      // No record time: the file's; a title names the temporary project.
      {"claude-code", "claude/titled_no_times.jsonl", "c4",
       {"sync-turn-1 2025-03-02T00:00:00Z p=fix the login r=fixed tok=3/1/0/4 tools= files= "
        "proj=general|临时会话 · Fix login model=claude-x"}},
      {"claude-code", "claude/two_turns.jsonl", "s2",
       {"sync-turn-1 2025-03-01T08:00:05Z p=first question r=first answer tok=10/5/0/15 tools= files= proj=w|w "
        "model=claude-x",
        "sync-turn-2 2025-03-01T09:00:09Z p=second question r=second answer tok=20/7/0/27 tools= files= proj=w|w "
        "model=claude-x"}},
  };
  for (const auto& c : cases) Check(c);
  auto titled = Parse("claude-code", "claude/titled_no_times.jsonl");
  EXPECT_EQ(Meta(titled.Session.events().at(0), "conversation_title"), "Fix login");
  // The title renames only a temporary project.
  auto clean = Parse("claude-code", "claude/clean.jsonl");
  EXPECT_EQ(clean.Session.events().at(0).Project_.Name, "w");
  EXPECT_EQ(Meta(clean.Session.events().at(0), "conversation_title"), "Greeting");
}

// Once the session's id and folder are known, records of tool output are dropped from their
// bytes, and every record the handler reads still reaches it, in whichever order its members
// come and however far in its role is named.
TEST(ClaudeHistory, PrefilterDropsToolOutputAndKeepsWhatTheHandlerReads) {
  auto c = newClaudeHistoryConsumer("/x/s1.jsonl", Time{}, kFallback, nullptr, config::Config{});
  const std::string ids = R"({"type":"user","sessionId":"s1","cwd":"/w","message":{"role":"user","content":"hi"}})";
  ASSERT_TRUE(c.Prefilter(ids));
  parser::JSONDoc doc;
  c.Handle(*doc.ParseObject(ids));
  const std::string tools = R"([{"type":"tool_result","tool_use_id":"t1","content":"out"}])";
  const std::string longText(2000, 'a');
  const struct {
    const char* name;
    std::string line;
    bool kept;
  } cases[] = {
      {"tool output, type first", R"({"cwd":"/w","sessionId":"s1","type":"user","message":{"role":"user","content":)" +
                                      tools + "}}",
       false},
      {"tool output, message first",
       R"({"cwd":"/w","sessionId":"s1","message":{"role":"user","content":)" + tools + R"(},"type":"user"})", false},
      {"tool output beside a prompt",
       R"({"cwd":"/w","sessionId":"s1","type":"user","message":{"role":"user","content":[{"type":"text","text":"q"},)" +
           tools.substr(1) + "}}",
       true},
      {"a prompt, message first", R"({"sessionId":"s1","message":{"role":"user","content":"q"},"type":"user"})", true},
      {"an answer, message first",
       R"({"cwd":"/w","sessionId":"s1","message":{"role":"assistant","content":[{"type":"text","text":"a"}]},"type":"assistant"})",
       true},
      {"an answer whose role comes past a long lead",
       R"({"cwd":"/w","sessionId":"s1","message":{"content":[{"type":"text","text":")" + longText +
           R"("}],"role":"assistant"}})",
       true},
      {"an answer named before its message",
       R"({"type":"assistant","sessionId":"s1","message":{"content":[{"type":"text","text":"a"}]}})", true},
      {"a title", R"({"type":"ai-title","aiTitle":"T","sessionId":"s1"})", true},
      {"a snapshot", R"({"type":"file-history-snapshot","messageId":"m1","snapshot":{}})", false},
  };
  for (const auto& k : cases) EXPECT_EQ(c.Prefilter(k.line), k.kept) << k.name;
}

TEST(CodexHistory, Turns) {
  const consumerCase cases[] = {
      // Prompts written as item and as event give one turn each, before and after the first
      // token count; the environment block is no prompt; totals 100, 250, 400 give 100, 150, 150
      // and a repeated snapshot adds nothing.
      {"codex", "codex/totals.jsonl", "t-1",
       {"sync-turn-1 2025-03-01T08:00:06Z p=prompt one r=answer one tok=80/20/0/100 tools= files= proj=w|w "
        "model=gpt-5",
        "sync-turn-2 2025-03-01T08:10:05Z p=prompt two r=answer two tok=120/30/0/150 tools=shell files=/w/b.txt "
        "proj=w|w model=gpt-5",
        "sync-turn-3 2025-03-01T08:20:08Z p=prompt three r=answer three tok=120/30/0/150 tools= files= proj=w|w "
        "model=gpt-5"}},
      // Equal totals add the last usage once; a ts in nanoseconds is no time (the file's).
      {"codex", "codex/repeated_snapshot.jsonl", "t-2",
       {"sync-turn-1 2025-03-02T00:00:00Z p=count once r=once tok=40/10/0/50 tools= files= proj=general|general "
        "model=gpt-5"}},
      {"codex", "codex/subagent.jsonl", "child-1",
       {"sync-turn-1 2025-03-01T08:00:02Z p=sub task r=sub done tok=0/0/0/0 tools= files= proj=w|w model=gpt-5"}},
  };
  for (const auto& c : cases) Check(c);
  EXPECT_EQ(Meta(Parse("codex", "codex/subagent.jsonl").Session.events().at(0), "parent_thread_id"), "root-1");
  auto self = Parse("codex", "codex/self_parent.jsonl");
  EXPECT_EQ(Meta(self.Session.events().at(0), "parent_thread_id"), "");
  auto totals = Parse("codex", "codex/totals.jsonl");
  ASSERT_TRUE(totals.Session.LastCodexTotal);
  EXPECT_EQ(totals.Session.LastCodexTotal->TotalTokens, 400);
  EXPECT_FALSE(Parse("claude-code", "claude/two_turns.jsonl").Session.LastCodexTotal);
}

// Most rollout lines are kept or dropped from their first bytes; the same records written with
// their keys in another order (decided from a search of the whole line and a decode) give the
// same turns, with lines of spaced types, a payload that names its type late and type words
// inside texts among them.
TEST(CodexHistory, LinesReadAlikeWhateverTheirKeyOrder) {
  std::string lines = testing::ReadFixture("codex/totals.jsonl");
  lines += R"({"timestamp":"2025-03-01T08:20:09Z","type":"response_item","payload":{"type":"reasoning","summary":[{"type":"message","text":"\"message\" \"token_count\""}]}})" "\n";
  lines += R"({"timestamp":"2025-03-01T08:20:10Z","type":"event_msg","payload":{"type":"agent_reasoning","text":"\"agent_message\""}})" "\n";
  lines += R"({"timestamp":"2025-03-01T08:30:00Z","type":"event_msg","payload":{"type":"user_message","message":"prompt four"}})" "\n";
  lines += R"({"timestamp":"2025-03-01T08:30:01Z","type":"response_item","payload":{"type":" message ","role":"assistant","content":"spaced"}})" "\n";
  lines += R"({"timestamp":"2025-03-01T08:30:02Z","type":"response_item","payload":{"name":"apply_patch","type":"custom_tool_call","input":"{\"path\":\"/w/c.txt\"}"}})" "\n";
  lines += R"({"timestamp":"2025-03-01T08:30:03Z","type":"event_msg","payload":{"message":"answer four","type":"agent_message"}})" "\n";
  lines += R"({"timestamp":"2025-03-01T08:30:04Z","type":"turn_aborted","payload":{"type":"user_message","message":"no prompt"}})" "\n";
  std::string reordered;
  for (auto line : str::Split(lines, "\n")) {
    if (str::TrimSpace(line).empty()) continue;
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    // Keys written in name order: "payload" comes before "timestamp" and "type".
    reordered += json::Marshal(json::Value(nlohmann::json(*v))) + "\n";
  }
  ASSERT_NE(reordered.substr(0, 12), lines.substr(0, 12));
  testutil::TempDir dir;
  auto plain = parseTranscriptFileWithContext("codex", dir.Write("a/plain.jsonl", lines), Time{}, kFallback, {},
                                              config::Config{}, nullptr);
  auto other = parseTranscriptFileWithContext("codex", dir.Write("b/other.jsonl", reordered), Time{}, kFallback, {},
                                              config::Config{}, nullptr);
  ASSERT_TRUE(plain && other);
  EXPECT_EQ(Summaries(*plain), Summaries(*other));
  ASSERT_EQ(plain->Session.events().size(), 4u);
  EXPECT_EQ(testing::Summary(plain->Session.events().back()),
            "sync-turn-4 2025-03-01T08:30:03Z p=prompt four r=answer four tok=0/0/0/0 tools=apply_patch "
            "files=/w/c.txt proj=w|w model=gpt-5");
}

TEST(CodexHistory, MetadataGivesProjectTitleModelAndParent) {
  parser::CodexMetadata md;
  parser::CodexThreadMeta th;
  th.ID = "t-3";
  th.Name = "Named thread";
  th.Model = "gpt-meta";
  md.Threads["t-3"] = th;
  md.ParentByChild["t-3"] = "root-9";
  md.ParentByChild["self-1"] = "root-9";
  auto r = Parse("codex", "codex/no_model.jsonl", Time{}, {nullptr, &md, nullptr});
  ASSERT_EQ(r.Session.events().size(), 1u);
  const auto& ev = r.Session.events()[0];
  EXPECT_EQ(Meta(ev, "conversation_title"), "Named thread");
  EXPECT_EQ(Meta(ev, "parent_thread_id"), "root-9");
  EXPECT_EQ(ev.Model, "gpt-meta");
  EXPECT_EQ(ev.Project_.Key, md.ResolveProject("t-3", "").Project.Key);
  // A parent named by the rollout, even the thread itself, is not replaced by the metadata's.
  auto self = Parse("codex", "codex/self_parent.jsonl", Time{}, {nullptr, &md, nullptr});
  EXPECT_EQ(Meta(self.Session.events().at(0), "parent_thread_id"), "");
  // A model of its own is kept.
  auto sub = Parse("codex", "codex/subagent.jsonl", Time{}, {nullptr, &md, nullptr});
  EXPECT_EQ(sub.Session.events().at(0).Model, "gpt-5");
}

TEST(BackfillIDs, StableAcrossParsesWindowsAndOtherPrompts) {
  testutil::TempDir dir;
  const std::string text = testing::ReadFixture("claude/two_turns.jsonl");
  auto ids = [&](const std::string& body, Time cutoff) {
    auto path = dir.Write("s.jsonl", body);
    auto r = parseTranscriptFileWithContext("claude-code", path, cutoff, kFallback, {}, {}, nullptr);
    EXPECT_TRUE(r);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& ev : r->Session.events()) out.emplace_back(ev.TurnID, ev.EventUID);
    return std::make_pair(out, *r);
  };
  auto [first, r1] = ids(text, Time{});
  auto [again, r2] = ids(text, Time{});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first, again);

  auto [changed, r3] = ids(str::ReplaceAll(text, "second question", "another question"), Time{});
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0], first[0]);
  EXPECT_NE(changed[1].second, first[1].second);

  // A window that leaves out the first turn keeps the second turn's number and id.
  auto [windowed, r4] = ids(text, *ParseRFC3339("2025-03-01T08:30:00Z"));
  ASSERT_EQ(windowed.size(), 1u);
  EXPECT_EQ(windowed[0], first[1]);
  EXPECT_TRUE(r4.SkippedBeforeCutoff);
  EXPECT_EQ(FormatRFC3339(r4.MinTurnTime), "2025-03-01T09:00:09Z");
  EXPECT_FALSE(r1.SkippedBeforeCutoff);
  EXPECT_EQ(FormatRFC3339(r1.MinTurnTime), "2025-03-01T08:00:05Z");
}

TEST(CodexHistory, ATurnBeforeTheCutoffMovesTheTokenBase) {
  auto r = Parse("codex", "codex/totals.jsonl", *ParseRFC3339("2025-03-01T08:05:00Z"));
  ASSERT_EQ(r.Session.events().size(), 2u);
  EXPECT_EQ(r.Session.events()[0].TurnID, "sync-turn-2");
  EXPECT_EQ(r.Session.events()[0].Tokens.TotalTokens, 150);
  EXPECT_TRUE(r.SkippedBeforeCutoff);
}

}  // namespace
}  // namespace tl::sync

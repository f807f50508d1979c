// The listing's figures of a transcript's turns fold to exactly what the events of the same turns
// fold to, for every agent's reader, window, metadata and resumed read.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "parser/antigravity_meta.h"
#include "parser/codex_meta.h"
#include "parser/workbuddy_meta.h"
#include "sync/internal.h"
#include "sync/scan.h"
#include "sync/sync.h"
#include "sync/test_support.h"

namespace tl::sync {
namespace {

using namespace std::chrono_literals;

const Time kFallback = FromUnix(1'740'000'000);

struct sinkCase {
  std::string agent;
  std::string path;
  agentMetadata meta;
};

// Both sinks over the file with the window; the figures' fold must equal the events'.
void ExpectSameFold(const sinkCase& c, Time cutoff, Time end, scanParseContext* ctx) {
  SCOPED_TRACE(c.agent + " " + c.path + " from " + FormatRFC3339(cutoff) + " to " + FormatRFC3339(end));
  config::Config cfg;
  auto events = parseTranscriptFileWithContext(c.agent, c.path, cutoff, kFallback, c.meta, cfg, ctx);
  auto figures = parseTranscriptFileWithContext(c.agent, c.path, cutoff, kFallback, c.meta, cfg, ctx,
                                                turnSink::Figures);
  ASSERT_TRUE(events && figures);
  EXPECT_TRUE(figures->Session.events().empty());
  ASSERT_EQ(figures->Figures.size(), events->Session.events().size());
  EXPECT_EQ(figures->Session.SessionID, events->Session.SessionID);
  EXPECT_EQ(figures->Session.LastCodexTotal, events->Session.LastCodexTotal);
  EXPECT_EQ(figures->MinTurnTime, events->MinTurnTime);
  EXPECT_EQ(figures->SkippedBeforeCutoff, events->SkippedBeforeCutoff);
  EXPECT_EQ(figures->FinishKey, events->FinishKey);
  EXPECT_EQ(figures->Checkpoint.has_value(), events->Checkpoint.has_value());
  if (figures->Checkpoint && events->Checkpoint) {
    EXPECT_EQ(figures->Checkpoint->Offset, events->Checkpoint->Offset);
    EXPECT_EQ(figures->Checkpoint->Events, events->Checkpoint->Events);
  }
  const auto& evs = events->Session.events();
  // Whole, and in two parts split at every turn (a resumed fold continues an earlier one).
  for (size_t split = 0; split <= evs.size(); ++split) {
    sourceFold want, got;
    const bool wantOK = foldMoreSourceEvents(want, evs, 0, split, cutoff, end) &&
                        foldMoreSourceEvents(want, evs, split, evs.size(), cutoff, end);
    const bool gotOK = foldMoreSourceTurns(got, figures->Figures, 0, split, cutoff, end) &&
                       foldMoreSourceTurns(got, figures->Figures, split, figures->Figures.size(), cutoff, end);
    EXPECT_EQ(gotOK, wantOK) << "split " << split;
    if (wantOK) {
      EXPECT_EQ(got, want) << "split " << split;
    }
  }
}

// Every window the file's turn times give: none, from each time on, and up to each time.
void ExpectSameFoldInEveryWindow(const sinkCase& c, scanParseContext* ctx = nullptr) {
  auto events = parseTranscriptFileWithContext(c.agent, c.path, Time{}, kFallback, c.meta, config::Config{}, ctx);
  ASSERT_TRUE(events) << c.path;
  ASSERT_FALSE(events->Session.events().empty()) << c.path;
  std::set<Time> times;
  for (const auto& ev : events->Session.events()) {
    if (auto t = parseEventTimestamp(ev)) times.insert(*t);
  }
  ExpectSameFold(c, Time{}, Time{}, ctx);
  for (Time t : times) {
    ExpectSameFold(c, t, Time{}, ctx);
    ExpectSameFold(c, Time{}, t + 1s, ctx);
  }
}

TEST(TurnFigures, FoldAsTheirEventsDoForEveryReader) {
  testutil::TestHomes homes;
  auto ctx = newScanParseContext(homes.user_home());
  parser::CodexMetadata codex;
  parser::CodexThreadMeta thread;
  thread.ID = "t-3";
  thread.Name = "Named thread";
  thread.Model = "gpt-meta";
  codex.Threads["t-3"] = thread;
  codex.ParentByChild["t-3"] = "root-9";
  auto workBuddy = parser::newWorkBuddyMetadata();
  parser::WorkBuddySessionMeta session;
  session.SessionID = "s2";
  session.Title = "Stored title";
  session.Model = "wb-meta";
  workBuddy.Sessions["s2"] = session;
  auto antigravity = parser::newAntigravityMetadata();
  parser::AntigravityConversationMeta conv;
  conv.ConversationID = "conv-2";
  conv.Title = "Where is it";
  conv.ProjectName = "Elsewhere";
  conv.ParentConversationID = "root-conv";
  conv.AgentName = "researcher";
  antigravity.Conversations["conv-2"] = conv;

  auto fixture = [&](const std::string& rel, const std::string& name) {
    return testing::CopyFixture(homes.user(), name, rel);
  };
  std::vector<sinkCase> cases;
  for (auto name : {"bom_crlf", "clean", "merge_prompts", "streamed", "titled_no_times", "tools_meta", "two_turns"}) {
    cases.push_back({"claude-code", fixture(std::string(".claude/projects/p/") + name + ".jsonl",
                                            std::string("claude/") + name + ".jsonl"),
                     {}});
  }
  for (auto name : {"no_model", "repeated_snapshot", "self_parent", "subagent", "totals"}) {
    const std::string path = fixture(std::string("codex/") + name + ".jsonl", std::string("codex/") + name + ".jsonl");
    cases.push_back({"codex", path, {}});
    cases.push_back({"codex", path, {nullptr, &codex, nullptr}});
  }
  for (auto name : {"abc", "sessions"}) {
    const std::string path =
        fixture(std::string("workbuddy/") + name + ".jsonl", std::string("workbuddy/") + name + ".jsonl");
    cases.push_back({"workbuddy", path, {}});
    cases.push_back({"workbuddy", path, {nullptr, nullptr, &workBuddy}});
  }
  cases.push_back({"cursor", fixture("cursor/agent.jsonl", "cursor/agent.jsonl"), {}});
  for (auto name : {"turns", "record_cwd"}) {
    const std::string path = fixture(std::string(".gemini/antigravity/brain/conv-2/.system_generated/logs/") + name +
                                         ".jsonl",
                                     std::string("antigravity/") + name + ".jsonl");
    cases.push_back({"antigravity", path, {}});
    cases.push_back({"antigravity", path, {&antigravity, nullptr, nullptr}});
  }
  // Secrets in a prompt and in a response: the shown texts and the ids are the redacted ones.
  cases.push_back(
      {"claude-code",
       homes.user().Write(
           ".claude/projects/p/secret.jsonl",
           R"({"type":"user","sessionId":"sx","cwd":"/w","message":{"role":"user","content":"  use key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 now "},"timestamp":"2025-03-01T08:00:00.250Z"})"
           "\n"
           R"({"type":"assistant","message":{"id":"m1","model":"claude-x","content":[{"type":"text","text":"\n\n- token=ghp_abcdefghijklmnopqrstuvwxyz0123456789 is set\nmore"}],"usage":{"input_tokens":3,"output_tokens":2}},"timestamp":"2025-03-01T08:00:01Z"})"
           "\n"
           R"({"type":"user","sessionId":"sx","message":{"role":"user","content":"same second"},"timestamp":"2025-03-01T08:00:01.900Z"})"
           "\n"
           R"({"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]},"timestamp":"2025-03-01T08:00:01.950Z"})"
           "\n"),
       {}});
  // A response too long to hold until the file's end: its summary is made at once.
  cases.push_back(
      {"claude-code",
       homes.user().Write(
           ".claude/projects/p/long.jsonl",
           R"({"type":"user","sessionId":"sl","cwd":"/w","message":{"role":"user","content":"long one"},"timestamp":"2025-03-01T08:00:00Z"})"
           "\n"
           R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"\n Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123 )" +
               std::string(70 << 10, 'z') + R"("}]},"timestamp":"2025-03-01T08:00:01Z"})" + "\n" +
               R"({"type":"user","sessionId":"sl","message":{"role":"user","content":"short one"},"timestamp":"2025-03-01T08:00:02Z"})"
               "\n"),
       {}});
  for (const auto& c : cases) ExpectSameFoldInEveryWindow(c, ctx.get());
}

TEST(TurnFigures, TimeReadBackAsTheEventsTextGivesIt) {
  for (int64_t ns : {int64_t{1'740'000'000'123'456'789}, int64_t{1'740'000'000'000'000'000}, int64_t{-1},
                     int64_t{-1'500'000'001}, int64_t{0}, int64_t{999'999'999}}) {
    backfillTurn turn;
    turn.Agent = "claude-code";
    turn.SessionID = "s";
    turn.TurnNumber = 1;
    turn.TurnTime = Time(std::chrono::nanoseconds(ns));
    auto f = backfillTurnFigures(std::move(turn), std::make_shared<const model::Project>());
    auto back = ParseRFC3339(f.Timestamp);
    ASSERT_TRUE(back) << f.Timestamp;
    EXPECT_EQ(f.When, std::optional<Time>(*back)) << ns;
  }
}

// A grown file read from its checkpoint through the cache has the fold of the events of a whole
// read of it.
TEST(TurnFigures, ResumedReadFoldsAsTheWholeFilesEvents) {
  testutil::TestHomes homes;
  resetCachesForTest();
  setResumeMinOffsetForTest(0);
  const Time old = FromUnix(1'740'900'000);
  struct growCase {
    std::string agent, rel, fixture, longer, more;  // `longer`: an answer before the last turn, made long
  };
  const std::vector<growCase> cases = {
      {"claude-code", ".claude/projects/p/s.jsonl", "claude/two_turns.jsonl", "first answer",
       R"({"type":"user","sessionId":"c3","message":{"role":"user","content":"and then"},"timestamp":"2025-03-01T09:00:00Z"})"
       "\n"
       R"({"type":"assistant","message":{"id":"m9","model":"claude-y","content":[{"type":"text","text":"then this"}],"usage":{"input_tokens":7,"output_tokens":3}},"timestamp":"2025-03-01T09:00:01Z"})"
       "\n"},
      {"codex", "codex/t.jsonl", "codex/totals.jsonl", "answer two",
       R"({"timestamp":"2025-03-01T09:00:00Z","type":"event_msg","payload":{"type":"user_message","message":"later"}})"
       "\n"
       R"({"timestamp":"2025-03-01T09:00:02Z","type":"event_msg","payload":{"type":"agent_message","message":"done"}})"
       "\n"},
  };
  cachedParseOptions o;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // The last turn starts past the few KiB a resumed read checks before it.
    std::string first = testing::ReadFixture(c.fixture);
    first.replace(first.find(c.longer), c.longer.size(), std::string(8 << 10, 'a'));
    auto path = homes.user().Write(c.rel, first);
    ASSERT_TRUE(platform::SetModTime(path, old));
    ASSERT_TRUE(scanTranscriptCached(c.agent, path, int64_t(first.size()), old, nullptr, o));
    homes.user().Write(c.rel, first + c.more);
    ASSERT_TRUE(platform::SetModTime(path, old + 1h));
    const int64_t before = transcriptBytesStreamed();
    auto got = scanTranscriptCached(c.agent, path, int64_t(first.size() + c.more.size()), old + 1h, nullptr, o);
    ASSERT_TRUE(got);
    EXPECT_LT(transcriptBytesStreamed() - before, int64_t(first.size() + c.more.size())) << "read from the checkpoint";
    auto whole = parseTranscriptFileWithContext(c.agent, path, Time{}, old + 1h, {}, config::Config{}, nullptr);
    ASSERT_TRUE(whole);
    sourceFold want;
    ASSERT_TRUE(foldMoreSourceEvents(want, whole->Session.events(), 0, whole->Session.events().size(), Time{}, Time{}));
    EXPECT_EQ((*got)->Fold, want);
    EXPECT_EQ((*got)->SessionID, whole->Session.SessionID);
  }
  setResumeMinOffsetForTest(-1);
  resetCachesForTest();
}

}  // namespace
}  // namespace tl::sync

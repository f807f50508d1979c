#include "state/state.h"

#include <sys/stat.h>

#include <climits>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::state {
namespace {

class StateTest : public ::testing::Test {
 protected:
  std::string Dir() { return homes_.data().Path("state"); }
  Store store() { return NewStore(Dir()); }
  std::string Read(const std::string& agent, const std::string& key) {
    auto data = platform::ReadFile(store().PathFor(agent, key));
    EXPECT_TRUE(data) << data.error().message();
    return data.value_or("");
  }

  testutil::TestHomes homes_;
};

TEST_F(StateTest, FileNameIsHashOfAgentAndKey) {
  EXPECT_EQ(store().PathFor("codex", "abc"),
            platform::JoinPath(Dir(), "baa6b56f143fb187babf7de2d174b735ebcae06592da1cffa9b42f0e58eaff09.json"));
  EXPECT_NE(store().PathFor("codex", "abc"), store().PathFor("codex", "abc "));  // used exactly as given
}

TEST_F(StateTest, CompactJSONWritesOnlyWhatIsSet) {
  SessionState empty;
  EXPECT_EQ(json::Marshal(ToJSON(empty)), R"({"transcript_offset":0})");

  SessionState full;
  full.TranscriptPath = "/t/a.jsonl";
  full.TranscriptOffset = 42;
  full.LastUserInput = "fix <x>";
  full.LastCodexTotal = model::TokenUsage{1, 2, 3, 4, 5, 15};
  full.LastPromptUnixMs = 1700000000123;
  full.TurnCount = 3;
  full.SetSyncedTurns(2);
  EXPECT_EQ(json::Marshal(ToJSON(full)),
            R"({"transcript_path":"/t/a.jsonl","transcript_offset":42,"last_user_input":"fix \u003cx\u003e",)"
            R"("last_codex_total":{"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,)"
            R"("cache_creation_tokens":4,"reasoning_tokens":5,"total_tokens":15},)"
            R"("last_prompt_unix_ms":1700000000123,"turn_count":3,"synced_turns":2})");
}

TEST_F(StateTest, OptionalCountersSurviveRoundTripAsAbsentOrZero) {
  struct Case {
    const char* name;
    std::optional<int> synced;
    std::optional<model::TokenUsage> total;
    const char* want_file;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt, R"({"transcript_offset":0,"turn_count":3})"},
      {"zero", 0, model::TokenUsage{},
       R"({"transcript_offset":0,"last_codex_total":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
       R"("cache_creation_tokens":0,"reasoning_tokens":0,"total_tokens":0},"turn_count":3,"synced_turns":0})"},
      {"set", 5, model::TokenUsage{0, 0, 0, 0, 0, 9},
       R"({"transcript_offset":0,"last_codex_total":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
       R"("cache_creation_tokens":0,"reasoning_tokens":0,"total_tokens":9},"turn_count":3,"synced_turns":5})"},
  };
  for (const auto& c : cases) {
    SessionState s;
    s.TurnCount = 3;
    s.SyncedTurns = c.synced;
    s.LastCodexTotal = c.total;
    ASSERT_TRUE(store().Save("codex", "s1", s)) << c.name;
    EXPECT_EQ(Read("codex", "s1"), c.want_file) << c.name;
    auto back = store().Load("codex", "s1");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->SyncedTurns, c.synced) << c.name;
    EXPECT_EQ(back->LastCodexTotal, c.total) << c.name;
    EXPECT_EQ(back->TurnCount, 3) << c.name;
  }
}

// The Codex ancestry a call keeps comes back as saved; a record that is not whole is no record,
// and the rest of the file still loads.
TEST_F(StateTest, CodexAncestryRoundTripsAndOnlyWhole) {
  SessionState s;
  s.TurnCount = 2;
  s.CodexThreads = CodexAncestry{"/h/.codex/state_5.sqlite", {"t-sub", "t-root"}, {}, {}, {}};
  ASSERT_TRUE(store().Save("codex", "t-sub", s));
  EXPECT_EQ(Read("codex", "t-sub"),
            R"({"transcript_offset":0,"turn_count":2,)"
            R"("codex_ancestry":{"state_db":"/h/.codex/state_5.sqlite","thread_ids":["t-sub","t-root"]}})");
  EXPECT_EQ(store().Load("codex", "t-sub")->CodexThreads, s.CodexThreads);

  // With the rows of its last read; rows that lack their stamp or query are dropped alone.
  s.CodexThreads = CodexAncestry{"/h/.codex/state_5.sqlite", {"t-sub"}, "12@34;", "00ff", "[{\"kind\":\"t\"}]\n"};
  ASSERT_TRUE(store().Save("codex", "t-sub", s));
  EXPECT_EQ(store().Load("codex", "t-sub")->CodexThreads, s.CodexThreads);
  for (const char* partial : {R"("rows_query":"00ff","rows":"[]")", R"("db_stamp":"1@2;","rows":"[]")",
                              R"("db_stamp":"","rows_query":"00ff","rows":"[]")",
                              R"("db_stamp":"1@2;","rows_query":"00ff","rows":7)"}) {
    homes_.data().Write("state/" + platform::BaseName(store().PathFor("codex", "k")),
                        std::string(R"({"codex_ancestry":{"state_db":"/d","thread_ids":["a"],)") + partial + "}}");
    auto back = store().Load("codex", "k");
    ASSERT_TRUE(back && back->CodexThreads) << partial;
    EXPECT_EQ(back->CodexThreads->ThreadIDs, std::vector<std::string>{"a"}) << partial;
    EXPECT_TRUE(back->CodexThreads->DBStamp.empty() && back->CodexThreads->RowsQuery.empty() &&
                back->CodexThreads->Rows.empty())
        << partial;
  }

  for (const char* damaged : {R"({"state_db":"/d","thread_ids":["a",3]})", R"({"state_db":"/d","thread_ids":[]})",
                              R"({"state_db":"","thread_ids":["a"]})", R"({"state_db":"/d","thread_ids":"a"})",
                              R"(["a"])"}) {
    homes_.data().Write("state/" + platform::BaseName(store().PathFor("codex", "k")),
                        std::string(R"({"turn_count":4,"codex_ancestry":)") + damaged + "}");
    auto back = store().Load("codex", "k");
    ASSERT_TRUE(back) << damaged;
    EXPECT_FALSE(back->CodexThreads.has_value()) << damaged;
    EXPECT_EQ(back->TurnCount, 4) << damaged;
  }
}

// A kept rollout head comes back as saved; one without its rollout is none.
TEST_F(StateTest, CodexRolloutHeadRoundTrips) {
  SessionState s;
  s.CodexRolloutHead = CodexHead{"/h/rollout.jsonl", ""};
  ASSERT_TRUE(store().Save("codex", "t", s));
  EXPECT_EQ(store().Load("codex", "t")->CodexRolloutHead, s.CodexRolloutHead);
  for (const char* damaged : {R"({"rollout":"","parent":"p"})", R"({"rollout":"/r"})", R"({"rollout":"/r","parent":1})"}) {
    homes_.data().Write("state/" + platform::BaseName(store().PathFor("codex", "k")),
                        std::string(R"({"turn_count":4,"codex_head":)") + damaged + "}");
    auto back = store().Load("codex", "k");
    ASSERT_TRUE(back) << damaged;
    EXPECT_FALSE(back->CodexRolloutHead.has_value()) << damaged;
  }
}

// A kept index name comes back as saved; one without its file, thread or stamp is none.
TEST_F(StateTest, CodexIndexNameRoundTripsAndOnlyWhole) {
  SessionState s;
  s.CodexIndex = CodexIndexName{"/h/.codex/session_index.jsonl", "t", "120@99", ""};
  ASSERT_TRUE(store().Save("codex", "t", s));
  EXPECT_EQ(store().Load("codex", "t")->CodexIndex, s.CodexIndex);
  for (const char* damaged : {R"({"index":"","thread":"t","stamp":"1@2","name":""})",
                              R"({"index":"/i","thread":"t","stamp":"","name":"n"})",
                              R"({"index":"/i","thread":"t","stamp":"1@2"})", R"({"index":"/i","thread":7,"stamp":"1@2","name":""})",
                              R"("x")"}) {
    homes_.data().Write("state/" + platform::BaseName(store().PathFor("codex", "k")),
                        std::string(R"({"turn_count":4,"codex_index":)") + damaged + "}");
    auto back = store().Load("codex", "k");
    ASSERT_TRUE(back) << damaged;
    EXPECT_FALSE(back->CodexIndex.has_value()) << damaged;
    EXPECT_EQ(back->TurnCount, 4) << damaged;
  }
}

TEST_F(StateTest, SetSyncedTurnsClampsNegative) {
  SessionState s;
  s.SetSyncedTurns(-2);
  EXPECT_EQ(s.SyncedTurns, 0);
}

TEST_F(StateTest, LoadTreatsMissingEmptyAndDamagedFilesAsFresh) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"invalid json", "{\"turn_count\":3,"},
      {"not an object", "[3]"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    std::string path = store().PathFor("claude-code", "k");
    ASSERT_TRUE(platform::RemoveFile(path));
    if (c.content) homes_.data().Write("state/" + platform::BaseName(path), *c.content);
    auto s = store().Load("claude-code", "k");
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(json::Marshal(ToJSON(*s)), R"({"transcript_offset":0})") << c.name;
  }
  // The damaged file is simply overwritten by the next save.
  SessionState next;
  next.TurnCount = 1;
  ASSERT_TRUE(store().Save("claude-code", "k", next));
  EXPECT_EQ(store().Load("claude-code", "k")->TurnCount, 1);
}

TEST_F(StateTest, LoadReportsOtherReadFailures) {
  ASSERT_TRUE(platform::MkdirAll(store().PathFor("codex", "dir")));  // a folder where the file should be
  EXPECT_FALSE(store().Load("codex", "dir"));
}

TEST_F(StateTest, EmptyKeyTouchesNothing) {
  SessionState s;
  s.TurnCount = 4;
  ASSERT_TRUE(store().Save("codex", "", s));
  EXPECT_FALSE(platform::Exists(Dir()));
  auto loaded = store().Load("codex", "");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->TurnCount, 0);
}

TEST_F(StateTest, SaveCreatesPrivateFolderAndFile) {
  SessionState s;
  s.TranscriptOffset = 7;
  ASSERT_TRUE(store().Save("codex", "s", s));
  ASSERT_TRUE(platform::IsDir(Dir()));
  TL_EXPECT_MODE(Dir(), 0700);
  std::string path = store().PathFor("codex", "s");
  ASSERT_TRUE(platform::IsRegularFile(path));
  TL_EXPECT_MODE(path, 0600);
  EXPECT_FALSE(platform::Exists(path + ".tmp"));

  // A file where the folder should be is reported.
  std::string blocker = homes_.data().Write("blocked", "x");
  EXPECT_FALSE(NewStore(blocker).Save("codex", "s", s));
}

}  // namespace
}  // namespace tl::state

namespace tl::state {
namespace {

// The turn record hook and watcher share: each turn once, found by either side's name for it.
// Records of every shape the hook and the watcher write, with texts that need escaping.
std::vector<SessionState> sampleStates() {
  std::vector<SessionState> out(1);
  SessionState a;
  a.TranscriptPath = "C:\\Users\\\xe5\xbc\xa0\\t \"x\".jsonl";
  a.TranscriptOffset = 9007199254740993;
  a.LastUserInput = std::string("line\n\ttab <b> & \x01 \xe2\x80\xa8 bad \xff end");
  a.LastCodexTotal = model::TokenUsage{-1, 2, 3, 4, 5, INT64_MAX};
  a.LastPromptUnixMs = -5;
  a.TurnCount = INT_MAX;
  a.SetSyncedTurns(0);
  out.push_back(a);
  SessionState c;
  c.TranscriptOffset = 77;
  c.CodexThreads = CodexAncestry{"/h/.codex/state_5.sqlite", {"t-sub", "t-root"}, "12@34;", "00ff", "3:abc\n0:"};
  c.CodexRolloutHead = CodexHead{"/h/rollout.jsonl", "t-root"};
  c.CodexIndex = CodexIndexName{"/h/.codex/session_index.jsonl", "t-sub", "99@12345", "Fix the \"build\" \xe2\x80\xa8 now"};
  c.CodexGlobal = CodexGlobalAnswers{"/h/.codex/.codex-global-state.json", "4208@17", "T3:t-a0:1:0"};
  for (int i = 1; i <= 3; ++i) {
    CodexTurn t;
    t.Seq = i * 2;
    t.TurnID = i == 2 ? "" : "turn-" + std::to_string(i);
    t.Prompt = "0123456789abcdef";
    t.Hook = i != 3;
    t.Watch = i != 1;
    t.PromptBy = i == 1 ? "hook" : "";
    t.DoneBy = "watcher";
    c.CodexTurns.push_back(t);
  }
  out.push_back(c);
  c.CodexThreads->DBStamp.clear();
  c.CodexRolloutHead = CodexHead{"/r", ""};
  c.CodexIndex->Name.clear();
  out.push_back(c);
  return out;
}

// What a read through the JSON tree gives: the reference for the state file's own reader.
SessionState readThroughTree(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return SessionState{};
  return SessionStateFromJSON(*parsed);
}

TEST(StateFile, TheWriterWritesTheTreesBytes) {
  for (const auto& s : sampleStates()) EXPECT_EQ(Marshal(s), json::Marshal(ToJSON(s)));
}

TEST(StateFile, TheReaderAgreesWithTheTreeOnEveryText) {
  std::vector<std::string> texts;
  for (const auto& s : sampleStates()) {
    texts.push_back(Marshal(s));
    // The files this program writes never need the tree, nor the simdjson reader.
    auto fast = internal::ReadSessionStateFast(texts.back());
    ASSERT_TRUE(fast.has_value()) << texts.back();
    EXPECT_EQ(Marshal(*fast), Marshal(readThroughTree(texts.back())));
    auto own = internal::ReadSessionStateOwn(texts.back());
    ASSERT_TRUE(own.has_value()) << texts.back();
    EXPECT_EQ(Marshal(*own), Marshal(readThroughTree(texts.back())));
  }
  const std::vector<std::string> odd = {
      R"({"turn_count":3,"turn_count":"x","synced_turns":2,"synced_turns":null})",
      R"({"transcript_offset":18446744073709551615,"turn_count":18446744073709551615,"synced_turns":-9999999999})",
      R"({"transcript_offset":-0,"synced_turns":-0})",
      R"({"transcript_offset":1.5,"turn_count":2e1})",
      R"({"transcript_offset":123456789012345678901234567890})",
      R"({"transcript_path":7,"last_user_input":["x"],"last_codex_total":[1],"last_prompt_unix_ms":"1"})",
      R"({"last_codex_total":{"input_tokens":1,"input_tokens":null,"total_tokens":true}})",
      R"({"last_codex_total":null,"codex_head":{"rollout":"/r","parent":"p","rollout":""}})",
      R"({"codex_turns":[{"seq":2},{"seq":1},3,{"seq":"4"},{"seq":4,"hook":1,"watch":true,"turn_id":5}]})",
      R"({"codex_turns":{"seq":1}})",
      R"({"codex_ancestry":{"state_db":"/d","thread_ids":["a"],"db_stamp":"s","rows_query":"q","rows":"r","rows":1}})",
      R"({"codex_ancestry":{"state_db":"/d","thread_ids":["a"]},"codex_ancestry":7,"turn_count":1})",
      R"({"codex_index":{"index":"/i","thread":"t","stamp":"1@2","name":"n","name":null}})",
      R"({"codex_index":{"index":"/i","thread":"","stamp":"1@2","name":""},"turn_count":2})",
      R"({"codex_index":{"index":"/i","thread":"t","stamp":3,"name":""}})",
      R"({"codex_global":{"file":"/g","stamp":"1@2","answers":"x","answers":null},"codex_turns":[{"seq":1}]})",
      R"({"codex_global":{"file":"/g","stamp":"","answers":""}})",
      R"({"transcript_offset":1,"codex_turns":[{"seq":1}],"codex_global":{"file":"/g","stamp":"1@2","answers":""}})",
      R"({"codex_index":{"index":"/i","thread":"t","stamp":"1@2","name":"a","index":"/j"}})",
      "\xef\xbb\xbf{\"turn_count\":5}",
      "{\"last_user_input\":\"\xff\xfe\",\"turn_count\":6}",
      R"({"last_user_input":"\ud800","turn_count":6})",
      R"({"turn_count":3} x)",
      R"([{"turn_count":3}])",
      "null",
      "{\"turn_count\":3,",
      std::string(2000, '[') + std::string(2000, ']'),
      // Near the writer's own bytes: another order, spacing, escapes, numbers and parts a reader drops.
      R"({"turn_count":2,"transcript_offset":5})",
      R"({"transcript_offset":5, "turn_count":2})",
      R"({"transcript_offset":5,"transcript_offset":6})",
      R"({"transcript_offset":5,"future_member":1,"turn_count":2})",
      R"({"transcript_path":"a\/b\u00e9\u4e2d\ud83d\ude00\"\\\b\f\n\r\t","transcript_offset":1})",
      R"({"transcript_path":"\u00e9\u4e2d\u0000\u2028 \"\\\/\b\f\n\r\t","transcript_offset":1})",
      R"({"transcript_path":"\ud83d","transcript_offset":1})",
      R"({"transcript_path":"\x","transcript_offset":1})",
      "{\"transcript_path\":\"a\tb\",\"transcript_offset\":1}",
      "{\"transcript_path\":\"\xe4\xb8\xad\",\"transcript_offset\":1}",
      "{\"transcript_path\":\"\xe4\xb8\xad\xed\xa0\x80\",\"transcript_offset\":1}",
      "{\"transcript_path\":\"\xe4\xb8\",\"transcript_offset\":1}",
      R"({"transcript_offset":-0})",
      R"({"transcript_offset":007})",
      R"({"transcript_offset":-12,"last_prompt_unix_ms":999999999999999999})",
      R"({"transcript_offset":1234567890123456789})",
      R"({"transcript_offset":1,"turn_count":2147483648})",
      R"({"transcript_offset":1e3})",
      R"({"transcript_offset":1,"last_codex_total":{"input_tokens":1,"output_tokens":2}})",
      R"({"transcript_offset":1,"codex_ancestry":{"state_db":"","thread_ids":["a"]}})",
      R"({"transcript_offset":1,"codex_ancestry":{"state_db":"/d","thread_ids":[]}})",
      R"({"transcript_offset":1,"codex_ancestry":{"state_db":"/d","thread_ids":["a",""],"db_stamp":"","rows_query":"q","rows":""}})",
      R"({"transcript_offset":1,"codex_head":{"rollout":"","parent":"p"}})",
      R"({"transcript_offset":1,"codex_index":{"index":"/i","thread":"t","stamp":"","name":"n"}})",
      R"({"transcript_offset":1,"codex_turns":[]})",
      R"({"transcript_offset":1,"codex_turns":[{"seq":2,"hook":false}]})",
      R"({"transcript_offset":1,"codex_turns":[{"seq":2,"turn_id":""},{"seq":3}]})",
      R"({"transcript_offset":1,"codex_turns":[{"seq":3},{"seq":2},{"seq":4}]})",
      R"({"transcript_offset":1,"codex_turns":[{"seq":1,"watch":true,"hook":true}]})",
      R"({"transcript_offset":1,"codex_turns":[{"seq":1,"done_by":"hook","prompt_by":"hook"}]})",
      R"({"transcript_offset":1}{})",
      R"({"transcript_offset":1)",
      R"({})",
  };
  texts.insert(texts.end(), odd.begin(), odd.end());
  for (const auto& text : texts) EXPECT_EQ(Marshal(ParseSessionState(text)), Marshal(readThroughTree(text))) << text;
}

TEST(CodexTurns, EachSideMeetsTheTurnsInOrderAndTheCountIsTheRecords) {
  SessionState s;
  s.TurnCount = 4;  // turns counted before the record existed stay counted
  const std::string again = CodexPromptDigest(" continue ");
  EXPECT_EQ(again, CodexPromptDigest("continue"));
  EXPECT_EQ(again.size(), 16u);
  EXPECT_EQ(CodexPromptDigest("  "), "");

  // The hook sees two turns with the same prompt; the watcher meets them after it, in order.
  CodexTurn& first = AddCodexTurn(s, kCodexByHook, again);
  first.TurnID = "t1";
  CodexTurn& second = AddCodexTurn(s, kCodexByHook, again);
  second.TurnID = "t2";
  EXPECT_EQ(s.TurnCount, 6);
  EXPECT_EQ(LastCodexTurnSeenBy(s, kCodexByHook), 2);
  EXPECT_EQ(LastCodexTurnSeenBy(s, kCodexByWatcher), 0);
  CodexTurn* a = ClaimCodexTurn(s, kCodexByWatcher, again, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->TurnID, "t1");
  CodexTurn* b = ClaimCodexTurn(s, kCodexByWatcher, again, a->Seq);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->TurnID, "t2");
  // Both met: the same prompt once more is a new turn, and claims count nothing.
  EXPECT_FALSE(ClaimCodexTurn(s, kCodexByWatcher, again, 0));
  EXPECT_FALSE(ClaimCodexTurn(s, kCodexByHook, "", 0));
  EXPECT_EQ(s.TurnCount, 6);
  EXPECT_EQ(FindCodexTurnByID(s, "t2"), b);
  EXPECT_FALSE(FindCodexTurnByID(s, ""));
  EXPECT_EQ(FindCodexTurnBySeq(s, 1), a);

  // Saved and loaded whole; out-of-order or placeless entries of a damaged file are dropped.
  b->DoneBy = std::string(kCodexByWatcher);
  a->PromptBy = std::string(kCodexByHook);
  EXPECT_EQ(SessionStateFromJSON(ToJSON(s)).CodexTurns, s.CodexTurns);
  auto damaged = json::Parse(
      R"({"codex_turns":[{"seq":2,"hook":true},{"seq":1},{"prompt":"x"},7,{"seq":3,"watch":true,"done_by":"hook"}]})");
  ASSERT_TRUE(damaged);
  auto kept = SessionStateFromJSON(*damaged).CodexTurns;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept[0].Hook);
  EXPECT_EQ(kept[1].Seq, 3);
  EXPECT_EQ(kept[1].DoneBy, "hook");

  // Only the newest turns are kept; their places go on counting.
  SessionState many;
  for (size_t i = 0; i < kCodexTurnsKept + 5; ++i) AddCodexTurn(many, kCodexByWatcher, "");
  ASSERT_EQ(many.CodexTurns.size(), kCodexTurnsKept);
  EXPECT_EQ(many.CodexTurns.front().Seq, 6);
  EXPECT_EQ(many.TurnCount, static_cast<int>(kCodexTurnsKept + 5));
}

}  // namespace
}  // namespace tl::state

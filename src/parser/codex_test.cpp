#include "parser/codex.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "base/strings.h"
#include "parser/parser.h"
#include "parser/paths.h"
#include "parser/sqlite_fixture_test.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::parser {
namespace {

using Strings = std::vector<std::string>;
using Tokens = model::TokenUsage;
using json::Value;

std::string Fixture(const std::string& name) {
  auto data = platform::ReadFile(std::string(TL_TESTDATA) + "/codex/" + name);
  EXPECT_TRUE(data.has_value()) << name;
  return data.value_or("");
}

// 2025-01-04T10:00:00Z
constexpr int64_t kTen = 1'735'984'800'000;

// A token_count record; a usage with a negative total is left out.
std::string TokenCount(Tokens total, Tokens last) {
  auto usage = [](const Tokens& t) {
    return Value{{"input_tokens", t.InputTokens},
                 {"cached_input_tokens", t.CacheReadTokens},
                 {"output_tokens", t.OutputTokens},
                 {"reasoning_output_tokens", t.ReasoningTokens},
                 {"total_tokens", t.TotalTokens}};
  };
  Value info = Value::object();
  if (total.TotalTokens >= 0) info["total_token_usage"] = usage(total);
  if (last.TotalTokens >= 0) info["last_token_usage"] = usage(last);
  return json::Marshal(Value{{"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", info}}}}) + "\n";
}
constexpr Tokens kNone{0, 0, 0, 0, 0, -1};

class CodexTest : public ::testing::Test {
 protected:
  testutil::TestHomes homes;
  testutil::FakeClock clock{FromUnixMilli(kTen)};
  state::Store store = state::NewStore(homes.data().Path("state"));
  std::string home = homes.user_home();

  ParseOutcome Call(const std::string& event, const Value& payload) {
    ParseInput in;
    in.Agent = "codex";
    in.Event = event;
    in.Payload = json::Marshal(payload);
    in.Config.Org = "acme";
    in.Store = store;
    in.Now = clock.AsClock();
    in.UserHome = home;
    return Parse(in);
  }
  model::Event Event(const std::string& event, const Value& payload) {
    auto out = Call(event, payload);
    EXPECT_FALSE(out.Err.has_value());
    EXPECT_TRUE(out.Result.Emit);
    EXPECT_TRUE(out.Result.Event.has_value());
    return out.Result.Event.value_or(model::Event{});
  }
  std::optional<state::SessionState> Stored(const std::string& key) {
    if (!platform::Exists(store.PathFor("codex", key))) return std::nullopt;
    auto s = store.Load("codex", key);
    return s ? std::optional(*s) : std::nullopt;
  }
  std::string Rollout(const std::string& name, const std::string& content) {
    return homes.user().Write(".codex/sessions/2025/01/04/" + name, content);
  }
};

TEST_F(CodexTest, PromptsCountTurnsAndTheTurnEndSharesTheLastID) {
  auto path = Rollout("rollout-2025-01-04T10-00-00-s-1.jsonl", Fixture("rollout_turn1.jsonl"));
  const Value base = {{"session_id", "s-1"}, {"transcript_path", path}, {"cwd", "/repo"}};

  Value blank = base;
  blank["prompt"] = "   ";
  auto out = Call("UserPromptSubmit", blank);
  EXPECT_FALSE(out.Result.Emit);
  EXPECT_FALSE(out.Result.Event.has_value());
  EXPECT_EQ(out.Result.StateKey, "");
  EXPECT_FALSE(Stored("s-1").has_value());

  Value prompt = base;
  prompt["prompt"] = "<environment_context>kept as typed</environment_context> fix it";
  auto first = Event("UserPromptSubmit", prompt);
  EXPECT_EQ(first.HookEvent_, "prompt_submit");
  EXPECT_EQ(first.Status, "submitted");
  EXPECT_EQ(first.Prompt, prompt["prompt"]);
  EXPECT_EQ(first.TurnID, "turn-1");
  EXPECT_EQ(first.RawMeta["raw_event"], "UserPromptSubmit");
  EXPECT_EQ(Stored("s-1")->TranscriptOffset, 0);  // the rollout is not read at prompt time

  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(Event("UserPromptSubmit", prompt).TurnID, "turn-2");
  clock.Advance(std::chrono::milliseconds(12345));
  auto end = Event("Stop", base);
  EXPECT_EQ(end.HookEvent_, "turn_complete");
  EXPECT_EQ(end.TurnID, "turn-2");
  EXPECT_EQ(end.DurationMs, 12345);
  EXPECT_EQ(end.Prompt, "");  // no prompt is taken from the rollout
}

TEST_F(CodexTest, FoldsTheRolloutDelta) {
  auto path = Rollout("rollout-s-2.jsonl", Fixture("rollout_turn1.jsonl"));
  struct Case {
    const char* name;
    Value extra;
    const char* response;
    const char* model;
  };
  const Case cases[] = {
      {"rollout only", Value::object(), "Fixed the failing test in app_test.go.", "gpt-5-codex"},
      {"payload wins",
       {{"last_assistant_message", "From the payload"}, {"model", "o3"}, {"duration_ms", 900}, {"turn_id", "t-9"}},
       "From the payload", "o3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value payload = c.extra;
    payload["session_id"] = std::string("s-") + c.name;
    payload["transcript_path"] = path;
    payload["hook_event_name"] = "Stop";
    auto ev = Event("", payload);
    EXPECT_EQ(ev.AgentType_, "codex");
    EXPECT_EQ(ev.ResponseSummary, c.response);
    EXPECT_EQ(ev.Model, c.model);
    EXPECT_EQ(ev.ToolsUsed, (Strings{"shell", "apply_patch", "mcp__fs__read_file", "mcp__fs__write_file"}));
    EXPECT_EQ(ev.FilesTouched, (Strings{"/repo/app.go", "/repo/app_test.go"}));
    // The repeated snapshot's last usage is not added.
    EXPECT_EQ(ev.Tokens, (Tokens{11000, 300, 9000, 0, 128, 11300}));
    EXPECT_EQ(ev.RawMeta["transcript_path"], path);
    EXPECT_FALSE(ev.RawMeta.contains("parent_thread_id"));
    auto st = Stored(std::string("s-") + c.name);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->TranscriptOffset, platform::Stat(path)->size);
    EXPECT_EQ(st->LastCodexTotal, (Tokens{11000, 300, 9000, 0, 128, 11300}));
  }
  EXPECT_EQ(Event("Stop", {{"session_id", "s-payload wins"}, {"turn_id", "t-9"}}).TurnID, "t-9");
}

// Lines of kinds the fold does not read are passed over by their first keys; lines whose keys
// or kinds are spelled with escapes, out of order, padded or doubled are read as decoded.
TEST_F(CodexTest, IgnoredRolloutLinesAreToldFromTheirKinds) {
  const std::string lines[] = {
      R"({"type":"response_item","payload":{"type":"function_call_output","output":"quoted \"{\\\"type\\\":\\\"function_call\\\",\\\"name\\\":\\\"no\\\"}\" \\"}})",
      R"({"payload":{"name":"after_payload","type":"function_call","arguments":"{\"path\":\"/repo/a.go\"}"},"type":"response_item"})",
      R"({"type":"response_item","payload":{"typ\u0065":"custom_tool_call","name":"escaped_key"}})",
      R"({"type":"response_item","payload":{"type":"function\u005fcall","name":"escaped_kind"}})",
      R"({ "type" : " response_item " , "payload" : { "id" : [1, {"type":"x"}], "type" : " function_call ", "name":"spaced"}})",
      R"({"type":"response_item","type":"event_msg","payload":{"type":"function_call","name":"first_type_counts"}})",
      R"({"type":"response_item","payload":{"type":"reasoning","encrypted_content":"abc"}})",
      R"({"type":"event_msg","payload":{"type":"exec_command_end","stdout":"{\"type\":\"agent_message\"}"}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","name":"broken_but_skipped"})",
      R"({"type":"event_msg","payload":{"type":"agent_message","message":"done, see a.go"},"more":[{"}":"{"}]})",
      R"({"type":"response_item","payload":"not an object","name":"no_payload"})",
  };
  std::string content;
  for (const auto& l : lines) content += l + "\n";
  auto path = Rollout("rollout-s-kinds.jsonl", content);
  auto ev = Event("Stop", {{"session_id", "s-kinds"}, {"transcript_path", path}});
  EXPECT_EQ(ev.ToolsUsed, (Strings{"after_payload", "escaped_key", "escaped_kind", "spaced", "first_type_counts"}));
  EXPECT_EQ(ev.FilesTouched, (Strings{"/repo/a.go"}));
  EXPECT_EQ(ev.ResponseSummary, "done, see a.go");
  EXPECT_EQ(Stored("s-kinds")->TranscriptOffset, int64_t(content.size()));
}

TEST_F(CodexTest, TokensAreTheDifferenceOfCumulativeTotals) {
  struct Step {
    std::string append;
    Tokens want;
    std::optional<Tokens> saved;  // the total kept for the next fold
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Tokens t1{11000, 300, 9000, 0, 128, 11300};
  const std::vector<Case> cases = {
      {"a later fold is the difference to the saved total",
       {{Fixture("rollout_turn1.jsonl"), t1, t1},
        {Fixture("rollout_turn2.jsonl"), {4000, 100, 3000, 0, 22, 4100}, Tokens{15000, 400, 12000, 0, 150, 15400}}}},
      {"a repeated snapshot adds nothing",
       {{Fixture("rollout_turn1.jsonl"), t1, t1}, {TokenCount(t1, {5, 5, 0, 0, 0, 10}), {}, t1}}},
      {"a counter that fell leaves the current value",
       {{Fixture("rollout_turn1.jsonl"), t1, t1},
        {TokenCount({300, 10, 0, 0, 0, 310}, {300, 10, 0, 0, 0, 310}), {300, 10, 0, 0, 0, 310},
         Tokens{300, 10, 0, 0, 0, 310}}}},
      {"first fold of a resumed session: the last usages, not the session's total",
       {{TokenCount({9000, 90, 0, 0, 0, 9090}, {100, 10, 0, 0, 0, 110}) +
             TokenCount({9200, 110, 0, 0, 0, 9310}, {200, 20, 0, 0, 0, 220}),
         {300, 30, 0, 0, 0, 330}, Tokens{9200, 110, 0, 0, 0, 9310}}}},
      {"totals only: the latest total the first time",
       {{TokenCount({100, 10, 0, 0, 0, 110}, kNone) + TokenCount({200, 20, 0, 0, 0, 220}, kNone),
         {200, 20, 0, 0, 0, 220}, Tokens{200, 20, 0, 0, 0, 220}}}},
      {"last usages only: their sum, nothing saved",
       {{TokenCount(kNone, {10, 1, 0, 0, 0, 11}) + TokenCount(kNone, {20, 2, 0, 0, 0, 22}), {30, 3, 0, 0, 0, 33},
         std::nullopt}}},
      {"no token records", {{Fixture("rollout_subagent.jsonl"), {}, std::nullopt}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s-tokens-" + std::to_string(n++);
    const std::string path = Rollout("rollout-" + id + ".jsonl", "");
    for (const auto& step : c.steps) {
      ASSERT_TRUE(platform::AppendFile(path, step.append));
      auto ev = Event("Stop", {{"session_id", id}, {"transcript_path", path}});
      EXPECT_EQ(ev.Tokens, step.want);
      EXPECT_EQ(Stored(id)->LastCodexTotal, step.saved);
    }
  }
}

TEST_F(CodexTest, ANewRolloutPathRestartsAndDropsTheSavedTotal) {
  auto first = Rollout("rollout-a-s-3.jsonl", Fixture("rollout_turn1.jsonl"));
  Event("Stop", {{"session_id", "s-3"}, {"transcript_path", first}});
  ASSERT_TRUE(Stored("s-3")->LastCodexTotal.has_value());

  // Only totals in the new file: against the old total they would look like a reset or a tiny
  // difference; without it they are the turn's usage.
  auto second = Rollout("rollout-b-s-3.jsonl", TokenCount({20000, 500, 0, 0, 0, 20500}, kNone));
  auto ev = Event("Stop", {{"session_id", "s-3"}, {"transcript_path", second}});
  EXPECT_EQ(ev.Tokens, (Tokens{20000, 500, 0, 0, 0, 20500}));
  auto st = Stored("s-3");
  EXPECT_EQ(st->TranscriptPath, second);
  EXPECT_EQ(st->TranscriptOffset, platform::Stat(second)->size);
  EXPECT_EQ(st->LastCodexTotal, (Tokens{20000, 500, 0, 0, 0, 20500}));

  // A payload without a path keeps reading the saved file from its offset.
  ASSERT_TRUE(platform::AppendFile(second, TokenCount({21000, 600, 0, 0, 0, 21600}, kNone)));
  ev = Event("Stop", {{"session_id", "s-3"}});
  EXPECT_EQ(ev.Tokens, (Tokens{1000, 100, 0, 0, 0, 1100}));
  EXPECT_EQ(ev.RawMeta["transcript_path"], second);
}

TEST_F(CodexTest, ARolloutThatCannotBeReadKeepsTheOffset) {
  auto dir = homes.user().Path("not-a-file.jsonl");
  ASSERT_TRUE(platform::MkdirAll(dir));
  auto ev = Event("Stop", {{"session_id", "s-dir"}, {"transcript_path", dir}, {"last_assistant_message", "ok"}});
  EXPECT_EQ(ev.ResponseSummary, "ok");
  EXPECT_EQ(ev.Tokens, Tokens{});
  EXPECT_EQ(Stored("s-dir")->TranscriptOffset, 0);

  // A missing rollout reads as empty; the event still comes from the payload.
  ev = Event("Stop", {{"session_id", "s-gone"}, {"transcript_path", homes.user().Path("gone.jsonl")}});
  EXPECT_EQ(ev.Status, "completed");
  EXPECT_EQ(Stored("s-gone")->TranscriptOffset, 0);
}

TEST_F(CodexTest, RolloutFoundBySessionIDUnderTheInputsHome) {
  // The account's home (HOME) holds a decoy; only the input's home may be searched.
  testutil::TempDir decoy;
  decoy.Write(".codex/sessions/2025/01/04/rollout-s-find.jsonl", Fixture("rollout_turn2.jsonl"));
  homes.env().Set("HOME", decoy.path());

  Rollout("rollout-2025-01-04T10-00-00-other.jsonl", "");
  homes.user().Write(".codex/sessions/2025/01/03/rollout-s-find.json", "");  // not .jsonl
  auto want = homes.user().Write(".codex/sessions/2025/01/04/rollout-2025-01-04T09-00-00-s-find.jsonl",
                                 Fixture("rollout_turn1.jsonl"));
  homes.user().Write(".codex/sessions/2025/01/05/rollout-s-find.jsonl", "");  // later in lexical order

  EXPECT_EQ(findCodexTranscriptBySessionID(home, "s-find"), want);
  EXPECT_EQ(findCodexTranscriptBySessionID(home, "s-none"), "");
  EXPECT_EQ(findCodexTranscriptBySessionID(home, "  "), "");
  EXPECT_EQ(findCodexTranscriptBySessionID(homes.user().Path("no-home"), "s-find"), "");

  auto ev = Event("Stop", {{"session_id", "s-find"}});
  EXPECT_EQ(ev.RawMeta["transcript_path"], want);
  EXPECT_EQ(ev.ResponseSummary, "Fixed the failing test in app_test.go.");
  EXPECT_EQ(Stored("s-find")->TranscriptPath, want);
}

TEST_F(CodexTest, IDsThatAreNotPlainNamesAreNeverSearchedFor) {
  Rollout("rollout-a.b_c-1.jsonl", "");
  Rollout("rollout-x.jsonl", "");
  EXPECT_NE(findCodexTranscriptBySessionID(home, "a.b_c-1"), "");
  for (auto id : {".", "..", "x*", "../x", "x/..", "x y", "x\\y", "-x?"}) {
    EXPECT_EQ(findCodexTranscriptBySessionID(home, id), "") << id;
  }
  EXPECT_TRUE(isSafeCodexFileID("0194a1b2-7c3d-4e5f"));
  EXPECT_FALSE(isSafeCodexFileID("a'b"));
}

TEST_F(CodexTest, ParentFromTheSessionMetaHeadOfTheRollout) {
  std::string head;
  for (int i = 0; i < 7; ++i) head += R"({"type":"turn_context","payload":{"model":"m"}})" "\n";
  const std::string meta =
      R"({"type":"session_meta","payload":{"id":"c","source":{"subagent":{"thread_spawn":{"parent_thread_id":"p-1"}}}}})" "\n";
  EXPECT_EQ(readCodexParentFromSessionMetaFile(homes.user().Write("eighth.jsonl", "\n\n" + head + meta)), "p-1");
  EXPECT_EQ(readCodexParentFromSessionMetaFile(homes.user().Write("ninth.jsonl", head + "{}\n" + meta)), "");
  EXPECT_EQ(readCodexParentFromSessionMetaFile(homes.user().Write(
                "first-without.jsonl", R"({"type":"session_meta","payload":{"id":"c","source":"cli"}})" "\n"
                                       R"({"type":"session_meta","parent_thread_id":"p-2"})")),
            "p-2");
  EXPECT_EQ(readCodexParentFromSessionMetaFile(homes.user().Path("missing.jsonl")), "");
  EXPECT_EQ(readCodexParentFromSessionMetaFile(""), "");
}

// A call keeps what a whole head named and reads no head again for that rollout; a head still
// being written, or another rollout, is read anew.
TEST_F(CodexTest, AWholeRolloutHeadIsReadOnce) {
  const std::string context = R"({"type":"turn_context","payload":{"model":"m"}})" "\n";
  const std::string metaOf9 =
      R"({"type":"session_meta","payload":{"id":"g","source":{"subagent":{"thread_spawn":{"parent_thread_id":"p-9"}}}}})" "\n";
  const std::string growing = Rollout("rollout-g.jsonl", context + context);
  auto prompt = [&](const std::string& path) {
    return Event("UserPromptSubmit", {{"session_id", "g"}, {"transcript_path", path}, {"prompt", "go"}});
  };
  EXPECT_EQ(prompt(growing).SessionID, "g");
  EXPECT_FALSE(Stored("g")->CodexRolloutHead.has_value());  // two lines of eight: not whole yet

  // The head grows to its eighth line, which names the parent.
  ASSERT_TRUE(platform::AppendFile(growing, context + context + context + context + context + metaOf9));
  EXPECT_EQ(prompt(growing).SessionID, "p-9");
  EXPECT_EQ(Stored("g")->CodexRolloutHead, (state::CodexHead{growing, "p-9"}));
  // Kept: the head is not read again (a file rewritten in place, which Codex never does, shows it).
  ASSERT_TRUE(platform::WriteFile(growing, std::string(8, '\n') + context));
  EXPECT_EQ(prompt(growing).SessionID, "p-9");

  // A whole head without a parent is kept as such; another rollout is read anew.
  std::string root;
  for (int i = 0; i < 8; ++i) root += context;
  const std::string rootPath = Rollout("rollout-g-root.jsonl", root);
  EXPECT_EQ(prompt(rootPath).SessionID, "g");
  EXPECT_EQ(Stored("g")->CodexRolloutHead, (state::CodexHead{rootPath, ""}));
  EXPECT_EQ(prompt(Rollout("rollout-g-sub.jsonl", metaOf9)).SessionID, "p-9");
}

class CodexSubagentTest : public CodexTest {
 protected:
  void SetUp() override {
    homes.user().Write("repos/app/.git/config", "[remote \"origin\"]\n\turl = git@github.com:acme/app.git\n");
    homes.user().Write("repos/app/.git/HEAD", "ref: refs/heads/main\n");
    ASSERT_TRUE(platform::MkdirAll(homes.user().Path("repos/app/src")));
    homes.user().Write(".codex/.codex-global-state.json",
                       json::Marshal(Value{{"local-projects",
                                            {{"proj-app", {{"name", "App"}, {"rootPaths", {home + "/repos/app"}}}}}}}));
    homes.user().Write(".codex/session_index.jsonl", R"({"id":"t-root","thread_name":"Fix the build"})" "\n");
  }
  void WithStateDatabase() {
    testing::BuildDatabase(homes.user().Path(".codex/state_5.sqlite"),
                           str::ReplaceAll(Fixture("state.sql"), "{{HOME}}", home));
  }
};

TEST_F(CodexSubagentTest, ParentSourcesFoldIntoTheParentWithoutADatabase) {
  const std::string sub = Rollout("rollout-0194-sub.jsonl", Fixture("rollout_subagent.jsonl"));
  const std::string spawn = R"({"subagent":{"thread_spawn":{"parent_thread_id":"0194-parent","depth":1}}})";
  struct Case {
    const char* name;
    Value payload;
    const char* parent;  // "" when the event stays the thread's own
  };
  const Case cases[] = {
      {"parent key", {{"session_id", "c-1"}, {"parent_thread_id", "p-key"}, {"source", "cli"}}, "p-key"},
      {"source as an object", {{"session_id", "c-2"}, {"source", json::Parse(spawn).value()}}, "0194-parent"},
      {"source as JSON text", {{"session_id", "c-3"}, {"source", spawn}}, "0194-parent"},
      {"session_meta of the rollout", {{"session_id", "0194-sub"}, {"transcript_path", sub}}, "0194-parent"},
      {"a parent equal to itself is ignored", {{"session_id", "c-5"}, {"parentThreadId", "c-5"}}, ""},
      {"self parent, then the rollout's", {{"session_id", "0194-sub"}, {"parent_thread_id", "0194-sub"}, {"transcript_path", sub}},
       "0194-parent"},
      {"no parent anywhere", {{"session_id", "c-7"}, {"source", "vscode"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string own = c.payload["session_id"];
    auto ev = Event("Stop", c.payload);
    if (std::string(c.parent).empty()) {
      EXPECT_EQ(ev.SessionID, own);
      EXPECT_FALSE(ev.RawMeta.contains("parent_thread_id"));
      EXPECT_FALSE(ev.RawMeta.contains("subagent_session_id"));
      EXPECT_FALSE(ev.EventUID.starts_with("evt_") && ev.EventUID.size() == 28);
      continue;
    }
    EXPECT_EQ(ev.SessionID, c.parent);
    EXPECT_EQ(ev.RawMeta["parent_thread_id"], c.parent);
    EXPECT_EQ(ev.RawMeta["subagent_session_id"], own);
    EXPECT_EQ(ev.EventUID, buildDeterministicEventUID("codex", "turn_complete", c.parent, "sub:" + own + ":", ev.Timestamp,
                                                      ev.Prompt, ev.ResponseSummary));
    // The state stays the thread's own.
    EXPECT_TRUE(Stored(own).has_value());
  }
  // The model of a turn_context without its own model key comes from its instructions' provenance.
  auto copy = Rollout("rollout-x-model.jsonl", Fixture("rollout_subagent.jsonl"));
  EXPECT_EQ(Event("Stop", {{"session_id", "x-model"}, {"transcript_path", copy}}).Model, "gpt-5-codex-mini");
}

TEST_F(CodexSubagentTest, StateDatabaseGivesTheRootAndItsProject) {
  WithStateDatabase();
  // Each call reads the database with one sqlite3 run.
  testutil::TempDir bin;
  const std::string log = bin.Path("runs.log");
  testing::LoggingSQLite(bin, log);
  ScopedSQLiteToolReader toolReader;  // the runs counted, refused or taken away are the tool's
  testutil::ScopedEnv env;
  env.Set("PATH", bin.Path("bin"));

  // No parent in the payload: the database's spawn edges and thread rows name it, and the
  // event goes to the top thread with the root's project.
  auto ev = Event("Stop", {{"session_id", "t-grand"}, {"turn_id", "u-1"}});
  EXPECT_EQ(testing::CountRuns(log), 1);
  EXPECT_EQ(ev.SessionID, "t-root");
  EXPECT_EQ(ev.RawMeta["parent_thread_id"], "t-child");
  EXPECT_EQ(ev.RawMeta["subagent_session_id"], "t-grand");
  EXPECT_EQ(ev.Project_.Key, "codex:proj-app");
  EXPECT_EQ(ev.Project_.WorkspacePath, testutil::Native(home + "/repos/app"));
  EXPECT_EQ(ev.EventUID, buildDeterministicEventUID("codex", "turn_complete", "t-root", "sub:t-grand:u-1",
                                                    ev.Timestamp, ev.Prompt, ev.ResponseSummary));

  // A project of the thread's own folder is kept.
  ev = Event("Stop", {{"session_id", "t-grand"}, {"cwd", home + "/repos/app/src"}});
  EXPECT_EQ(ev.Project_.Key, "github.com/acme/app");
  EXPECT_EQ(ev.Project_.Name, "App");

  // The root thread itself is not folded; its title comes from the session index.
  ev = Event("Stop", {{"session_id", "t-root"}, {"cwd", home + "/repos/app"}});
  EXPECT_EQ(ev.SessionID, "t-root");
  EXPECT_FALSE(ev.RawMeta.contains("parent_thread_id"));
  EXPECT_EQ(ev.RawMeta["conversation_title"], "Fix the build");
  EXPECT_EQ(ev.Project_.Name, "App");
  EXPECT_EQ(testing::CountRuns(log), 3);
}

// A later call of the same session reads again by id the threads its state file keeps, and its
// event is the one a call without a state file makes, however the database changed in between.
TEST_F(CodexSubagentTest, ALaterCallReusesWhatItsStateFileKeeps) {
  WithStateDatabase();
  testutil::TempDir bin;
  const std::string log = bin.Path("runs.log");
  // Each run is logged as a walk of the tree or a read of kept threads, with or without projects.
  auto tool = [&](bool keptFails) {
    testing::FakeSQLite(bin, "bin",
                        {{"log", log},
                         {"rules", Value::array({{{"when", "RECURSIVE"}, {"line", "walk"}},
                                                 {{"when", "FROM projects"}, {"line", "kept+projects"}, {"fail", keptFails}},
                                                 {{"when", ""}, {"line", "kept"}, {"fail", keptFails}}})}});
  };
  tool(false);
  ScopedSQLiteToolReader toolReader;  // the runs counted, refused or taken away are the tool's
  testutil::ScopedEnv env;
  env.Set("PATH", bin.Path("bin"));
  const std::string db = homes.user().Path(".codex/state_5.sqlite");

  // The event of a call, the runs it made, and the event of the same call without a state file.
  // The event's id is random for a thread's own turn, so it is left out of the comparison.
  struct Outcome {
    std::string runs, event, fresh;
    model::Event ev;
  };
  auto comparable = [](const model::Event& ev) {
    Value v = model::ToJSON(ev);
    v.erase("event_uid");
    return json::Marshal(v);
  };
  auto call = [&](const Value& payload) {
    Outcome o;
    (void)platform::RemoveAll(log);
    o.ev = Event("Stop", payload);
    o.event = comparable(o.ev);
    o.runs = platform::ReadFile(log).value_or("");
    testutil::TempDir other;
    state::Store kept = store;
    store = state::NewStore(other.Path("state"));
    o.fresh = comparable(Event("Stop", payload));
    store = kept;
    return o;
  };
  Value grand = {{"session_id", "t-grand"}, {"turn_id", "u-1"}, {"duration_ms", 5}, {"model", "gpt-5-codex"}};

  Outcome o = call(grand);
  EXPECT_EQ(o.runs, "walk\n");
  EXPECT_EQ(o.event, o.fresh);
  auto st = Stored("t-grand");
  ASSERT_TRUE(st && st->CodexThreads);
  EXPECT_EQ(st->CodexThreads->StateDB, db);
  EXPECT_EQ(st->CodexThreads->ThreadIDs, (Strings{"t-grand", "t-child", "t-other", "t-root"}));

  struct Step {
    const char* name;
    std::function<void()> change;
    const char* runs;
    std::function<void(const model::Event&)> check;
  };
  const Step steps[] = {
      {"unchanged", [] {}, "kept+projects\n",
       [](const model::Event& ev) { EXPECT_EQ(ev.SessionID, "t-root"); }},
      {"the root's project renamed in the database",
       [&] { testing::BuildDatabase(db, "UPDATE projects SET name = 'App renamed' WHERE id = 'proj-app';"); },
       "kept+projects\n", [](const model::Event& ev) { EXPECT_EQ(ev.Project_.Name, "App renamed"); }},
      {"the thread renamed, another model",
       [&] {
         (void)platform::AppendFile(homes.user().Path(".codex/session_index.jsonl"),
                                    R"({"id":"t-grand","thread_name":"Grand   child"})" "\n");
         grand["model"] = "gpt-6";
       },
       // The database is as the last read found it: its rows are used again without a run.
       "",
       [](const model::Event& ev) {
         EXPECT_EQ(ev.RawMeta["conversation_title"], "Grand child");
         EXPECT_EQ(ev.Model, "gpt-6");
       }},
      {"a new root above the old one",
       [&] {
         testing::BuildDatabase(db, "INSERT INTO thread_spawn_edges VALUES ('t-top', 't-root');"
                                    "INSERT INTO threads (id, cwd, project_id) VALUES ('t-top', '', 'proj-db');");
       },
       "kept+projects\nwalk\n",
       [](const model::Event& ev) {
         EXPECT_EQ(ev.SessionID, "t-top");
         EXPECT_EQ(ev.Project_.Name, "DB Only");
       }},
      {"and then reused", [] {}, "kept+projects\n", [](const model::Event& ev) { EXPECT_EQ(ev.SessionID, "t-top"); }},
      {"and reused again, unchanged", [] {}, "", [](const model::Event& ev) { EXPECT_EQ(ev.SessionID, "t-top"); }},
      {"a write that changes no value shown",
       [&] { testing::BuildDatabase(db, "UPDATE threads SET tokens_used = ifnull(tokens_used, 0) + 1 WHERE id = 't-root';"); },
       "kept+projects\n", [](const model::Event& ev) { EXPECT_EQ(ev.SessionID, "t-top"); }},
      {"the kept read fails",
       [&] {
         tool(true);
         testing::BuildDatabase(db, "UPDATE threads SET tokens_used = ifnull(tokens_used, 0) + 1 WHERE id = 't-root';");
       },
       "kept+projects\nwalk\n", [](const model::Event& ev) { EXPECT_EQ(ev.SessionID, "t-top"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    o = call(grand);
    EXPECT_EQ(o.runs, step.runs);
    EXPECT_EQ(o.event, o.fresh);
    step.check(o.ev);
  }
  tool(false);

  // A thread of its own project, not in the database at first: its kept read leaves out the
  // projects; a parent recorded later folds it like a new walk does.
  const Value solo = {{"session_id", "t-solo"}, {"cwd", home + "/repos/app/src"}, {"turn_id", "u-2"}, {"duration_ms", 5}};
  EXPECT_EQ(call(solo).runs, "walk\n");
  o = call(solo);
  EXPECT_EQ(o.runs, "kept\n");
  EXPECT_EQ(o.event, o.fresh);
  testing::BuildDatabase(db, "INSERT INTO threads (id, attached_thread_parent_id) VALUES ('t-solo', 't-child');");
  o = call(solo);
  EXPECT_EQ(o.runs, "kept\nwalk\n");
  EXPECT_EQ(o.event, o.fresh);
  EXPECT_EQ(o.ev.SessionID, "t-top");
  EXPECT_EQ(o.ev.RawMeta["parent_thread_id"], "t-child");
  EXPECT_EQ(o.ev.Project_.Key, "github.com/acme/app");
}

TEST_F(CodexSubagentTest, WithoutTheToolTheHookStillRecords) {
  WithStateDatabase();
  ScopedSQLiteToolReader toolReader;  // the runs counted, refused or taken away are the tool's
  testutil::ScopedEnv env;
  env.Set("PATH", homes.user().Path("empty-bin"));
  auto ev = Event("Stop", {{"session_id", "t-grand"}, {"cwd", home + "/repos/app"}});
  EXPECT_EQ(ev.SessionID, "t-grand");  // no database: no parent known
  EXPECT_EQ(ev.Project_.Key, "github.com/acme/app");
  // A known parent folds into it directly when the root cannot be looked up.
  ev = Event("Stop", {{"session_id", "t-grand"}, {"parent_thread_id", "t-child"}});
  EXPECT_EQ(ev.SessionID, "t-child");
}

TEST_F(CodexTest, ProjectlessSessionsAreTemporary) {
  homes.user().Write(".codex/.codex-global-state.json", R"({"projectless-thread-ids":["s-chat"]})");
  homes.user().Write(".codex/session_index.jsonl", R"({"id":"s-chat","thread_name":"Explain   monads"})" "\n");
  auto ev = Event("UserPromptSubmit", {{"session_id", "s-chat"}, {"prompt", "what is a monad"}, {"cwd", home}});
  EXPECT_EQ(ev.Project_.Key, "general");
  EXPECT_EQ(ev.Project_.Name, "临时会话 · Explain monads");
  EXPECT_EQ(ev.RawMeta["conversation_title"], "Explain monads");

  // Nothing at all: no session, no path, no folder, no Codex files.
  testutil::TestHomes bare;
  home = bare.user_home();
  ev = Event("Stop", Value::object());
  EXPECT_EQ(ev.SessionID, "");
  EXPECT_EQ(ev.TurnID, "");
  EXPECT_EQ(ev.Project_.Key, "general");
  EXPECT_EQ(ev.RawMeta["transcript_path"], "");
}

}  // namespace
}  // namespace tl::parser

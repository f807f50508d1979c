/*
 * Feeds Cursor hook payloads, some with a transcript file beside them, through the parser and
 * checks the event that comes out, the hook reply and the session state left in the store. The
 * fixture supplies the home folder, clock and store; payloads are written inline as JSON values.
 * State is kept per conversation id, so calls that share an id build on each other in order, while
 * cases that must not affect one another use different ids. Larger tests run a table of cases
 * through one loop and name the failing row.
 */
#include "parser/cursor.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "parser/parser.h"
#include "parser/parser_test_support.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::parser {
namespace {

using Strings = std::vector<std::string>;
using U = model::TokenUsage;
using json::Value;

// 2025-01-04T10:00:00Z
constexpr int64_t kTen = 1'735'984'800'000;

class CursorTest : public AgentParseTest {
 protected:
  CursorTest() : AgentParseTest("cursor", kTen) {}

  // Writes one JSON value per line, each closed by a newline, the shape the transcript fold reads.
  // The returned path is what tests pass on as transcript_path.
  std::string Transcript(const std::string& name, const std::vector<Value>& lines) {
    std::string text;
    for (const auto& l : lines) text += json::Marshal(l) + "\n";
    return homes.user().Write(".cursor/projects/p/agent-transcripts/" + name, text);
  }
};

// Several keys compete here: conversation_id beats session_id and generation_id beats turn_id
// because FirstStr tries its keys in the order given. In tools_used the blank entry is dropped and
// " Read " collapses into "Read", so four entries become two.
TEST_F(CursorTest, PromptSubmitRepliesContinueAndCountsTheTurn) {
  auto out = Call("beforeSubmitPrompt", {{"conversation_id", "c-1"},
                                         {"session_id", "ignored"},
                                         {"generation_id", "g-7"},
                                         {"turn_id", "t-1"},
                                         {"prompt", "  <b>keep</b> tags  "},
                                         {"model", "gpt-5"},
                                         {"input_tokens", 12},
                                         {"tools_used", {"Read", " Read ", "", "Edit"}},
                                         {"files_touched", {"/w/a.go"}}});
  EXPECT_EQ(out.Result.Stdout, R"({"continue":true})");
  ASSERT_TRUE(out.Result.Event.has_value());
  const auto& ev = *out.Result.Event;
  EXPECT_EQ(ev.AgentType_, "cursor");
  EXPECT_EQ(ev.HookEvent_, "prompt_submit");
  EXPECT_EQ(ev.SessionID, "c-1");
  EXPECT_EQ(ev.TurnID, "g-7");
  EXPECT_EQ(ev.Prompt, "<b>keep</b> tags");  // Cursor prompts are not cleaned
  EXPECT_EQ(ev.Model, "gpt-5");
  // The last number is the total, filled in although the payload gives only the input count.
  EXPECT_EQ(ev.Tokens, (U{12, 0, 0, 0, 0, 12}));
  EXPECT_EQ(ev.ToolsUsed, (Strings{"Read", "Edit"}));
  EXPECT_EQ(ev.FilesTouched, (Strings{"/w/a.go"}));
  EXPECT_EQ(out.Result.StateKey, "c-1");
  // The turn is counted even though the payload named it itself; that is why the next submit
  // becomes turn-2 and not turn-1.
  EXPECT_EQ(store.Load("cursor", "c-1")->TurnCount, 1);

  // Without a generation id the stored count names the turn.
  auto next = Event("beforeSubmitPrompt", {{"conversation_id", "c-1"}, {"prompt", "again"}});
  EXPECT_EQ(next.TurnID, "turn-2");

  // A prompt of whitespace alone emits nothing and leaves the stored count at 2, yet the hook
  // still gets its continue reply.
  auto blank = Call("beforeSubmitPrompt", {{"conversation_id", "c-1"}, {"prompt", " \n\t "}});
  EXPECT_FALSE(blank.Result.Emit);
  EXPECT_FALSE(blank.Result.Event.has_value());
  EXPECT_EQ(blank.Result.StateKey, "");
  EXPECT_EQ(blank.Result.Stdout, R"({"continue":true})");
  EXPECT_EQ(store.Load("cursor", "c-1")->TurnCount, 2);
}

TEST_F(CursorTest, WorkingFolderFromCwdOrTheFirstWorkspaceRoot) {
  auto a = homes.user().Path("work/alpha");
  auto b = homes.user().Path("work/beta");
  ASSERT_TRUE(platform::MkdirAll(a));
  ASSERT_TRUE(platform::MkdirAll(b));
  struct Case {
    const char* name;
    Value payload;
    std::string want;
  };
  // Order matters in these rows: cwd comes before any list of roots, and a key whose list is empty
  // yields to the next key.
  const Case cases[] = {
      {"cwd wins", {{"cwd", b}, {"workspace_roots", {a}}}, b},
      {"first root", {{"workspace_roots", {a, b}}}, a},
      {"blank first root skipped", {{"workspace_roots", {"  ", a, b}}}, a},
      {"camel case roots", {{"workspaceRoots", {b}}}, b},
      {"empty list falls to the next key", {{"workspace_roots", Value::array()}, {"workspace_paths", {a}}}, a},
      {"none", Value::object(), ""},
  };
  for (const auto& c : cases) {
    auto ev = Event("stop", c.payload);
    EXPECT_EQ(ev.Project_.WorkspacePath, c.want) << c.name;
    // Without any folder the event still gets a project, under the key "general".
    if (c.want.empty()) {
      EXPECT_EQ(ev.Project_.Key, "general") << c.name;
    }
  }
}

TEST_F(CursorTest, PayloadTokenReadings) {
  struct Case {
    const char* name;
    Value payload;
    U want;
  };
  // In the expected values the third number is cache reads and the sixth the total, so inputTokens
  // 3 with cacheReadTokens 4 gives 7. A usage object with any count replaces the top level whole:
  // input 5 beside usage output 9 yields 0 and 9, not 5 and 9.
  const Case cases[] = {
      {"top level", {{"input_tokens", 5}, {"output_tokens", 2}}, {5, 2, 0, 0, 0, 7}},
      {"zero usage keeps the top level", {{"input_tokens", 5}, {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}},
       {5, 0, 0, 0, 0, 5}},
      {"usage with a count replaces", {{"input_tokens", 5}, {"usage", {{"output_tokens", 9}}}}, {0, 9, 0, 0, 0, 9}},
      {"token_usage when there is no usage", {{"token_usage", {{"inputTokens", 3}, {"cacheReadTokens", 4}}}},
       {3, 0, 4, 0, 0, 7}},
      {"usage that is not an object is passed over",
       {{"usage", "lots"}, {"token_usage", {{"output_tokens", 1}}}},
       {0, 1, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Event("stop", c.payload).Tokens, c.want) << c.name;
  }
}

// Texts and model come from the last line that has them, while tokens add up over the replies: 10
// + 4 input and 3 + 1 output make 14, 4 and a total of 18. The "system" line with usage counts as
// a reply, and since its content holds only a tool call, its response comes from "text".
TEST_F(CursorTest, TranscriptFillsWhatThePayloadLeavesOut) {
  auto path = Transcript("c-1.jsonl", {
      {{"role", "user"}, {"message", {{"content", {{{"type", "text"}, {"text", "fix A"}}}}}}},
      {{"role", "assistant"},
       {"message",
        {{"model", "claude-4"},
         {"content", {{{"type", "text"}, {"text", "Looking."}}, {{"type", "tool_use"}, {"name", "Read"},
                                                                 {"input", {{"file_path", "/w/a.go"}}}}}},
         {"usage", {{"input_tokens", 10}, {"output_tokens", 3}}}}}},
      {{"type", "user"}, {"message", {{"text", "fix B"}}}},
      {{"role", "system"},
       {"message",
        {{"modelName", "claude-4.1"},
         {"text", "Done with B."},
         {"content", {{{"type", "tool_use"}, {"name", "Grep"}, {"input", {{"path", "/w/b.go"}}}}}},
         {"usage", {{"input_tokens", 4}, {"output_tokens", 1}}}}}},
      {{"role", "tool"}, {"message", {{"content", "ignored: neither user nor assistant"}}}},
      {{"role", "system"}, {"message", {{"content", "no usage: ignored"}}}},
  });
  // Adds a line that is not JSON and one that is an array. Neither parses to an object, so the
  // fold skips them and keeps what the earlier lines gave.
  homes.user().Write(".cursor/projects/p/agent-transcripts/c-1.jsonl",
                     *platform::ReadFile(path) + "not json\n[1,2]\n");

  struct Case {
    const char* name;
    Value payload;
    const char* prompt;
    const char* response;
    const char* model;
    U tokens;
    Strings tools;
    Strings files;
  };
  // Single facts and tokens come from the payload when it has them, but tools and files are
  // merged: payload entries first, then new ones from the transcript, so Read and Shell are
  // followed by Grep.
  const Case cases[] = {
      {"transcript only", Value::object(), "fix B", "Done with B.", "claude-4.1", {14, 4, 0, 0, 0, 18},
       {"Read", "Grep"}, {"/w/a.go", "/w/b.go"}},
      {"payload wins",
       {{"prompt", "from payload"},
        {"text", "payload reply"},
        {"model", "gpt-5"},
        {"usage", {{"input_tokens", 1}}},
        {"tools_used", {"Read", "Shell"}},
        {"files_touched", {"/w/b.go"}}},
       "from payload", "payload reply", "gpt-5", {1, 0, 0, 0, 0, 1}, {"Read", "Shell", "Grep"},
       {"/w/b.go", "/w/a.go"}},
      {"zero payload tokens let the transcript through",
       {{"input_tokens", 0}, {"usage", {{"output_tokens", 0}}}},
       "fix B", "Done with B.", "claude-4.1", {14, 4, 0, 0, 0, 18}, {"Read", "Grep"}, {"/w/a.go", "/w/b.go"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value payload = c.payload;
    // Each case needs its own conversation, because the stored offset of an earlier case already
    // stands at the end of this shared file and would leave no lines to fold.
    payload["conversation_id"] = std::string("c-") + c.name;
    payload["transcript_path"] = path;
    auto ev = Event("afterAgentResponse", payload);
    EXPECT_EQ(ev.HookEvent_, "turn_complete");
    EXPECT_EQ(ev.Prompt, c.prompt);
    EXPECT_EQ(ev.ResponseSummary, c.response);
    EXPECT_EQ(ev.Model, c.model);
    EXPECT_EQ(ev.Tokens, c.tokens);
    EXPECT_EQ(ev.ToolsUsed, c.tools);
    EXPECT_EQ(ev.FilesTouched, c.files);
    // The offset reaches the file's full size, past the skipped lines too, so the next turn starts
    // after them.
    EXPECT_EQ(store.Load("cursor", payload["conversation_id"].get<std::string>())->TranscriptOffset,
              platform::Stat(path)->size);
  }
}

// With no "message" object the line itself is read as the message. The second line has neither
// counts nor an assistant role, so it is dropped before its later response could replace "flat
// reply".
TEST_F(CursorTest, FlatTokenCountsMarkAnAssistantLine) {
  auto path = Transcript("c-2.jsonl", {
      {{"type", "event"}, {"input_tokens", 6}, {"output_tokens", 2}, {"response", "flat reply"}},
      {{"type", "event"}, {"response", "no counts: not an assistant line"}},
  });
  auto ev = Event("stop", {{"conversation_id", "c-2"}, {"transcript_path", path}});
  EXPECT_EQ(ev.Tokens, (U{6, 2, 0, 0, 0, 8}));
  EXPECT_EQ(ev.ResponseSummary, "flat reply");
}

TEST_F(CursorTest, LoopCountIsCopiedOnlyWhenPositive) {
  struct Case {
    Value value;
    bool copied;
  };
  // The string "3" is not taken as a number, and 0 and -2 fail the test for a value above zero.
  const Case cases[] = {{3, true}, {0, false}, {-2, false}, {"3", false}};
  for (const auto& c : cases) {
    auto ev = Event("stop", {{"conversation_id", "c-3"}, {"loop_count", c.value}});
    ASSERT_EQ(ev.RawMeta.contains("loop_count"), c.copied) << c.value;
    if (c.copied) {
      EXPECT_TRUE(ev.RawMeta["loop_count"].is_number_integer());
      EXPECT_EQ(ev.RawMeta["loop_count"], 3);
    }
    EXPECT_EQ(ev.RawMeta["raw_event"], "stop");
  }
}

// A folder stands in for the transcript, so reading it fails: the event is still built from the
// payload and the offset stays 0. The payload has no duration, so the 2,500 ms are the time the
// clock moved between submit and stop.
TEST_F(CursorTest, DurationFromTheStoredPromptAndUnreadableTranscript) {
  auto dir = homes.user().Path("a-folder.jsonl");
  ASSERT_TRUE(platform::MkdirAll(dir));
  Event("beforeSubmitPrompt", {{"conversation_id", "c-4"}, {"prompt", "go"}});
  clock.Advance(std::chrono::milliseconds(2'500));
  auto ev = Event("stop", {{"conversation_id", "c-4"}, {"transcript_path", dir}, {"text", "ok"}, {"status", "error"}});
  EXPECT_EQ(ev.DurationMs, 2'500);
  EXPECT_EQ(ev.TurnID, "turn-1");
  EXPECT_EQ(ev.ResponseSummary, "ok");
  EXPECT_EQ(ev.Status, "error");
  EXPECT_EQ(store.Load("cursor", "c-4")->TranscriptOffset, 0);
}

}  // namespace
}  // namespace tl::parser

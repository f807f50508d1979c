#include "parser/antigravity.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"
#include "parser/parser_test_support.h"
#include "parser/paths.h"
#include "parser/sqlite_fixture_test.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::parser {
namespace {

// A folder's file URI as Antigravity writes it: "file:///C:/..." for a drive path.
std::string FileURI(const std::string& path) {
  if (path.size() > 1 && path[1] == ':') return "file:///" + str::ReplaceAll(path, "\\", "/");
  return "file://" + path;
}

using Strings = std::vector<std::string>;
using json::Value;
using namespace std::chrono_literals;

std::string Fixture(const std::string& name) { return ReadFixture("antigravity", name); }

// 2025-03-10T08:00:00Z
constexpr int64_t kStart = 1'741'593'600'000;

class AntigravityTest : public AgentParseTest {
 protected:
  AntigravityTest() : AgentParseTest("antigravity", kStart) {}

  // Antigravity drops repeated prompts, so its tests take "no event" as a result too; this
  // hides the fixture's Event, which requires one.
  std::optional<model::Event> Event(const std::string& event, const Value& payload) {
    auto out = Call(event, payload);
    EXPECT_FALSE(out.Err.has_value());
    if (!out.Result.Emit) return std::nullopt;
    EXPECT_TRUE(out.Result.Event.has_value());
    return out.Result.Event;
  }
  std::string Transcript(const std::string& name, const std::string& content) {
    return homes.user().Write(".gemini/antigravity/brain/" + name + "/transcript.jsonl", content);
  }
  void Descriptor(const std::string& parent, const std::string& child, const Value& body) {
    homes.user().Write(".gemini/antigravity/brain/" + parent + "/.system_generated/subagents/" + child + ".json",
                       json::Marshal(body));
  }
};

TEST_F(AntigravityTest, StopIsAnsweredWithAllow) {
  struct Case {
    const char* event;
    const char* reply;
  };
  const Case cases[] = {{"Stop", R"({"decision":"allow"})"}, {" stop ", R"({"decision":"allow"})"},
                        {"PreInvocation", "{}"}, {"", "{}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // The reply holds even for a payload that yields no event.
    EXPECT_EQ(Call(c.event, {{"conversationId", "c-reply"}, {"lastUserInput", " "}}).Result.Stdout, c.reply);
  }
}

TEST_F(AntigravityTest, RepeatedPromptRule) {
  struct Case {
    const char* name;
    const char* second;   // the second prompt (the first is "run the tests")
    int64_t invocation;   // of the second call; 0: absent
    std::chrono::milliseconds after;
    bool recorded;
  };
  const Case cases[] = {
      {"same prompt 10 minutes later", "run the tests", 0, 10min, false},
      {"same prompt 20 minutes later", "run the tests", 0, 20min, true},
      {"same prompt 20 minutes later, first invocation", "run the tests", 1, 20min, true},
      {"same prompt, second invocation, a day later", "run the tests", 2, 24h, false},
      {"same prompt, clock moved back", "run the tests", 0, -1h, false},
      {"same prompt once cleaned", "<USER_REQUEST> run the tests </USER_REQUEST>", 0, 1min, false},
      {"different prompt, second invocation", "run the linter", 2, 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Set(FromUnixMilli(kStart));
    const std::string id = std::string("c-") + c.name;
    ASSERT_TRUE(Event("PreInvocation", {{"conversationId", id}, {"lastUserInput", "run the tests"}, {"invocationNum", 1}}));
    clock.Advance(c.after);
    Value second = {{"conversationId", id}, {"lastUserInput", c.second}};
    if (c.invocation > 0) second["invocationNum"] = c.invocation;
    auto ev = Event("PreInvocation", second);
    auto st = Stored(id);
    ASSERT_TRUE(st);
    if (!c.recorded) {
      EXPECT_FALSE(ev);
      EXPECT_EQ(st->TurnCount, 1);
      EXPECT_EQ(st->LastPromptUnixMs, kStart);
      continue;
    }
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->HookEvent_, "prompt_submit");
    EXPECT_EQ(ev->Status, "submitted");
    EXPECT_EQ(ev->TurnID, "turn-2");
    EXPECT_EQ(st->TurnCount, 2);
    EXPECT_EQ(st->LastPromptUnixMs, UnixMilli(clock.Now()));
  }
}

TEST_F(AntigravityTest, PromptCleaning) {
  struct Case {
    const char* name;
    Value payload;
    const char* prompt;  // nullptr: no event
  };
  const Case cases[] = {
      {"only a metadata block", {{"lastUserInput", "<ADDITIONAL_METADATA>\nopen files: a.go\n</ADDITIONAL_METADATA>"}},
       nullptr},
      {"request block among other text",
       {{"USER_INPUT", "<additional_metadata>x</additional_metadata> noise <user_request>\n  add retries\n</User_Request> tail"}},
       "add retries"},
      {"plain prompt under a later key", {{"lastUserInput", "  "}, {"prompt", " explain this "}}, "explain this"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value payload = c.payload;
    payload["conversationId"] = std::string("c-") + c.name;
    auto ev = Event("PreInvocation", payload);
    if (c.prompt == nullptr) {
      EXPECT_FALSE(ev);
      EXPECT_FALSE(Stored(std::string("c-") + c.name));
      continue;
    }
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Prompt, c.prompt);
  }
}

TEST_F(AntigravityTest, StopFoldsTheTranscriptDelta) {
  struct Case {
    const char* name;
    Value extra;
    const char* prompt;
    const char* response;
    const char* model;
  };
  const Case cases[] = {
      {"transcript only", Value::object(), "rename the config loader", "Renamed LoadConfig to ReadConfig.",
       "gemini-3-pro"},
      {"payload wins",
       {{"lastUserInput", "<USER_REQUEST>from payload</USER_REQUEST>"},
        {"lastResponse", "Payload reply"},
        {"modelName", "gemini-payload"}},
       "from payload", "Payload reply", "gemini-payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("c-") + c.name;
    auto path = Transcript(id, Fixture("planner_turn.jsonl"));
    Value payload = c.extra;
    payload["conversationId"] = id;
    payload["transcriptPath"] = path;
    payload["turnId"] = "t-1";
    auto ev = Event("Stop", payload);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->HookEvent_, "turn_complete");
    EXPECT_EQ(ev->Status, "completed");
    EXPECT_EQ(ev->TurnID, "t-1");
    EXPECT_EQ(ev->Prompt, c.prompt);
    EXPECT_EQ(ev->ResponseSummary, c.response);
    EXPECT_EQ(ev->Model, c.model);
    // Only the two DONE planner responses count.
    EXPECT_EQ(ev->Tokens, (model::TokenUsage{2000, 100, 300, 0, 0, 2400}));
    EXPECT_EQ(ev->ToolsUsed, (Strings{"view_file", "grep_search", "replace_file_content"}));
    EXPECT_EQ(ev->FilesTouched, (Strings{"/repo/config/loader.go", "/repo/config/loader_test.go"}));
    EXPECT_EQ(ev->RawMeta.value("raw_event", ""), "Stop");
    EXPECT_EQ(ev->RawMeta.value("transcript_path", ""), path);
    EXPECT_EQ(Stored(id)->TranscriptOffset, platform::Stat(path)->size);

    // Nothing new since: an empty turn, the offset kept.
    auto again = Event("Stop", {{"conversationId", id}, {"transcriptPath", path}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Tokens, model::TokenUsage{});
    EXPECT_TRUE(again->ToolsUsed.empty());
  }
}

TEST_F(AntigravityTest, ANewTranscriptIsReadFromItsStart) {
  const std::string line =
      R"({"type":"PLANNER_RESPONSE","payload":{"status":"DONE","content":"done","usage":{"outputTokens":7}}})" "\n";
  auto first = Transcript("one", line + line);
  ASSERT_TRUE(Event("Stop", {{"conversationId", "c-switch"}, {"transcriptPath", first}}));
  auto second = Transcript("two", line);
  auto ev = Event("Stop", {{"conversationId", "c-switch"}, {"transcriptPath", second}});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Tokens.OutputTokens, 7);
  EXPECT_EQ(Stored("c-switch")->TranscriptPath, second);
}

TEST_F(AntigravityTest, Duration) {
  struct Case {
    const char* name;
    bool prompted;
    Value duration;  // null: absent
    int64_t want;
  };
  const Case cases[] = {
      {"90 s after the prompt", true, nullptr, 90'000},
      {"payload duration wins", true, 1234, 1234},
      {"no prompt recorded, none given", false, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Set(FromUnixMilli(kStart));
    const std::string id = std::string("c-") + c.name;
    if (c.prompted) {
      ASSERT_TRUE(Event("PreInvocation", {{"conversationId", id}, {"lastUserInput", "go"}}));
    }
    clock.Advance(90s);
    Value stop = {{"conversationId", id}};
    if (!c.duration.is_null()) stop["durationMs"] = c.duration;
    auto ev = Event("Stop", stop);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->DurationMs, c.want);
  }
}

TEST_F(AntigravityTest, WorkingFolderAndMetadataMembers) {
  homes.user().Write("code/app/.git/HEAD", "ref: refs/heads/main\n");
  homes.user().Write("code/app/.git/config", "[remote \"origin\"]\n\turl = https://github.com/acme/app.git\n");
  const std::string app = homes.user().Path("code/app");
  homes.user().Write(".gemini/config/projects/p.json",
                     json::Marshal(Value{{"id", "proj-app"},
                                         {"name", "Acme App"},
                                         {"projectResources", {{"resources", {{{"folderUri", FileURI(app)}}}}}}}));
  testing::BuildDatabase(
      homes.user().Path(".gemini/antigravity/conversation_summaries.db"),
      "CREATE TABLE conversation_summaries(conversation_id TEXT, title TEXT, preview TEXT, project_id TEXT, "
      "workspace_uris TEXT, parent_conversation_id TEXT, nesting_depth INTEGER, agent_name TEXT);\n"
      "CREATE TABLE conversation_parents(conversation_id TEXT, parent_id TEXT);\n"
      "INSERT INTO conversation_summaries VALUES('c-app', 'Ship the release', '', 'proj-app', '', '', 0, '');\n"
      "INSERT INTO conversation_summaries VALUES('c-out', 'Scratch', '', 'outside-of-project', '', '', 0, '');\n");

  // The folder arrives as a file URI inside a list; the project comes from Antigravity's file.
  auto ev = Event("PreInvocation", {{"conversationId", "c-app"},
                                    {"workspaceUris", {"", FileURI(app + "/cmd")}},
                                    {"lastUserInput", "tag it"},
                                    {"invocationNum", 3}});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Project_.Key, "github.com/acme/app");
  EXPECT_EQ(ev->Project_.Name, "Acme App");
  EXPECT_EQ(ev->Project_.WorkspacePath, app);
  EXPECT_EQ(ev->RawMeta.value("conversation_title", ""), "Ship the release");
  EXPECT_EQ(ev->RawMeta.value("antigravity_project_id", ""), "proj-app");
  EXPECT_EQ(ev->RawMeta.value("antigravity_project_name", ""), "Acme App");
  EXPECT_EQ(ev->RawMeta.value("invocation_num", 0), 3);
  EXPECT_FALSE(ev->RawMeta.contains("parent_conversation_id"));
  EXPECT_FALSE(ev->RawMeta.contains("subagent_session_id"));

  // "outside-of-project" is no project id; a temporary session is named after its title.
  ev = Event("PreInvocation", {{"conversationId", "c-out"}, {"lastUserInput", "hi"}});
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->RawMeta.contains("antigravity_project_id"));
  EXPECT_FALSE(ev->RawMeta.contains("invocation_num"));
  EXPECT_EQ(ev->Project_.Key, "general");
  EXPECT_EQ(ev->Project_.Name, "临时会话 · Scratch");

  // A percent-encoded drive colon is decoded before the project is resolved.
  ev = Event("PreInvocation", {{"cwd", "file:///C%3A/Users/dev/shop"}, {"lastUserInput", "hello"}});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Project_.WorkspacePath, "C:\\Users\\dev\\shop");
  EXPECT_EQ(ev->Project_.Name, "shop");
}

TEST_F(AntigravityTest, SubAgentTurnsFoldIntoTheirRoot) {
  Descriptor("root-7", "sub-7", {{"conversationId", "sub-7"}, {"subagentDescriptor", {{"role", "browser"}}}});
  const Value stop = {{"conversationId", "sub-7"}, {"turnId", "t-3"}, {"lastResponse", "Checked the page"},
                      {"lastUserInput", "check the page with key sk-ant-abcdefghijklmnopqrstuvwxyz012345"}};
  auto ev = Event("Stop", stop);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SessionID, "root-7");
  EXPECT_EQ(ev->TurnID, "t-3");
  EXPECT_EQ(ev->RawMeta.value("subagent_session_id", ""), "sub-7");
  EXPECT_EQ(ev->RawMeta.value("parent_conversation_id", ""), "root-7");
  EXPECT_EQ(ev->RawMeta.value("subagent_name", ""), "browser");
  EXPECT_TRUE(RE2::FullMatch(ev->EventUID, "evt_[0-9a-f]{24}")) << ev->EventUID;
  EXPECT_EQ(ev->EventUID, buildDeterministicEventUID("antigravity", "turn_complete", "root-7", "sub:sub-7:t-3",
                                                     ev->Timestamp, ev->Prompt, ev->ResponseSummary));
  EXPECT_EQ(Event("Stop", stop)->EventUID, ev->EventUID);  // the same turn again, the same id
  clock.Advance(1s);
  EXPECT_NE(Event("Stop", stop)->EventUID, ev->EventUID);

  // Without a parent the session stays and the id is random.
  auto solo = Event("Stop", {{"conversationId", "solo"}, {"turnId", "t-3"}});
  ASSERT_TRUE(solo);
  EXPECT_EQ(solo->SessionID, "solo");
  EXPECT_FALSE(solo->RawMeta.contains("subagent_session_id"));
  EXPECT_FALSE(RE2::FullMatch(solo->EventUID, "evt_[0-9a-f]{24}"));
}

TEST_F(AntigravityTest, ParentChainsAreBounded) {
  std::string sql = "CREATE TABLE conversation_parents(conversation_id TEXT, parent_id TEXT);\n";
  for (int i = 0; i < 12; ++i) {
    sql += "INSERT INTO conversation_parents VALUES('s" + std::to_string(i) + "', 's" + std::to_string(i + 1) + "');\n";
  }
  sql += "INSERT INTO conversation_parents VALUES('loop-a', 'loop-b');\n"
         "INSERT INTO conversation_parents VALUES('loop-b', 'loop-a');\n";
  testing::BuildDatabase(homes.user().Path(".gemini/antigravity-cli/conversation_summaries.db"), sql);

  auto ev = Event("Stop", {{"conversationId", "s0"}});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SessionID, "s8");
  EXPECT_EQ(ev->RawMeta.value("parent_conversation_id", ""), "s1");
  ev = Event("Stop", {{"conversationId", "loop-a"}});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SessionID, "loop-b");
  EXPECT_EQ(ev->RawMeta.value("subagent_session_id", ""), "loop-a");
}

TEST(AntigravityToolCalls, NamesAndFiles) {
  struct Case {
    const char* name;
    const char* value;
    Strings tools;
    Strings files;
  };
  const Case cases[] = {
      {"name and args", R"([{"name":"view_file","args":{"AbsolutePath":"/a"}},{"toolName":"view_file"}])",
       {"view_file"}, {"/a"}},
      {"function call with JSON text arguments",
       R"([{"function":{"name":"write_to_file","arguments":"{\"TargetFile\":\"/b\"}"}}])", {"write_to_file"}, {"/b"}},
      {"a top-level name leaves the function unsearched",
       R"([{"name":"x","function":{"name":"y","arguments":{"path":"/c"}}}])", {"x"}, {}},
      {"every argument member, then the call itself",
       R"([{"tool_name":"run","input":{"file_path":"/d"},"parameters":{"paths":["/e"]},"path":"/f"}])", {"run"},
       {"/d", "/e", "/f"}},
      {"not a list", R"({"name":"z","path":"/g"})", {}, {}},
      {"elements that are not objects", R"(["view_file",1,null])", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSONDoc doc;
    auto v = doc.Parse(c.value);
    ASSERT_TRUE(v.has_value());
    Strings tools, files;
    ExtractAntigravityToolCalls(*v, tools, files);
    EXPECT_EQ(tools, c.tools);
    EXPECT_EQ(files, c.files);
  }
}

}  // namespace
}  // namespace tl::parser

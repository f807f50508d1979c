#include "parser/workbuddy.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "parser/parser.h"
#include "parser/sqlite_fixture_test.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::parser {
namespace {

using Strings = std::vector<std::string>;
using U = model::TokenUsage;
using json::Value;

constexpr int64_t kTen = 1'735'984'800'000;  // 2025-01-04T10:00:00Z

// The value as a DOM object; valid until the document decodes its next text.
MaybeObject Obj(JSONDoc& doc, const Value& v) { return doc.ParseObject(json::Marshal(v)); }

TEST(WorkBuddyEntries, RoleMetaAndText) {
  JSONDoc doc;
  EXPECT_EQ(WorkBuddyEntryRole(Obj(doc, {{"type", "Message"}, {"role", "Assistant"}})), "assistant");
  EXPECT_EQ(WorkBuddyEntryRole(Obj(doc, {{"type", "message"}})), "");
  EXPECT_EQ(WorkBuddyEntryRole(Obj(doc, {{"type", "Assistant"}})), "assistant");
  EXPECT_EQ(WorkBuddyEntryRole(Obj(doc, {{"type", " "}, {"role", "USER"}})), "user");
  EXPECT_EQ(WorkBuddyEntryRole(std::nullopt), "");

  EXPECT_TRUE(IsWorkBuddyMetaMessage(Obj(doc, {{"isMeta", true}})));
  EXPECT_TRUE(IsWorkBuddyMetaMessage(Obj(doc, {{"providerData", {{"isMeta", true}}}})));
  EXPECT_FALSE(IsWorkBuddyMetaMessage(Obj(doc, {{"isMeta", "true"}, {"providerData", {{"isMeta", 1}}}})));

  auto content = Obj(doc, {{"c",
                            {{{"type", "input_text"}, {"text", " one "}},
                             {{"text", "two"}},
                             {{"type", "OUTPUT_TEXT"}, {"text", "three"}},
                             {{"type", "tool_use"}, {"text", "no"}},
                             {{"type", "text"}, {"text", "  "}},
                             "bare string"}}});
  EXPECT_EQ(ExtractWorkBuddyText(Get(content, "c")), "one\ntwo\nthree");
  EXPECT_EQ(ExtractWorkBuddyText(Get(Obj(doc, {{"c", "  plain  "}}), "c")), "plain");
  EXPECT_EQ(ExtractWorkBuddyText(Get(Obj(doc, {{"c", 5}}), "c")), "");
}

TEST(WorkBuddyUsage, ProviderArithmetic) {
  struct Case {
    const char* name;
    const char* providerData;
    U want;
  };
  const Case cases[] = {
      {"cache hits leave the input",
       R"({"rawUsage":{"prompt_tokens":1000,"prompt_cache_hit_tokens":800,"completion_tokens":50}})",
       {200, 50, 800, 0, 0, 1050}},
      {"cache misses given",
       R"({"rawUsage":{"prompt_tokens":1000,"prompt_cache_hit_tokens":800,"prompt_cache_miss_tokens":150,"completion_tokens":50}})",
       {150, 50, 800, 0, 0, 1000}},
      {"cache read above the prompt keeps the prompt",
       R"({"rawUsage":{"prompt_tokens":10,"cache_read_input_tokens":30,"total_tokens":99}})", {10, 0, 30, 0, 0, 99}},
      {"camel case usage with detail lists",
       R"({"usage":{"inputTokens":40,"outputTokens":8,"inputTokensDetails":[{"cachedTokens":10},{"cachedTokens":5},"x"],"outputTokensDetails":[{"reasoningTokens":3}]}})",
       {25, 8, 15, 0, 3, 51}},
      {"raw usage falls back to the usage object",
       R"({"rawUsage":{"prompt_cache_write_tokens":2},"usage":{"inputTokens":7,"outputTokens":1,"totalTokens":12,"inputTokensDetails":[{"cached_tokens":3}]}})",
       {4, 1, 3, 2, 0, 12}},
      {"detail objects",
       R"({"rawUsage":{"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}}})",
       {5, 0, 4, 0, 2, 11}},
      {"negative parts clamp", R"({"rawUsage":{"prompt_tokens":-5,"completion_tokens":3}})", {0, 3, 0, 0, 0, 3}},
      {"no usage at all", R"({"model":"m"})", {}},
  };
  for (const auto& c : cases) {
    JSONDoc doc;
    EXPECT_EQ(ExtractWorkBuddyUsage(doc.ParseObject(c.providerData)), c.want) << c.name;
  }
}

TEST(WorkBuddyUsage, MessageIDsCountOnce) {
  struct Case {
    const char* name;
    std::vector<Value> entries;
    U want;
  };
  const Value five = {{"rawUsage", {{"prompt_tokens", 5}, {"completion_tokens", 1}}}};
  auto with = [](Value v, const char* id) {
    v["messageId"] = id;
    return v;
  };
  const Value zero = {{"messageId", "m1"}, {"rawUsage", {{"prompt_tokens", 0}}}};
  const Case cases[] = {
      {"same id counted once", {with(five, "m1"), with(five, "m1")}, {5, 1, 0, 0, 0, 6}},
      {"two ids", {with(five, "m1"), with(five, "m2")}, {10, 2, 0, 0, 0, 12}},
      {"no id counts every time", {five, five}, {10, 2, 0, 0, 0, 12}},
      {"zero usage does not claim the id", {zero, with(five, "m1"), with(five, "m1")}, {5, 1, 0, 0, 0, 6}},
  };
  for (const auto& c : cases) {
    JSONDoc doc;
    std::set<std::string, std::less<>> seen;
    U sum;
    for (const auto& e : c.entries) AddWorkBuddyProviderUsage(Obj(doc, e), seen, sum);
    AddWorkBuddyProviderUsage(std::nullopt, seen, sum);
    EXPECT_EQ(sum, c.want) << c.name;
  }
}

class WorkBuddyTest : public ::testing::Test {
 protected:
  testutil::TestHomes homes;
  testutil::FakeClock clock{FromUnixMilli(kTen)};
  state::Store store = state::NewStore(homes.data().Path("state"));
  std::string userHome = homes.user_home();
  std::string configDir;

  ParseOutcome Call(const std::string& event, const Value& payload) {
    ParseInput in;
    in.Agent = "workbuddy";
    in.Event = event;
    in.Payload = json::Marshal(payload);
    in.Store = store;
    in.Now = clock.AsClock();
    in.UserHome = userHome;
    in.AgentConfigDir = configDir;
    return Parse(in);
  }
  model::Event Event(const std::string& event, const Value& payload) {
    auto out = Call(event, payload);
    EXPECT_FALSE(out.Err.has_value());
    EXPECT_TRUE(out.Result.Emit);
    EXPECT_EQ(out.Result.Stdout, "{}");
    EXPECT_TRUE(out.Result.Event.has_value());
    return out.Result.Event.value_or(model::Event{});
  }
  std::string Transcript(const std::string& name, const std::vector<Value>& lines) {
    std::string text;
    for (const auto& l : lines) text += json::Marshal(l) + "\n";
    return homes.user().Write(".workbuddy/projects/p/" + name, text);
  }
};

TEST_F(WorkBuddyTest, PromptsAreCleaned) {
  auto ev = Event("UserPromptSubmit",
                  {{"session_id", "s1"},
                   {"prompt", "<system-reminder>today is Friday</system-reminder>\n<user_query>\nship it\n</user_query>"},
                   {"model", "glm-4.6"}});
  EXPECT_EQ(ev.Prompt, "ship it");
  EXPECT_EQ(ev.TurnID, "turn-1");
  EXPECT_EQ(ev.Model, "glm-4.6");

  auto out = Call("UserPromptSubmit", {{"session_id", "s1"}, {"userInput", "<system-reminder>only</system-reminder>"}});
  EXPECT_FALSE(out.Result.Emit);
  EXPECT_FALSE(out.Result.Event.has_value());
  EXPECT_EQ(store.Load("workbuddy", "s1")->TurnCount, 1);
}

TEST_F(WorkBuddyTest, TranscriptFold) {
  const Value pdUsage = {{"model", "glm-4.6"}, {"messageId", "m1"},
                         {"rawUsage", {{"prompt_tokens", 100}, {"prompt_cache_hit_tokens", 60}, {"completion_tokens", 10}}}};
  auto path = Transcript("s.jsonl", {
      {{"type", "session-meta"}, {"cwd", ""}, {"providerData", {{"model", "first-model"}}}},
      {{"type", "ai-title"}, {"aiTitle", "Old title"}},
      {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "<user_query>fix A</user_query>"}}}}},
      {{"type", "user"}, {"providerData", {{"isMeta", true}}}, {"content", "meta text"}},
      {{"type", "message"}, {"role", "Assistant"}, {"providerData", pdUsage},
       {"content", {{{"type", "output_text"}, {"text", "Working on A."}}, {{"type", "tool_use"}, {"name", "Hidden"}}}}},
      // The same provider message again (streamed twice): its usage counts once.
      {{"type", "message"}, {"role", "assistant"}, {"providerData", pdUsage}, {"content", "Working on A, still."}},
      {{"type", "function_call"}, {"name", "write_file"},
       {"arguments", R"({"file_path":"/w/a.go","content":"x"})"},
       {"providerData", {{"requestModelId", "glm-4.6-air"}, {"rawUsage", {{"prompt_tokens", 5}}}}}},
      {{"type", "function_call_result"}, {"output", "ok"}, {"cwd", "/w"}},
      {{"type", "message"}, {"role", "user"}, {"message", {{"content", "fix B"}}}, {"cwd", "/later"}},
      {{"type", "assistant"}, {"message", {{"content", {{{"type", "tool_use"}, {"name", "Read"}, {"input", {{"path", "/w/b.go"}}}}}},
                                          {"usage", {{"output_tokens", 7}}}}}, {"text", "Read b."}},
      {{"type", "message"}, {"role", "assistant"}, {"providerData", {{"skipRun", true}, {"model", "skip-model"}, {"rawUsage", {{"completion_tokens", 2}}}}},
       {"content", "skipped reply"}},
      {{"type", "ai-title"}, {"title", "New title"}},
      {{"type", "reasoning"}, {"content", "thinking"}},
  });
  auto ev = Event("Stop", {{"session_id", "s-fold"}, {"transcript_path", path}});
  EXPECT_EQ(ev.Prompt, "fix B");
  EXPECT_EQ(ev.ResponseSummary, "Read b.");
  EXPECT_EQ(ev.Model, "skip-model");
  // m1 once (40 + 60 hit + 10), the call's 5, the plain usage's 7, the skipped entry's 2.
  EXPECT_EQ(ev.Tokens, (U{45, 19, 60, 0, 0, 124}));
  EXPECT_EQ(ev.ToolsUsed, (Strings{"write_file", "Read"}));
  EXPECT_EQ(ev.FilesTouched, (Strings{"/w/a.go", "/w/b.go"}));
  EXPECT_EQ(ev.Project_.WorkspacePath, testutil::Native("/w"));
  EXPECT_EQ(ev.RawMeta.value("conversation_title", ""), "New title");
  EXPECT_EQ(store.Load("workbuddy", "s-fold")->TranscriptOffset, platform::Stat(path)->size);
}

TEST_F(WorkBuddyTest, PayloadTokensWinWhenTheyHoldACount) {
  auto path = Transcript("t.jsonl", {{{"type", "assistant"}, {"content", "done"}, {"usage", {{"output_tokens", 40}}}}});
  struct Case {
    const char* name;
    Value tokens;
    U want;
  };
  const Case cases[] = {
      {"all zero lets the transcript through", {{"input_tokens", 0}, {"usage", {{"output_tokens", 0}}}}, {0, 40, 0, 0, 0, 40}},
      {"payload input wins", {{"input_tokens", 3}}, {3, 0, 0, 0, 0, 3}},
      {"usage object when the top level has none", {{"token_usage", {{"outputTokens", 4}}}}, {0, 4, 0, 0, 0, 4}},
  };
  for (const auto& c : cases) {
    Value payload = c.tokens;
    payload["session_id"] = std::string("s-") + c.name;
    payload["transcript_path"] = path;
    payload["last_assistant_message"] = "<user_query>payload reply</user_query>";
    auto ev = Event("Stop", payload);
    EXPECT_EQ(ev.Tokens, c.want) << c.name;
    EXPECT_EQ(ev.ResponseSummary, "payload reply") << c.name;
  }
}

TEST_F(WorkBuddyTest, ProjectFromTheDatabaseForSessionsWithoutAFolder) {
  configDir = homes.user().Path("wb-config");
  testing::BuildDatabase(configDir + "/workbuddy.db",
                         "CREATE TABLE spaces(id, name, primary_folder_path, create_folder_path);"
                         "CREATE TABLE sessions(id, cwd, title, custom_title, model, is_playground, space_id);"
                         "INSERT INTO sessions VALUES('s-play', '', 'Weekly report', NULL, 'hunyuan-t1', 1, NULL);"
                         "INSERT INTO sessions VALUES('s-real', '/w/real', 'Real work', NULL, 'x', 0, NULL);");
  auto path = Transcript("p.jsonl", {{{"type", "ai-title"}, {"aiTitle", "Transcript title"}}});
  const std::string playground = homes.user().Path("WorkBuddy/2025-01-04-09-00-00");
  struct Case {
    const char* name;
    Value payload;
    std::string key;
    std::string projectName;
    std::string title;  // "" for no conversation_title
    std::string model;
  };
  const Case cases[] = {
      {"playground session", {{"session_id", "s-play"}, {"transcript_path", path}}, "general",
       "临时会话 · Weekly report", "Weekly report", "hunyuan-t1"},
      {"no folder and no record", {{"session_id", "s-none"}, {"transcript_path", path}}, "general",
       "临时会话 · Transcript title", "Transcript title", ""},
      {"playground folder", {{"session_id", "s-none2"}, {"cwd", playground}, {"model", "given"}}, "general",
       "临时会话", "", "given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = Event("Stop", c.payload);
    EXPECT_EQ(ev.Project_.Key, c.key);
    EXPECT_EQ(ev.Project_.Name, c.projectName);
    EXPECT_EQ(ev.RawMeta.value("conversation_title", ""), c.title);
    EXPECT_EQ(ev.RawMeta.contains("conversation_title"), !c.title.empty());
    EXPECT_EQ(ev.Model, c.model);
  }

  // A real folder reads only the display names: the database title does not appear.
  ASSERT_TRUE(platform::MkdirAll(homes.user().Path("repos/real")));
  homes.user().Write("wb-config/workspace-display-names.json",
                     json::Marshal(Value{{"workspaces", {{"r", {{"path", homes.user().Path("repos/real")}, {"displayName", "Real Display"}}}}}}));
  auto ev = Event("Stop", {{"session_id", "s-real"}, {"cwd", homes.user().Path("repos/real")}});
  EXPECT_EQ(ev.Project_.Key, "real");
  EXPECT_EQ(ev.Project_.Name, "Real Display");
  EXPECT_FALSE(ev.RawMeta.contains("conversation_title"));
  EXPECT_EQ(ev.Model, "");
}

TEST_F(WorkBuddyTest, WithoutHomeOrToolTheHookStillRecords) {
  auto path = Transcript("n.jsonl", {{{"type", "ai-title"}, {"aiTitle", "Some title"}}});
  {
    // No sqlite3 anywhere on the search path.
    ScopedSQLiteToolReader toolReader;  // the runs counted, refused or taken away are the tool's
    testutil::ScopedEnv env;
    env.Set("PATH", homes.user().Path("no-bin"));
    auto ev = Event("Stop", {{"session_id", "s-1"}, {"transcript_path", path}});
    EXPECT_EQ(ev.Project_.Key, "general");
    EXPECT_EQ(ev.Project_.Name, "临时会话 · Some title");
    EXPECT_EQ(ev.RawMeta.value("conversation_title", ""), "Some title");
  }
  // No home folder and no configuration folder: the metadata step is skipped.
  userHome = "";
  homes.env().Set("HOME", "");
  homes.env().Set("USERPROFILE", "");  // the home there
  auto ev = Event("Stop", {{"session_id", "s-2"}, {"transcript_path", path}});
  EXPECT_EQ(ev.Project_.Key, "general");
  EXPECT_EQ(ev.Project_.Name, "general");
  EXPECT_FALSE(ev.RawMeta.contains("conversation_title"));
}

}  // namespace
}  // namespace tl::parser

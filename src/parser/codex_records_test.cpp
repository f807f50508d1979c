#include "parser/codex_records.h"

#include <gtest/gtest.h>

namespace tl::parser {
namespace {

// The value of "v" in a JSON object text.
class Value {
 public:
  explicit Value(const std::string& json) : obj_(doc_.ParseObject(R"({"v":)" + json + "}")) {
    EXPECT_TRUE(obj_.has_value()) << json;
  }
  MaybeValue get() const { return Get(obj_, "v"); }

 private:
  JSONDoc doc_;
  MaybeObject obj_;
};

TEST(CodexMessageText, StringsAndListsOfParts) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"("  hello  ")", "hello"},
      {R"([{"type":"output_text","output_text":"  only output  "},"plain string"])", "only output"},
      {R"([{"type":"input_text","text":"one"},{"text":"  ","output_text":"two"},{"text":""},{"type":"image"}])",
       "one\ntwo"},
      {R"([])", ""},
      {R"(42)", ""},
      {R"(null)", ""},
      {R"({"text":"not a list"})", ""},
  };
  for (const auto& c : cases) {
    Value v(c.json);
    EXPECT_EQ(ExtractCodexMessageText(v.get()), c.want) << c.json;
  }
  EXPECT_EQ(ExtractCodexMessageText(std::nullopt), "");
}

TEST(CodexBoilerplate, InjectedPrefixesAfterTrimmingAndFoldingCase) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"  \n<ENVIRONMENT_CONTEXT>\n  <cwd>/repo</cwd>\n</environment_context>", true},
      {"# AGENTS.md instructions for /repo\n\n<INSTRUCTIONS>...", true},
      {"<permissions instructions>sandbox</permissions instructions>", true},
      {"<user_instructions>be brief</user_instructions>", true},
      {"<turn_aborted>", true},
      {"<skills_instructions>", true},
      {"<collaboration_mode>", true},
      {"<app-context>", true},
      {"<instructions>", true},
      {"", false},
      {"   ", false},
      {"please read <environment_context> first", false},
      {"fix the tests", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCodexInjectedBoilerplate(c.text), c.want) << c.text;
}

TEST(CodexDiffTokenUsage, DifferenceOfCumulativeTotals) {
  using T = model::TokenUsage;
  struct Case {
    const char* name;
    T current, previous, want;
  };
  const Case cases[] = {
      {"plain difference", {300, 40, 0, 0, 0, 340}, {100, 10, 0, 0, 0, 110}, {200, 30, 0, 0, 0, 230}},
      {"input fell: a new session", {300, 40, 0, 0, 0, 340}, {400, 10, 0, 0, 0, 110}, {300, 40, 0, 0, 0, 340}},
      {"total fell", {300, 40, 0, 0, 0, 340}, {100, 10, 0, 0, 0, 500}, {300, 40, 0, 0, 0, 340}},
      {"part fell: clamped at 0", {300, 40, 50, 0, 5, 395}, {100, 60, 20, 0, 5, 185}, {200, 0, 30, 0, 0, 210}},
      {"total unchanged while parts grew", {300, 40, 0, 0, 0, 340}, {100, 10, 0, 0, 0, 340}, {200, 30, 0, 0, 0, 230}},
      {"equal totals", {100, 10, 5, 0, 1, 116}, {100, 10, 5, 0, 1, 116}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(DiffTokenUsage(c.current, c.previous), c.want) << c.name;
}

TEST(CodexParentThreadID, FromObjectsAndJSONText) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"subagent":{"thread_spawn":{"parent_thread_id":" p-1 ","depth":1}}})", "p-1"},
      {R"({"subagent":{"thread_spawn":{"parentThreadId":"p-2"}}})", "p-2"},
      {R"({"subagent":{"thread_spawn":"p-x"},"parent_thread_id":"p-3"})", "p-3"},
      {R"({"parentThreadId":"p-4"})", "p-4"},
      {R"("{\"subagent\":{\"thread_spawn\":{\"parent_thread_id\":\" p-5 \"}}}")", "p-5"},
      // JSON text is read by the one key the state database writes.
      {R"("{\"subagent\":{\"thread_spawn\":{\"parentThreadId\":\"p-6\"}}}")", ""},
      {R"("{\"parent_thread_id\":\"p-7\"}")", ""},
      {R"("  {not json")", ""},
      {R"("cli")", ""},
      {R"("exec")", ""},
      {R"(7)", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    Value v(c.json);
    EXPECT_EQ(ExtractCodexParentThreadID(v.get()), c.want) << c.json;
  }
  EXPECT_EQ(extractCodexParentFromSource(R"(  {"subagent":{"thread_spawn":{"parent_thread_id":"p"}}} )"), "p");
  EXPECT_EQ(extractCodexParentFromSource("vscode"), "");
}

}  // namespace
}  // namespace tl::parser

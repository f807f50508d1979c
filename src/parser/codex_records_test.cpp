/*
 * Runs the record helpers over tables of small inputs and compares each result with the value
 * written beside it, printing the row's input or name on a mismatch. JSON rows for message text
 * and parent ids are parsed by a small holder, which has to live while the helper reads its value.
 * The other tables pass plain text or token counters straight in. Tests share no state, so a new
 * case is one more row in its table.
 */
#include "parser/codex_records.h"

#include <gtest/gtest.h>

namespace tl::parser {
namespace {

// The value of "v" in a JSON object text.
class Value {
 public:
  // Wrapping the text as the member "v" lets a bare string, number, list or null go through
  // ParseObject: 42 is parsed as {"v":42}.
  explicit Value(const std::string& json) : obj_(doc_.ParseObject(R"({"v":)" + json + "}")) {
    // Without this check a typo in a row's JSON could pass for a missing value and still satisfy a
    // row that wants "".
    EXPECT_TRUE(obj_.has_value()) << json;
  }
  // A simdjson element points into the document it was parsed from, so the result must not be used
  // after this holder is gone.
  MaybeValue get() const { return Get(obj_, "v"); }

 private:
  // Must stay declared before obj_: members are initialised in this order, and obj_ is made by
  // parsing with doc_.
  JSONDoc doc_;
  MaybeObject obj_;
};

TEST(CodexMessageText, StringsAndListsOfParts) {
  struct Case {
    const char* json;
    const char* want;
  };
  // In the third row the blank "text" gives way to "output_text", and the empty part and the image
  // add no line, hence "one\ntwo". A plain string inside a list is no object and is passed over.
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
  // No value at all, unlike the JSON null above: the helper must return before it dereferences the
  // optional.
  EXPECT_EQ(ExtractCodexMessageText(std::nullopt), "");
}

TEST(CodexBoilerplate, InjectedPrefixesAfterTrimmingAndFoldingCase) {
  struct Case {
    const char* text;
    bool want;
  };
  // The first row needs both steps, since blanks and a line feed come before the tag and the tag
  // is in upper case. A tag in the middle of a sentence does not count, as the user may be writing
  // about it.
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
  // The first number is the input and the last the total. In "part fell" the output, 40 after 60,
  // is held at 0, while the total stays 395 - 185 = 210 and is not rebuilt from the parts. In
  // "total unchanged" the difference is 0, so the total becomes 200 + 30 = 230.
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
  // For "p-3" thread_spawn is a string, not an object, so the search falls through to the object's
  // own key. "{not json" passes the test for an opening brace and then fails to parse, which gives
  // "" as well.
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
  // Called directly, with blanks outside the braces: they are trimmed before the first character
  // is tested.
  EXPECT_EQ(extractCodexParentFromSource(R"(  {"subagent":{"thread_spawn":{"parent_thread_id":"p"}}} )"), "p");
  EXPECT_EQ(extractCodexParentFromSource("vscode"), "");
}

// The types read from a line's first bytes, or none where the bytes leave a doubt (then the
// line is decoded): what a decoder's first "type" members would give, or nothing.
TEST(CodexRecordLead, TypesFromTheFirstBytesOnly) {
  struct Case {
    const char* line;
    bool read;
    const char* type;
    const char* payload;  // null: none
  };
  // In the row with an escaped quote in the timestamp, the search for a closing quote stops at
  // that quote, and the backslash left before it makes the string refused. The row cut off inside
  // its type has no closing quote at all.
  const Case cases[] = {
      {R"({"timestamp":"2025-03-01T08:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{}}})", true,
       "event_msg", "token_count"},
      // Blanks around a type: left to the decode, which trims them.
      {R"({"timestamp":"t","type":" response_item","payload":{"type":"message"}})", false, "", nullptr},
      {R"({"timestamp":"t","type":"response_item","payload":{"type":"message "}})", true, "response_item", nullptr},
      // A payload that names its type later, or is no object: the record's type alone.
      {R"({"timestamp":"t","type":"response_item","payload":{"role":"user","type":"message"}})", true,
       "response_item", nullptr},
      {R"({"timestamp":"t","type":"event_msg","payload":"x"})", true, "event_msg", nullptr},
      {R"({"timestamp":"t","type":"session_meta"})", true, "session_meta", nullptr},
      // A type word inside a text is no type.
      {R"({"timestamp":"t","type":"compacted","payload":{"message":"\"type\":\"event_msg\""}})", true, "compacted",
       nullptr},
      // Escapes, other spacing, another order: not read.
      {R"({"timestamp":"t","type":"event\u005fmsg","payload":{"type":"token_count"}})", false, "", nullptr},
      {R"({"timestamp":"t","typ\u0065":"event_msg","payload":{"type":"token_count"}})", false, "", nullptr},
      {R"({"timestamp":"t\"","type":"event_msg"})", false, "", nullptr},
      {R"({"timestamp": "t", "type": "event_msg"})", false, "", nullptr},
      {R"({"type":"event_msg","timestamp":"t"})", false, "", nullptr},
      {R"({"timestamp":"t","type":"event_msg)", false, "", nullptr},
      {"", false, "", nullptr},
  };
  for (const auto& c : cases) {
    // The result holds views into the line, which stay good here because the row's literal
    // outlives them.
    auto got = CodexRecordLead(c.line);
    // Stops the test on a mismatch. Past the next line a result is present and was expected, so
    // the row's type can be compared.
    ASSERT_EQ(got.has_value(), c.read) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->Type, c.type) << c.line;
    EXPECT_EQ(got->PayloadType.has_value(), c.payload != nullptr) << c.line;
    // The check above does not stop the test, so both sides are tested again before either is
    // read.
    if (got->PayloadType && c.payload) {
      EXPECT_EQ(*got->PayloadType, c.payload) << c.line;
    }
  }
  // The payload's type holding an escape leaves the record's type read and the payload's none.
  auto escaped = CodexRecordLead(R"({"timestamp":"t","type":"event_msg","payload":{"type":"agent\u005fmessage"}})");
  ASSERT_TRUE(escaped);
  EXPECT_FALSE(escaped->PayloadType);
}

}  // namespace
}  // namespace tl::parser

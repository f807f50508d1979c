/*
 * Pins down the stage descriptions, the two text scanners, the plan reader and the request decoder
 * through their public functions. Most tests walk a table of inputs and expected results, with the
 * case text or name streamed into the failure message. The language is global to the code under
 * test, so the stage test sets it through a guard object that puts it back after each case.
 */
#include "relay/analysis_plan.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace tl::relay {
namespace {

// Sets the language on construction and runs the function WithLang returned on destruction, so the
// earlier setting comes back even if a check leaves the scope early.
struct Lang {
  explicit Lang(std::string_view l) : restore(i18n::WithLang(l)) {}
  ~Lang() { restore(); }
  std::function<void()> restore;
};

// Covers trimming, the empty key, and letter case: "  qa  " is recognised, while "QA" is unknown
// and comes back as written.
TEST(RelayStage, DescriptionsByKeyAndLanguage) {
  struct Case {
    std::string key, lang, want;
  } cases[] = {
      {"  qa  ", "en", "QA / Acceptance Handoff (qa)"},
      {"QA", "en", "QA"},
      {"", "en", "General Collaboration (general)"},
      {"general", "zh-CN", "通用协作 (general)"},
      {"design", "zh-CN", "设计出图 / 交互视觉移交 (design)"},
      {"ops", "en", "Release / Ops Handoff (ops)"},
      {" custom-stage ", "zh-CN", "custom-stage"},
  };
  for (const auto& c : cases) {
    // The guard needs a name. An unnamed temporary would be destroyed at the end of this
    // statement, before the check runs.
    Lang l(c.lang);
    EXPECT_EQ(resolveRelayStageDescription(c.key), c.want) << c.key << " " << c.lang;
  }
}

TEST(RelayPlan, FencedBlocks) {
  std::string text =
      "intro ```python\nprint(1)\n``` then ```\n {\"a\":1} \n```\n```JSON \n[1]\n``` and ```jsonc\n{}\n```"
      " ```json\nunterminated";
  auto blocks = extractFencedJSONBlocks(text);
  // Five fences open here, but the python block is skipped and the last one is never closed.
  // ASSERT is used because the lines below index the vector.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], "{\"a\":1}");
  EXPECT_EQ(blocks[1], "[1]");
  EXPECT_EQ(blocks[2], "{}");
  // An info line that does not end in a newline has no body, so no block is returned.
  EXPECT_TRUE(extractFencedJSONBlocks("```json no newline").empty());
}

TEST(RelayPlan, LastBalancedBlock) {
  struct Case {
    std::string text;
    char open, close;
    std::string want;
  } cases[] = {
      {"a {x} b {\"y\": {\"z\": 1}} c", '{', '}', "{\"y\": {\"z\": 1}}"},
      // A brace inside a string does not count, nor does an escaped quote end it.
      {"{\"k\": \"}\\\"}\"} tail", '{', '}', "{\"k\": \"}\\\"}\"}"},
      // A stray closing brace after the block: the previous one closes the block.
      {"{\"a\": 1} }", '{', '}', "{\"a\": 1}"},
      // An outer block left open hides the inner one.
      {"{ {\"a\": [1]} ", '{', '}', ""},
      {"none here", '{', '}', ""},
      // The other kind of bracket is plain text.
      {"[{\"p\": \"x\"}] and {\"s\": [}", '[', ']', "[{\"p\": \"x\"}]"},
      // Quotes in prose switch the string state: the apostrophe-free quote hides the block.
      {"he said \"{\"a\":1}", '{', '}', ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractLastBalancedJSON(c.text, c.open, c.close), c.want) << c.text;
  }
}

// An empty err means the output must give a plan with this summary and these paths; otherwise only
// the start of the error message is compared, which leaves the rest of its wording free.
TEST(RelayPlan, ReadingPlans) {
  struct Case {
    std::string name, output, summary;
    std::vector<std::string> paths;
    std::string err;  // a prefix of the error, when it fails
  } cases[] = {
      {"second fenced block wins",
       "```json\n{\"summary\":\"one\",\"artifacts\":[{\"path\":\"/a\"}]}\n```\n```json\n{\"summary\":\"two\","
       "\"artifacts\":[{\"path\":\"/b\"}]}\n```",
       "two",
       {"/b"},
       ""},
      {"broken second block falls back to the first",
       "```json\n{\"summary\":\"one\",\"artifacts\":[]}\n```\n```json\n{not json\n```", "one", {}, ""},
      {"other language ignored, object found by balance",
       "```python\nx = 1\n```\nResult: {\"Summary\": \"found\", \"ARTIFACTS\": [{\"Path\": \"/c\", \"Note\": \"n\"}]}",
       "found",
       {"/c"},
       ""},
      {"empty artifacts list is a plan", "{\"artifacts\": []}", "", {}, ""},
      {"bare array of items", "Here: [{\"path\": \"/d\"}, {\"path\": \"/e\", \"reason\": \"r\"}]", "", {"/d", "/e"}, ""},
      {"blank output", "  \n ", "", {}, "empty agent output"},
      {"prose only", "I looked around and found nothing.", "", {}, "no valid JSON artifact plan found in agent output"},
      // The object is no plan; the array inside it is tried last and its error is reported.
      {"object without either key is no plan", "{\"files\": [\"/x\"]}", "", {},
       "json: cannot unmarshal array into a plan object"},
      {"stray braces give the reader's error", "use {curly braces} here", "", {}, "invalid json"},
      {"wrong member type fails", "{\"summary\": 5}", "", {}, "json: cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    auto plan = parseRelayArtifactPlan(c.output);
    if (!c.err.empty()) {
      ASSERT_FALSE(plan.has_value()) << c.name;
      EXPECT_TRUE(plan.error().message().starts_with(c.err)) << c.name << ": " << plan.error().message();
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message();
    EXPECT_EQ(plan->Summary, c.summary) << c.name;
    // Comparing whole vectors checks the order of the artifacts as well as their number.
    std::vector<std::string> paths;
    for (const auto& a : plan->Artifacts) paths.push_back(a.Path);
    EXPECT_EQ(paths, c.paths) << c.name;
  }
  // The table compares paths only, so the reason member is checked here, along with an unknown
  // member being ignored.
  auto withNote = parseRelayArtifactPlan("[{\"path\": \"/e\", \"reason\": \"because\", \"extra\": true}]");
  ASSERT_TRUE(withNote);
  EXPECT_EQ(withNote->Artifacts[0].Reason, "because");
}

// The spaces in " s1 " survive, a null list element turns into an empty string, and the unknown
// member does no harm.
TEST(RelayPlan, RequestBody) {
  auto v = json::Parse(R"({"share_id":" s1 ","session_ids":["a",null],"already_uploaded_paths":["/x"],"stage":"qa",
                           "unknown":1})");
  ASSERT_TRUE(v);
  auto r = relayAutoArtifactsRequestFromJSON(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ShareID, " s1 ");
  EXPECT_EQ(r->SessionIDs, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(r->AlreadyUploadedPaths, std::vector<std::string>{"/x"});
  EXPECT_EQ(r->Stage, "qa");
  // This is valid JSON, so the failure comes from the decoder: a single string is not accepted in
  // place of a list.
  auto bad = json::Parse(R"({"session_ids":"a"})");
  EXPECT_FALSE(relayAutoArtifactsRequestFromJSON(*bad));
}

}  // namespace
}  // namespace tl::relay

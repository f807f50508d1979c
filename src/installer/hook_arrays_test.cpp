#include <gtest/gtest.h>

#include "installer/internal.h"

namespace tl::installer {
namespace {

JSON J(const char* text) { return JSON::parse(text); }

const std::string kNew = "/new/trace-loom hook --agent codex --event Stop";

TEST(MatcherHooks, UpsertUpdatesInPlaceDropsDuplicatesAndAppendsWhenMissing) {
  JSON groups = J(R"([
    {"matcher": "x", "hooks": [{"type": "command", "command": "other"}]},
    "not a group",
    {"matcher": "", "hooks": [{"command": "/old/trace-loom hook --agent codex --event Stop", "timeout": 9}, 7]},
    {"matcher": " ", "hooks": [{"type": "command", "command": "/older/trace-loom hook --agent codex --event Stop"}]},
    {"matcher": "", "hooks": [{"type": "command", "command": "keep"}]}
  ])");
  const JSON given = groups;
  auto [out, changed] = upsertMatcherHook(groups, "codex", "Stop", kNew);
  EXPECT_TRUE(changed);
  EXPECT_EQ(groups, given);  // the input is never changed
  // Groups before the program's keep their matcher; from the program's group on, Codex loses
  // blank matchers; the duplicate's group disappears.
  EXPECT_EQ(out, J(R"([
    {"matcher": "x", "hooks": [{"type": "command", "command": "other"}]},
    "not a group",
    {"hooks": [{"command": "/new/trace-loom hook --agent codex --event Stop", "timeout": 9, "type": "command"}, 7]},
    {"hooks": [{"type": "command", "command": "keep"}]}
  ])"));
  auto [again, changed2] = upsertMatcherHook(out, "codex", "Stop", kNew);
  EXPECT_FALSE(changed2);
  EXPECT_EQ(again, out);

  // Claude Code keeps blank matchers and gets one in a new group.
  auto [fresh, c3] = upsertMatcherHook(J(R"([{"matcher": "", "hooks": [{"type": "command", "command": "a"}]}])"),
                                       "claude-code", "Stop", "t hook --agent claude-code --event Stop");
  EXPECT_TRUE(c3);
  EXPECT_EQ(fresh, J(R"([{"matcher": "", "hooks": [{"type": "command", "command": "a"}]},
    {"matcher": "", "hooks": [{"type": "command", "command": "t hook --agent claude-code --event Stop"}]}])"));
  auto [codex_new, c4] = upsertMatcherHook(JSON::array(), "codex", "Stop", kNew);
  EXPECT_EQ(codex_new, J(R"([{"hooks": [{"type": "command", "command": "/new/trace-loom hook --agent codex --event Stop"}]}])"));
}

TEST(MatcherHooks, EntriesOfOtherAgentsOrEventsAreNeverTouched) {
  JSON groups = J(R"([{"matcher": "", "hooks": [
    {"type": "command", "command": "/t hook --agent claude-code --event Stop"},
    {"type": "command", "command": "/t hook --agent codex --event UserPromptSubmit"}]}])");
  auto [removed, did] = removeMatcherHook(groups, "codex", "Stop");
  EXPECT_FALSE(did);
  EXPECT_EQ(removed, groups);
  EXPECT_EQ(findMatcherHookCommand(groups, "codex", "Stop"), "");
  EXPECT_EQ(findMatcherHookCommand(groups, "codex", "UserPromptSubmit"), "/t hook --agent codex --event UserPromptSubmit");

  auto [left, did2] = removeMatcherHook(groups, "claude-code", "Stop");
  EXPECT_TRUE(did2);
  EXPECT_EQ(left, J(R"([{"matcher": "", "hooks": [
    {"type": "command", "command": "/t hook --agent codex --event UserPromptSubmit"}]}])"));
  auto [gone, did3] = removeMatcherHook(left, "codex", "UserPromptSubmit");
  EXPECT_TRUE(did3);
  EXPECT_EQ(gone, JSON::array());
}

TEST(FlatHooks, UpsertWithAndWithoutType) {
  const std::string cmd = "/n hook --agent cursor --event stop";
  // Cursor: updated only when the command differs; a type member is neither required nor removed.
  JSON cursor = J(R"([{"command": "a"}, {"command": "/n hook --agent cursor --event stop", "type": "x"},
                      {"command": "/o hook --agent cursor --event stop"}])");
  auto [out, changed] = upsertFlatHook(cursor, "cursor", "stop", cmd, false);
  EXPECT_TRUE(changed);  // the duplicate goes
  EXPECT_EQ(out, J(R"([{"command": "a"}, {"command": "/n hook --agent cursor --event stop", "type": "x"}])"));
  auto [same, c2] = upsertFlatHook(out, "cursor", "stop", cmd, false);
  EXPECT_FALSE(c2);

  // Antigravity: type forced to "command".
  auto [agy, c3] = upsertFlatHook(J(R"([{"command": "/n hook --agent antigravity --event Stop", "timeout": 3}])"),
                                  "antigravity", "Stop", "/n hook --agent antigravity --event Stop", true);
  EXPECT_TRUE(c3);
  EXPECT_EQ(agy, J(R"([{"command": "/n hook --agent antigravity --event Stop", "timeout": 3, "type": "command"}])"));
  auto [fresh, c4] = upsertFlatHook(JSON::array(), "antigravity", "Stop", "x hook --agent antigravity --event Stop", true);
  EXPECT_TRUE(c4);
  EXPECT_EQ(fresh, J(R"([{"command": "x hook --agent antigravity --event Stop", "type": "command"}])"));

  auto [rm, c5] = removeFlatHook(out, "cursor", "stop");
  EXPECT_TRUE(c5);
  EXPECT_EQ(rm, J(R"([{"command": "a"}])"));
  EXPECT_EQ(findFlatHookCommand(out, "cursor", "stop"), cmd);
}

TEST(CursorVersion, Validity) {
  struct Case {
    const char* file;
    bool valid;
  } cases[] = {
      {R"({"version": 1})", true},      {R"({"version": 2})", true},    {R"({"version": 1.0})", true},
      {R"({"version": 1e0})", true},     {R"({"version": 0.5})", false}, {R"({"version": 0})", false},
      {R"({"version": -3})", false},     {R"({"version": "1"})", false}, {R"({"version": null})", false},
      {R"({"version": true})", false},   {R"({})", false},
      {R"({"version": 123456789012345678901234})", true},
  };
  for (const auto& c : cases) {
    auto obj = decodeConfigText(c.file);
    ASSERT_TRUE(obj) << c.file;
    EXPECT_EQ(hasValidCursorVersion(*obj), c.valid) << c.file;
  }
}

TEST(Fields, ShapeErrors) {
  JSON obj = J(R"({"a": [], "b": null, "c": 1})");
  EXPECT_EQ(*ensureObjectField(obj, "b"), JSON::object());
  EXPECT_EQ(*ensureObjectField(obj, "zz"), JSON::object());
  EXPECT_EQ(ensureObjectField(obj, "a").error().message(), "expected \"a\" to be a JSON object");
  EXPECT_FALSE(getSliceField(obj, "b")->has_value());
  EXPECT_EQ(**getSliceField(obj, "a"), JSON::array());
  EXPECT_EQ(getSliceField(obj, "c").error().message(), "expected JSON array");
}

}  // namespace
}  // namespace tl::installer

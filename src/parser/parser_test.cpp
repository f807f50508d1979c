#include "parser/parser.h"

#include <gtest/gtest.h>

#include "parser/skeleton.h"
#include "testutil/testutil.h"

namespace tl::parser {
namespace {

TEST(StdoutFor, RepliesWhatEachAgentExpects) {
  struct Case {
    const char* agent;
    const char* event;
    const char* want;
  };
  const Case cases[] = {
      {"cursor", "beforeSubmitPrompt", R"({"continue":true})"},
      {"cursor", "  BEFORESUBMITPROMPT ", R"({"continue":true})"},
      {"cursor", "before_submit_prompt", R"({"continue":true})"},
      {"cursor", "afterAgentResponse", "{}"},
      {"Cursor", "beforeSubmitPrompt", "{}"},
      {"antigravity", "stop", R"({"decision":"allow"})"},
      {"antigravity", "Stop", R"({"decision":"allow"})"},
      {"antigravity", "PreInvocation", "{}"},
      {"claude-code", "Stop", "{}"},
      {"claude-code", "UserPromptSubmit", "{}"},
      {"codex", "Stop", "{}"},
      {"workbuddy", "beforeSubmitPrompt", "{}"},
      {"", "", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(StdoutFor(c.agent, c.event), c.want) << c.agent << " " << c.event;
}

TEST(NormalizeHookEvent, MapsAgentNamesOntoThreeEvents) {
  const std::pair<const char*, const char*> cases[] = {
      {"UserPromptSubmit", "prompt_submit"},   {"beforeSubmitPrompt", "prompt_submit"},
      {"  PreInvocation  ", "prompt_submit"},  {"user_prompt_submit", "prompt_submit"},
      {"pre_invocation", "prompt_submit"},     {"SessionEnd", "session_end"},
      {"session_end", "session_end"},          {"Stop", "turn_complete"},
      {"afterAgentResponse", "turn_complete"}, {"Notification", "turn_complete"},
      {"", "turn_complete"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeHookEvent(in), want) << in;
}

TEST(StateKey, PrefersTheSessionID) {
  EXPECT_EQ(StateKey("  s1 ", "/t.jsonl"), "s1");
  EXPECT_EQ(StateKey("  ", " /t.jsonl "), "/t.jsonl");
  EXPECT_EQ(StateKey("", ""), "");
}

class ParseTest : public ::testing::Test {
 protected:
  testutil::TestHomes homes;
  testutil::FakeClock clock{FromUnixMilli(1'736'000'000'000)};

  ParseInput Input(std::string agent, std::string event, std::string payload) {
    ParseInput in;
    in.Agent = std::move(agent);
    in.Event = std::move(event);
    in.Payload = std::move(payload);
    in.Store = state::NewStore(homes.data().Path("state"));
    in.Now = clock.AsClock();
    in.UserHome = homes.user_home();
    return in;
  }
};

TEST_F(ParseTest, EventNameComesFromTheFlagElseThePayload) {
  // A prompt event from the payload's name yields a prompt event.
  auto fromPayload = Parse(Input("claude-code", "", R"({"hookEventName":"UserPromptSubmit","prompt":"hi"})"));
  ASSERT_FALSE(fromPayload.Err.has_value());
  ASSERT_TRUE(fromPayload.Result.Event.has_value());
  EXPECT_EQ(fromPayload.Result.Event->HookEvent_, "prompt_submit");
  EXPECT_EQ(fromPayload.Result.Event->RawMeta.value("raw_event", ""), "UserPromptSubmit");

  auto flagWins = Parse(Input("claude-code", "Stop", R"({"hook_event_name":"UserPromptSubmit","prompt":"hi"})"));
  ASSERT_TRUE(flagWins.Result.Event.has_value());
  EXPECT_EQ(flagWins.Result.Event->HookEvent_, "turn_complete");

  auto cursor = Parse(Input("cursor", "", R"({"hook_event_name":"beforeSubmitPrompt"})"));
  EXPECT_EQ(cursor.Result.Stdout, R"({"continue":true})");
}

TEST_F(ParseTest, PayloadDecoding) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  const Case cases[] = {
      {"bom and blank lines", "\xEF\xBB\xBF\n\n  {\"prompt\":\"hi\"}\n\n", true},
      {"empty", "", true},
      {"blank", " \r\n\t", true},
      {"null", "null", true},
      {"array", "[]", false},
      {"string", "\"x\"", false},
      {"malformed", "{\"prompt\":", false},
      {"trailing garbage", "{} {}", false},
  };
  for (const auto& c : cases) {
    auto out = Parse(Input("antigravity", "Stop", c.payload));
    EXPECT_EQ(out.Err.has_value(), !c.ok) << c.name;
    // The reply is there on every path, errors included.
    EXPECT_EQ(out.Result.Stdout, R"({"decision":"allow"})") << c.name;
    if (!c.ok) {
      EXPECT_FALSE(out.Result.Emit) << c.name;
      EXPECT_FALSE(out.Result.Event.has_value()) << c.name;
      EXPECT_EQ(out.Result.StateKey, "") << c.name;
    }
  }
}

TEST_F(ParseTest, UnknownAgentIsAnError) {
  auto out = Parse(Input("Cursor", "beforeSubmitPrompt", "{}"));
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->message(), "unsupported agent: Cursor");
  EXPECT_EQ(out.Result.Stdout, "{}");
  EXPECT_FALSE(out.Result.Emit);
  EXPECT_FALSE(out.Result.Event.has_value());
}

}  // namespace
}  // namespace tl::parser

// Cursor's hooks as Cursor runs them: beforeSubmitPrompt must be answered with
// {"continue":true} or Cursor does not send the prompt; the later hooks get "{}". Each call
// leaves its event in the queue (no reporting server is configured, so nothing is sent).
#include <gtest/gtest.h>

#include "e2e.h"

namespace tl::e2e {
namespace {

class CursorHookE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = MakeGitRepo(homes_.user, "code/shop", "https://github.com/acme/shop.git", "feature/cart");
    transcript_ = homes_.user.Path(".cursor/projects/code-shop/agent-transcripts/9b1c1f2e.jsonl");
    homes_.user.Write(".cursor/projects/code-shop/agent-transcripts/9b1c1f2e.jsonl", "");
  }

  json::Value Base(const std::string& event, const std::string& generation) const {
    return {{"conversation_id", "9b1c1f2e-5d4a-4c1e-9a57-3f0e8d2b7c61"},
            {"generation_id", generation},
            {"hook_event_name", event},
            {"cursor_version", "1.7.44"},
            {"workspace_roots", {"", repo_}},
            {"user_email", "dev@acme.test"},
            {"transcript_path", transcript_}};
  }

  platform::RunResult Hook(const std::string& event, const json::Value& payload) const {
    return homes_.Run({"hook", "--agent", "cursor", "--event", event}, json::Marshal(payload));
  }

  // The one queued event with this hook event.
  json::Value Queued(const std::string& hookEvent) const {
    json::Value found;
    int n = 0;
    for (const auto& ev : homes_.QueuedEvents()) {
      if (ev.value("hook_event", "") == hookEvent) {
        found = ev;
        n++;
      }
    }
    EXPECT_EQ(n, 1) << hookEvent;
    return found;
  }

  Homes homes_;
  std::string repo_;
  std::string transcript_;
};

TEST_F(CursorHookE2E, PromptResponseAndStopAreQueued) {
  auto prompt = Base("beforeSubmitPrompt", "gen-1");
  prompt["prompt"] = "Add a cart total to the checkout page";
  prompt["attachments"] = json::Value::array();
  prompt["model"] = "claude-4.5-sonnet";
  auto r = Hook("beforeSubmitPrompt", prompt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_EQ(r.err, "");

  auto submitted = Queued("prompt_submit");
  EXPECT_EQ(submitted["agent_type"], "cursor");
  EXPECT_EQ(submitted["session_id"], "9b1c1f2e-5d4a-4c1e-9a57-3f0e8d2b7c61");
  EXPECT_EQ(submitted["turn_id"], "gen-1");
  EXPECT_EQ(submitted["status"], "submitted");
  EXPECT_EQ(submitted["prompt"], "Add a cart total to the checkout page");
  EXPECT_EQ(submitted["model"], "claude-4.5-sonnet");
  // The blank first workspace root is skipped; the second is the project.
  EXPECT_EQ(submitted["project"]["key"], "github.com/acme/shop");
  EXPECT_EQ(submitted["project"]["git_branch"], "feature/cart");

  // Cursor writes the turn to its agent transcript, then calls afterAgentResponse.
  std::string lines =
      R"({"role":"user","message":{"content":[{"type":"text","text":"Add a cart total to the checkout page"}]}})" "\n"
      R"({"role":"assistant","message":{"model":"claude-4.5-sonnet","content":[{"type":"tool_use","name":"read_file","input":{"target_file":")" +
      InJSONString(repo_) + R"(/src/cart.ts"}},{"type":"text","text":"Reading the cart."}],"usage":{"input_tokens":900,"output_tokens":30}}})" "\n"
      R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"edit_file","input":{"target_file":")" +
      InJSONString(repo_) + R"(/src/checkout.tsx"}},{"type":"text","text":"Added the total."}],"usage":{"input_tokens":1200,"output_tokens":80}}})" "\n";
  ASSERT_TRUE(platform::AppendFile(transcript_, lines));

  auto response = Base("afterAgentResponse", "gen-1");
  response["text"] = "Added a cart total below the line items.";
  response["usage"] = {{"input_tokens", 2500}, {"output_tokens", 150}, {"cache_read_tokens", 400}};
  r = Hook("afterAgentResponse", response);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");

  auto done = Queued("turn_complete");
  EXPECT_EQ(done["turn_id"], "gen-1");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["prompt"], "Add a cart total to the checkout page");
  EXPECT_EQ(done["response_summary"], "Added a cart total below the line items.");
  EXPECT_EQ(done["model"], "claude-4.5-sonnet");
  // Cursor's own counts for the turn win over the transcript's sum.
  EXPECT_EQ(done["tokens"]["input_tokens"], 2500);
  EXPECT_EQ(done["tokens"]["output_tokens"], 150);
  EXPECT_EQ(done["tokens"]["cache_read_tokens"], 400);
  EXPECT_EQ(done["tools_used"], (json::Value{"read_file", "edit_file"}));
  EXPECT_EQ(done["files_touched"], (json::Value{repo_ + "/src/cart.ts", repo_ + "/src/checkout.tsx"}));
  EXPECT_EQ(done["project"]["key"], "github.com/acme/shop");
  EXPECT_TRUE(done["duration_ms"].is_number_integer());

  // The stop hook: nothing new in the transcript, the loop count is kept.
  auto stop = Base("stop", "gen-1");
  stop["status"] = "completed";
  stop["loop_count"] = 2;
  r = Hook("stop", stop);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  auto events = homes_.QueuedEvents();
  ASSERT_EQ(events.size(), 3u);
  int withLoop = 0;
  for (const auto& ev : events) {
    if (ev["raw_meta"].contains("loop_count")) {
      withLoop++;
      EXPECT_EQ(ev["raw_meta"]["loop_count"], 2);
      EXPECT_EQ(ev["raw_meta"]["raw_event"], "stop");
      EXPECT_EQ(ev["tokens"]["total_tokens"], 0);  // the transcript delta was empty
    }
  }
  EXPECT_EQ(withLoop, 1);
}

TEST_F(CursorHookE2E, BlankPromptIsAnsweredButNotRecorded) {
  auto prompt = Base("beforeSubmitPrompt", "gen-2");
  prompt["prompt"] = "   ";
  auto r = Hook("beforeSubmitPrompt", prompt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_TRUE(homes_.QueuedEvents().empty());

  // A payload that is not JSON still gets Cursor's reply.
  r = homes_.Run({"hook", "--agent", "cursor", "--event", "beforeSubmitPrompt"}, "{not json");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_TRUE(homes_.QueuedEvents().empty());
}

}  // namespace
}  // namespace tl::e2e

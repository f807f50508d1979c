// Claude Code's hooks as the agent runs them: payload on standard input, one reply line on
// standard output, the event in the queue and delivered by the detached flush.
#include <gtest/gtest.h>

#include "e2e.h"
#include "testutil/fake_server.h"

namespace tl::e2e {
namespace {

// Fixture for the hook cases: every case gets its own data home, user home, fake server, git clone
// and one-line transcript, so nothing queued or uploaded by one case shows up in another.
class ClaudeHookE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = MakeGitRepo(homes_.user, "src/app", "git@github.com:acme/app.git", "main");
    transcript_ = homes_.user.Write(".claude/projects/app/s-100.jsonl",
                                    R"({"type":"user","message":{"role":"user","content":"add a test"}})" "\n");
    // Read by the hook and its flush from the data home; the key comes back in the upload's
    // Authorization header as "Bearer k-123".
    homes_.data.Write("config.json", json::MarshalIndent(json::Value{{"server_url", server_.URL()},
                                                                     {"api_key", "k-123"}}) + "\n");
  }

  // Builds the JSON the agent puts on standard input. An empty extra_key adds no field, which is
  // how the Stop call goes without a prompt.
  std::string Payload(const std::string& event, const std::string& extra_key = "", const std::string& extra = "") {
    json::Value v = {{"session_id", "s-100"}, {"transcript_path", transcript_}, {"cwd", repo_},
                     {"hook_event_name", event}};
    if (!extra_key.empty()) v[extra_key] = extra;
    return json::Marshal(v);
  }

  Homes homes_;
  testutil::FakeServer server_;
  std::string repo_;
  std::string transcript_;
};

TEST_F(ClaudeHookE2E, PromptThenStopAreQueuedAndUploaded) {
  auto r = homes_.Run({"hook", "--agent", "claude-code", "--event", "UserPromptSubmit"},
                      Payload("UserPromptSubmit", "prompt", "add a test"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");

  // The detached flush delivers the prompt event and empties the queue.
  ASSERT_TRUE(Eventually([&] { return !server_.RequestsTo("POST", testutil::FakeServer::kBatchPath).empty(); }));
  auto batches = server_.RequestsTo("POST", testutil::FakeServer::kBatchPath);
  EXPECT_EQ(batches[0].Header("Authorization"), "Bearer k-123");
  auto sent = testutil::FakeServer::BatchEvents(batches[0]);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["hook_event"], "prompt_submit");
  EXPECT_EQ(sent[0]["status"], "submitted");
  EXPECT_EQ(sent[0]["prompt"], "add a test");
  EXPECT_EQ(sent[0]["project"]["key"], "github.com/acme/app");
  EXPECT_EQ(sent[0]["project"]["name"], "app");
  EXPECT_EQ(sent[0]["project"]["git_branch"], "main");
  // The server sees the request before the queue file is gone. Without this wait the Stop flush
  // could send the prompt event again, and the later check for exactly one event would fail.
  ASSERT_TRUE(Eventually([&] { return homes_.QueuedEvents().empty(); }));

  // The agent streams one message in two records sharing an id; usage grows, tokens count once.
  std::string lines =
      R"({"type":"assistant","message":{"id":"msg_1","model":"claude-sonnet-4-5","content":[{"type":"text","text":"I will add it."}],"usage":{"input_tokens":100,"output_tokens":5}}})" "\n"
      R"({"type":"assistant","message":{"id":"msg_1","model":"claude-sonnet-4-5","content":[{"type":"tool_use","name":"Edit","input":{"file_path":")" + InJSONString(repo_) + R"(/a_test.go"}}],"usage":{"input_tokens":100,"output_tokens":40}}})" "\n"
      R"({"type":"assistant","message":{"id":"msg_2","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Added a_test.go."}],"usage":{"input_tokens":20,"output_tokens":10}}})" "\n";
  ASSERT_TRUE(platform::AppendFile(transcript_, lines));
  // Forgets the prompt's batch; otherwise the next wait would pass at once and index 0 would still
  // be the prompt.
  server_.ClearRequests();

  r = homes_.Run({"hook", "--agent", "claude-code", "--event", "Stop"}, Payload("Stop"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  ASSERT_TRUE(Eventually([&] { return !server_.RequestsTo("POST", testutil::FakeServer::kBatchPath).empty(); }));
  sent = testutil::FakeServer::BatchEvents(server_.RequestsTo("POST", testutil::FakeServer::kBatchPath)[0]);
  ASSERT_EQ(sent.size(), 1u);
  const auto& ev = sent[0];
  EXPECT_EQ(ev["hook_event"], "turn_complete");
  EXPECT_EQ(ev["status"], "completed");
  EXPECT_EQ(ev["model"], "claude-sonnet-4-5");
  // msg_1 counts once with its last usage (100 in, 40 out) and msg_2 adds 20 and 10, giving 120
  // and 50. Summing all three records would give 220 and 55.
  EXPECT_EQ(ev["tokens"]["input_tokens"], 120);
  EXPECT_EQ(ev["tokens"]["output_tokens"], 50);
  // The Edit call stands only in msg_1's second record, so a repeated id must not cause that
  // record's content to be dropped.
  EXPECT_EQ(ev["tools_used"], json::Value::array({"Edit"}));
  EXPECT_EQ(ev["files_touched"].size(), 1u);
  EXPECT_TRUE(ev["duration_ms"].is_number_integer());
  EXPECT_NE(ev["response_summary"].get<std::string>().find("Added a_test.go."), std::string::npos);
}

TEST_F(ClaudeHookE2E, AskModeHoldsTheEvent) {
  homes_.data.Write("policy.json", R"({"frontend_enabled": true, "upload_mode": "ask"})" "\n");
  // No Control Center runs: the consent hand-off cannot reach one, and the event stays held.
  auto r = homes_.Run({"hook", "--agent", "claude-code", "--event", "UserPromptSubmit"},
                      Payload("UserPromptSubmit", "prompt", "hold me"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  // An absent queue folder also reads as empty, so the count in "pending" below is what proves the
  // event was kept.
  EXPECT_TRUE(homes_.QueuedEvents().empty());
  auto held = platform::ReadDir(homes_.data.Path("pending"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 1u);
}

}  // namespace
}  // namespace tl::e2e

// The chat road with the built binary: the desktop process headless on port 0, the fake claude
// in the user's ~/.local/bin (not on PATH), the fake reporting server in config.json.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/time.h"
#include "e2e.h"
#include "headless_desktop.h"
#include "platform/env.h"
#include "testutil/fake_agent.h"
#include "testutil/fake_server.h"

namespace tl::e2e {
namespace {

TEST(AssistantE2E, AChatMessageRunsTheEngineAndStreamsItsAnswer) {
  Homes homes;
  testutil::FakeServer reporting;
  json::Value cfg = {{"server_url", reporting.URL()}, {"api_key", "key-9"}};
  ASSERT_TRUE(platform::WriteFileAtomic(homes.data.Path("config.json"), json::Marshal(cfg)));
  testutil::FakeAgent claude(TL_FAKE_AGENT, homes.user.Path(".local/bin"), "claude");
  claude.SetScenario({{"stdout", testutil::FakeAgent::ClaudeHelloStream("sess-e2e")}});

  HeadlessDesktop desktop(homes);
  ASSERT_TRUE(desktop.WaitReady());

  auto reply = desktop.Post("/api/local/assistant/chat/send", R"({"prompt":"Summarise today","engine":"claude-code"})");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->Status, 200) << reply->Body;
  auto body = *json::Parse(reply->Body);
  EXPECT_EQ(body["chat"]["messages"][1]["status"], "streaming");

  ASSERT_TRUE(Eventually([&] { return desktop.Seen("event: assistant_chat_done"); }));
  ASSERT_TRUE(Eventually([&] { return desktop.Seen("event: desktop_notification"); }));
  {
    const std::string stream = desktop.Stream();
    EXPECT_NE(stream.find(R"("delta":"He")"), std::string::npos);
    EXPECT_NE(stream.find(R"("delta":"llo")"), std::string::npos);
    EXPECT_NE(stream.find(R"("status":"done")"), std::string::npos);
    EXPECT_NE(stream.find(R"("content":"Hello")"), std::string::npos);
    EXPECT_NE(stream.find(R"("external_session_id":"sess-e2e")"), std::string::npos);
    EXPECT_NE(stream.find("Summarise today · Response Ready"), std::string::npos);
  }
  auto calls = claude.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto args = calls[0]["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[4], "--mcp-config");
  EXPECT_TRUE(args[11].ends_with("\n[User Question]\nSummarise today"));
  EXPECT_NE(calls[0]["mcp_config"].get<std::string>().find("Bearer key-9"), std::string::npos);
  EXPECT_EQ(calls[0]["cwd"], testutil::Native(homes.data.Path("assistant-workspace")));
  auto chat = platform::ReadFile(homes.data.Path("assistant/chats/" + body["chat_id"].get<std::string>() + ".json"));
  ASSERT_TRUE(chat);
  EXPECT_NE(chat->find("\"content\": \"Hello\""), std::string::npos);

  EXPECT_TRUE(desktop.Stop());
}

// Quitting the desktop, through the quit route or a terminate signal, while an engine answers:
// the engine and what it started end with the desktop, the run's MCP file with the key is
// removed, and the chat records the answer as aborted. A stale MCP file of an earlier crash is
// swept when the desktop starts.
TEST(AssistantE2E, QuittingDuringAChatEndsTheEngineAndRecordsItAborted) {
  for (bool viaQuitRoute : {true, false}) {
#ifdef _WIN32
    if (!viaQuitRoute) continue;  // no terminate signal to send
#endif
    SCOPED_TRACE(viaQuitRoute ? "POST /api/local/quit" : "SIGTERM");
    Homes homes;
    testutil::FakeServer reporting;
    json::Value cfg = {{"server_url", reporting.URL()}, {"api_key", "key-9"}};
    ASSERT_TRUE(platform::WriteFileAtomic(homes.data.Path("config.json"), json::Marshal(cfg)));
    const std::string stale = homes.data.Write("tmp/traceloom-mcp-0123456789ab.json", R"({"key":"old"})");
    ASSERT_TRUE(platform::SetModTime(stale, Now() - std::chrono::hours(3)));
    testutil::FakeAgent claude(TL_FAKE_AGENT, homes.user.Path(".local/bin"), "claude");
    json::Value lines = json::Value::array();
    lines.push_back(testutil::FakeAgent::Line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Thinking"}]}})"));
    claude.SetScenario({{"stdout", lines}, {"hang", true}, {"grandchild", true}});

    HeadlessDesktop desktop(homes);
    ASSERT_TRUE(desktop.WaitReady());
    EXPECT_TRUE(Eventually([&] { return !platform::Exists(stale); })) << "the stale MCP file is swept at start";

    auto reply = desktop.Post("/api/local/assistant/chat/send", R"({"prompt":"Long task","engine":"claude-code"})");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->Status, 200) << reply->Body;
    const std::string chatID = (*json::Parse(reply->Body))["chat_id"].get<std::string>();
    ASSERT_TRUE(Eventually([&] { return desktop.Seen(R"("delta":"Thinking")"); })) << desktop.Stream();
    auto calls = claude.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const int enginePid = int(calls[0]["pid"].get<int64_t>());
    const int grandchildPid = int(calls[0]["grandchild_pid"].get<int64_t>());
    const std::string mcpFile = calls[0]["mcp_config_path"].get<std::string>();
    ASSERT_TRUE(platform::Exists(mcpFile));
    ASSERT_FALSE(testutil::ProcessEnded(enginePid));

    ASSERT_TRUE(viaQuitRoute ? desktop.Quit() : desktop.Stop());

    // The desktop has ended: what it started must be gone already, not later.
    EXPECT_TRUE(testutil::ProcessEnded(enginePid));
    EXPECT_TRUE(Eventually([&] { return testutil::ProcessEnded(grandchildPid); }, std::chrono::seconds(2)));
    EXPECT_FALSE(platform::Exists(mcpFile));
    auto left = platform::ReadDir(homes.data.Path("tmp"));
    ASSERT_TRUE(left);
    for (const auto& e : *left) EXPECT_FALSE(e.name.starts_with("traceloom-mcp-")) << e.name;
    auto chat = platform::ReadFile(homes.data.Path("assistant/chats/" + chatID + ".json"));
    ASSERT_TRUE(chat);
    auto stored = json::Parse(*chat);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["messages"][1]["status"], "aborted") << *chat;
    EXPECT_EQ(json::GetString((*stored)["messages"][1], "error"), "");
#ifndef _WIN32
    // When the stop left them running, they must not outlive the case either.
    for (int pid : {enginePid, grandchildPid}) {
      if (!testutil::ProcessEnded(pid)) ::kill(pid, SIGKILL);
    }
#endif
  }
}

}  // namespace
}  // namespace tl::e2e

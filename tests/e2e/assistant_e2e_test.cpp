// The chat road with the built binary: the desktop process headless on port 0, the fake claude
// in the user's ~/.local/bin (not on PATH), the fake reporting server in config.json.
#include <gtest/gtest.h>

#include "base/strings.h"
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

}  // namespace
}  // namespace tl::e2e

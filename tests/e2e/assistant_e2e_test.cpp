// The chat road with the built binary: the desktop process headless on port 0, the fake claude
// in the user's ~/.local/bin (not on PATH), the fake reporting server in config.json.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <csignal>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/strings.h"
#include "e2e.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "testutil/fake_agent.h"
#include "testutil/fake_server.h"

namespace tl::e2e {
namespace {

template <typename Pred>
bool Soon(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

TEST(AssistantE2E, AChatMessageRunsTheEngineAndStreamsItsAnswer) {
  Homes homes;
  testutil::FakeServer reporting;
  json::Value cfg = {{"server_url", reporting.URL()}, {"api_key", "key-9"}};
  ASSERT_TRUE(platform::WriteFileAtomic(homes.data.Path("config.json"), json::Marshal(cfg)));
  testutil::FakeAgent claude(TL_FAKE_AGENT, homes.user.Path(".local/bin"), "claude");
  claude.SetScenario({{"stdout", testutil::FakeAgent::ClaudeHelloStream("sess-e2e")}});

  platform::RunSpec spec;
  spec.program = testutil::BinaryPath();
  spec.args = {"--headless", "--port", "0"};
  spec.env = homes.Env();
  spec.env["KESTREL_METRIC_LANG"] = "en";
  spec.env["PATH"] = "/usr/bin:/bin";
  spec.timeout = std::chrono::seconds(60);
  auto [life, stop] = Context::WithCancel(Context::Background());
  auto desktop = std::async(std::launch::async, [spec, life = life] { return platform::Run(spec, life); });

  json::Value gui;
  ASSERT_TRUE(Soon([&] {
    auto text = platform::ReadFile(homes.data.Path("gui.json"));
    auto v = text ? json::Parse(*text) : Result<json::Value>(json::Value());
    if (!v || !v->is_object() || !v->contains("url")) return false;
    gui = *v;
    return true;
  }));
  const std::string url = gui["url"], token = gui["token"];

  std::mutex mu;
  std::string stream;
  auto [sctx, scancel] = Context::WithCancel(Context::Background());
  std::thread reader([&, sctx = sctx] {
    platform::HttpClient client;
    platform::HttpRequest req;
    req.URL = url + "/api/local/events?token=" + token;
    req.OnBody = [&](std::string_view piece) {
      std::lock_guard lock(mu);
      stream += piece;
      return true;
    };
    (void)client.Do(sctx, req);
  });
  auto seen = [&](const std::string& text) {
    std::lock_guard lock(mu);
    return stream.find(text) != std::string::npos;
  };
  ASSERT_TRUE(Soon([&] { return seen(": connected"); }));

  platform::HttpClient client;
  platform::HttpRequest send;
  send.Method = "POST";
  send.URL = url + "/api/local/assistant/chat/send";
  send.Headers = {{"X-Local-Token", token}, {"Content-Type", "application/json"}};
  send.Body = R"({"prompt":"Summarise today","engine":"claude-code"})";
  auto reply = client.Do(Context::Background(), send);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->Status, 200) << reply->Body;
  auto body = *json::Parse(reply->Body);
  EXPECT_EQ(body["chat"]["messages"][1]["status"], "streaming");

  ASSERT_TRUE(Soon([&] { return seen("event: assistant_chat_done"); }));
  ASSERT_TRUE(Soon([&] { return seen("event: desktop_notification"); }));
  {
    std::lock_guard lock(mu);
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
  EXPECT_EQ(calls[0]["cwd"], homes.data.Path("assistant-workspace"));
  auto chat = platform::ReadFile(homes.data.Path("assistant/chats/" + body["chat_id"].get<std::string>() + ".json"));
  ASSERT_TRUE(chat);
  EXPECT_NE(chat->find("\"content\": \"Hello\""), std::string::npos);

  scancel();
  reader.join();
  ::kill(static_cast<pid_t>(gui["pid"].get<int64_t>()), SIGTERM);
  auto ended = desktop.wait_for(std::chrono::seconds(20));
  if (ended != std::future_status::ready) stop();
  EXPECT_EQ(ended, std::future_status::ready);
}

}  // namespace
}  // namespace tl::e2e
#endif

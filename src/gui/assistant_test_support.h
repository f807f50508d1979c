// The set-up the end-to-end tests of the engine jobs (the assistant's chats and reports, the
// relay's analysis) share: a server on a real socket, in English, with a configured reporting
// server, a fake agent tool on the user's path, and a reader of the server's event stream,
// connected before the first request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "gui/assistant_manager.h"
#include "gui/test_support.h"
#include "i18n/i18n.h"
#include "platform/env.h"
#include "testutil/fake_agent.h"
#include "testutil/fake_server.h"
#include "testutil/sse.h"

namespace tl::gui::testing {

using testutil::SSEData;

class EngineServerFixture {
 public:
  // `agentName`: the tool the fake agent stands in for ("claude", "codex"); `apiKey`: the key of
  // the configured reporting server, none configured when empty.
  EngineServerFixture(ServerOptions options, const std::string& agentName, const std::string& apiKey) {
    restoreLang = i18n::WithLang("en");
    options.Language = "en";
    env.Set("PATH", "/usr/bin:/bin");
    env.Unset("APPDATA");
    env.Unset("LOCALAPPDATA");
    fx = std::make_unique<ServerFixture>(options);
    if (!apiKey.empty()) {
      config::Config cfg;
      cfg.ServerURL = reporting.URL();
      cfg.APIKey = apiKey;
      EXPECT_TRUE(config::Save(Home(), cfg));
    }
    agent = std::make_unique<testutil::FakeAgent>(TL_FAKE_AGENT, UserHome() + "/.local/bin", agentName);
    events = std::make_unique<StreamReader>(fx->server->URL() + "/api/local/events?token=" + fx->server->Token());
    EXPECT_TRUE(events->WaitFor(": connected\n\n"));
  }
  ~EngineServerFixture() {
    events.reset();
    fx.reset();
    restoreLang();
  }
  EngineServerFixture(const EngineServerFixture&) = delete;
  EngineServerFixture& operator=(const EngineServerFixture&) = delete;

  std::string Home() const { return fx->server->assistant->dataHome(); }
  std::string UserHome() const { return fx->server->UserHome(); }
  Server& S() { return *fx->server; }

  // A JSON POST with the local token: the status (0 when the call failed) and the reply's JSON.
  std::pair<int, json::Value> Post(const std::string& path, const std::string& body) {
    auto c = fx->Client();
    auto res = c->Post(path, fx->TokenHeader(), body, "application/json");
    if (!res) return {0, json::Value()};
    auto v = json::Parse(res->body);
    return {res->status, v ? *v : json::Value()};
  }

  // The data of the events of that name so far.
  std::vector<json::Value> Named(const std::string& name) { return SSEData(events->Data(), name); }
  // Waits for the n-th event of that name (n from 1) and returns its data; null when it never came.
  json::Value NthEvent(const std::string& name, int n) {
    EXPECT_TRUE(events->WaitFor("event: " + name + "\n", n));
    auto list = Named(name);
    return list.size() >= size_t(n) ? list[size_t(n - 1)] : json::Value();
  }

  testutil::ScopedEnv env;
  std::function<void()> restoreLang;
  testutil::FakeServer reporting;
  std::unique_ptr<ServerFixture> fx;
  std::unique_ptr<testutil::FakeAgent> agent;
  std::unique_ptr<StreamReader> events;
};

// The assistant's: the fake claude answering with its hello stream, key "key-123".
class AssistantFixture : public EngineServerFixture {
 public:
  // `claudeSession`: the session id the fake claude's hello stream reports.
  AssistantFixture(ServerOptions options, const std::string& claudeSession)
      : EngineServerFixture(std::move(options), "claude", "key-123") {
    claude->SetScenario({{"stdout", testutil::FakeAgent::ClaudeHelloStream(claudeSession)}});
  }

  std::unique_ptr<testutil::FakeAgent>& claude = agent;
};

}  // namespace tl::gui::testing

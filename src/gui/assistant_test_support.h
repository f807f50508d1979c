// The set-up the assistant's end-to-end tests share: a server on a real socket, in English, with
// a configured reporting server, the fake claude tool on the user's path, and a reader of the
// server's event stream, connected before the first request.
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

namespace tl::gui::testing {

// The data of each event named `name` in the raw stream, in order (null where it is no JSON).
inline std::vector<json::Value> SSEData(const std::string& raw, const std::string& name) {
  std::vector<json::Value> out;
  for (const auto& block : str::SplitCopy(raw, "\n\n")) {
    std::string ev, data;
    for (const auto& line : str::SplitCopy(block, "\n")) {
      if (line.starts_with("event: ")) ev = line.substr(7);
      if (line.starts_with("data: ")) data = line.substr(6);
    }
    if (ev != name) continue;
    auto v = json::Parse(data);
    out.push_back(v ? *v : json::Value());
  }
  return out;
}

class AssistantFixture {
 public:
  // `claudeSession`: the session id the fake claude's hello stream reports.
  AssistantFixture(ServerOptions options, const std::string& claudeSession) {
    restoreLang = i18n::WithLang("en");
    options.Language = "en";
    env.Set("PATH", "/usr/bin:/bin");
    env.Unset("APPDATA");
    env.Unset("LOCALAPPDATA");
    fx = std::make_unique<ServerFixture>(options);
    config::Config cfg;
    cfg.ServerURL = reporting.URL();
    cfg.APIKey = "key-123";
    EXPECT_TRUE(config::Save(Home(), cfg));
    claude = std::make_unique<testutil::FakeAgent>(TL_FAKE_AGENT, UserHome() + "/.local/bin", "claude");
    claude->SetScenario({{"stdout", testutil::FakeAgent::ClaudeHelloStream(claudeSession)}});
    events = std::make_unique<StreamReader>(fx->server->URL() + "/api/local/events?token=" + fx->server->Token());
    EXPECT_TRUE(events->WaitFor(": connected\n\n"));
  }
  ~AssistantFixture() {
    events.reset();
    fx.reset();
    restoreLang();
  }
  AssistantFixture(const AssistantFixture&) = delete;
  AssistantFixture& operator=(const AssistantFixture&) = delete;

  std::string Home() const { return fx->server->assistant->dataHome(); }
  std::string UserHome() const { return fx->server->UserHome(); }
  Server& S() { return *fx->server; }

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
  std::unique_ptr<testutil::FakeAgent> claude;
  std::unique_ptr<StreamReader> events;
};

}  // namespace tl::gui::testing

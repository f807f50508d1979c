// Test-only: the fixture the agent parsers' tests share. Each test gets its own data home and
// user home, a fake clock and a state store in the data home, and runs hook events through
// Parse as one agent of the organisation "acme".
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "parser/parser.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::parser {

// The text of testdata/<dir>/<name>; "" (and a failed expectation) when it cannot be read.
inline std::string ReadFixture(const std::string& dir, const std::string& name) {
  auto data = platform::ReadFile(std::string(TL_TESTDATA) + "/" + dir + "/" + name);
  EXPECT_TRUE(data.has_value()) << dir << "/" << name;
  return data.value_or("");
}

class AgentParseTest : public ::testing::Test {
 protected:
  AgentParseTest(std::string agentName, int64_t startUnixMs)
      : agent(std::move(agentName)), clock(FromUnixMilli(startUnixMs)) {
    config.Org = "acme";
  }

  const std::string agent;
  testutil::TestHomes homes;
  testutil::FakeClock clock;
  state::Store store = state::NewStore(homes.data().Path("state"));
  config::Config config;  // what every call passes as ParseInput::Config

  ParseOutcome Call(const std::string& event, const json::Value& payload) {
    ParseInput in;
    in.Agent = agent;
    in.Event = event;
    in.Payload = json::Marshal(payload);
    in.Config = config;
    in.Store = store;
    in.Now = clock.AsClock();
    in.UserHome = homes.user_home();
    return Parse(in);
  }
  // The event of a call that must yield one.
  model::Event Event(const std::string& event, const json::Value& payload) {
    auto out = Call(event, payload);
    EXPECT_FALSE(out.Err.has_value());
    EXPECT_TRUE(out.Result.Emit);
    EXPECT_TRUE(out.Result.Event.has_value());
    return out.Result.Event.value_or(model::Event{});
  }
  // The session state saved under key, none when no file was written.
  std::optional<state::SessionState> Stored(const std::string& key) {
    if (!platform::Exists(store.PathFor(agent, key))) return std::nullopt;
    auto s = store.Load(agent, key);
    return s ? std::optional(*s) : std::nullopt;
  }
};

}  // namespace tl::parser

// The first sync with the real back-fill over fixture transcripts of the agents: what it
// uploads in mode "auto", and in mode "ask" only the sessions the consent policy already allows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "config/config.h"
#include "gui/test_support.h"
#include "platform/fs.h"
#include "policy/pending.h"
#include "policy/policy.h"
#include "sync/scan.h"
#include "testutil/fake_server.h"

namespace tl::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const Time kNow = *ParseRFC3339("2026-03-10T08:30:00Z");

std::string at(Time t) { return FormatRFC3339(t); }

class InitialBackfillTest : public ::testing::Test {
 protected:
  InitialBackfillTest() : clock_(kNow) {
    ServerOptions o;
    o.Now = clock_.AsClock();
    o.SkipPersist = true;  // no first-run task: the test starts the run itself
    fx_ = std::make_unique<ServerFixture>(o);
    for (const char* v : {"KESTREL_METRIC_SERVER_URL", "KESTREL_METRIC_API_KEY", "CLAUDE_CONFIG_DIR", "CODEX_HOME"}) {
      fx_->homes.env().Unset(v);
    }
    remote_.Script("POST", testutil::FakeServer::kBatchPath, {testutil::FakeServer::JSONReply(200, json::Value::object())});
    config::Config c;
    c.ServerURL = remote_.URL();
    c.APIKey = "k-1";
    EXPECT_TRUE(config::Save(Home(), c));
    stream_ = std::make_unique<StreamReader>(S().URL() + "/api/local/events?token=" + S().Token());
    EXPECT_TRUE(stream_->WaitFor(": connected\n\n"));
  }
  ~InitialBackfillTest() override {
    stream_.reset();
    fx_.reset();
  }

  Server& S() { return *fx_->server; }
  const std::string& Home() { return fx_->homes.data_home(); }

  // A Claude Code session of `turns` prompt-and-answer pairs, the last one `ago` before now.
  void ClaudeSession(const std::string& id, const std::string& cwd, int turns, std::chrono::hours ago) {
    std::string text;
    Time t = kNow - ago - std::chrono::minutes(2 * turns);
    for (int i = 0; i < turns; ++i) {
      text += json::Marshal(json::Value{{"type", "user"}, {"sessionId", id}, {"cwd", cwd},
                                        {"message", {{"role", "user"}, {"content", fmt::format("step {} of {}", i, id)}}},
                                        {"timestamp", at(t)}}) + "\n";
      t += std::chrono::minutes(1);
      text += json::Marshal(json::Value{{"type", "assistant"},
                                        {"message", {{"id", fmt::format("{}-m{}", id, i)}, {"model", "claude-x"},
                                                     {"content", json::Value::array({{{"type", "text"}, {"text", "done"}}})}}},
                                        {"timestamp", at(t)}}) + "\n";
      t += std::chrono::minutes(1);
    }
    Write(".claude/projects/app/" + id + ".jsonl", text, kNow - ago);
  }
  void CodexSession(const std::string& id, std::chrono::hours ago) {
    Time t = kNow - ago - std::chrono::minutes(1);
    std::string text =
        json::Marshal(json::Value{{"timestamp", at(t)}, {"type", "session_meta"},
                                  {"payload", {{"id", id}, {"cwd", "/w/app"}, {"model", "gpt-5"}}}}) + "\n" +
        json::Marshal(json::Value{{"timestamp", at(t)}, {"type", "event_msg"},
                                  {"payload", {{"type", "user_message"}, {"message", "build it"}}}}) + "\n" +
        json::Marshal(json::Value{{"timestamp", at(t + std::chrono::seconds(30))}, {"type", "event_msg"},
                                  {"payload", {{"type", "agent_message"}, {"message", "built"}}}}) + "\n";
    Write(".codex/sessions/2026/03/09/rollout-" + id + ".jsonl", text, kNow - ago);
  }
  void Write(const std::string& rel, const std::string& text, Time mod) {
    auto p = fx_->homes.user().Write(rel, text);
    ASSERT_TRUE(platform::SetModTime(p, mod));
  }

  // session id -> events the fake received for it.
  std::map<std::string, int> Uploaded(size_t* batches = nullptr) {
    std::map<std::string, int> out;
    auto reqs = remote_.RequestsTo("POST", testutil::FakeServer::kBatchPath);
    if (batches) *batches = reqs.size();
    for (const auto& r : reqs) {
      auto evs = testutil::FakeServer::BatchEvents(r);
      EXPECT_LE(evs.size(), 50u);
      for (const auto& e : evs) ++out[e["session_id"].get<std::string>()];
    }
    return out;
  }

  testutil::FakeClock clock_;
  testutil::FakeServer remote_;
  std::unique_ptr<ServerFixture> fx_;
  std::unique_ptr<StreamReader> stream_;
};

TEST_F(InitialBackfillTest, AutoModeUploadsTheLastThirtyDays) {
  ASSERT_TRUE(policy::UpdatePolicy(Home(), [](policy::Policy& p) {
    p.FrontendEnabled = true;
    p.UploadMode = "auto";
  }));
  ClaudeSession("c-long", "/w/app", 55, std::chrono::hours(30));
  CodexSession("x-1", std::chrono::hours(5));
  ClaudeSession("c-old", "/w/app", 1, std::chrono::hours(24 * 40));  // outside the window

  auto [st, ran] = S().runInitialSyncIfNeeded(Context::Background());
  ASSERT_TRUE(ran);
  const std::string want =
      R"({"running":false,"completed":true,"days":30,"sessions_synced":2,"events_queued":56,)"
      R"("events_uploaded":56,"completed_at":"2026-03-10T08:30:00Z"})";
  EXPECT_EQ(json::Marshal(ToJSON(st)), want);
  size_t batches = 0;
  EXPECT_EQ(Uploaded(&batches), (std::map<std::string, int>{{"c-long", 55}, {"x-1", 1}}));
  EXPECT_EQ(batches, 2u);
  EXPECT_EQ(config::LoadFileFrom(Home()).config.InitialSyncAt, "2026-03-10T08:30:00Z");

  ASSERT_TRUE(stream_->WaitFor("event: initial_sync_done\n"));
  const std::string data = stream_->Data();
  size_t started = data.find("event: initial_sync_started\ndata: {\"days\":30}\n");
  ASSERT_NE(started, std::string::npos) << data;
  EXPECT_LT(started, data.find("event: initial_sync_done\ndata: " + want + "\n"));
  EXPECT_EQ(json::Marshal(BodyJSON(S().mux().Serve(MakeRequest("GET", "/api/local/status")))["initial_sync"]), want);
}

TEST_F(InitialBackfillTest, AskModeUploadsOnlyWhatThePolicyAllows) {
  ClaudeSession("s-allow", "/w/app", 2, std::chrono::hours(10));
  ClaudeSession("s-rule", "/w/ruled", 1, std::chrono::hours(9));
  ClaudeSession("s-none", "/w/app", 1, std::chrono::hours(8));
  ClaudeSession("s-held", "/w/app", 1, std::chrono::hours(7));
  model::Event held = HeldClaudeEvent("held-1", "s-held", "UserPromptSubmit", "/w/app", "step 0 of s-held");
  ASSERT_TRUE(policy::StagePendingEvent(Home(), kNow, held));
  ASSERT_TRUE(policy::UpdatePolicy(Home(), [](policy::Policy& p) {
    p.FrontendEnabled = true;
    p.UploadMode = "ask";
    policy::SessionDecision d;
    d.SessionKey = "claude-code:s-allow";
    d.AgentType = "claude-code";
    d.SessionID = "s-allow";
    d.Decision = "allow";
    p.SessionDecisions[d.SessionKey] = d;
    policy::ProjectRule r;
    r.Path = "/w/ruled";
    r.Decision = "allow";
    p.ProjectRules.push_back(r);
  }));

  auto [st, ran] = S().runInitialSyncIfNeeded(Context::Background());
  ASSERT_TRUE(ran);
  EXPECT_TRUE(st.Completed);
  EXPECT_EQ(st.SessionsSynced, 2);
  EXPECT_EQ(st.EventsQueued, 3);
  EXPECT_EQ(Uploaded(), (std::map<std::string, int>{{"s-allow", 2}, {"s-rule", 1}}));

  const policy::Policy pol = policy::LoadFrom(Home()).policy;
  std::set<std::string> decided;
  for (const auto& [k, d] : pol.SessionDecisions) {
    EXPECT_EQ(d.Decision, "allow") << k;
    decided.insert(k);
  }
  EXPECT_EQ(decided, (std::set<std::string>{"claude-code:s-allow", "claude-code:s-rule"}));
  auto pending = policy::ListPendingSessions(Home());
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].SessionKey, "claude-code:s-held");

  sync::ScanOptions so;
  so.HomeDir = Home();
  so.UserHome = fx_->homes.user_home();
  so.Days = 30;
  so.Now = clock_.AsClock();
  auto scan = sync::ScanLocalSessions(so);
  ASSERT_TRUE(scan.has_value());
  std::map<std::string, std::string> status;
  for (const auto& item : scan->Sessions) status[item.SessionID] = item.SyncStatus;
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"s-allow", "synced"}, {"s-rule", "synced"}, {"s-none", "unsynced"}, {"s-held", "unsynced"}}));
}

}  // namespace
}  // namespace tl::gui::testing

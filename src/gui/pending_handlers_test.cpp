#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "config/config.h"
#include "gui/test_support.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "policy/pending.h"
#include "policy/policy.h"
#include "queue/queue.h"
#include "testutil/fake_server.h"

namespace tl::gui {
namespace {

using testing::BodyJSON;
using testing::Eventually;
using testing::MakeRequest;
using testing::ServerFixture;
using testing::StreamReader;
using ::testing::HasSubstr;

const Time kT0 = *ParseRFC3339("2024-06-01T10:00:00Z");

model::Event HeldEvent(const std::string& uid, const std::string& session, const std::string& hook,
                       const std::string& workspace = "/work/app") {
  return testing::HeldClaudeEvent(uid, session, hook, workspace, "fix the login page");
}

class PendingHandlersTest : public ::testing::Test {
 protected:
  explicit PendingHandlersTest(std::shared_ptr<tray::Controller> tray = nullptr) : fx_(Options(tray)) {
    stream_ = std::make_unique<StreamReader>(fx_.server->URL() + "/api/local/events?token=" + fx_.server->Token());
    EXPECT_TRUE(stream_->WaitFor(": connected\n\n"));
  }

  static ServerOptions Options(std::shared_ptr<tray::Controller> tray) {
    ServerOptions o;
    o.Tray = std::move(tray);
    o.Now = [] { return kT0; };
    return o;
  }

  const std::string& Home() { return fx_.homes.data_home(); }
  Server& S() { return *fx_.server; }

  void Stage(const model::Event& e, Time at = kT0) {
    auto r = policy::StagePendingEvent(Home(), at, e);
    ASSERT_TRUE(r) << r.error().message();
  }
  void Configure(const std::string& serverURL) {
    config::Config cfg;
    cfg.ServerURL = serverURL;
    cfg.APIKey = "k-1";
    ASSERT_TRUE(config::Save(Home(), cfg));
  }
  int Queued() {
    auto q = queue::New(Home());
    auto n = q ? q->Count() : Result<int>(0);
    return n ? *n : -1;
  }
  Reply Post(const std::string& path, const std::string& body) {
    Request req = MakeRequest("POST", path, body);
    if (path == "/api/local/pending/resolve") return S().handlePendingResolve(req);
    if (path == "/api/local/pending/dismiss") return S().handlePendingDismiss(req);
    return S().handleNotifyConsent(req);
  }

  ServerFixture fx_;
  std::unique_ptr<StreamReader> stream_;
};

TEST_F(PendingHandlersTest, ListIsNewestFirstAndNeverNull) {
  Reply r = S().handlePendingList(MakeRequest("GET", "/api/local/pending"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"pending\":[]}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");

  Stage(HeldEvent("evt_1", "s-old", "prompt_submit"), kT0);
  Stage(HeldEvent("evt_2", "s-new", "prompt_submit"), kT0 + std::chrono::minutes(5));
  json::Value list = BodyJSON(S().handlePendingList(MakeRequest("GET", "/api/local/pending")))["pending"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["session_key"], "claude-code:s-new");
  EXPECT_EQ(list[1]["session_key"], "claude-code:s-old");

  EXPECT_EQ(S().handlePendingList(MakeRequest("POST", "/api/local/pending")).Status, 405);
}

TEST_F(PendingHandlersTest, DetailShowsTheHeldSessionWithPolicyAndLanguages) {
  Stage(HeldEvent("evt_1", "s1", "prompt_submit"));
  Stage(HeldEvent("evt_2", "s1", "turn_complete"));
  config::Config cfg;
  cfg.Language = "en";
  ASSERT_TRUE(config::Save(Home(), cfg));

  Reply r = S().handlePendingDetail(MakeRequest("GET", "/api/local/pending/detail?session_key= claude-code:s1 "));
  ASSERT_EQ(r.Status, 200) << r.Body;
  json::Value v = BodyJSON(r);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "events", "policy", "language", "resolved_language"}));
  EXPECT_EQ(v["session"]["session_key"], "claude-code:s1");
  ASSERT_EQ(v["events"].size(), 2u);
  EXPECT_EQ(v["events"][1]["event_uid"], "evt_2");
  EXPECT_EQ(v["policy"]["upload_mode"], "auto");
  EXPECT_EQ(v["language"], "en");
  EXPECT_EQ(v["resolved_language"], i18n::Current());

  // Without an events file the events are null.
  ASSERT_TRUE(platform::RemoveFile(
      platform::JoinPath(platform::JoinPath(platform::JoinPath(Home(), "pending"), crypto::Sha256Hex("claude-code:s1")),
                         "events.jsonl")));
  v = BodyJSON(S().handlePendingDetail(MakeRequest("GET", "/api/local/pending/detail?session_key=claude-code:s1")));
  EXPECT_TRUE(v["events"].is_null());
}

TEST_F(PendingHandlersTest, DetailRefusals) {
  Reply blank = S().handlePendingDetail(MakeRequest("GET", "/api/local/pending/detail?session_key="));
  EXPECT_EQ(blank.Status, 400);
  EXPECT_EQ(BodyJSON(blank)["error"], "session_key is required");
  Reply missing = S().handlePendingDetail(MakeRequest("GET", "/api/local/pending/detail?session_key=codex:nope"));
  EXPECT_EQ(missing.Status, 404);
  EXPECT_THAT(BodyJSON(missing)["error"].get<std::string>(), HasSubstr("pending session codex:nope"));
  EXPECT_EQ(S().handlePendingDetail(MakeRequest("POST", "/api/local/pending/detail")).Status, 405);
}

TEST_F(PendingHandlersTest, ResolveRefusals) {
  Stage(HeldEvent("evt_1", "s1", "prompt_submit"));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"{not json", 400, "invalid JSON body"},
      {R"({"session_key":"claude-code:s1","allow_session":"yes"})", 400, "invalid JSON body"},
      {R"({"session_key":"   ","allow_session":true})", 400, "session_key is required"},
      {"", 400, "session_key is required"},
      {R"({"session_key":"claude-code:s1","project_decision":" allow"})", 400, "invalid project_decision"},
      {R"({"session_key":"claude-code:s1","project_decision":"Allow"})", 400, "invalid project_decision"},
  };
  for (const auto& tc : cases) {
    Reply r = Post("/api/local/pending/resolve", tc.body);
    EXPECT_EQ(r.Status, tc.status) << tc.body;
    EXPECT_EQ(BodyJSON(r)["error"], tc.error) << tc.body;
  }
  // Nothing was decided by the refusals.
  EXPECT_TRUE(policy::GetPendingSession(Home(), "claude-code:s1"));
  EXPECT_EQ(S().handlePendingResolve(MakeRequest("GET", "/api/local/pending/resolve")).Status, 405);

  // A session resolved already (or never held) is gone.
  Reply gone = Post("/api/local/pending/resolve", R"({"session_key":"claude-code:other","allow_session":true})");
  EXPECT_EQ(gone.Status, 404);
  EXPECT_THAT(BodyJSON(gone)["error"].get<std::string>(), HasSubstr("pending session claude-code:other: "));
}

TEST_F(PendingHandlersTest, AllowQueuesTheHeldEventsAndUploadsThem) {
  testutil::FakeServer reporting;
  Configure(reporting.URL());
  Stage(HeldEvent("evt_1", "s1", "prompt_submit"));
  Stage(HeldEvent("evt_2", "s1", "turn_complete"));
  Stage(HeldEvent("evt_9", "s2", "prompt_submit"));

  Reply r = Post("/api/local/pending/resolve",
                 R"({"session_key":"  claude-code:s1 ","allow_session":true,"project_decision":"allow"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  json::Value v = BodyJSON(r);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["enqueued_count"], 2);
  EXPECT_EQ(v["pending_count"], 1);
  EXPECT_EQ(v["policy"]["session_decisions"]["claude-code:s1"]["decision"], "allow");
  EXPECT_EQ(v["policy"]["project_rules"][0]["decision"], "allow");
  EXPECT_EQ(v["policy"]["project_rules"][0]["project_key"], "github.com/acme/app");

  ASSERT_TRUE(stream_->WaitFor(
      "event: consent_resolved\n"
      R"(data: {"session_key":"claude-code:s1","allow_session":true,"project_decision":"allow"})"));
  EXPECT_TRUE(stream_->WaitFor("event: state_changed\n"));

  // The consent flush delivers them and empties the queue.
  ASSERT_TRUE(Eventually([&] { return Queued() == 0 && !reporting.RequestsTo("POST", testutil::FakeServer::kBatchPath).empty(); }));
  auto batch = reporting.RequestsTo("POST", testutil::FakeServer::kBatchPath)[0];
  EXPECT_EQ(batch.Header("Authorization"), "Bearer k-1");
  auto sent = testutil::FakeServer::BatchEvents(batch);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["event_uid"], "evt_1");
  EXPECT_EQ(sent[1]["event_uid"], "evt_2");
}

TEST_F(PendingHandlersTest, DenyAndAskWriteNoUploadAndAskWritesNoRule) {
  Stage(HeldEvent("evt_1", "s1", "prompt_submit"));
  Stage(HeldEvent("evt_2", "s2", "prompt_submit"));
  Reply deny = Post("/api/local/pending/resolve", R"({"session_key":"claude-code:s1","allow_session":false})");
  ASSERT_EQ(deny.Status, 200) << deny.Body;
  EXPECT_EQ(BodyJSON(deny)["enqueued_count"], 0);
  EXPECT_EQ(BodyJSON(deny)["policy"]["session_decisions"]["claude-code:s1"]["decision"], "deny");
  EXPECT_EQ(Queued(), 0);

  Reply ask = Post("/api/local/pending/resolve",
                   R"({"session_key":"claude-code:s2","allow_session":false,"project_decision":"ask"})");
  ASSERT_EQ(ask.Status, 200) << ask.Body;
  EXPECT_EQ(BodyJSON(ask)["pending_count"], 0);
  EXPECT_FALSE(BodyJSON(ask)["policy"].contains("project_rules"));
}

TEST_F(PendingHandlersTest, AllowWithoutServerAddressQueuesAndUploadsNothing) {
  Configure("   ");
  Stage(HeldEvent("evt_1", "s1", "prompt_submit"));
  // The environment's address would otherwise fill in the blank one.
  fx_.homes.env().Set("KESTREL_METRIC_SERVER_URL", "");
  Reply r = Post("/api/local/pending/resolve", R"({"session_key":"claude-code:s1","allow_session":true})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["enqueued_count"], 1);
  EXPECT_EQ(Queued(), 1);
}

TEST_F(PendingHandlersTest, DismissOnlyAnnounces) {
  Stage(HeldEvent("evt_1", "s1", "prompt_submit"));
  Reply r = Post("/api/local/pending/dismiss", "");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"ok\":true}\n");
  ASSERT_TRUE(stream_->WaitFor("event: consent_dismissed\ndata: {\"session_key\":\"\"}\n\n"));

  EXPECT_EQ(Post("/api/local/pending/dismiss", R"({"session_key":" claude-code:s1 "})").Status, 200);
  ASSERT_TRUE(stream_->WaitFor("data: {\"session_key\":\"claude-code:s1\"}\n\n"));
  EXPECT_TRUE(policy::GetPendingSession(Home(), "claude-code:s1")) << "the session stays held";
  EXPECT_EQ(Post("/api/local/pending/dismiss", "[1").Status, 400);
}

TEST_F(PendingHandlersTest, NotifyWithoutTrayStillAnnounces) {
  Reply r = Post("/api/local/notify/consent", R"({"session_key":"  codex:s9 ","title":"t","project_path":"/p"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["ok"], true);
  ASSERT_TRUE(stream_->WaitFor(
      "event: consent_requested\ndata: {\"session_key\":\"  codex:s9 \",\"title\":\"t\",\"project_path\":\"/p\"}\n\n"));

  Reply blank = Post("/api/local/notify/consent", R"({"session_key":" "})");
  EXPECT_EQ(blank.Status, 400);
  EXPECT_EQ(BodyJSON(blank)["error"], "session_key is required");
  EXPECT_EQ(Post("/api/local/notify/consent", "nope").Status, 400);
}

class PendingWithTrayTest : public PendingHandlersTest {
 protected:
  PendingWithTrayTest() : PendingHandlersTest(MakeTray()) {}
  static std::shared_ptr<tray::Controller> MakeTray() {
    return std::make_shared<tray::HeadlessController>("", "", tray::Callbacks{});
  }
  tray::HeadlessController& Tray() { return static_cast<tray::HeadlessController&>(*S().trayController()); }
};

TEST_F(PendingWithTrayTest, NotifyPopsUpTheConsentWithTheKeyAsSent) {
  Reply r = Post("/api/local/notify/consent", R"({"session_key":" codex:s9 ","title":"Fix login","project_path":"/p"})");
  ASSERT_EQ(r.Status, 200);
  ASSERT_TRUE(Eventually([&] { return !Tray().Consents().empty(); }));
  auto c = Tray().Consents()[0];
  EXPECT_EQ(c.sessionKey, " codex:s9 ");
  EXPECT_EQ(c.title, "Fix login");
  EXPECT_EQ(c.projectPath, "/p");
  ASSERT_TRUE(stream_->WaitFor("event: state_changed\n"));
}

}  // namespace
}  // namespace tl::gui

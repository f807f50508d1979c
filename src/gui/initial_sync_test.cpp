// The first sync of 30 days: when it runs, its single flight, its flush, the initial_sync_at
// mark and its events, with the back-fill replaced by a stand-in that queues what the case
// needs (the real back-fill is covered end to end with the built binary).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "config/config.h"
#include "gui/auth_test_support.h"
#include "gui/test_support.h"
#include "policy/policy.h"
#include "queue/queue.h"
#include "testutil/fake_server.h"

namespace tl::gui::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const Time kT0 = *ParseRFC3339("2026-03-10T08:30:00Z");

// A server that starts no background work (the tests call the first sync themselves), with a
// fixed clock and an open event stream.
class InitialSyncTest : public ::testing::Test {
 protected:
  InitialSyncTest() : clock_(kT0) {
    ServerOptions o;
    o.Now = clock_.AsClock();
    o.SkipPersist = true;
    fx_ = std::make_unique<ServerFixture>(o);
    for (const char* v : {"KESTREL_METRIC_SERVER_URL", "KESTREL_METRIC_API_KEY"}) fx_->homes.env().Unset(v);
    stream_ = std::make_unique<StreamReader>(S().URL() + "/api/local/events?token=" + S().Token());
    EXPECT_TRUE(stream_->WaitFor(": connected\n\n"));
    remote_.Script("POST", testutil::FakeServer::kBatchPath, {testutil::FakeServer::JSONReply(200, json::Value::object())});
  }
  ~InitialSyncTest() override {
    stream_.reset();
    fx_.reset();
  }

  Server& S() { return *fx_->server; }
  const std::string& Home() { return fx_->homes.data_home(); }

  void SaveConfig(const std::string& serverURL, const std::string& key, const std::string& syncAt = "") {
    config::Config c = config::LoadFileFrom(Home()).config;
    c.ServerURL = serverURL;
    c.APIKey = key;
    c.InitialSyncAt = syncAt;
    ASSERT_TRUE(config::Save(Home(), c));
  }
  config::Config FileConfig() { return config::LoadFileFrom(Home()).config; }

  // A stand-in back-fill that queues `events` events, counts its calls and then runs `then`.
  void UseBackfill(int events, std::optional<Error> err = std::nullopt,
                   std::function<void(const Context&, const initialBackfillRequest&)> then = nullptr) {
    S().setInitialBackfill([this, events, err, then](const Context& ctx, const initialBackfillRequest& req) {
      ++calls_;
      {
        std::lock_guard lock(reqMu_);
        lastReq_ = req;
      }
      initialBackfillResult r;
      auto q = queue::New(req.HomeDir);
      EXPECT_TRUE(q.has_value());
      for (int i = 0; i < events && q; ++i) {
        if (q->Enqueue(HeldClaudeEvent(fmt::format("uid-{}", i), "s-1", "Stop", "", "prompt"))) ++r.EventsQueued;
      }
      r.SessionsScanned = events > 0 ? 2 : 0;
      r.Err = err;
      if (then) then(ctx, req);
      return r;
    });
  }
  size_t BatchRequests() { return remote_.RequestsTo("POST", testutil::FakeServer::kBatchPath).size(); }
  std::string Status() { return json::Marshal(ToJSON(S().getInitialSyncStatus())); }

  testutil::FakeClock clock_;
  testutil::FakeServer remote_;
  std::unique_ptr<ServerFixture> fx_;
  std::unique_ptr<StreamReader> stream_;
  std::atomic<int> calls_{0};
  std::mutex reqMu_;
  initialBackfillRequest lastReq_;
};

TEST_F(InitialSyncTest, NotDueStartsNothing) {
  struct Case {
    const char* name;
    std::string server;
    std::string key;
    std::string syncAt;
    std::function<void(policy::Policy&)> pol;
  };
  const std::string url = remote_.URL();
  const std::vector<Case> cases = {
      {"no key", url, "  ", "", nullptr},
      {"no server", " ", "k-1", "", nullptr},
      {"already synced", url, "k-1", "2026-03-01T00:00:00Z", nullptr},
      {"manual with the front end on", url, "k-1", "",
       [](policy::Policy& p) {
         p.FrontendEnabled = true;
         p.UploadMode = "manual";
       }},
      {"paused with the front end on", url, "k-1", "",
       [](policy::Policy& p) {
         p.FrontendEnabled = true;
         p.PausedUntil = "2026-03-10T09:00:00Z";
       }},
  };
  UseBackfill(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaveConfig(c.server, c.key, c.syncAt);
    ASSERT_TRUE(policy::UpdatePolicy(Home(), [&](policy::Policy& p) {
      p = policy::Policy{};
      if (c.pol) c.pol(p);
    }));
    auto [st, ran] = S().runInitialSyncIfNeeded(Context::Background());
    EXPECT_FALSE(ran);
    EXPECT_EQ(json::Marshal(ToJSON(st)), R"({"running":false,"completed":false})");
    S().triggerInitialSyncAsync(Context::Background());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls_.load(), 0);
    EXPECT_EQ(Status(), R"({"running":false,"completed":false})");
    EXPECT_EQ(FileConfig().InitialSyncAt, c.syncAt);
  }
  EXPECT_THAT(stream_->Data(), Not(HasSubstr("initial_sync")));
  EXPECT_EQ(BatchRequests(), 0u);
}

TEST_F(InitialSyncTest, FrontEndOffIgnoresModeAndPause) {
  // Without the front end, manual mode and a pause are not the user's choices yet.
  ASSERT_TRUE(policy::UpdatePolicy(Home(), [](policy::Policy& p) {
    p.FrontendEnabled = false;
    p.UploadMode = "manual";
    p.PausedUntil = "2026-03-10T09:00:00Z";
  }));
  SaveConfig(remote_.URL(), "k-1");
  UseBackfill(0);
  EXPECT_TRUE(S().runInitialSyncIfNeeded(Context::Background()).second);
  EXPECT_FALSE(lastReq_.AllowedOnly);
}

TEST_F(InitialSyncTest, OnlyAllowedSessionsUnlessTheModeIsAuto) {
  SaveConfig(remote_.URL(), "k-1");
  UseBackfill(0);
  for (auto [mode, allowedOnly] : std::vector<std::pair<std::string, bool>>{{"ask", true}, {"auto", false}}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(policy::UpdatePolicy(Home(), [mode = mode](policy::Policy& p) {
      p.FrontendEnabled = true;
      p.UploadMode = mode;
    }));
    SaveConfig(remote_.URL(), "k-1");
    ASSERT_TRUE(S().runInitialSyncIfNeeded(Context::Background()).second);
    std::lock_guard lock(reqMu_);
    EXPECT_EQ(lastReq_.AllowedOnly, allowedOnly);
    EXPECT_EQ(lastReq_.Days, 30);
    EXPECT_EQ(lastReq_.HomeDir, Home());
    EXPECT_EQ(lastReq_.Config.APIKey, "k-1");
  }
}

TEST_F(InitialSyncTest, UploadsMarksAndReports) {
  SaveConfig(remote_.URL() + "/", "k-1");
  UseBackfill(120);
  auto [st, ran] = S().runInitialSyncIfNeeded(Context::Background());
  ASSERT_TRUE(ran);
  const std::string want =
      R"({"running":false,"completed":true,"days":30,"sessions_synced":2,"events_queued":120,)"
      R"("events_uploaded":120,"completed_at":"2026-03-10T08:30:00Z"})";
  EXPECT_EQ(json::Marshal(ToJSON(st)), want);
  EXPECT_EQ(Status(), want);
  EXPECT_EQ(FileConfig().InitialSyncAt, "2026-03-10T08:30:00Z");

  auto batches = remote_.RequestsTo("POST", testutil::FakeServer::kBatchPath);
  ASSERT_EQ(batches.size(), 3u);
  size_t total = 0;
  for (const auto& b : batches) {
    EXPECT_LE(testutil::FakeServer::BatchEvents(b).size(), 50u);
    EXPECT_EQ(b.Header("Authorization"), "Bearer k-1");
    total += testutil::FakeServer::BatchEvents(b).size();
  }
  EXPECT_EQ(total, 120u);

  ASSERT_TRUE(stream_->WaitFor("event: initial_sync_done\n"));
  const std::string data = stream_->Data();
  size_t started = data.find("event: initial_sync_started\ndata: {\"days\":30}\n");
  size_t done = data.find("event: initial_sync_done\ndata: " + want + "\n");
  ASSERT_NE(started, std::string::npos) << data;
  ASSERT_NE(done, std::string::npos) << data;
  EXPECT_LT(started, done);
  EXPECT_TRUE(stream_->WaitFor("event: state_changed\n"));

  // The status reply carries the same record.
  auto status = BodyJSON(S().mux().Serve(MakeRequest("GET", "/api/local/status")));
  EXPECT_EQ(json::Marshal(status["initial_sync"]), want);

  // Marked: nothing runs again.
  EXPECT_FALSE(S().runInitialSyncIfNeeded(Context::Background()).second);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(InitialSyncTest, FlushOutcomes) {
  struct Case {
    const char* name;
    int events;
    std::function<void(testutil::FakeServer&)> serve;
    bool holdLock;
    std::string want;  // the status without completed_at
  };
  const std::vector<Case> cases = {
      {"nothing queued: no flush", 0, nullptr, false, R"({"running":false,"completed":true,"days":30})"},
      {"refused upload", 3,
       [](testutil::FakeServer& f) {
         f.Script("POST", testutil::FakeServer::kBatchPath,
                  {testutil::FakeServer::Refusal(503, testutil::FakeServer::ErrorShape::PlainText, "down")});
       },
       false,
       R"({"running":false,"completed":true,"days":30,"sessions_synced":2,"events_queued":3,"remaining_queue":3,)"
       R"("error":"upload failed: status 503: down"})"},
      {"flush lock held elsewhere", 3, nullptr, true,
       R"({"running":false,"completed":true,"days":30,"sessions_synced":2,"events_queued":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeServer remote;
    remote.Script("POST", testutil::FakeServer::kBatchPath, {testutil::FakeServer::JSONReply(200, json::Value::object())});
    if (c.serve) c.serve(remote);
    SaveConfig(remote.URL(), "k-1");
    auto q = queue::New(Home());
    ASSERT_TRUE(q.has_value());
    std::optional<queue::FlushLock> held;
    if (c.holdLock) {
      auto l = q->TryLock();
      ASSERT_TRUE(l.has_value() && l->Acquired());
      held.emplace(std::move(*l));
    }
    UseBackfill(c.events);
    auto [st, ran] = S().runInitialSyncIfNeeded(Context::Background());
    ASSERT_TRUE(ran);
    st.CompletedAt.clear();
    EXPECT_EQ(json::Marshal(ToJSON(st)), c.want);
    // A failed or skipped upload still marks the sync: a later flush sends what is queued.
    EXPECT_EQ(FileConfig().InitialSyncAt, "2026-03-10T08:30:00Z");
    if (c.events == 0 || c.holdLock) {
      EXPECT_EQ(remote.RequestsTo("POST", testutil::FakeServer::kBatchPath).size(), 0u);
    }
    held.reset();
    // Empty the queue for the next case.
    std::vector<std::string> files;
    for (const auto& item : q->List().value_or(std::vector<queue::Item>{})) files.push_back(item.Path);
    (void)q->Remove(files);
  }
}

TEST_F(InitialSyncTest, NoMarkWhenTheRunDidNotEarnIt) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    std::function<void(const Context&, const initialBackfillRequest&)> during;
    bool cancel;
    bool wantMark;
  };
  std::string url = remote_.URL();
  Context::CancelFunc cancel;
  const std::vector<Case> cases = {
      {"back-fill error", Error("scan failed: boom"), nullptr, false, false},
      {"key changed during the run", std::nullopt,
       [this, url](const Context&, const initialBackfillRequest&) { SaveConfig(url, "k-2"); }, false, false},
      {"server changed during the run", std::nullopt,
       [this](const Context&, const initialBackfillRequest&) { SaveConfig("http://127.0.0.1:1", "k-1"); }, false,
       false},
      {"only a trailing slash added", std::nullopt,
       [this, url](const Context&, const initialBackfillRequest&) { SaveConfig(url + "//", "k-1"); }, false, true},
      {"run cancelled", std::nullopt, nullptr, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaveConfig(url, "k-1");
    auto [ctx, cancelRun] = Context::WithCancel(Context::Background());
    auto during = c.during;
    if (c.cancel) during = [cancelRun = cancelRun](const Context&, const initialBackfillRequest&) { cancelRun(); };
    UseBackfill(0, c.err, during);
    auto [st, ran] = S().runInitialSyncIfNeeded(ctx);
    cancelRun();
    ASSERT_TRUE(ran);
    EXPECT_EQ(FileConfig().InitialSyncAt.empty(), !c.wantMark);
    EXPECT_EQ(st.Completed, !c.err.has_value());
    if (c.err) {
      EXPECT_EQ(st.Error, "scan failed: boom");
      EXPECT_THAT(Status(), HasSubstr(R"("completed":false,"days":30,"error":"scan failed: boom")"));
    }
  }
  EXPECT_EQ(BatchRequests(), 0u);
}

TEST_F(InitialSyncTest, MarkFromTheEnvironmentKeepsTheKeyOutOfTheFile) {
  SaveConfig(remote_.URL(), "");
  fx_->homes.env().Set("KESTREL_METRIC_API_KEY", "env-key-1");
  UseBackfill(2);
  ASSERT_TRUE(S().runInitialSyncIfNeeded(Context::Background()).second);
  EXPECT_EQ(BatchRequests(), 1u);
  const config::Config file = FileConfig();
  EXPECT_EQ(file.InitialSyncAt, "2026-03-10T08:30:00Z");
  EXPECT_EQ(file.APIKey, "");
  auto text = platform::ReadFile(*config::ConfigPath(Home()));
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, Not(HasSubstr("env-key-1")));
}

TEST_F(InitialSyncTest, ConcurrentTriggersRunOnce) {
  SaveConfig(remote_.URL(), "k-1");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch entered(1);
  UseBackfill(0, std::nullopt, [&](const Context&, const initialBackfillRequest&) {
    entered.count_down();
    released.wait();
  });
  auto first = std::async(std::launch::async, [&] { return S().runInitialSyncIfNeeded(Context::Background()); });
  entered.wait();
  auto [st, ran] = S().runInitialSyncIfNeeded(Context::Background());
  EXPECT_FALSE(ran);
  EXPECT_EQ(json::Marshal(ToJSON(st)), R"({"running":true,"completed":false,"days":30})");
  EXPECT_EQ(Status(), R"({"running":true,"completed":false,"days":30})");
  // The asynchronous trigger during the run does not start a second one either.
  S().triggerInitialSyncAsync(Context::Background());
  release.set_value();
  EXPECT_TRUE(first.get().second);
  EXPECT_TRUE(Eventually([&] { return !S().getInitialSyncStatus().Running; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(stream_->Data().find("initial_sync_started"), stream_->Data().rfind("initial_sync_started"));
}

// The first-run task of Start runs the first sync after the agents' connection, and Shutdown
// waits for a run in progress until its deadline; the run's context has ended, so it earns no mark.
TEST(InitialSyncStart, StartRunsItAndShutdownWaitsForIt) {
  testutil::TestHomes homes;
  for (const char* v : {"KESTREL_METRIC_SERVER_URL", "KESTREL_METRIC_API_KEY"}) homes.env().Unset(v);
  testutil::FakeServer remote;
  config::Config c;
  c.ServerURL = remote.URL();
  c.APIKey = "k-1";
  ASSERT_TRUE(config::Save(homes.data_home(), c));
  ServerOptions o;
  o.HomeDir = homes.data_home();
  o.UserHome = homes.user_home();
  o.Executable = homes.user().Path("absent/trace-loom-gui");
  auto made = Server::NewServer(o);
  ASSERT_TRUE(made.has_value());
  auto server = *made;
  server->SetDesktopNotifier(nullptr);
  std::atomic<bool> entered{false}, finished{false};
  server->setInitialBackfill([&](const Context& ctx, const initialBackfillRequest&) {
    entered = true;
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
    return initialBackfillResult{};
  });
  ASSERT_TRUE(server->Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  EXPECT_TRUE(policy::LoadFrom(homes.data_home()).policy.InitialConnectDone);
  EXPECT_EQ(json::Marshal(ToJSON(server->getInitialSyncStatus())), R"({"running":true,"completed":false,"days":30})");

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  EXPECT_TRUE(server->Shutdown(ctx));
  cancel();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(config::LoadFileFrom(homes.data_home()).config.InitialSyncAt, "");
  EXPECT_FALSE(server->getInitialSyncStatus().Running);

  // A run that outlives the deadline does not hold Shutdown past it.
  auto again = Server::NewServer(o);
  ASSERT_TRUE(again.has_value());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stuck{false};
  (*again)->setInitialBackfill([&](const Context&, const initialBackfillRequest&) {
    stuck = true;
    released.wait();
    return initialBackfillResult{};
  });
  ASSERT_TRUE((*again)->Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return stuck.load(); }));
  auto [short_, cancelShort] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  (void)(*again)->Shutdown(short_);
  cancelShort();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return !(*again)->getInitialSyncStatus().Running; }));
  EXPECT_EQ(config::LoadFileFrom(homes.data_home()).config.InitialSyncAt, "");
}

// A sign-in completed through the routes starts the first sync when none is marked.
class InitialSyncSignInTest : public AuthTest {
 protected:
  void ServeExchange() {
    testutil::FakeServer::CLILoginScript s;
    s.Config = ApprovedAccount();
    s.ExchangeCode = "TL-AAAA-BBBB";
    remote_.ServeCLILogin(s);
    remote_.ServeIdentity(kApprovedKey, json::Value{{"id", "u-1"}, {"name", "Ann"}});
  }
};

TEST_F(InitialSyncSignInTest, CodeSignInStartsTheRun) {
  ServeExchange();
  std::atomic<int> calls{0};
  S().setInitialBackfill([&](const Context&, const initialBackfillRequest& req) {
    EXPECT_EQ(req.Config.APIKey, kApprovedKey);
    ++calls;
    return initialBackfillResult{};
  });
  SaveConfig(remote_.URL(), "");
  Reply r = Call("POST", "/api/local/auth/exchange", R"({"exchange_code":"TL-AAAA-BBBB"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  ASSERT_TRUE(stream_->WaitFor("event: initial_sync_done\n"));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(Eventually([&] { return !FileConfig().InitialSyncAt.empty(); }));
}

TEST(InitialSyncSignIn, NoRunUnderSkipPersist) {
  ServerOptions o;
  o.SkipPersist = true;
  ServerFixture fx(o);
  for (const char* v : {"KESTREL_METRIC_SERVER_URL", "KESTREL_METRIC_API_KEY"}) fx.homes.env().Unset(v);
  std::atomic<int> calls{0};
  fx.server->setInitialBackfill([&](const Context&, const initialBackfillRequest&) {
    ++calls;
    return initialBackfillResult{};
  });
  authcli::LoginResult login;
  login.Config.ServerURL = "http://127.0.0.1:1";
  login.Config.APIKey = "k-1";
  ASSERT_TRUE(fx.server->completeAuthConfig(login));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(json::Marshal(ToJSON(fx.server->getInitialSyncStatus())), R"({"running":false,"completed":false})");
}

}  // namespace
}  // namespace tl::gui::testing

// The first sync of 30 days as a user meets it: the built desktop program, headless on port 0,
// with its own data home and HOME holding Claude Code and Codex transcripts of the last days,
// uploads them once to the reporting server named in config.json, at its start or at the
// sign-in that gives it an account.
#ifndef _WIN32
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string_view>

#include "e2e.h"
#include "platform/http_client.h"
#include "testutil/fake_server.h"

namespace tl::e2e {
namespace {

using ::testing::HasSubstr;

constexpr std::chrono::milliseconds kLong = std::chrono::seconds(60);

// Reads the program's event stream on a thread of its own.
class EventStream {
 public:
  EventStream(const std::string& url, const std::string& token) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, url = url + "/api/local/events?token=" + token, ctx = ctx] {
      platform::HttpClient client;
      platform::HttpRequest req;
      req.URL = url;
      req.OnBody = [this](std::string_view piece) {
        std::lock_guard lock(mu_);
        data_ += piece;
        return true;
      };
      (void)client.Do(ctx, req);
    });
  }
  ~EventStream() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  // The data line of the first event of that name ("" until it came).
  std::string Event(const std::string& name) {
    const std::string d = Data();
    const std::string head = "event: " + name + "\ndata: ";
    size_t at = d.find(head);
    if (at == std::string::npos) return "";
    at += head.size();
    size_t nl = d.find('\n', at);
    return nl == std::string::npos ? "" : d.substr(at, nl - at);
  }

 private:
  std::mutex mu_;
  std::string data_;
  Context::CancelFunc cancel_;
  std::thread thread_;
};

class InitialSyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each batch answers a little late, so the page's stream is open before the run ends.
    testutil::Reply ok = testutil::FakeServer::JSONReply(200, json::Value::object());
    ok.Delay = std::chrono::milliseconds(400);
    server_.Script("POST", testutil::FakeServer::kBatchPath, {ok});
    const Time now = tl::Now();
    ClaudeSession("c-long", "/w/app", 55, now - std::chrono::hours(30));
    CodexSession("x-1", now - std::chrono::hours(5));
  }
  ~InitialSyncE2E() override {
    // A failed case may leave its program running: ask it to quit rather than wait for it.
    if (auto text = platform::ReadFile(homes_.data.Path("gui.json"))) {
      if (auto gui = json::Parse(*text); gui && gui->is_object() && gui->contains("url")) {
        (void)Call(*gui, "POST", "/api/local/quit", "{}");
      }
    }
    for (auto& f : runs_) {
      if (f.valid()) f.wait();
    }
  }

  void ClaudeSession(const std::string& id, const std::string& cwd, int turns, Time end) {
    std::string text;
    Time t = end - std::chrono::minutes(2 * turns);
    for (int i = 0; i < turns; ++i) {
      text += json::Marshal(json::Value{{"type", "user"}, {"sessionId", id}, {"cwd", cwd},
                                        {"message", {{"role", "user"}, {"content", "step " + std::to_string(i)}}},
                                        {"timestamp", FormatRFC3339(t)}}) + "\n";
      t += std::chrono::minutes(1);
      text += json::Marshal(json::Value{{"type", "assistant"},
                                        {"message", {{"id", id + "-m" + std::to_string(i)}, {"model", "claude-x"},
                                                     {"content", json::Value::array({{{"type", "text"}, {"text", "ok"}}})}}},
                                        {"timestamp", FormatRFC3339(t)}}) + "\n";
      t += std::chrono::minutes(1);
    }
    auto p = homes_.user.Write(".claude/projects/app/" + id + ".jsonl", text);
    ASSERT_TRUE(platform::SetModTime(p, end));
  }
  void CodexSession(const std::string& id, Time end) {
    Time t = end - std::chrono::minutes(1);
    std::string day = FormatRFC3339(t).substr(0, 10);  // YYYY-MM-DD
    std::string dir = ".codex/sessions/" + day.substr(0, 4) + "/" + day.substr(5, 2) + "/" + day.substr(8, 2);
    std::string text =
        json::Marshal(json::Value{{"timestamp", FormatRFC3339(t)}, {"type", "session_meta"},
                                  {"payload", {{"id", id}, {"cwd", "/w/app"}, {"model", "gpt-5"}}}}) + "\n" +
        json::Marshal(json::Value{{"timestamp", FormatRFC3339(t)}, {"type", "event_msg"},
                                  {"payload", {{"type", "user_message"}, {"message", "build it"}}}}) + "\n" +
        json::Marshal(json::Value{{"timestamp", FormatRFC3339(end)}, {"type", "event_msg"},
                                  {"payload", {{"type", "agent_message"}, {"message", "built"}}}}) + "\n";
    auto p = homes_.user.Write(dir + "/rollout-" + id + ".jsonl", text);
    ASSERT_TRUE(platform::SetModTime(p, end));
  }

  void WriteConfig(const std::string& key) {
    json::Value c{{"server_url", server_.URL()}};
    if (!key.empty()) c["api_key"] = key;
    homes_.data.Write("config.json", json::MarshalIndent(c) + "\n");
  }
  json::Value Config() {
    auto text = platform::ReadFile(homes_.data.Path("config.json"));
    auto v = text ? json::Parse(*text) : Result<json::Value>(Fail(Error("unreadable")));
    return v ? *v : json::Value();
  }

  size_t StartHeadless() {
    (void)platform::RemoveFile(homes_.data.Path("gui.json"));
    platform::RunSpec spec;
    spec.program = testutil::BinaryPath();
    spec.args = {"--headless", "--port", "0"};
    spec.env = homes_.Env();
    spec.timeout = std::chrono::seconds(90);
    runs_.push_back(std::async(std::launch::async, [spec] {
      auto r = platform::Run(spec);
      return r ? *r : platform::RunResult{};
    }));
    return runs_.size() - 1;
  }
  json::Value WaitGUIJSON() {
    json::Value v;
    EXPECT_TRUE(Eventually([&] {
      auto text = platform::ReadFile(homes_.data.Path("gui.json"));
      auto p = text ? json::Parse(*text) : Result<json::Value>(Fail(Error("none")));
      if (!p || !p->is_object() || !p->contains("url")) return false;
      v = *p;
      return true;
    })) << "no gui.json";
    return v;
  }
  // The first start copies the (large) program into the data home and connects the agents,
  // which can take a while on a loaded machine: the waits are generous.
  platform::HttpResponse Call(const json::Value& gui, const std::string& method, const std::string& path,
                              const std::string& body = "", std::chrono::seconds timeout = std::chrono::seconds(10)) {
    platform::HttpClient client;
    platform::HttpRequest req;
    req.Method = method;
    req.URL = gui["url"].get<std::string>() + path;
    req.Headers = {{"X-Local-Token", gui["token"].get<std::string>()}, {"Content-Type", "application/json"}};
    req.Body = body;
    req.Timeout = timeout;
    auto r = client.Do(Context::Background(), req);
    return r ? *r : platform::HttpResponse{};
  }
  void Quit(const json::Value& gui, size_t run) {
    EXPECT_EQ(Call(gui, "POST", "/api/local/quit", "{}").Status, 200);
    ASSERT_EQ(runs_[run].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(runs_[run].get().exit_code, 0);
  }
  // session id -> events the fake received for it; every batch holds at most 50.
  std::map<std::string, int> Uploaded() {
    std::map<std::string, int> out;
    for (const auto& r : server_.RequestsTo("POST", testutil::FakeServer::kBatchPath)) {
      auto evs = testutil::FakeServer::BatchEvents(r);
      EXPECT_LE(evs.size(), 50u);
      EXPECT_EQ(r.Header("Authorization"), "Bearer k-1");
      for (const auto& e : evs) ++out[e["session_id"].get<std::string>()];
    }
    return out;
  }
  static bool WholeSecondsUTC(const std::string& t) {
    // "YYYY-MM-DDTHH:MM:SSZ": digits everywhere but the fixed separators.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (t.size() != kShape.size()) return false;
    for (size_t i = 0; i < t.size(); ++i) {
      bool ok = kShape[i] == 'd' ? (t[i] >= '0' && t[i] <= '9') : t[i] == kShape[i];
      if (!ok) return false;
    }
    return true;
  }

  Homes homes_;
  testutil::FakeServer server_;
  std::vector<std::future<platform::RunResult>> runs_;
};

TEST_F(InitialSyncE2E, TheFirstStartUploadsTheLastThirtyDaysOnce) {
  WriteConfig("k-1");
  homes_.data.Write("policy.json", R"({"frontend_enabled":true,"upload_mode":"auto"})" "\n");
  size_t run = StartHeadless();
  json::Value gui = WaitGUIJSON();
  EventStream stream(gui["url"], gui["token"]);
  ASSERT_TRUE(Eventually([&] { return !stream.Event("initial_sync_done").empty(); }, kLong)) << stream.Data();

  auto done = json::Parse(stream.Event("initial_sync_done"));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["completed"], true);
  EXPECT_EQ((*done)["sessions_synced"], 2);
  EXPECT_EQ((*done)["events_queued"], 56);
  EXPECT_EQ((*done)["events_uploaded"], 56);
  EXPECT_FALSE(done->contains("remaining_queue"));
  EXPECT_FALSE(done->contains("error"));
  // The run was announced first when the stream was already open for it.
  const std::string data = stream.Data();
  if (size_t started = data.find("event: initial_sync_started\n"); started != std::string::npos) {
    EXPECT_THAT(data.substr(started), ::testing::StartsWith("event: initial_sync_started\ndata: {\"days\":30}\n"));
    EXPECT_LT(started, data.find("event: initial_sync_done\n"));
  }
  EXPECT_EQ(Uploaded(), (std::map<std::string, int>{{"c-long", 55}, {"x-1", 1}}));
  EXPECT_EQ(server_.RequestsTo("POST", testutil::FakeServer::kBatchPath).size(), 2u);

  ASSERT_TRUE(Eventually([&] { return Config().contains("initial_sync_at"); }, kLong));
  const std::string mark = Config()["initial_sync_at"];
  EXPECT_TRUE(WholeSecondsUTC(mark)) << mark;
  EXPECT_EQ(Config()["api_key"], "k-1");
  auto status = json::Parse(Call(gui, "GET", "/api/local/status").Body);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::Marshal((*status)["initial_sync"]), stream.Event("initial_sync_done"));
  Quit(gui, run);

  // The next start finds the mark: nothing runs, nothing is sent.
  server_.ClearRequests();
  size_t again = StartHeadless();
  json::Value gui2 = WaitGUIJSON();
  EventStream stream2(gui2["url"], gui2["token"]);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto status2 = json::Parse(Call(gui2, "GET", "/api/local/status").Body);
  ASSERT_TRUE(status2);
  EXPECT_EQ(json::Marshal((*status2)["initial_sync"]), R"({"running":false,"completed":false})");
  EXPECT_THAT(stream2.Data(), ::testing::Not(HasSubstr("initial_sync")));
  EXPECT_TRUE(server_.RequestsTo("POST", testutil::FakeServer::kBatchPath).empty());
  EXPECT_EQ(Config()["initial_sync_at"], mark);
  Quit(gui2, again);
}

TEST_F(InitialSyncE2E, ASignInStartsItOnTheOpenStream) {
  WriteConfig("");  // an address but no account yet: the start runs nothing
  testutil::FakeServer::CLILoginScript login;
  login.Config = json::Value{{"server_url", server_.URL()}, {"api_key", "k-1"}, {"org", "acme"}};
  login.ExchangeCode = "TL-AAAA-BBBB";
  server_.ServeCLILogin(login);
  server_.ServeIdentity("k-1", json::Value{{"id", "u-1"}, {"name", "Ann"}});
  size_t run = StartHeadless();
  json::Value gui = WaitGUIJSON();
  EventStream stream(gui["url"], gui["token"]);
  ASSERT_TRUE(Eventually([&] { return stream.Data().find(": connected") != std::string::npos; }));
  EXPECT_TRUE(server_.RequestsTo("POST", testutil::FakeServer::kBatchPath).empty());

  auto r = Call(gui, "POST", "/api/local/auth/exchange", R"({"exchange_code":"TL-AAAA-BBBB"})", std::chrono::seconds(60));
  ASSERT_EQ(r.Status, 200) << r.Body;
  ASSERT_TRUE(Eventually([&] { return !stream.Event("initial_sync_done").empty(); }, kLong)) << stream.Data();
  const std::string data = stream.Data();
  size_t started = data.find("event: initial_sync_started\ndata: {\"days\":30}\n");
  ASSERT_NE(started, std::string::npos) << data;
  EXPECT_LT(started, data.find("event: initial_sync_done\n"));
  EXPECT_THAT(stream.Event("initial_sync_done"), HasSubstr(R"("events_uploaded":56)"));
  EXPECT_EQ(Uploaded(), (std::map<std::string, int>{{"c-long", 55}, {"x-1", 1}}));
  ASSERT_TRUE(Eventually([&] { return Config().contains("initial_sync_at"); }, kLong));
  EXPECT_TRUE(WholeSecondsUTC(Config()["initial_sync_at"]));
  Quit(gui, run);
}

}  // namespace
}  // namespace tl::e2e
#endif

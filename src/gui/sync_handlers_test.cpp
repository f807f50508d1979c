#include <atomic>
#include <condition_variable>
#include <thread>

#include "gui/auth_test_support.h"

namespace tl::gui {
namespace {

using testing::AuthTest;
using testing::BodyJSON;
using testing::Eventually;
using testing::MakeRequest;

// Counts the scans and holds each one until released.
struct GatedScan {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};
  std::vector<sync::ScanOptions> seen;
  std::function<Result<sync::ScanResult>(const sync::ScanOptions&)> Func() {
    return [this](const sync::ScanOptions& o) -> Result<sync::ScanResult> {
      {
        std::lock_guard lk(mu);
        seen.push_back(o);
      }
      const int n = ++calls;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
      sync::ScanResult r;
      r.Days = n;  // tells the runs apart
      return r;
    };
  }
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

class SyncEndpointsTest : public AuthTest {};

TEST(ScanSingleflightKeyTest, TrimsTextsButKeepsTargetOrder) {
  sync::ScanOptions a;
  a.StartDate = " 2026-12-01 ";
  a.Days = 7;
  a.TzOffsetMin = -480;
  a.Targets = {"codex", "cursor"};
  a.Query = " fix ";
  EXPECT_EQ(scanSingleflightKey(a), "2026-12-01||7|-480|codex,cursor|false|fix|");
  sync::ScanOptions b = a;
  b.Query = "fix";
  EXPECT_EQ(scanSingleflightKey(a), scanSingleflightKey(b));
  b.Targets = {"cursor", "codex"};
  EXPECT_NE(scanSingleflightKey(a), scanSingleflightKey(b));
}

TEST_F(SyncEndpointsTest, OverlappingIdenticalScansShareOneRun) {
  GatedScan gate;
  S().SetScanFunc(gate.Func());
  auto call = [&](const std::string& body) { return Call("POST", "/api/local/sync/scan", body); };
  Reply r1, r2, r3;
  std::thread t1([&] { r1 = call(R"({"days":7,"query":"fix","targets":["codex"]})"); });
  ASSERT_TRUE(Eventually([&] { return gate.calls.load() == 1; }));
  std::thread t2([&] { r2 = call(R"({"days":7,"query":"  fix ","targets":["codex"]})"); });
  // Another order of targets is another scan.
  std::thread t3([&] { r3 = call(R"({"days":7,"query":"fix","targets":["codex","cursor"]})"); });
  ASSERT_TRUE(Eventually([&] { return gate.calls.load() == 2; }));
  // Give the second caller time to join the first run (a join is no new call either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gate.Open();
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(gate.calls.load(), 2);
  ASSERT_EQ(r1.Status, 200) << r1.Body;
  EXPECT_EQ(BodyJSON(r1)["days"], BodyJSON(r2)["days"]);
  // After both ended, the same scan runs again.
  Reply r4 = call(R"({"days":7,"query":"fix","targets":["codex"]})");
  EXPECT_EQ(gate.calls.load(), 3);
  EXPECT_EQ(BodyJSON(r4)["days"], 3);
}

TEST_F(SyncEndpointsTest, AWaiterWhoseContextEndedGetsNothingTheOtherItsResult) {
  GatedScan gate;
  S().SetScanFunc(gate.Func());
  sync::ScanOptions o;
  o.Days = 7;
  Result<sync::ScanResult> first = sync::ScanResult{};
  std::thread t1([&] { first = S().runScanSingleflight(Context::Background(), o); });
  ASSERT_TRUE(Eventually([&] { return gate.calls.load() == 1; }));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<sync::ScanResult> gone = sync::ScanResult{};
  std::thread t2([&, ctx = ctx] { gone = S().runScanSingleflight(ctx, o); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  t2.join();
  EXPECT_FALSE(gone);
  gate.Open();
  t1.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Days, 1);
}

TEST_F(SyncEndpointsTest, TargetsAndOffsetOfAScan) {
  GatedScan gate;
  gate.Open();
  S().SetScanFunc(gate.Func());
  auto scan = [&](const std::string& path, const std::string& body) {
    Reply r = Call("POST", path, body);
    EXPECT_EQ(r.Status, 200) << body << ": " << r.Body;
    std::lock_guard lk(gate.mu);
    return gate.seen.back();
  };
  // Nothing installed, nothing disabled: all five (an empty list), no skip.
  sync::ScanOptions o = scan("/api/local/sync/scan", "{}");
  EXPECT_TRUE(o.Targets.empty());
  EXPECT_FALSE(o.SkipLocalScan);
  // The body's offset beats the query's; without one in the body the query counts.
  o = scan("/api/local/sync/scan?tz_offset_min=60", R"({"tz_offset":-480})");
  EXPECT_EQ(o.TzOffsetMin, -480);
  o = scan("/api/local/sync/scan?tz_offset=60", R"({"tz_offset":null})");
  EXPECT_EQ(o.TzOffsetMin, 60);
  o = scan("/api/local/sync/scan", R"({"tz_offset":10,"tz_offset_min":-300})");
  EXPECT_EQ(o.TzOffsetMin, -300);
  // Claude Code disabled and nothing installed: the empty window.
  ASSERT_TRUE(policy::UpdatePolicy(Home(), [](policy::Policy& p) { policy::SetAgentDisabled(p, "claude-code", true); }));
  o = scan("/api/local/sync/scan", "{}");
  EXPECT_TRUE(o.Targets.empty());
  EXPECT_TRUE(o.SkipLocalScan);

  Reply bad = Call("POST", "/api/local/sync/scan", R"({"targets":["vim"]})");
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(Call("POST", "/api/local/sync/scan", "{x").Status, 400);
  EXPECT_EQ(Call("GET", "/api/local/sync/scan").Status, 405);
}

TEST_F(SyncEndpointsTest, PreviewAndRunAnswers) {
  Reply r = Call("POST", "/api/local/sync/preview", R"({"session_key":"  "})");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(BodyJSON(r)["error"], "session_key is required");
  r = Call("POST", "/api/local/sync/preview", R"({"session_key":"codex:nope"})");
  EXPECT_EQ(r.Status, 404) << r.Body;

  r = Call("POST", "/api/local/sync/run", "{}");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(BodyJSON(r)["error"], "session_keys must not be empty");
  r = Call("POST", "/api/local/sync/run", R"({"session_keys":["codex:nope"],"flush":false})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  json::Value v = BodyJSON(r);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["flushed_events"], 0);
  EXPECT_EQ(v["flush_error"], "");
  EXPECT_TRUE(v["summary"].is_object());
}

TEST_F(SyncEndpointsTest, ARunThatQueuedNothingIsAFailureAndDecidesNothing) {
  const std::string now = FormatRFC3339(clock_.Now());
  std::string day = now.substr(0, 4) + "/" + now.substr(5, 2) + "/" + now.substr(8, 2);
  ASSERT_TRUE(platform::MkdirAll(UserHome() + "/.codex/sessions/" + day));
  ASSERT_TRUE(platform::WriteFile(
      UserHome() + "/.codex/sessions/" + day + "/rollout-q1.jsonl",
      "{\"timestamp\":\"" + now + "\",\"type\":\"session_meta\",\"payload\":{\"id\":\"q1\",\"cwd\":\"/w\"}}\n"
      "{\"timestamp\":\"" + now + "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"hi\"}}\n"
      "{\"timestamp\":\"" + now + "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"yo\"}}\n"));
  // A file where the queue folder belongs: every enqueue fails.
  ASSERT_TRUE(platform::WriteFile(Home() + "/queue", "not a folder"));
  Reply r = Call("POST", "/api/local/sync/run", R"({"session_keys":["codex:q1"],"flush":false})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  json::Value v = BodyJSON(r);
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["enqueued_events"], 0);
  EXPECT_EQ(v["parsed_events"], 1);
  EXPECT_TRUE(v["error"].get<std::string>().starts_with("Could not add the events to the upload queue: ")) << v;
  EXPECT_EQ(v["flush_error"], v["error"]);  // what the tab reads for a failed run
  EXPECT_FALSE(policy::LoadFrom(Home()).policy.SessionDecisions.contains("codex:q1"));
}

}  // namespace
}  // namespace tl::gui

// The received-relay poller in the built program: headless on port 0 against the fake
// reporting server. The relays waiting at start are only remembered; one that arrives before
// the next pass (20 s later) raises the notification and "relay_received".
#ifndef _WIN32
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>

#include "base/strings.h"
#include "e2e.h"
#include "platform/http_client.h"
#include "testutil/fake_server.h"

namespace tl::e2e {
namespace {

json::Value Pending(const std::string& id, const std::string& title) {
  return {{"id", id}, {"title", title}, {"my_status", "pending"}, {"shared_by_name", "Alice"}, {"project_name", "app"}};
}

TEST(RelayPollerE2E, TheFirstPassRemembersAndTheNextOneNotifiesTheNewRelay) {
  Homes homes;
  testutil::FakeServer reporting;
  std::mutex mu;
  std::vector<json::Value> box = {Pending("old-1", "Waiting before start"), Pending("old-2", "Also waiting")};
  reporting.Handle("GET", "/api/v1/shares", [&](const testutil::RecordedRequest&) {
    std::lock_guard lock(mu);
    json::Value list = {{"box", "received"}, {"unacknowledged_count", static_cast<int64_t>(box.size())},
                        {"shares", json::Value::array()}};
    for (const auto& s : box) list["shares"].push_back(s);
    return testutil::FakeServer::JSONReply(200, list);
  });
  json::Value cfg = {{"server_url", reporting.URL()}, {"api_key", "key-7"}, {"initial_sync_at", "2026-01-01T00:00:00Z"}};
  ASSERT_TRUE(platform::WriteFileAtomic(homes.data.Path("config.json"), json::Marshal(cfg)));
  json::Value pol = {{"notifications_enabled", true}, {"onboarding_completed", true}, {"initial_connect_done", true},
                     {"auto_start", false}, {"auto_start_configured", true}};
  ASSERT_TRUE(platform::WriteFileAtomic(homes.data.Path("policy.json"), json::Marshal(pol)));

  platform::RunSpec spec;
  spec.program = testutil::BinaryPath();
  spec.args = {"--headless", "--port", "0"};
  spec.env = homes.Env();
  spec.env["KESTREL_METRIC_LANG"] = "en";
  spec.env["PATH"] = "/usr/bin:/bin";
  spec.timeout = std::chrono::seconds(90);
  auto [life, stop] = Context::WithCancel(Context::Background());
  auto desktop = std::async(std::launch::async, [spec, life = life] { return platform::Run(spec, life); });

  json::Value gui;
  ASSERT_TRUE(Eventually([&] {
    auto text = platform::ReadFile(homes.data.Path("gui.json"));
    auto v = text ? json::Parse(*text) : Result<json::Value>(json::Value());
    if (!v || !v->is_object() || !v->contains("url")) return false;
    gui = *v;
    return true;
  }));
  const std::string url = gui["url"], token = gui["token"];

  std::mutex smu;
  std::string stream;
  auto [sctx, scancel] = Context::WithCancel(Context::Background());
  std::thread reader([&, sctx = sctx] {
    platform::HttpClient client;
    platform::HttpRequest req;
    req.URL = url + "/api/local/events?token=" + token;
    req.OnBody = [&](std::string_view piece) {
      std::lock_guard lock(smu);
      stream += piece;
      return true;
    };
    (void)client.Do(sctx, req);
  });
  auto count = [&](const std::string& text) {
    std::lock_guard lock(smu);
    size_t n = 0;
    for (size_t p = stream.find(text); p != std::string::npos; p = stream.find(text, p + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return count(": connected") > 0; }));

  // The pass at start lists the box with the query the poller uses, and notifies nothing.
  ASSERT_TRUE(Eventually([&] { return !reporting.RequestsTo("GET", "/api/v1/shares").empty(); }));
  auto first = reporting.RequestsTo("GET", "/api/v1/shares")[0];
  EXPECT_EQ(first.Query, "box=received&limit=50");
  EXPECT_EQ(first.Header("Authorization"), "Bearer key-7");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(count("event: relay_received"), 0u);
  {
    std::lock_guard lock(mu);
    box.insert(box.begin(), Pending("new-1", "Review the release notes"));
  }

  // The next pass, one interval later.
  ASSERT_TRUE(Eventually([&] { return count("event: relay_received") > 0; }, std::chrono::seconds(40)));
  ASSERT_TRUE(Eventually([&] { return count("event: desktop_notification") > 0; }));
  {
    std::lock_guard lock(smu);
    EXPECT_NE(stream.find(R"("new_count":1)"), std::string::npos) << stream;
    EXPECT_NE(stream.find(R"("unacknowledged_count":3)"), std::string::npos);
    EXPECT_NE(stream.find(R"("latest_title":"Review the release notes")"), std::string::npos);
    EXPECT_NE(stream.find(R"("subtitle":"From Alice · app")"), std::string::npos);
    EXPECT_NE(stream.find(R"("title":"TraceLoom Team Relay")"), std::string::npos);
    EXPECT_EQ(stream.find("Waiting before start"), std::string::npos);
  }
  EXPECT_EQ(count("event: relay_received"), 1u);
  EXPECT_GE(reporting.RequestsTo("GET", "/api/v1/shares").size(), 2u);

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

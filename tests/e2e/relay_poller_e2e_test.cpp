// The received-relay poller in the built program: headless on port 0 against the fake
// reporting server. The relays waiting at start are only remembered; one that arrives before
// the next pass (20 s later) raises the notification and "relay_received".
#ifndef _WIN32
#include <gtest/gtest.h>

#include <mutex>

#include "base/strings.h"
#include "e2e.h"
#include "headless_desktop.h"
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

  HeadlessDesktop desktop(homes, std::chrono::seconds(90));
  ASSERT_TRUE(desktop.WaitReady());

  // The pass at start lists the box with the query the poller uses, and notifies nothing.
  ASSERT_TRUE(Eventually([&] { return !reporting.RequestsTo("GET", "/api/v1/shares").empty(); }));
  auto first = reporting.RequestsTo("GET", "/api/v1/shares")[0];
  EXPECT_EQ(first.Query, "box=received&limit=50");
  EXPECT_EQ(first.Header("Authorization"), "Bearer key-7");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(desktop.Count("event: relay_received"), 0u);
  {
    std::lock_guard lock(mu);
    box.insert(box.begin(), Pending("new-1", "Review the release notes"));
  }

  // The next pass, one interval later.
  ASSERT_TRUE(Eventually([&] { return desktop.Count("event: relay_received") > 0; }, std::chrono::seconds(40)));
  ASSERT_TRUE(Eventually([&] { return desktop.Count("event: desktop_notification") > 0; }));
  {
    const std::string stream = desktop.Stream();
    EXPECT_NE(stream.find(R"("new_count":1)"), std::string::npos) << stream;
    EXPECT_NE(stream.find(R"("unacknowledged_count":3)"), std::string::npos);
    EXPECT_NE(stream.find(R"("latest_title":"Review the release notes")"), std::string::npos);
    EXPECT_NE(stream.find(R"("subtitle":"From Alice · app")"), std::string::npos);
    EXPECT_NE(stream.find(R"("title":"TraceLoom Team Relay")"), std::string::npos);
    EXPECT_EQ(stream.find("Waiting before start"), std::string::npos);
  }
  EXPECT_EQ(desktop.Count("event: relay_received"), 1u);
  EXPECT_GE(reporting.RequestsTo("GET", "/api/v1/shares").size(), 2u);

  EXPECT_TRUE(desktop.Stop());
}

}  // namespace
}  // namespace tl::e2e
#endif

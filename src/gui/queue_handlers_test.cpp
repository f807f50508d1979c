#include <thread>

#include "gui/auth_test_support.h"
#include "queue/queue.h"
#include "testutil/fake_reporting.h"

namespace tl::gui {
namespace {

using testing::AuthTest;
using testing::BodyJSON;
using testing::Eventually;
using testing::HeldClaudeEvent;

class QueueEndpointsTest : public AuthTest {
 protected:
  queue::Queue Q() { return *queue::New(Home()); }
  void Enqueue(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Q().Enqueue(HeldClaudeEvent(fmt::format("evt_{}_{}", counter_, i), "s-1", "prompt_submit", "",
                                              "hello")));
    }
    ++counter_;
  }
  int Queued() { return *Q().Count(); }
  int counter_ = 0;
};

TEST_F(QueueEndpointsTest, FlushAnswers) {
  SaveConfig("", "");
  Reply r = Call("POST", "/api/local/queue/flush");
  ASSERT_EQ(r.Status, 200) << r.Body;  // an empty queue needs no server
  EXPECT_EQ(BodyJSON(r), (json::Value{{"ok", true}, {"flushed", 0}, {"remaining", 0}, {"locked_by_other", false}}));

  Enqueue(3);
  r = Call("POST", "/api/local/queue/flush");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(BodyJSON(r)["error"], "server_url is not configured");

  SaveConfig(remote_.URL(), "k-1");
  testutil::ScriptEventBatch(remote_, testutil::BatchMode::Fail);
  r = Call("POST", "/api/local/queue/flush");
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(Queued(), 3);

  {
    auto held = Q().TryLock();  // another upload holds the lock
    ASSERT_TRUE(held && held->Acquired());
    r = Call("POST", "/api/local/queue/flush");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(BodyJSON(r), (json::Value{{"ok", true}, {"flushed", 0}, {"remaining", 0}, {"locked_by_other", true}}));
  }

  testutil::ScriptEventBatch(remote_, testutil::BatchMode::Accept);
  r = Call("POST", "/api/local/queue/flush");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["flushed"], 3);
  EXPECT_EQ(BodyJSON(r)["remaining"], 0);
  EXPECT_EQ(Queued(), 0);
  EXPECT_TRUE(stream_->WaitFor("event: state_changed", 5));
  EXPECT_EQ(Call("GET", "/api/local/queue/flush").Status, 405);
}

TEST_F(QueueEndpointsTest, ClearRemovesListedEventsAndKeepsCorruptFiles) {
  Enqueue(3);
  fx_->homes.data().Write("queue/zzz-broken.json", "{not an event");
  Reply r = Call("POST", "/api/local/queue/clear");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r), (json::Value{{"ok", true}, {"cleared", 3}}));
  EXPECT_EQ(Queued(), 0);
  EXPECT_TRUE(platform::Exists(fx_->homes.data().Path("queue/zzz-broken.json.corrupt")));
  EXPECT_FALSE(platform::Exists(fx_->homes.data().Path("flush.lock")));
  r = Call("POST", "/api/local/queue/clear");
  EXPECT_EQ(BodyJSON(r)["cleared"], 0);
}

TEST_F(QueueEndpointsTest, ClearWaitsForNoUploadAndRemovesNothingWhileOneRuns) {
  SaveConfig(remote_.URL(), "k-1");
  testutil::ScriptEventBatch(remote_, testutil::BatchMode::Slow, std::chrono::milliseconds(1500));
  Enqueue(2);
  Reply flushed;
  std::thread flusher([&] { flushed = Call("POST", "/api/local/queue/flush"); });
  // The flush holds the lock from before its upload until after it.
  ASSERT_TRUE(Eventually([&] { return !remote_.RequestsTo("POST", testutil::FakeServer::kBatchPath).empty(); }));
  Reply r = Call("POST", "/api/local/queue/clear");
  EXPECT_EQ(r.Status, 409);
  EXPECT_EQ(BodyJSON(r)["error"], "upload in progress; try again when it has finished");
  EXPECT_EQ(Queued(), 2);
  flusher.join();
  EXPECT_EQ(BodyJSON(flushed)["flushed"], 2);
  // Once the upload ended the clear goes ahead.
  EXPECT_EQ(Call("POST", "/api/local/queue/clear").Status, 200);
}

TEST_F(QueueEndpointsTest, SessionsNamesWhatWaitsByTheScansSessionKey) {
  EXPECT_EQ(BodyJSON(Call("GET", "/api/local/queue/sessions")),
            (json::Value{{"sessions", json::Value::object()}, {"total", 0}}));
  Enqueue(3);
  ASSERT_TRUE(Q().Enqueue(HeldClaudeEvent("evt_other", "s-2", "prompt_submit", "", "hi")));
  Reply r = Call("GET", "/api/local/queue/sessions");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r), (json::Value{{"sessions", {{"claude-code:s-1", 3}, {"claude-code:s-2", 1}}}, {"total", 4}}));
  EXPECT_EQ(Call("POST", "/api/local/queue/sessions").Status, 405);
}

TEST_F(QueueEndpointsTest, RedactionPreviewTerms) {
  ASSERT_TRUE(policy::UpdatePolicy(Home(), [](policy::Policy& p) { p.CustomRedactTerms = {"acme"}; }));
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"text":"x ACME y","custom_terms":["acme"]})", "x [REDACTED] y"},
      {R"({"text":"x ACME y","custom_terms":[]})", "x ACME y"},  // an empty list: built-in rules only
      {R"({"text":"x ACME y"})", "x [REDACTED] y"},              // absent: the policy's terms
      {R"({"text":"x ACME y","custom_terms":null})", "x [REDACTED] y"},
      {R"({"text":"id 42 and 43","custom_terms":["re:\\d+"]})", "id [REDACTED] and [REDACTED]"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Reply r = Call("POST", "/api/local/redact/preview", c.body);
    ASSERT_EQ(r.Status, 200) << c.body << ": " << r.Body;
    EXPECT_EQ(BodyJSON(r)["redacted_text"], c.want) << c.body;
    EXPECT_EQ(BodyJSON(r)["text"], c.want) << c.body;
  }
  for (const std::string bad : {"{x", R"({"text":1})", R"({"custom_terms":"acme"})", R"({"custom_terms":[1]})"}) {
    Reply r = Call("POST", "/api/local/redact/preview", bad);
    EXPECT_EQ(r.Status, 400) << bad;
    EXPECT_EQ(BodyJSON(r)["error"], "invalid JSON body");
  }
}

}  // namespace
}  // namespace tl::gui

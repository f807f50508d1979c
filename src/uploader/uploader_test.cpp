/*
 * Checks how queued events travel from a queue on disk through the upload client to an HTTP
 * server, using a fake server that records requests and plays back chosen replies. The fixture
 * joins one queue, one client and one server; a case fills the queue, flushes it, then compares
 * the flush result, the events still queued and the recorded requests. Those views have to agree:
 * an event in an accepted batch has left the queue, and one in a refused batch is still there. The
 * queue's lock file is the other shared state, since a flush that finds it taken reports busy and
 * sends nothing.
 */
#include "uploader/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "testutil/fake_server.h"
#include "testutil/testutil.h"

namespace tl::uploader {
namespace {

using testutil::FakeServer;
using testutil::RecordedRequest;
using testutil::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixture client sends this after "Bearer ", and the refusal test has the server echo it back
// to see it replaced by [REDACTED].
constexpr const char* kKey = "sk-test-0123456789";

// Sets no delay; a test that needs a slow reply changes the returned object.
Reply R(int status, std::string body = "") {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// Zero-padded to three digits, so UID(7) is evt_007 and text order matches number order up to 999.
std::string UID(int i) { return fmt::format("evt_{:03d}", i); }

// Keeps the order of the request body, so comparing the result checks the order of sending as well
// as the content.
std::vector<std::string> SentUIDs(const RecordedRequest& req) {
  std::vector<std::string> out;
  for (const auto& e : FakeServer::BatchEvents(req)) out.push_back(json::GetString(e, "event_uid"));
  return out;
}

class UploaderTest : public ::testing::Test {
 protected:
  UploaderTest() : q_(*queue::New("")) {
    config::Config cfg;
    cfg.ServerURL = server_.URL();
    cfg.APIKey = kKey;
    client_ = NewClient(cfg);
  }

  // The range is half open: Fill(0, 120) queues evt_000 to evt_119. A failing ASSERT_TRUE leaves
  // this helper, not the test that called it.
  void Fill(int from, int to) {
    for (int i = from; i < to; ++i) {
      model::Event e;
      e.EventUID = UID(i);
      e.AgentType_ = "claude-code";
      e.HookEvent_ = "turn_complete";
      ASSERT_TRUE(q_.Enqueue(e));
    }
  }
  // Reads through List, which can show fewer entries than Count: a name that cannot be read is
  // counted but not listed.
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    auto items = q_.List();
    for (const auto& item : *items) out.push_back(item.Event.EventUID);
    return out;
  }
  // Includes batches the server refused, so its size is the number of attempts, not of
  // acceptances.
  std::vector<RecordedRequest> Batches() const { return server_.RequestsTo("POST", FakeServer::kBatchPath); }
  // Runs without a deadline; the steady-load test calls FlushQueue itself to pass one.
  FlushResult Flush() { return FlushQueue(Context::Background(), q_, client_); }

  // Declaration order is construction order: homes_ has to exist before the queue is opened, and
  // server_ before its URL goes into the client's config.
  testutil::TestHomes homes_;
  FakeServer server_;
  queue::Queue q_;
  Client client_;
};

TEST_F(UploaderTest, SendsTheQueueInBatchesInQueueOrder) {
  struct Case {
    int batch_size;
    std::vector<size_t> sizes;
  };
  // Zero and negative sizes fall back to 50, giving 50 + 50 + 20. With 40 the 120 events divide
  // evenly, and no empty fourth batch may follow.
  for (const Case& c : {Case{50, {50, 50, 20}}, Case{0, {50, 50, 20}}, Case{-3, {50, 50, 20}}, Case{40, {40, 40, 40}}}) {
    // The same UIDs are queued again in each round, so requests of the round before would spoil
    // the sizes and the order.
    server_.ClearRequests();
    Fill(0, 120);
    client_.BatchSize = c.batch_size;
    FlushResult r = Flush();
    // The streamed message is evaluated only when the check fails, so an empty Err is not
    // dereferenced on success.
    EXPECT_FALSE(r.Err) << r.Err->message();
    EXPECT_EQ(r.Sent, 120);
    EXPECT_EQ(r.Remaining, 0);
    EXPECT_FALSE(r.Busy);
    EXPECT_EQ(*q_.Count(), 0);
    EXPECT_FALSE(platform::Exists(q_.LockPath())) << "the lock is released";

    auto batches = Batches();
    std::vector<size_t> sizes;
    std::vector<std::string> order;
    for (const auto& b : batches) {
      sizes.push_back(FakeServer::BatchEvents(b).size());
      // Joins the batches into one list, so an event lost, repeated or swapped at a batch border
      // shows up.
      for (auto& uid : SentUIDs(b)) order.push_back(uid);
    }
    EXPECT_EQ(sizes, c.sizes) << "batch size " << c.batch_size;
    std::vector<std::string> want;
    for (int i = 0; i < 120; ++i) want.push_back(UID(i));
    EXPECT_EQ(order, want);
  }
  // The requests of the last round are still recorded, so this is the batch that begins with
  // evt_000.
  const auto first = Batches().front();
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  EXPECT_EQ(first.Header("Authorization"), std::string("Bearer ") + kKey);
  // Position 0 means the body starts with this text: compact JSON with event_uid as the first key
  // of the first event.
  EXPECT_EQ(first.Body.find("{\"events\":[{\"event_uid\":\"evt_000\""), 0u) << first.Body.substr(0, 80);
}

TEST_F(UploaderTest, ARefusedBatchEndsTheFlushAndKeepsTheRest) {
  Fill(0, 120);
  // The second body has blanks and a line end around it; the expected error text holds it trimmed.
  server_.Script("POST", FakeServer::kBatchPath, {R(200, "{}"), R(500, "  database is down\n")});
  FlushResult r = Flush();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "upload failed: status 500: database is down");
  EXPECT_EQ(r.Sent, 50);
  // 120 - 50 = 70: the 50 events of the refused batch and the 20 never tried.
  EXPECT_EQ(r.Remaining, 70);
  EXPECT_FALSE(r.Busy);
  EXPECT_EQ(Batches().size(), 2u) << "no retry, nothing after the failed batch";
  std::vector<std::string> want;
  for (int i = 50; i < 120; ++i) want.push_back(UID(i));
  EXPECT_EQ(Queued(), want);
  EXPECT_FALSE(platform::Exists(q_.LockPath()));
}

TEST_F(UploaderTest, RefusalTextIsCutAndNeverHoldsTheKey) {
  // One event serves all the cases, because each refusal leaves it queued for the next flush.
  Fill(0, 1);
  struct Case {
    std::string body;
    std::string want;
  };
  // Has to be longer than kMaxErrorBody, or the first case would show no cut.
  const std::string long_body(10000, 'x');
  for (const Case& c : {Case{long_body, "upload failed: status 401: " + long_body.substr(0, kMaxErrorBody)},
                        Case{std::string("invalid key ") + kKey, "upload failed: status 401: invalid key [REDACTED]"},
                        Case{"", "upload failed: status 401: "}}) {
    server_.Script("POST", FakeServer::kBatchPath, {R(401, c.body)});
    FlushResult r = Flush();
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message(), c.want);
    EXPECT_EQ(r.Remaining, 1);
  }
}

TEST_F(UploaderTest, AnyTwoHundredStatusIsAcceptance) {
  Fill(0, 3);
  // A 204 reply carries no body, so acceptance rests on the status alone.
  server_.Script("POST", FakeServer::kBatchPath, {R(204)});
  FlushResult r = Flush();
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Sent, 3);
  EXPECT_THAT(Queued(), IsEmpty());
}

TEST_F(UploaderTest, NewClientNormalisesAddressAndKey) {
  config::Config cfg;
  // Blanks on both sides and several slashes must all go; a blank key becomes an empty one.
  cfg.ServerURL = " " + server_.URL() + "///  ";
  cfg.APIKey = "  ";
  Client c = NewClient(cfg);
  EXPECT_EQ(c.ServerURL, server_.URL());
  EXPECT_EQ(c.APIKey, "");
  EXPECT_EQ(c.BatchSize, 50);
  ASSERT_NE(c.HTTPClient, nullptr);
  EXPECT_EQ(c.HTTPClient->Options().Timeout, std::chrono::seconds(10));

  c.ServerURL = server_.URL() + "/";  // set by hand, still used without the slash
  ASSERT_TRUE(c.UploadBatch(Context::Background(), {model::Event{}}));
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  // A slash kept from the address would show here as a target starting with two slashes.
  EXPECT_EQ(batches[0].Target, "/api/v1/events/batch");
  EXPECT_FALSE(batches[0].HasHeader("Authorization")) << "no key, no header";

  // A line end left in the key would end up inside the Authorization header, where HTTP does not
  // allow it.
  cfg.APIKey = std::string(" ") + kKey + "\n";
  EXPECT_EQ(NewClient(cfg).APIKey, kKey);
}

TEST_F(UploaderTest, UploadBatchWithoutClientOrEvents) {
  // Not built by NewClient, so UploadBatch has to manage without an HTTP client set by the caller.
  Client bare;
  bare.ServerURL = server_.URL();
  EXPECT_TRUE(bare.UploadBatch(Context::Background(), {})) << "nothing to send";
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(bare.UploadBatch(Context::Background(), {model::Event{}})) << "a client of its own";
  EXPECT_EQ(Batches().size(), 1u);
  // Nothing is left of this address once blanks and slashes are trimmed, so it counts as not
  // configured.
  bare.ServerURL = " / ";
  auto st = bare.UploadBatch(Context::Background(), {model::Event{}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrServerURLNotConfigured));
}

TEST_F(UploaderTest, NothingToDoMakesNoRequest) {
  FlushResult empty = Flush();
  EXPECT_FALSE(empty.Err);
  EXPECT_EQ(empty.Sent, 0);
  EXPECT_EQ(empty.Remaining, 0);
  EXPECT_FALSE(empty.Busy);

  Fill(0, 4);
  ASSERT_TRUE(platform::CreateExclusive(q_.LockPath(), std::string(32, 'f')));  // another upload, just started
  FlushResult busy = Flush();
  EXPECT_TRUE(busy.Busy);
  EXPECT_FALSE(busy.Err);
  EXPECT_EQ(busy.Sent, 0);
  // A busy flush does not report the queue's size: Remaining is 0 although four events wait, as
  // Count shows below.
  EXPECT_EQ(busy.Remaining, 0);
  EXPECT_TRUE(platform::Exists(q_.LockPath())) << "another's lock is left alone";
  EXPECT_EQ(*q_.Count(), 4);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UploaderTest, NoServerAddressLeavesTheQueueAlone) {
  client_.ServerURL = "";
  // With nothing queued the missing address is no error; the same flush fails below once events
  // wait.
  FlushResult empty = Flush();
  EXPECT_FALSE(empty.Err) << "an empty queue needs no server";

  Fill(0, 6);
  // Without a server nothing is read: a file that would not decode waits among the others,
  // is counted and is not set aside.
  const std::string bad = platform::JoinPath(q_.Dir(), "09999999999999999999-bad.json");
  ASSERT_TRUE(platform::WriteFile(bad, "garbage"));
  FlushResult r = Flush();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(ErrServerURLNotConfigured));
  EXPECT_EQ(r.Err->message(), "server_url is not configured");
  EXPECT_EQ(r.Sent, 0);
  // Six events and the undecodable file make seven, since the count goes by files and not by
  // decoded events.
  EXPECT_EQ(r.Remaining, 7);
  EXPECT_EQ(*q_.Count(), 7);
  EXPECT_EQ(*platform::ReadFile(bad), "garbage");
  EXPECT_FALSE(platform::Exists(bad + ".corrupt"));
  EXPECT_FALSE(platform::Exists(q_.LockPath()));
}

TEST_F(UploaderTest, EventsQueuedDuringTheFlushAreSentByIt) {
  Fill(0, 10);
  int calls = 0;
  FlushResult inner;
  server_.Handle("POST", FakeServer::kBatchPath, [&](const RecordedRequest&) {
    // Only the first request queues more; doing so on each one would give the flush new work
    // without end.
    if (++calls == 1) {
      // A hook queues more while the flush runs; its own flush finds the lock busy.
      Fill(10, 15);
      inner = FlushQueue(Context::Background(), q_, client_);
    }
    return R(200);
  });
  FlushResult r = Flush();
  EXPECT_TRUE(inner.Busy);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Sent, 15);
  EXPECT_EQ(r.Remaining, 0);
  EXPECT_THAT(Queued(), IsEmpty());
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  // The second batch holds just the late events, so the ten already accepted were not sent again.
  EXPECT_THAT(SentUIDs(batches[1]), ElementsAre(UID(10), UID(11), UID(12), UID(13), UID(14)));
}

// What arrives after the flush's last listing and before its lock is let go (here a record a
// stopped hook left in a slot, which the closing tend moves into the queue) is sent by the same
// flush: it looks at the queue once more when the lock is free.
TEST_F(UploaderTest, AnEventArrivingAfterTheLastListingIsSentBeforeTheFlushEnds) {
  if (!platform::SlotsSupported()) GTEST_SKIP() << "no slots here";
  Fill(0, 2);
  int calls = 0;
  server_.Handle("POST", FakeServer::kBatchPath, [&](const RecordedRequest&) {
    if (++calls == 1) {
      model::Event e;
      e.EventUID = UID(7);
      e.AgentType_ = "claude-code";
      e.HookEvent_ = "turn_complete";
      std::string slot = model::MarshalEvent(e);
      // Fills the record up to the full slot size with blanks, which JSON allows after a value.
      slot.resize(size_t(platform::kSlotSize), ' ');
      EXPECT_TRUE(platform::WriteFile(platform::JoinPath(q_.SlotDir(), "slot-9"), slot));
    }
    return R(200);
  });
  FlushResult r = Flush();
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Sent, 3);
  EXPECT_EQ(r.Remaining, 0);
  EXPECT_THAT(Queued(), IsEmpty());
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_THAT(SentUIDs(batches[1]), ElementsAre(UID(7)));
}

// A queue name no listing can read (here a link to nothing) is counted but never listed: the
// flush still ends, having sent the rest.
TEST_F(UploaderTest, AnUnreadableQueueNameDoesNotKeepTheFlushGoing) {
  Fill(0, 2);
  std::error_code ec;
  // The error_code overload does not throw on failure, so a system that refuses links leads to a
  // skip.
  std::filesystem::create_symlink(platform::JoinPath(q_.Dir(), "nowhere"),
                                  platform::JoinPath(q_.Dir(), "0000-dangling.json"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here";
  FlushResult r = Flush();
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Sent, 2);
  // The link is still counted. A flush that ran until Count reached zero would not return here.
  EXPECT_EQ(*q_.Count(), 1);
}

// Steady load: a hook queues an event every 50 ms while the server takes 300 ms per batch and
// the flush has 2 s. The flush ends between batches once the time left no longer covers a
// request (1 s here), so no batch the server accepted is abandoned and sent twice.
TEST_F(UploaderTest, TheDeadlineEndsTheFlushBetweenBatchesUnderSteadyLoad) {
  platform::HttpClientOptions opts;
  opts.Timeout = std::chrono::milliseconds(1000);
  client_.HTTPClient = std::make_shared<const platform::HttpClient>(opts);
  // Keeps the queue from running dry: about six events arrive in the 300 ms a batch of four takes,
  // so the deadline has to end the flush.
  client_.BatchSize = 4;
  Reply slow = R(200);
  slow.Delay = std::chrono::milliseconds(300);
  server_.Script("POST", FakeServer::kBatchPath, {slow});
  Fill(0, 4);
  std::atomic<bool> stop{false};
  std::thread hook([&] {
    // Starts after the four events queued above and never reuses a number, so a UID seen twice
    // below is a real second sending.
    for (int i = 4; !stop; ++i) {
      Fill(i, i + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  const auto started = std::chrono::steady_clock::now();
  FlushResult r = FlushQueue(ctx, q_, client_);
  const auto took = std::chrono::steady_clock::now() - started;
  // Stop and join come before the checks: the queue must hold still while it is compared with what
  // was sent, and leaving the test with the thread unjoined would end the process.
  stop = true;
  hook.join();
  cancel();
  EXPECT_FALSE(r.Err) << r.Err->message();
  EXPECT_GT(r.Sent, 0);
  // A batch starts only with 1 s or more left, so the last starts by about 1 s and ends near 1.3
  // s.
  EXPECT_LT(took, std::chrono::milliseconds(2000)) << "no request runs past the deadline";
  // Whatever was accepted left the queue; nothing went twice.
  std::map<std::string, int> seen;
  for (const auto& b : Batches()) {
    for (const auto& uid : SentUIDs(b)) ++seen[uid];
  }
  for (const auto& uid : Queued()) EXPECT_FALSE(seen.contains(uid)) << uid << " was sent and is still queued";
  for (const auto& [uid, n] : seen) EXPECT_EQ(n, 1) << uid;
}

TEST_F(UploaderTest, TransportAndLockFailures) {
  Fill(0, 5);
  {
    testutil::ClosedPort closed;
    const std::string down = closed.URL();
    client_.ServerURL = down;
    FlushResult r = Flush();
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message(), "Post \"" + down + "/api/v1/events/batch\": connection failed");
    EXPECT_EQ(r.Sent, 0);
    EXPECT_EQ(r.Remaining, 5);
    EXPECT_EQ(*q_.Count(), 5);
  }
  // A regular file stands where the lock's directory would have to be, so the lock cannot be
  // created.
  const std::string file = homes_.data().Write("blocker", "");
  queue::Queue unlockable(q_.Dir(), platform::JoinPath(file, "flush.lock"));
  FlushResult r = FlushQueue(Context::Background(), unlockable, client_);
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.Busy);
  EXPECT_EQ(r.Sent, 0);
  // Five events wait in the same directory, yet 0 is reported: the flush fails at the lock, before
  // it counts. The refused connection above reported 5.
  EXPECT_EQ(r.Remaining, 0);
}

}  // namespace
}  // namespace tl::uploader

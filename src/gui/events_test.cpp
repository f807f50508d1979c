/*
 * Drives the event stream, desktop notifications, tray state and window raising from the outside
 * and checks what pages, the notifier and the tray controller receive. Some tests use a started
 * server and read over HTTP with StreamReader; others leave the server unstarted, take a Reply
 * from Handler() and run its Stream on a test thread with a fake StreamWriter. A page counts as
 * connected once sseClientCount() includes it, so tests wait for that or for the greeting before
 * they broadcast. A socket-less stream must be ended, by clearing the writer's alive flag or by
 * Shutdown, before its thread is joined.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/test_support.h"
#include "i18n/i18n.h"
#include "policy/pending.h"
#include "policy/policy.h"

namespace tl::gui {
namespace {

using testing::Eventually;
using testing::WithoutLaunchCode;
using testing::ServerFixture;
using testing::StreamReader;
using ::testing::HasSubstr;

std::string EventsURL(const Server& s, const std::string& extra = "") {
  // The extra part lands behind the token in the query, so it has to begin with "&".
  return s.URL() + "/api/local/events?token=" + s.Token() + extra;
}

TEST(EventStream, ConnectedThenNamedEventsReachEveryClientInOrder) {
  ServerFixture f;
  StreamReader a(EventsURL(*f.server));
  StreamReader b(EventsURL(*f.server));
  // A client enters the server's map before its greeting is written, so once both greetings are
  // here a broadcast reaches both pages.
  ASSERT_TRUE(a.WaitFor(": connected\n\n"));
  ASSERT_TRUE(b.WaitFor(": connected\n\n"));
  EXPECT_EQ(a.Status(), 200);
  EXPECT_EQ(a.ContentType(), "text/event-stream");
  EXPECT_TRUE(a.Data().starts_with(": connected\n\n"));

  json::Value payload = json::Value::object();
  payload["tab"] = "a<b";
  f.server->Broadcast("open_window", payload);
  // Without a payload the data line still carries an empty object, "{}".
  f.server->Broadcast("state_changed");
  for (StreamReader* r : {&a, &b}) {
    ASSERT_TRUE(r->WaitFor("event: state_changed\n"));
    EXPECT_THAT(r->Data(), HasSubstr(": connected\n\nevent: open_window\ndata: {\"tab\":\"a\\u003cb\"}\n\n"
                                     "event: state_changed\ndata: {}\n\n"));
  }
}

TEST(EventStream, IsNeverCompressedForBrowsersThatAcceptIt) {
  ServerFixture f;
  httplib::Client c("127.0.0.1", f.server->Port());
  // With automatic decompression the client would undo a compressed body and hide it from the
  // checks below.
  c.set_decompress(false);
  c.set_read_timeout(10, 0);
  std::string got;
  // Tells a response callback that never ran apart from a header that is absent, which reads as
  // "".
  std::string encoding = "unset";
  (void)c.Get(("/api/local/events?token=" + f.server->Token()).c_str(), {{"Accept-Encoding", "gzip, deflate, br"}},
              [&](const httplib::Response& r) {
                encoding = r.get_header_value("Content-Encoding");
                return true;
              },
              [&](const char* d, size_t n) {
                // The greeting may arrive in pieces, so the search runs over everything received
                // so far. Returning false makes httplib drop the request, which would otherwise
                // last as long as the stream.
                got.append(d, n);
                return got.find(": connected\n\n") == std::string::npos;  // stop once it arrived
              });
  EXPECT_EQ(encoding, "");
  EXPECT_THAT(got, HasSubstr(": connected\n\n"));
}

TEST(EventStream, IdleStreamGetsPingComments) {
  ServerFixture f;
  // Has to come before the page connects: a stream copies the interval once, when it registers.
  // With 50 ms the queue wait is also 50 ms, since it is the smaller of the time to the next ping
  // and the 250 ms step.
  f.server->SetEventStreamKeepAlive(std::chrono::milliseconds(50));
  StreamReader r(EventsURL(*f.server));
  ASSERT_TRUE(r.WaitFor(": ping\n\n", 2));
  EXPECT_TRUE(r.Data().starts_with(": connected\n\n: ping\n\n"));
}

TEST(EventStream, PageThatLeavesIsRemoved) {
  ServerFixture f;
  {
    StreamReader r(EventsURL(*f.server));
    ASSERT_TRUE(r.WaitFor(": connected"));
    EXPECT_EQ(f.server->sseClientCount(), 1);
  }
  // The stream looks at the connection only after a queue wait of up to 250 ms runs out, so
  // removal follows the disconnect with a delay.
  EXPECT_TRUE(Eventually([&] { return f.server->sseClientCount() == 0; }));
}

TEST(EventStream, ShutdownEndsOpenStreams) {
  ServerFixture f;
  StreamReader r(EventsURL(*f.server));
  ASSERT_TRUE(r.WaitFor(": connected"));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
  EXPECT_TRUE(f.server->Shutdown(ctx).has_value());
  cancel();
  EXPECT_TRUE(r.WaitEnded());
  // No waiting is needed: the stream's function takes its client out of the map, if Shutdown has
  // not, before it returns and the response ends.
  EXPECT_EQ(f.server->sseClientCount(), 0);
}

TEST(EventStream, ManyOpenStreamsDoNotStarveRequests) {
  ServerFixture f;
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (int i = 0; i < 50; ++i) streams.push_back(std::make_unique<StreamReader>(EventsURL(*f.server)));
  for (auto& s : streams) ASSERT_TRUE(s->WaitFor(": connected"));
  ASSERT_EQ(f.server->sseClientCount(), 50);
  // Every stream holds a worker; the API must still answer.
  auto c = f.Client();
  auto res = c->Get("/api/local/ping", f.TokenHeader());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  f.server->Broadcast("state_changed");
  for (auto& s : streams) EXPECT_TRUE(s->WaitFor("event: state_changed"));
}

TEST(EventStream, WrongMethodAndMissingToken) {
  ServerFixture f;
  auto c = f.Client();
  // The token is valid here, so the refusal is about the method; the GET below has the right
  // method and lacks only the token.
  auto post = c->Post("/api/local/events", f.TokenHeader(), "", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "{\"error\":\"method not allowed\"}\n");
  auto noToken = c->Get("/api/local/events");
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 401);
}

// A stream whose connection does not take data: each write blocks until released.
class StalledWriter : public StreamWriter {
 public:
  bool Write(std::string_view data) override {
    std::unique_lock lock(mu);
    // The wait gives up mu while it blocks, so Got() and Release() can still take it from the
    // test's thread.
    cv.wait(lock, [&] { return released; });
    got += data;
    return true;
  }
  // Staying alive means this stream ends only when its queue is closed, which the test does
  // through Shutdown.
  bool Alive() override { return true; }
  void Release() {
    {
      std::lock_guard lock(mu);
      // Stays set, so writes after the release go straight through.
      released = true;
    }
    cv.notify_all();
  }
  std::string Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::string got;
};

// Takes each write at once and keeps the text, standing in for a page that reads quickly.
class RecordingWriter : public StreamWriter {
 public:
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu);
    got += data;
    return true;
  }
  bool Alive() override { return alive; }
  std::string Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::string got;
  // Atomic because the test's thread clears it while the stream's thread polls it through Alive().
  std::atomic<bool> alive{true};
};

int Count(const std::string& s, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

// Shows that a full queue costs only its own page, and only the messages that found no room. The
// stalled stream blocks while writing its greeting, after it has registered but before it first
// reads its queue, so nothing is taken out while the test broadcasts.
TEST(EventStream, StalledPageLosesMessagesBeyondItsQueueOthersGetAll) {
  ServerFixture f({}, /*start=*/false);
  auto handler = f.server->Handler();
  auto req = testing::MakeRequest("GET", "/api/local/events?token=" + f.server->Token());
  // The handler only prepares the reply; the client is created when Stream runs, so two replies
  // give two separate pages.
  Reply stalledReply = handler(req);
  Reply fastReply = handler(req);
  ASSERT_TRUE(stalledReply.Stream && fastReply.Stream);
  StalledWriter stalled;
  RecordingWriter fast;
  std::thread ts([&] { stalledReply.Stream(stalled); });
  std::thread tf([&] { fastReply.Stream(fast); });
  // Both pages must be registered before the first tick, or the count of 32 would not hold.
  ASSERT_TRUE(Eventually([&] { return f.server->sseClientCount() == 2 && fast.Got() == ": connected\n\n"; }));

  // More than the queue's 32 places: ticks 1 to 32 fill it and 33 to 40 are refused.
  constexpr int kSent = 40;
  for (int i = 1; i <= kSent; ++i) {
    json::Value p = json::Value::object();
    p["n"] = i;
    f.server->Broadcast("tick", p);
    // The fast page keeps up; Broadcast itself never waits for the stalled one.
    ASSERT_TRUE(Eventually([&] { return Count(fast.Got(), "event: tick") == i; })) << i;
  }
  // The blocked greeting completes, and the stream then drains its queue in order.
  stalled.Release();
  // The stalled page had room for 32 messages: the first 32 reach it once it drains.
  ASSERT_TRUE(Eventually([&] { return Count(stalled.Got(), "event: tick") == 32; }));
  EXPECT_THAT(stalled.Got(), HasSubstr("data: {\"n\":32}\n\n"));
  EXPECT_THAT(stalled.Got(), ::testing::Not(HasSubstr("data: {\"n\":33}")));
  // It stays connected and gets later messages.
  f.server->Broadcast("tick", json::Value{{"n", 41}});
  EXPECT_TRUE(Eventually([&] { return Count(stalled.Got(), "data: {\"n\":41}") == 1; }));

  // Must precede the join, because the loop runs until Alive() turns false or the queue is closed.
  fast.alive = false;  // the fast page goes away; its stream ends and leaves the map
  tf.join();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
  (void)f.server->Shutdown(ctx);  // closes the stalled page's queue
  cancel();
  // Joined only after Shutdown, as the stalled writer never reports its peer gone.
  ts.join();
  EXPECT_EQ(f.server->sseClientCount(), 0);
}

TEST(EventStream, NativeNotifyFlagNeedsExactlyOne) {
  struct Case {
    std::string query;
    bool native;
  };
  for (const Case& c : {Case{"&native_notify=1", true}, Case{"&native_notify=true", false}, Case{"", false}}) {
    // A new server for each case keeps the previous page's flag out of the answer.
    ServerFixture f({}, false);
    Reply r = f.server->Handler()(testing::MakeRequest("GET", "/api/local/events?token=" + f.server->Token() + c.query));
    RecordingWriter w;
    std::thread t([&] { r.Stream(w); });
    ASSERT_TRUE(Eventually([&] { return f.server->sseClientCount() == 1; }));
    EXPECT_EQ(f.server->hasNativeNotifyClient(), c.native) << c.query;
    w.alive = false;
    t.join();
  }
}

// Notifications: what reaches the pages and what reaches the operating system.
class NotificationTest : public ::testing::Test {
 protected:
  NotificationTest() : f({}, false) {
    // Records each call as "title|subtitle|body" instead of showing anything on the desktop.
    f.server->SetDesktopNotifier([this](const std::string& t, const std::string& s, const std::string& b) {
      std::lock_guard lock(mu);
      shown.push_back(t + "|" + s + "|" + b);
    });
  }
  // Connects one page (socket-less) and returns its writer.
  RecordingWriter& Connect(bool native) {
    // Held by pointer so that the reference returned here and the pointer given to the thread stay
    // valid when the vector grows.
    auto& w = writers.emplace_back(std::make_unique<RecordingWriter>());
    std::string q = "/api/local/events?token=" + f.server->Token() + (native ? "&native_notify=1" : "");
    replies.push_back(f.server->Handler()(testing::MakeRequest("GET", q)));
    // Read before the thread starts; otherwise the new page might already be counted and the wait
    // for one more would fail.
    size_t before = static_cast<size_t>(f.server->sseClientCount());
    threads.emplace_back([r = replies.back(), wp = w.get()] { r.Stream(*wp); });
    EXPECT_TRUE(Eventually([&] { return static_cast<size_t>(f.server->sseClientCount()) == before + 1; }));
    return *w;
  }
  ~NotificationTest() override {
    // All writers are cleared before the first join so that the streams wind down together. The
    // joins are required, since destroying a joinable std::thread ends the program.
    for (auto& w : writers) w->alive = false;
    for (auto& t : threads) t.join();
  }
  std::vector<std::string> Shown() {
    std::lock_guard lock(mu);
    return shown;
  }

  ServerFixture f;
  std::mutex mu;
  std::vector<std::string> shown;
  std::vector<std::unique_ptr<RecordingWriter>> writers;
  std::vector<Reply> replies;
  std::vector<std::thread> threads;
};

TEST_F(NotificationTest, BroadcastsSortedPayloadWithoutBlankExtrasAndCallsTheNotifier) {
  RecordingWriter& page = Connect(false);
  // Extras are laid over the standard fields: "tab" turns from "relay" into "assistant", while the
  // blank one is dropped.
  f.server->sendDesktopNotification("T", "S", "B", "relay", {{"share_id", "42"}, {"blank", "  "}, {"tab", "assistant"}});
  ASSERT_TRUE(Eventually([&] { return page.Got().find("desktop_notification") != std::string::npos; }));
  EXPECT_THAT(page.Got(), HasSubstr("event: desktop_notification\ndata: "
                                    "{\"body\":\"B\",\"share_id\":\"42\",\"subtitle\":\"S\",\"tab\":\"assistant\",\"title\":\"T\"}\n\n"));
  // The notifier runs inside sendDesktopNotification, so its call is already recorded; it gets
  // title, subtitle and body but no extras.
  EXPECT_EQ(Shown(), std::vector<std::string>{"T|S|B"});
}

TEST_F(NotificationTest, PageThatShowsNotificationsItselfSilencesTheNotifier) {
  RecordingWriter& page = Connect(true);
  f.server->sendDesktopNotification("T", "S", "B", "assistant");
  ASSERT_TRUE(Eventually([&] { return page.Got().find("desktop_notification") != std::string::npos; }));
  EXPECT_TRUE(Shown().empty());
}

TEST_F(NotificationTest, NotificationsOffDoesNothing) {
  policy::Policy p;
  p.NotificationsEnabled = false;
  // The policy is read from disk at each notification, so saving it is enough for the server to
  // notice.
  ASSERT_TRUE(policy::Save(f.homes.data_home(), p).has_value());
  RecordingWriter& page = Connect(false);
  f.server->sendDesktopNotification("T", "S", "B", "assistant");
  // Messages reach a page in order, so once the marker has arrived an earlier notification would
  // be visible as well. That proves its absence without a fixed delay.
  f.server->Broadcast("marker");
  ASSERT_TRUE(Eventually([&] { return page.Got().find("marker") != std::string::npos; }));
  EXPECT_THAT(page.Got(), ::testing::Not(HasSubstr("desktop_notification")));
  EXPECT_TRUE(Shown().empty());
}

TEST_F(NotificationTest, UnreadablePolicyCountsAsNotificationsOn) {
  f.homes.data().Write("policy.json", "{not json");
  // No page is connected, so the notifier is the one to be called, and the empty subtitle is
  // passed on as it is.
  f.server->sendDesktopNotification("T", "", "B", "");
  EXPECT_EQ(Shown(), std::vector<std::string>{"T||B"});
}

// The tray's state and the main window, with a headless controller attached.
class TrayStateTest : public ::testing::Test {
 protected:
  TrayStateTest() : f({}, false) {
    // Created but not attached: a test calls SetTray itself when it wants the server to have a
    // tray.
    controller = std::make_shared<tray::HeadlessController>("", "", tray::Callbacks{});
  }
  ServerFixture f;
  std::shared_ptr<tray::HeadlessController> controller;
};

TEST_F(TrayStateTest, NoControllerMeansNothingIsRead) {
  f.homes.data().Write("policy.json", "{not json");
  f.server->SyncTrayState();  // no tray: returns at once
  // Goes through SyncTrayState as well, then broadcasts to nobody.
  f.server->notifyStateChanged();
  EXPECT_EQ(controller->StateUpdates(), 0);
}

TEST_F(TrayStateTest, StateComesFromTheStores) {
  // The key is not blank once trimmed, so it counts as set. ServerOnline means that both values
  // are present; SyncTrayState makes no connection to find out.
  f.homes.data().Write("config.json", R"({"server_url":"https://r.example","api_key":" k "})");
  policy::Policy p;
  p.UploadMode = "ask";
  p.PausedUntil = FormatRFC3339(Now() + std::chrono::hours(1));
  ASSERT_TRUE(policy::Save(f.homes.data_home(), p).has_value());
  f.homes.data().Write("queue/0001.json", "{}");
  f.homes.data().Write("queue/0002.json", "{}");
  // A name with a leading dot is not a queue entry, which leaves a count of 2.
  f.homes.data().Write("queue/.hidden.json", "{}");
  f.server->SetTray(controller);
  f.server->SyncTrayState();
  tray::State st = controller->LastState();
  EXPECT_EQ(st.PendingCount, 0);
  EXPECT_EQ(st.QueueCount, 2);
  EXPECT_EQ(st.UploadMode, "ask");
  EXPECT_TRUE(st.Paused);
  EXPECT_TRUE(st.ServerOnline);
  EXPECT_EQ(st.Language, i18n::Current());
}

TEST_F(TrayStateTest, BrokenStoresGiveDefaults) {
  f.homes.data().Write("policy.json", "{not json");
  f.homes.data().Write("config.json", R"({"server_url":"https://r.example"})");
  f.server->SetTray(controller);
  f.server->SyncTrayState();
  tray::State st = controller->LastState();
  // A policy that cannot be parsed still yields the default one, so the tray gets a complete
  // state.
  EXPECT_EQ(st.UploadMode, "auto");
  EXPECT_FALSE(st.Paused);
  EXPECT_FALSE(st.ServerOnline);  // no API key
  // The single update comes from SyncTrayState; attaching the controller does not send one.
  EXPECT_EQ(controller->StateUpdates(), 1);
}

TEST(WindowOpen, RaisesMainWindowAndBroadcasts) {
  testing::ServerFixture f;
  auto controller = std::make_shared<tray::HeadlessController>("", "", tray::Callbacks{});
  f.server->SetTray(controller);
  StreamReader page(EventsURL(*f.server));
  ASSERT_TRUE(page.WaitFor(": connected"));
  auto c = f.Client();

  struct Case {
    std::string body;
    std::string tab;
  };
  // An empty body is accepted and means no tab; a leading "#" is removed before the broadcast.
  for (const Case& tc : {Case{"", ""}, Case{R"({"tab":"#settings"})", "settings"}}) {
    auto res = c->Post("/api/local/window/open", f.TokenHeader(), tc.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ok\":true}\n");
    EXPECT_TRUE(page.WaitFor("event: open_window\ndata: {\"tab\":\"" + tc.tab + "\"}\n\n"));
  }
  // Each window is opened on a detached thread, so the calls may finish after the replies and in
  // either order.
  ASSERT_TRUE(Eventually([&] { return controller->Windows().size() == 2; }));
  auto windows = controller->Windows();
  std::vector<std::string> urls{WithoutLaunchCode(windows[0].url), WithoutLaunchCode(windows[1].url)};
  // Sorting makes the order predictable, with the address without a tab first.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls[0], WithoutLaunchCode(f.server->AppURL("")));
  EXPECT_EQ(urls[1], WithoutLaunchCode(f.server->AppURL("settings")));
  EXPECT_EQ(windows[0].width, 1120);
  EXPECT_EQ(windows[0].height, 760);
  EXPECT_FALSE(windows[0].popup);

  auto get = c->Get("/api/local/window/open", f.TokenHeader());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  // A number is not converted to a string: the wrong type is refused like malformed JSON.
  auto bad = c->Post("/api/local/window/open", f.TokenHeader(), R"({"tab":5})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "{\"error\":\"invalid JSON body\"}\n");
}

TEST(StateChanged, CarriesTheServerClockInUTC) {
  ServerOptions o;
  // A fixed clock makes the text exact: 1700000000 seconds is 22:13:20 UTC on that day, and the
  // fraction of a second does not appear.
  o.Now = [] { return FromUnix(1700000000, 123456789); };
  testing::ServerFixture f(o);
  StreamReader page(EventsURL(*f.server));
  ASSERT_TRUE(page.WaitFor(": connected"));
  f.server->notifyStateChanged();
  EXPECT_TRUE(page.WaitFor("event: state_changed\ndata: {\"ts\":\"2023-11-14T22:13:20Z\"}\n\n"));
}

}  // namespace
}  // namespace tl::gui

// The received-relay poller: passes driven one by one against the fake reporting server with a
// recording notifier, the events read from the server's own event stream, and the task that
// Start runs with a short interval.
#include "gui/relay_poller.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/config.h"
#include "gui/server.h"
#include "gui/test_support.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "policy/policy.h"
#include "testutil/fake_server.h"
#include "testutil/sse.h"
#include "testutil/testutil.h"

namespace tl::gui {
namespace {

using testing::ServerFixture;
using testutil::SSEData;
using testing::StreamReader;
using testutil::FakeServer;

// One call of notifyFn, with the members in the order of its arguments, as the recorder fills them
// by position.
struct Notified {
  std::string title, subtitle, body, tab;
  std::map<std::string, std::string> extras;
};

// Empty optional fields are left out, so the poller meets missing keys. my_status is written even
// when empty, which makes "" a case of its own.
json::Value Share(const std::string& id, const std::string& status, const std::string& title = "",
                  const std::string& from = "", const std::string& project = "") {
  json::Value s = json::Value::object();
  s["id"] = id;
  s["my_status"] = status;
  if (!title.empty()) s["title"] = title;
  if (!from.empty()) s["shared_by_name"] = from;
  if (!project.empty()) s["project_name"] = project;
  return s;
}

// A reporting server whose received box the test rewrites between passes.
class ReceivedBox {
 public:
  // The handler keeps this, so the box must stay in place while the server may still call it. The
  // lock covers a request that arrives while the test changes the list.
  explicit ReceivedBox(FakeServer& fs) {
    fs.Handle("GET", "/api/v1/shares", [this](const testutil::RecordedRequest&) {
      std::lock_guard lock(mu_);
      // Failing hides the list without clearing it: after Fail(false) the same relays are served
      // again.
      if (failing_) return FakeServer::JSONReply(500, json::Value{{"error", "boom"}});
      json::Value list = json::Value::object();
      list["box"] = "received";
      list["unacknowledged_count"] = unack_;
      list["shares"] = json::Value::array();
      for (const auto& s : shares_) list["shares"].push_back(s);
      return FakeServer::JSONReply(200, list);
    });
  }
  // Replaces the whole list, and the count falls back to 0 unless given.
  void Set(std::vector<json::Value> shares, int unack = 0) {
    std::lock_guard lock(mu_);
    shares_ = std::move(shares);
    unack_ = unack;
  }
  // Puts the relay in front, where the poller takes its title from, and leaves the unacknowledged
  // count as it was.
  void Add(json::Value share) {
    std::lock_guard lock(mu_);
    shares_.insert(shares_.begin(), std::move(share));
  }
  void Fail(bool on) {
    std::lock_guard lock(mu_);
    failing_ = on;
  }

 private:
  std::mutex mu_;
  std::vector<json::Value> shares_;
  int unack_ = 0;
  bool failing_ = false;
};

class PollerFixture {
 public:
  // The order matters: the language is set before the server exists, the config is written into
  // the home directory the server fixture made, and the event stream is connected before a test
  // can cause an event.
  explicit PollerFixture(const std::string& lang = "en") : box(reporting) {
    restoreLang = i18n::WithLang(lang);
    ServerOptions o;
    o.Language = lang;
    o.SkipPersist = true;  // no task of its own: the test drives every pass
    fx = std::make_unique<ServerFixture>(o);
    WriteConfig(reporting.URL(), "key-1");
    events = std::make_unique<StreamReader>(fx->server->URL() + "/api/local/events?token=" + fx->server->Token());
    // Waits for the greeting, since an event sent before the stream is attached could be missed.
    EXPECT_TRUE(events->WaitFor(": connected\n\n"));
    // Records instead of showing. It captures this, so the fixture must not be copied or moved.
    st.notifyFn = [this](const std::string& title, const std::string& subtitle, const std::string& body,
                         const std::string& tab, const std::map<std::string, std::string>& extras) {
      notified.push_back({title, subtitle, body, tab, extras});
    };
  }
  ~PollerFixture() {
    // The reader goes before the server it reads from, and the language is restored once the
    // server fixture has been released.
    events.reset();
    fx.reset();
    restoreLang();
  }
  // Written as text, so blanks and slashes reach the file as given.
  void WriteConfig(const std::string& url, const std::string& key) {
    json::Value cfg{{"server_url", url}, {"api_key", key}, {"initial_sync_at", "2026-01-01T00:00:00Z"}};
    ASSERT_TRUE(platform::WriteFileAtomic(fx->homes.data_home() + "/config.json", json::Marshal(cfg)).has_value());
  }
  // Runs the pass on the test's own thread, so its effects on st and notified can be checked right
  // after, without waiting or locking.
  void Pass() { fx->server->pollRelayOnce(Context::Background(), &st); }
  // Received events so far; a marker event first makes sure every earlier one has arrived.
  std::vector<json::Value> Received() {
    fx->server->Broadcast("test_marker", json::Value::object());
    // The stream's text keeps growing, so the second call has to wait for two markers, the third
    // for three. For the same reason the result holds the events since the fixture began, not
    // those since the last call.
    EXPECT_TRUE(events->WaitFor("event: test_marker\n", ++markers));
    return SSEData(events->Data(), "relay_received");
  }
  size_t Listings() const { return reporting.RequestsTo("GET", "/api/v1/shares").size(); }

  std::function<void()> restoreLang;
  // Declared before box, whose constructor registers its handler on it; members are built in this
  // order.
  FakeServer reporting;
  ReceivedBox box;
  std::unique_ptr<ServerFixture> fx;
  std::unique_ptr<StreamReader> events;
  relayPollState st;
  std::vector<Notified> notified;
  int markers = 0;
};

TEST(RelayPoller, FirstPassSeedsThenOneNotificationPerPass) {
  PollerFixture f;
  // One relay is pending and one has no status: both would notify if they were new, so silence
  // here comes from the seeding alone.
  f.box.Set({Share("old-1", "pending", "Old one"), Share("old-2", "", "Old two")}, 2);
  f.Pass();
  EXPECT_TRUE(f.st.initialized);
  EXPECT_TRUE(f.notified.empty());
  EXPECT_TRUE(f.Received().empty());
  auto reqs = f.reporting.RequestsTo("GET", "/api/v1/shares");
  ASSERT_EQ(reqs.size(), 1u);
  // The limit is kRelayPollListLimit. Changing that constant changes this query.
  EXPECT_EQ(reqs[0].Query, "box=received&limit=50");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer key-1");

  // Two new relays ahead of the two known ones, with a server count of 7, so that the count of new
  // relays and the unacknowledged count cannot be mixed up below. The blanks around new-2 test the
  // trimming of ids.
  f.box.Set({Share("new-1", "pending", "Fix login", "Alice", "app"), Share(" new-2 ", "pending", "Second"),
             Share("old-1", "pending"), Share("old-2", "")},
            7);
  f.Pass();
  ASSERT_EQ(f.notified.size(), 1u);
  const Notified& n = f.notified[0];
  EXPECT_EQ(n.title, "TraceLoom Team Relay");
  EXPECT_EQ(n.subtitle, "Received 2 new team relays");
  // English counts the others: two new relays less the named one leaves 1.
  EXPECT_EQ(n.body, "Fix login and 1 more tasks");
  EXPECT_EQ(n.tab, "relay");
  EXPECT_EQ(n.extras, (std::map<std::string, std::string>{{"subtab", "received"}, {"status", "pending"}}));
  auto got = f.Received();
  ASSERT_EQ(got.size(), 1u);
  // Compares the whole object, so an added or renamed field in the event fails here.
  EXPECT_EQ(got[0], (json::Value{{"unacknowledged_count", 7}, {"new_count", 2}, {"latest_title", "Fix login"},
                                 {"latest_from", "Alice"}}));
  // Stored without its blanks; otherwise the trimmed lookup of the next pass would report it
  // again.
  EXPECT_TRUE(f.st.seen.contains("new-2"));

  // The same listing again: nothing new.
  f.Pass();
  EXPECT_EQ(f.notified.size(), 1u);
  EXPECT_EQ(f.Received().size(), 1u);
}

TEST(RelayPoller, ChineseTextsCountEveryNewRelay) {
  PollerFixture f("zh-CN");
  // The box is still empty, yet this pass seeds: a listing without relays also sets initialized,
  // so the next three count as new.
  f.Pass();
  // The capitals in the third status must not keep it from being counted, hence 3 below.
  f.box.Set({Share("a", "pending", "修复登录"), Share("b", "pending"), Share("c", "PENDING")}, 3);
  f.Pass();
  ASSERT_EQ(f.notified.size(), 1u);
  EXPECT_EQ(f.notified[0].title, "TraceLoom 团队接力");
  EXPECT_EQ(f.notified[0].subtitle, "收到 3 条新的团队接力");
  // Chinese names the full 3, where the English text would say "and 2 more tasks".
  EXPECT_EQ(f.notified[0].body, "修复登录 等 3 条任务");
}

// One new relay after an empty seeding pass, case by case.
TEST(RelayPoller, OneNewRelay) {
  // 81 characters, a line break inside.
  const std::string longTitle = "Line one\nline two " + std::string(63, 'x');
  // 18 characters before the filler plus 63 make 81, one over the limit. The text is plain ASCII,
  // so size() counts characters here.
  ASSERT_EQ(longTitle.size(), 81u);
  struct Case {
    const char* name;
    json::Value share;
    bool notifies;
    std::string subtitle, body, from;
  };
  // Has no my_status at all, which reads as pending. The blank title and sender must give way to
  // the fallback texts instead of showing as blanks.
  json::Value bare = json::Value{{"id", "r-1"}, {"title", "  "}, {"shared_by_name", " "}};
  // Lacks the display name and the project name, so both second choices are used, the user name
  // without its blanks.
  json::Value byUser = json::Value{{"id", "r-1"}, {"title", "Ship it"}, {"shared_by_username", " bob "},
                                   {"project_key", "github.com/acme/app"}, {"my_status", " PENDING "}};
  // The last row expects the line break turned into a blank: 18 characters, 61 of filler and the
  // "…" make exactly 80.
  std::vector<Case> cases = {
      {"acknowledged is only remembered", Share("r-1", "acknowledged", "Done already"), false, "", "", ""},
      {"handed off is only remembered", Share("r-1", "Handed_Off", "Moved on"), false, "", "", ""},
      {"empty status counts as pending", Share("r-1", "", "Review", "Alice"), true, "From Alice", "Review", "Alice"},
      {"no title, no sender", bare, true, "From Teammate", "New team relay task", "Teammate"},
      {"user name and project key, status in capitals", byUser, true, "From bob · github.com/acme/app", "Ship it",
       "bob"},
      {"long title cut to 80", Share("r-1", "pending", longTitle, "Alice", "app"), true, "From Alice · app",
       "Line one line two " + std::string(61, 'x') + "…", "Alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture for each case, since all of them use the id r-1, which would already be known
    // after the first.
    PollerFixture f;
    f.Pass();
    f.box.Set({c.share});
    f.Pass();
    if (!c.notifies) {
      EXPECT_TRUE(f.notified.empty());
      EXPECT_TRUE(f.Received().empty());
      // Remembered though not reported, which is what keeps the pass below silent.
      EXPECT_TRUE(f.st.seen.contains("r-1"));
      // Back to pending later: still known, still silent.
      json::Value again = c.share;
      again["my_status"] = "pending";
      f.box.Set({again});
      f.Pass();
      EXPECT_TRUE(f.notified.empty());
      continue;
    }
    ASSERT_EQ(f.notified.size(), 1u);
    EXPECT_EQ(f.notified[0].subtitle, c.subtitle);
    EXPECT_EQ(f.notified[0].body, c.body);
    auto got = f.Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["new_count"], 1);
    // The event carries the sender alone; the subtitle joins it with the project.
    EXPECT_EQ(got[0]["latest_from"], c.from);
  }
  // The cut body of the long title: 80 characters, the last one "…".
  PollerFixture f;
  f.Pass();
  f.box.Set({Share("r-1", "pending", longTitle)});
  f.Pass();
  ASSERT_EQ(f.notified.size(), 1u);
  // Counts characters, not bytes: "…" takes three bytes in UTF-8, so size() would give 82.
  EXPECT_EQ(str::RuneCount(f.notified[0].body), 80u);
  EXPECT_TRUE(f.notified[0].body.ends_with("…"));
  // The event keeps the title whole.
  EXPECT_EQ(f.Received()[0]["latest_title"], longTitle);
}

TEST(RelayPoller, ScopeChangesSeedAgainAndFailuresChangeNothing) {
  PollerFixture f;
  f.box.Set({Share("a", "pending")});

  // A failed first listing leaves the state seeding: the next good one notifies nothing.
  f.box.Fail(true);
  f.Pass();
  // The scope key is already set by now; initialized is what tells the next pass that it still has
  // to seed.
  EXPECT_FALSE(f.st.initialized);
  f.box.Fail(false);
  f.Pass();
  EXPECT_TRUE(f.st.initialized);
  // Relay a is pending but was met by the seeding listing, so it stays silent.
  EXPECT_TRUE(f.notified.empty());

  // A failure while watching keeps the known ids.
  f.box.Fail(true);
  f.Pass();
  EXPECT_TRUE(f.st.initialized);
  // Had the failure cleared the ids, a would be reported as new by the next good pass.
  EXPECT_TRUE(f.st.seen.contains("a"));
  f.box.Fail(false);

  // A trailing slash and blanks on the address are the same scope.
  f.WriteConfig(f.reporting.URL() + "/ ", " key-1 ");
  // Relay b tells the two outcomes apart: in the same scope it is new and notifies, while in a new
  // scope it would be seeded silently.
  f.box.Set({Share("b", "pending", "B"), Share("a", "pending")});
  f.Pass();
  ASSERT_EQ(f.notified.size(), 1u);
  EXPECT_EQ(f.notified[0].body, "B");

  // A blank key: no listing at all, nothing changes.
  const size_t before = f.Listings();
  f.WriteConfig(f.reporting.URL(), "  ");
  // Relay c arrives while no key is set, so no pass has seen it yet when key-2 comes in.
  f.box.Set({Share("c", "pending")});
  f.Pass();
  EXPECT_EQ(f.Listings(), before);
  EXPECT_TRUE(f.st.initialized);

  // Another key is another account: seeded again, silently.
  f.WriteConfig(f.reporting.URL(), "key-2");
  f.Pass();
  // The slash and the blanks are gone from the stored scope, and the key follows the bar.
  EXPECT_EQ(f.st.scopeKey, f.reporting.URL() + "|key-2");
  // Still the one for b: c was pending and unknown, but the first listing under key-2 only seeds.
  EXPECT_EQ(f.notified.size(), 1u);
  EXPECT_FALSE(f.st.seen.contains("a"));

  // Another server too, even with pending relays already known elsewhere.
  FakeServer other;
  ReceivedBox otherBox(other);
  // c was known under the first server with the same key. The ids are cleared on the change of
  // address, so both relays here are seeded afresh.
  otherBox.Set({Share("c", "pending"), Share("d", "pending")});
  f.WriteConfig(other.URL(), "key-2");
  f.Pass();
  EXPECT_EQ(f.notified.size(), 1u);
  EXPECT_TRUE(f.st.seen.contains("d"));
  // The scope has been seeded by now, so one more relay in front is reported, which shows that
  // watching goes on after a switch.
  otherBox.Add(Share("e", "pending", "E"));
  f.Pass();
  ASSERT_EQ(f.notified.size(), 2u);
  EXPECT_EQ(f.notified[1].body, "E");
  // One event for b and one for e: both reach the same local stream, whichever reporting server
  // the relay came from.
  EXPECT_EQ(f.Received().size(), 2u);

  // No state: nothing at all.
  const size_t listings = other.RequestsTo("GET", "/api/v1/shares").size();
  // Returns before the config is read, so the listing count of the server now configured stays
  // put.
  f.fx->server->pollRelayOnce(Context::Background(), nullptr);
  EXPECT_EQ(other.RequestsTo("GET", "/api/v1/shares").size(), listings);
}

// Through the server's own notification: the policy switch stops the notification only.
TEST(RelayPoller, NotificationsOffStillSendTheEvent) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "notifications on" : "notifications off");
    PollerFixture f;
    policy::Policy p;
    p.NotificationsEnabled = enabled;
    ASSERT_TRUE(policy::Save(f.fx->homes.data_home(), p).has_value());
    std::vector<std::string> shown;
    // Takes the place of the real desktop notifier, so the test shows nothing on screen and can
    // see whether it was called.
    f.fx->server->SetDesktopNotifier(
        [&](const std::string& title, const std::string&, const std::string&) { shown.push_back(title); });
    auto srv = f.fx->server;
    // Replaces the fixture's recorder, so f.notified stays empty here and the checks go by the
    // stream and by shown.
    f.st.notifyFn = [srv](const std::string& title, const std::string& subtitle, const std::string& body,
                          const std::string& tab, const std::map<std::string, std::string>& extras) {
      srv->sendDesktopNotification(title, subtitle, body, tab, extras);
    };
    f.Pass();
    f.box.Set({Share("n-1", "pending", "Hello", "Alice")}, 1);
    f.Pass();
    // Comes before the stream is read for notifications: the marker sent inside Received makes
    // sure that one sent by the pass has arrived, so an empty result below really means none was
    // sent.
    EXPECT_EQ(f.Received().size(), 1u);
    auto notes = SSEData(f.events->Data(), "desktop_notification");
    if (enabled) {
      ASSERT_EQ(notes.size(), 1u);
      // The extras arrive as fields of their own beside tab, not nested.
      EXPECT_EQ(notes[0]["tab"], "relay");
      EXPECT_EQ(notes[0]["subtab"], "received");
      EXPECT_EQ(notes[0]["status"], "pending");
      EXPECT_EQ(notes[0]["body"], "Hello");
    } else {
      // Neither way out is used when the switch is off: no event on the stream and no call of the
      // notifier.
      EXPECT_TRUE(notes.empty());
      EXPECT_TRUE(shown.empty());
    }
  }
}

// The task Start runs: seeds at once, notifies at a later tick, ends with the server; none
// under SkipPersist.
TEST(RelayPoller, StartRunsThePollerUnlessSkipPersist) {
  auto restore = i18n::WithLang("en");
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipPersist" : "desktop");
    FakeServer reporting;
    ReceivedBox box(reporting);
    // Present before Start, so the first pass seeds it and it must never be reported.
    box.Set({Share("old", "pending", "Old")}, 1);
    ServerOptions o;
    o.Language = "en";
    o.SkipPersist = skip;
    ServerFixture fx(o, false);
    json::Value cfg{{"server_url", reporting.URL()}, {"api_key", "key-1"}, {"initial_sync_at", "2026-01-01T00:00:00Z"}};
    ASSERT_TRUE(platform::WriteFileAtomic(fx.homes.data_home() + "/config.json", json::Marshal(cfg)).has_value());
    policy::Policy p;
    p.NotificationsEnabled = true;
    p.OnboardingCompleted = true;
    ASSERT_TRUE(policy::Save(fx.homes.data_home(), p).has_value());
    // Set before Start, because the empty third value is a delay of zero and the first pass
    // follows at once. The interval is 40 ms, while 2 s leaves a slow machine time to list.
    fx.server->setRelayPollerTiming({std::chrono::milliseconds(40), std::chrono::milliseconds(2000), {}});
    ASSERT_TRUE(fx.server->Start(Context::Background()).has_value());
    StreamReader events(fx.server->URL() + "/api/local/events?token=" + fx.server->Token());
    ASSERT_TRUE(events.WaitFor(": connected\n\n"));
    if (skip) {
      // More than seven intervals of 40 ms, so a poller that was running would have listed by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(reporting.RequestsTo("GET", "/api/v1/shares").empty());
      continue;
    }
    // One task makes the passes in turn, so a second request proves that the first pass has
    // finished seeding. A relay added after this point cannot be swallowed by the seeding.
    ASSERT_TRUE(testing::Eventually([&] { return reporting.RequestsTo("GET", "/api/v1/shares").size() >= 2; }));
    EXPECT_TRUE(SSEData(events.Data(), "relay_received").empty());
    box.Add(Share("new", "pending", "New one", "Alice"));
    ASSERT_TRUE(events.WaitFor("event: relay_received\n"));
    ASSERT_TRUE(events.WaitFor("event: desktop_notification\n"));
    auto got = SSEData(events.Data(), "relay_received");
    EXPECT_EQ(got[0]["latest_title"], "New one");
    EXPECT_EQ(got[0]["new_count"], 1);
    // Later ticks find nothing new.
    const size_t seen = reporting.RequestsTo("GET", "/api/v1/shares").size();
    // Two further requests, because the second starts only once the pass of the first is over;
    // that pass has then had its chance to send a wrong event.
    ASSERT_TRUE(testing::Eventually([&] { return reporting.RequestsTo("GET", "/api/v1/shares").size() >= seen + 2; }));
    EXPECT_EQ(SSEData(events.Data(), "relay_received").size(), 1u);
    // Once the server has shut down, the task lists no more.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    ASSERT_TRUE(fx.server->Shutdown(ctx).has_value());
    cancel();
    // Lets a listing already under way finish before the count is taken. The 200 ms after it span
    // five intervals, enough for a surviving task to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const size_t after = reporting.RequestsTo("GET", "/api/v1/shares").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reporting.RequestsTo("GET", "/api/v1/shares").size(), after);
  }
  restore();
}

}  // namespace
}  // namespace tl::gui

// The desktop application as a user starts it: the built binary on port 0 with its own data
// home and HOME, a recording browser first on PATH (no test starts a real Chromium), and for the
// hand-over cases a stand-in instance that plays the running one.
#ifndef _WIN32
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <future>

#include "e2e.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "testutil/fake_server.h"

namespace tl::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One launch of a program as the recording scripts saw it: its name, then its arguments.
using Launch = std::vector<std::string>;

// A browser's command line is readable by every local user: a window's address carries a
// one-time launch code (32 hex digits), which this puts as "<code>", and never the token.
std::string LaunchCodeShown(std::string arg) {
  const std::string key = "launch=";
  size_t at = arg.find(key);
  if (at == std::string::npos) return arg;
  at += key.size();
  size_t end = at;
  while (end < arg.size() && std::isxdigit(static_cast<unsigned char>(arg[end])) != 0) ++end;
  if (end - at == 32) arg.replace(at, end - at, "<code>");
  return arg;
}

class DesktopE2E : public ::testing::Test {
 protected:
  DesktopE2E() {
    // Each script writes one record: its name and arguments, one a line, then "--end--".
    const std::string script =
        "#!/bin/sh\nrec=\"$(basename \"$0\")\n\"\nfor a in \"$@\"; do rec=\"$rec$a\n\"; done\n"
        "printf '%s--end--\\n' \"$rec\" >> \"$TL_BROWSER_LOG\"\n";
    for (const char* name : {"chromium", "xdg-open"}) {
      (void)platform::Chmod(bin_.Write(name, script), 0755);
    }
    log_ = bin_.Path("launches.log");
  }
  ~DesktopE2E() override {
    for (auto& [ctx, cancel] : running_) cancel();
    for (auto& f : futures_) {
      if (f.valid()) f.wait();
    }
  }

  std::map<std::string, std::string> Env() const {
    auto env = homes_.Env();
    env["PATH"] = bin_.path() + ":/usr/bin:/bin";
    env["TL_BROWSER_LOG"] = log_;
    return env;
  }

  // Starts the program and returns at once; Wait gives its result.
  size_t Start(const std::vector<std::string>& args) {
    platform::RunSpec spec;
    spec.program = testutil::BinaryPath();
    spec.args = args;
    spec.env = Env();
    spec.timeout = std::chrono::seconds(60);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    running_.emplace_back(ctx, cancel);
    futures_.push_back(std::async(std::launch::async, [spec, ctx = ctx] {
      auto r = platform::Run(spec, ctx);
      return r ? *r : platform::RunResult{};
    }));
    return futures_.size() - 1;
  }
  // The result of a start, waiting at most `limit`; exit_code -2 when it did not end in time.
  platform::RunResult Wait(size_t i, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (futures_[i].wait_for(limit) != std::future_status::ready) {
      platform::RunResult late;
      late.exit_code = -2;
      return late;
    }
    return futures_[i].get();
  }
  platform::RunResult RunToEnd(const std::vector<std::string>& args) { return Wait(Start(args)); }

  // gui.json once a desktop process (other than the one of `notURL`) has written it. A first
  // start copies the executable into the data home first, which takes a while for a large
  // debug build.
  json::Value WaitGUIJSON(const std::string& notURL = "") {
    json::Value v;
    EXPECT_TRUE(Eventually(
        [&] {
      auto text = platform::ReadFile(homes_.data.Path("gui.json"));
      if (!text) return false;
      auto p = json::Parse(*text);
      if (!p || !p->is_object() || !p->contains("url") || (*p)["url"] == notURL) return false;
      v = *p;
      return true;
        },
        std::chrono::seconds(120)))
        << "no gui.json";
    return v;
  }

  std::vector<Launch> Launches() const {
    std::vector<Launch> out;
    auto text = platform::ReadFile(log_);
    if (!text) return out;
    Launch cur;
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = text->substr(start, nl - start);
      start = nl + 1;
      if (line == "--end--") {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }

  platform::HttpResponse Call(const json::Value& gui, const std::string& method, const std::string& path,
                              const std::string& body = "") {
    platform::HttpClient client;
    platform::HttpRequest req;
    req.Method = method;
    req.URL = gui["url"].get<std::string>() + path;
    req.Headers = {{"X-Local-Token", gui["token"].get<std::string>()}, {"Content-Type", "application/json"}};
    req.Body = body;
    req.Timeout = std::chrono::seconds(10);
    auto r = client.Do(Context::Background(), req);
    return r ? *r : platform::HttpResponse{};
  }

  static void Terminate(const json::Value& gui) { ::kill(static_cast<pid_t>(gui["pid"].get<int64_t>()), SIGTERM); }



  Homes homes_;
  testutil::TempDir bin_;
  std::string log_;
  std::vector<std::pair<Context, Context::CancelFunc>> running_;
  std::vector<std::future<platform::RunResult>> futures_;
};

TEST_F(DesktopE2E, TheFirstStartSetsUpOpensTheWindowAndStopsInOrderOnSIGTERM) {
  size_t run = Start({});
  json::Value gui = WaitGUIJSON();
  std::string url = gui["url"], token = gui["token"];
  ASSERT_TRUE(Eventually([&] { return Launches().size() == 1; }));
  ASSERT_EQ(Launches()[0].size(), 5u);
  EXPECT_EQ(LaunchCodeShown(Launches()[0][1]), "--app=" + url + "/?launch=<code>");
  EXPECT_THAT(Launches()[0], ElementsAre("chromium", ::testing::Not(HasSubstr(token)), "--window-size=1120,760",
                                         StartsWith("--window-position="), "--new-window"));

  auto policy = json::Parse(*platform::ReadFile(homes_.data.Path("policy.json")));
  ASSERT_TRUE(policy);
  EXPECT_EQ((*policy)["frontend_enabled"], true);
  EXPECT_EQ((*policy)["upload_mode"], "auto");
  EXPECT_EQ((*policy)["auto_start"], true);
  EXPECT_EQ((*policy)["auto_start_configured"], true);

  const std::string stable = homes_.data.Path("bin/trace-loom-gui");
  EXPECT_TRUE(platform::IsRegularFile(stable));
  std::string store = *platform::ReadFile(homes_.user.Path(".config/trace-loom-gui/registry.json"));
  EXPECT_THAT(store, HasSubstr(json::Marshal("\"" + stable + "\" --silent")));
  EXPECT_THAT(store, HasSubstr(json::Marshal("\"" + stable + "\" --open-url \"%1\"")));
  EXPECT_THAT(store, HasSubstr("\"URL:TraceLoom Protocol\""));

  // The tray stand-in shows what the tray would.
  ASSERT_TRUE(Eventually([&] { return platform::Exists(homes_.data.Path("tray_icon.png")); }));
  auto tray = json::Parse(*platform::ReadFile(homes_.data.Path("tray_state.json")));
  ASSERT_TRUE(tray);
  EXPECT_EQ((*tray)["tooltip"], "KestrelMetric (离线) · 策略:auto");

  // The user turns launch at login off; it stays off at the next start.
  auto off = Call(gui, "POST", "/api/local/autostart", R"({"enable":false})");
  EXPECT_EQ(off.Status, 200);
  EXPECT_EQ(off.Body, "{\"ok\":true,\"autostart\":false}\n");

  auto t0 = std::chrono::steady_clock::now();
  Terminate(gui);
  auto r = Wait(run, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The first-run connection may still be copying this large debug build into the data home;
  // shutdown abandons it at its 3-second deadline and the process exits (a busy machine adds to
  // that). The strict 3-second stop is shown where no first-run work runs, below.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  EXPECT_FALSE(platform::Exists(homes_.data.Path("gui.json")));

  size_t again = Start({"--headless"});
  json::Value gui2 = WaitGUIJSON();
  EXPECT_THAT(*platform::ReadFile(homes_.user.Path(".config/trace-loom-gui/registry.json")),
              ::testing::Not(HasSubstr("--silent")));
  EXPECT_EQ(Call(gui2, "POST", "/api/local/quit", "{}").Status, 200);
  EXPECT_EQ(Wait(again).exit_code, 0);
}

TEST_F(DesktopE2E, TheTabReachesTheAddressAndOnlyEncoded) {
  struct Case {
    std::string tab, fragment;
  };
  const std::vector<Case> cases = {
      {"settings", "#settings"},
      {"#settings", "#settings"},
      {"settings\" --disable-web-security", "#settings%22%20--disable-web-security"},
  };
  for (const auto& c : cases) {
    (void)platform::RemoveFile(log_);
    size_t run = Start({"--tab", c.tab});
    json::Value gui = WaitGUIJSON();
    ASSERT_TRUE(Eventually([&] { return Launches().size() == 1; })) << c.tab;
    Launch l = Launches()[0];
    ASSERT_EQ(l.size(), 5u) << c.tab;  // the program and its four arguments, no more
    EXPECT_EQ(LaunchCodeShown(l[1]), "--app=" + gui["url"].get<std::string>() + "/?launch=<code>" + c.fragment);
    Terminate(gui);
    EXPECT_EQ(Wait(run).exit_code, 0);
  }
}

TEST_F(DesktopE2E, HeldSessionsShowInTheTrayAndRaiseTheConsentPopup) {
  homes_.data.Write("policy.json", R"({"frontend_enabled": true, "upload_mode": "ask"})" "\n");
  size_t run = Start({"--silent"});
  json::Value gui = WaitGUIJSON();
  ASSERT_TRUE(Eventually([&] { return Launches().size() == 1; }));  // not signed in: the window opens
  for (const char* session : {"s-1", "s-2"}) {
    json::Value payload = {{"session_id", session}, {"cwd", homes_.user.path()},
                           {"hook_event_name", "UserPromptSubmit"}, {"prompt", "hold me"}};
    auto r = homes_.Run({"hook", "--agent", "claude-code", "--event", "UserPromptSubmit"}, json::Marshal(payload),
                        {{"PATH", bin_.path() + ":/usr/bin:/bin"}, {"TL_BROWSER_LOG", log_}});
    EXPECT_EQ(r.exit_code, 0);
  }
  ASSERT_TRUE(Eventually([&] {
    auto text = platform::ReadFile(homes_.data.Path("tray_state.json"));
    return text && text->find("待确认:2") != std::string::npos;
  }));
  auto tray = json::Parse(*platform::ReadFile(homes_.data.Path("tray_state.json")));
  EXPECT_EQ((*tray)["tooltip"], "KestrelMetric (离线) · 策略:ask · 待确认:2");
  EXPECT_TRUE(Eventually([&] {
    auto text = platform::ReadFile(homes_.data.Path("tray_state.json"));
    return text && text->find("\"last_consent_key\": \"claude-code:s-2\"") != std::string::npos;
  }));
  ASSERT_TRUE(Eventually([&] { return Launches().size() == 3; }));
  Launch popup = Launches()[2];
  ASSERT_EQ(popup.size(), 5u);
  EXPECT_EQ(LaunchCodeShown(popup[1]),
            "--app=" + gui["url"].get<std::string>() + "/?launch=<code>&view=consent&session_key=claude-code%3As-2");
  EXPECT_THAT(popup, ElementsAre("chromium", ::testing::_, "--window-size=380,244", StartsWith("--window-position="),
                                 "--new-window"));
  Terminate(gui);
  EXPECT_EQ(Wait(run).exit_code, 0);
}

TEST_F(DesktopE2E, ALinkTabReachesTheBrowserOnlyPercentEncoded) {
  size_t run = Start({});
  json::Value gui = WaitGUIJSON();
  ASSERT_TRUE(Eventually([&] { return Launches().size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(900));  // past the launch debounce
  // A second start hands the link to the running instance, which opens the tab.
  auto link = RunToEnd({"--open-url", "traceloom://open?tab=settings%22%20--disable-web-security"});
  EXPECT_EQ(link.exit_code, 0) << link.err;
  ASSERT_TRUE(Eventually([&] { return Launches().size() == 2; }));
  ASSERT_EQ(Launches()[1].size(), 5u);
  EXPECT_EQ(LaunchCodeShown(Launches()[1][1]),
            "--app=" + gui["url"].get<std::string>() + "/?launch=<code>#settings%22%20--disable-web-security");
  EXPECT_THAT(Launches()[1], ElementsAre("chromium", ::testing::_, "--window-size=1120,760",
                                         StartsWith("--window-position="), "--new-window"));
  Terminate(gui);
  EXPECT_EQ(Wait(run).exit_code, 0);
}

TEST_F(DesktopE2E, SilentStaysInTheTrayOnlyWhenSignedInWithAnAgentConnected) {
  testutil::FakeServer reporting;
  reporting.ServeIdentity("k-good", {{"id", 1}, {"name", "Ann"}, {"email", "ann@example.com"}});
  homes_.data.Write("config.json", json::MarshalIndent(json::Value{{"server_url", reporting.URL()},
                                                                   {"api_key", "k-good"}}) + "\n");
  // Signed in, but no agent has the hooks: the window opens.
  size_t first = Start({"--silent"});
  json::Value gui = WaitGUIJSON();
  ASSERT_TRUE(Eventually([&] { return Launches().size() == 1; }));
  Terminate(gui);
  EXPECT_EQ(Wait(first).exit_code, 0);
  EXPECT_FALSE(reporting.RequestsTo("GET", "/api/auth/me").empty());

  // Claude Code connected: the login start stays in the tray.
  homes_.user.Write(".claude/settings.json", "{}");
  auto install = homes_.Run({"install", "--targets", "claude-code"}, "", {{"PATH", bin_.path() + ":/usr/bin:/bin"}});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  (void)platform::RemoveFile(log_);
  size_t second = Start({"--silent"});
  gui = WaitGUIJSON();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(Launches().empty()) << (Launches().empty() ? "" : Launches()[0][1]) << "\n"
                                  << Call(gui, "GET", "/api/local/status").Body;
  Terminate(gui);
  EXPECT_EQ(Wait(second).exit_code, 0);
}

// A running instance played by a fake server: it answers the probe with its version and
// records the hand-over requests.
class StandIn {
 public:
  explicit StandIn(std::string version, int windowStatus = 200) : version_(std::move(version)) {
    server_.Handle("GET", "/api/local/ping", [this](const testutil::RecordedRequest&) {
      if (quit_.load()) return testutil::FakeServer::JSONReply(503, json::Value::object());
      return testutil::FakeServer::JSONReply(200, {{"ok", true}, {"version", version_}});
    });
    server_.Handle("POST", "/api/local/quit", [this](const testutil::RecordedRequest&) {
      quit_.store(true);
      return testutil::FakeServer::JSONReply(200, {{"ok", true}});
    });
    server_.Handle("POST", "/api/local/window/open", [windowStatus](const testutil::RecordedRequest&) {
      return testutil::FakeServer::JSONReply(windowStatus, {{"ok", windowStatus == 200}});
    });
    server_.Handle("POST", "/api/local/deeplink", [](const testutil::RecordedRequest&) {
      return testutil::FakeServer::JSONReply(200, {{"ok", true}});
    });
  }
  std::string URL() const { return server_.URL(); }
  std::string GUIJSON() const {
    return json::MarshalIndent(json::Value{{"pid", 1},
                                           {"port", server_.Port()},
                                           {"url", server_.URL()},
                                           {"token", "tok-standin"},
                                           {"version", version_},
                                           {"started_at", "2026-01-01T00:00:00Z"}}) +
           "\n";
  }
  std::vector<testutil::RecordedRequest> Posts(const std::string& path) const {
    return server_.RequestsTo("POST", path);
  }

 private:
  std::string version_;
  std::atomic<bool> quit_{false};
  testutil::FakeServer server_;
};

TEST_F(DesktopE2E, ASecondStartOfTheSameVersionHandsOverAndLeavesGUIJSON) {
  StandIn running("0.2.31");
  const std::string before = running.GUIJSON();
  homes_.data.Write("gui.json", before);

  auto plain = RunToEnd({});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  auto opens = running.Posts("/api/local/window/open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].Body, "{\"tab\":\"\"}");
  EXPECT_EQ(opens[0].Header("X-Local-Token"), "tok-standin");

  auto silent = RunToEnd({"--silent"});
  EXPECT_EQ(silent.exit_code, 0);
  EXPECT_EQ(running.Posts("/api/local/window/open").size(), 1u);  // nothing opened

  auto link = RunToEnd({"--open-url", " traceloom://open?tab=settings "});
  EXPECT_EQ(link.exit_code, 0);
  auto links = running.Posts("/api/local/deeplink");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Body, "{\"url\":\"traceloom://open?tab=settings\"}");
  EXPECT_EQ(running.Posts("/api/local/window/open").size(), 1u);  // no window request after it

  EXPECT_EQ(*platform::ReadFile(homes_.data.Path("gui.json")), before);
  EXPECT_TRUE(Launches().empty());
  EXPECT_FALSE(platform::Exists(homes_.data.Path("policy.json")));  // never went on to start
}

TEST_F(DesktopE2E, WhenTheRunningInstanceCannotOpenItsWindowTheSecondStartOpensIt) {
  StandIn running("0.2.31", /*windowStatus=*/500);
  homes_.data.Write("gui.json", running.GUIJSON());
  auto r = RunToEnd({"--tab", "#sessions"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(running.Posts("/api/local/window/open").size(), 1u);
  // The browser was started detached; its record may land just after the start has ended.
  ASSERT_TRUE(Eventually([&] { return Launches().size() == 1; }));
  EXPECT_THAT(Launches()[0], ElementsAre("chromium", "--app=" + running.URL() + "/?token=tok-standin#sessions",
                                         "--window-size=1120,760", StartsWith("--window-position="), "--new-window"));
}

TEST_F(DesktopE2E, AnotherVersionIsAskedToQuitAndTheNewOneStarts) {
  StandIn old("0.0.1");
  homes_.data.Write("gui.json", old.GUIJSON());
  size_t run = Start({"--headless"});
  json::Value gui = WaitGUIJSON(json::Parse(old.GUIJSON())->at("url"));
  auto quits = old.Posts("/api/local/quit");
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0].Body, "{}");

  // Headless without --open: no window; it waits for /api/local/quit.
  EXPECT_TRUE(Launches().empty());
  auto get = Call(gui, "GET", "/api/local/quit");
  EXPECT_EQ(get.Status, 405);
  EXPECT_EQ(get.Body, "{\"error\":\"method not allowed\"}\n");
  auto post = Call(gui, "POST", "/api/local/quit", "{}");
  EXPECT_EQ(post.Status, 200);
  EXPECT_EQ(post.Body, "{\"ok\":true}\n");
  EXPECT_EQ(Wait(run).exit_code, 0);
  EXPECT_FALSE(platform::Exists(homes_.data.Path("gui.json")));
}

TEST_F(DesktopE2E, AGUIJSONOfAGoneInstanceOrAnotherHostIsOverwritten) {
  testutil::ClosedPort gone;
  // Set up already, so no first-run work is running when the signal comes.
  homes_.data.Write("policy.json",
                    R"({"frontend_enabled": true, "upload_mode": "auto", "initial_connect_done": true})" "\n");
  for (const std::string& url : {gone.URL(), std::string("http://192.0.2.1:9")}) {
    homes_.data.Write("gui.json", json::MarshalIndent(json::Value{{"pid", 1}, {"port", 9}, {"url", url},
                                                                  {"token", "t"}, {"version", "0.2.31"}}) +
                                      "\n");
    size_t run = Start({"--headless"});
    json::Value gui = WaitGUIJSON(url);
    EXPECT_THAT(gui["url"].get<std::string>(), StartsWith("http://127.0.0.1:"));
    auto t0 = std::chrono::steady_clock::now();
    Terminate(gui);
    EXPECT_EQ(Wait(run, std::chrono::seconds(10)).exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_FALSE(platform::Exists(homes_.data.Path("gui.json")));
  }
  EXPECT_TRUE(Launches().empty());
}

}  // namespace
}  // namespace tl::e2e
#endif  // _WIN32

/*
 * Checks the geometry rules, the URL and title checks and the state file directly, then runs
 * AppWindows against a scripted window system. FakeWindows keeps titles and rectangles and logs
 * the calls that move or raise windows. The AppWindowsTest fixture records browser starts and
 * opened URLs, and its onLaunch_ hook can make a window appear as a browser would. The work
 * happens on detached tasks, so tests poll with Eventually, and the pauses are shortened to
 * milliseconds. The last test drives the same code through HeadlessController.
 */
#include "tray/window_bounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "base/json.h"
#include "platform/fs.h"
#include "testutil/testutil.h"
#include "tray/tray.h"

namespace tl::tray {
namespace {

using ::testing::ElementsAre;
using Handle = WindowSystem::Handle;

// Polls every 2 ms for up to 10 seconds, so a slow machine only makes a test slower. The predicate
// runs many times and must have no side effects that matter.
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last try covers a condition that came true during the final sleep.
  return pred();
}

// Leaves 1872 x 992 for a window at 96 DPI once the 24 pixel margins are taken off both sides.
const WindowRect kArea{0, 0, 1920, 1040};

TEST(WindowPlacement, DefaultAndRememberedBounds) {
  EXPECT_EQ(defaultMainWindowBounds(kArea, 96, 1120, 760), (WindowBounds{400, 140, 1120, 760}));
  // 1120 x 760 scales to 1680 x 1140, and the height is then cut to 1040 - 72 = 968.
  EXPECT_EQ(defaultMainWindowBounds(kArea, 144, 1120, 760), (WindowBounds{120, 36, 1680, 968}));
  // A square request on a landscape area has its height reduced to 3:4 of its width.
  EXPECT_EQ(defaultMainWindowBounds(kArea, 96, 800, 800), (WindowBounds{560, 220, 800, 600}));
  EXPECT_EQ(defaultMainWindowBounds(WindowRect{}, 96, 1120, 760), (WindowBounds{80, 80, 1120, 760}));
  EXPECT_EQ(defaultMainWindowBounds(kArea, 1000, 0, 0), (WindowBounds{400, 140, 1120, 760}));  // DPI out of range

  auto [big, ok] = sanitizeSavedWindowBounds(WindowBounds{1800, 900, 2500, 1200, true}, kArea, 96);
  EXPECT_TRUE(ok);
  // Cut to the size of the area, the window has only one place left, so 1800,900 becomes 0,0. The
  // maximised flag survives.
  EXPECT_EQ(big, (WindowBounds{0, 0, 1920, 1040, true}));
  EXPECT_FALSE(sanitizeSavedWindowBounds(WindowBounds{10, 10, 500, 600}, kArea, 96).second);
  EXPECT_FALSE(sanitizeSavedWindowBounds(WindowBounds{10, 10, 800, 600}, kArea, 192).second);  // 1120 × 840 needed
  // With an empty area the negative x is kept, because only the minimum size is tested; the next
  // line fails it by a single pixel of width.
  EXPECT_TRUE(sanitizeSavedWindowBounds(WindowBounds{-50, 10, 800, 600}, WindowRect{}, 96).second);
  EXPECT_FALSE(sanitizeSavedWindowBounds(WindowBounds{10, 10, 559, 600}, WindowRect{}, 96).second);
}

TEST(WindowPlacement, TitlesOfBothLanguages) {
  EXPECT_TRUE(isMainWindowTitle(std::string(kMainTitleEN) + " - Chromium"));
  EXPECT_TRUE(isMainWindowTitle(kMainTitleZH));
  EXPECT_FALSE(isMainWindowTitle(kConsentTitleEN));
  // This title holds the main window text as well as the consent text, so it fails if the order of
  // the two checks is changed.
  EXPECT_FALSE(isMainWindowTitle("TraceLoom Desktop · TraceLoom · 会话同步确认"));  // a consent title never counts
  EXPECT_TRUE(isConsentWindowTitle(kConsentTitleZH));
  EXPECT_FALSE(isMainWindowTitle("Untitled"));
}

TEST(WindowPlacement, AppURLsAreCheckedAndBuilt) {
  struct Case {
    std::string in, error;
  };
  // The messages are compared in full: the scheme is reported in lowercase, and an address without
  // a scheme reports an empty one.
  const std::vector<Case> refused = {
      {"", "url must not be empty"},
      {"   ", "url must not be empty"},
      {"file:///x", "unsupported url scheme \"file\""},
      {"JavaScript:alert(1)", "unsupported url scheme \"javascript\""},
      {"127.0.0.1:1/x", "unsupported url scheme \"\""},
  };
  for (const auto& c : refused) {
    auto r = validateAppURL(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
  EXPECT_FALSE(validateAppURL("http://127.0.0.1:1/#a\" --x"));  // never a blank or quote
  // The blanks around the URL go, but its uppercase scheme stays as typed.
  EXPECT_EQ(*validateAppURL(" HTTP://127.0.0.1:1/?token=t "), "HTTP://127.0.0.1:1/?token=t");

  // Covers trimming and escaping together: the blank and all three slashes leave the base, the
  // blank in the token becomes "+" and the colon "%3A".
  EXPECT_EQ(buildAppURL("http://127.0.0.1:5/// ", "t k", "", "consent", "codex:s1"),
            "http://127.0.0.1:5/?session_key=codex%3As1&token=t+k&view=consent");
  EXPECT_EQ(buildAppURL("http://127.0.0.1:5", "t", "#settings", "", ""), "http://127.0.0.1:5/?token=t#settings");
  // A token alone does not make an address; without a base the result is empty.
  EXPECT_EQ(buildAppURL(" ", "t", "", "", ""), "");
}

// Compares the exact bytes of the file as well as the values read back, so a change of key order,
// indentation or the final newline shows up here.
TEST(WindowPlacement, TheStateFileRoundTrips) {
  testutil::TempDir dir;
  std::string path = dir.Path("nested/window_state.json");
  EXPECT_EQ(saveWindowBounds("", WindowBounds{}).error().message(), "window state path is empty");
  ASSERT_TRUE(saveWindowBounds(path, WindowBounds{10, 20, 1200, 800, true}));
  EXPECT_EQ(*platform::ReadFile(path), "{\n  \"x\": 10,\n  \"y\": 20,\n  \"width\": 1200,\n  \"height\": 800,\n"
                                       "  \"maximized\": true\n}\n");
  EXPECT_EQ(loadWindowBounds(path), (WindowBounds{10, 20, 1200, 800, true}));
  // The second save is shorter and has no "maximized" key, which shows that the file is replaced
  // as a whole and that the flag is left out when false.
  ASSERT_TRUE(saveWindowBounds(path, WindowBounds{1, 2, 600, 500}));
  EXPECT_EQ(*platform::ReadFile(path), "{\n  \"x\": 1,\n  \"y\": 2,\n  \"width\": 600,\n  \"height\": 500\n}\n");
  // Valid JSON with a width of 0 is still refused, as are text that does not parse and a file that
  // does not exist.
  dir.Write("bad.json", "{\"width\":0,\"height\":5}");
  EXPECT_FALSE(loadWindowBounds(dir.Path("bad.json")));
  dir.Write("worse.json", "not json");
  EXPECT_FALSE(loadWindowBounds(dir.Path("worse.json")));
  EXPECT_FALSE(loadWindowBounds(dir.Path("missing.json")));
  auto entries = platform::ReadDir(dir.Path("nested"));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no temporary file left behind
}

// A scripted window system: windows with titles and rectangles, a log of the calls that move
// or raise them, and a browser start that may make a window appear.
class FakeWindows final : public WindowSystem {
 public:
  // exists = false stands for a closed window: the entry stays in the map, but searches skip it
  // and IsWindow answers false.
  struct Win {
    std::string title;
    WindowRect rect;
    bool iconic = false, zoomed = false, exists = true;
  };
  Handle Add(Win w) {
    std::lock_guard lock(mu);
    // Handles count up from 101, so they are never 0, which means none, and do not meet the tray
    // handle 7 used by the tests.
    windows[++next] = w;
    return next;
  }
  // The change is made under the lock because a tracker may be reading the same window from its
  // own thread. The callback must not call back into the fake, whose mutex is not recursive.
  void Update(Handle h, const std::function<void(Win&)>& f) {
    std::lock_guard lock(mu);
    f(windows[h]);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }

  Handle FindMainWindow(Handle exclude) override {
    std::lock_guard lock(mu);
    // The map is ordered by handle, so the window added first is found first; tests use this to
    // place a decoy ahead of the real one.
    for (auto& [h, w] : windows) {
      if (h != exclude && w.exists && isMainWindowTitle(w.title)) return h;
    }
    return 0;
  }
  Handle FindConsentWindow() override {
    std::lock_guard lock(mu);
    for (auto& [h, w] : windows) {
      if (w.exists && isConsentWindowTitle(w.title)) return h;
    }
    return 0;
  }
  bool IsWindow(Handle h) override { return with(h, [](Win& w) { return w.exists; }); }
  bool IsIconic(Handle h) override { return with(h, [](Win& w) { return w.iconic; }); }
  bool IsZoomed(Handle h) override { return with(h, [](Win& w) { return w.zoomed; }); }
  std::optional<WindowRect> GetWindowRect(Handle h) override {
    std::lock_guard lock(mu);
    auto it = windows.find(h);
    if (it == windows.end() || !it->second.exists) return std::nullopt;
    return it->second.rect;
  }
  std::string WindowTitle(Handle h) override {
    std::lock_guard lock(mu);
    auto it = windows.find(h);
    return it == windows.end() ? "" : it->second.title;
  }
  void ShowWindow(Handle h, Show how) override {
    std::lock_guard lock(mu);
    // The order must match the enumerators of WindowSystem::Show, whose value is the index.
    const char* names[] = {"restore", "show", "maximize"};
    log.push_back(fmt::format("{} {}", names[static_cast<int>(how)], h));
    // The state changes along with the log, so code that asks IsIconic or IsZoomed afterwards sees
    // the effect of its own call.
    if (how == Show::Restore) windows[h].iconic = windows[h].zoomed = false;
    if (how == Show::Maximize) windows[h].zoomed = true;
  }
  void BringToFront(Handle h) override {
    std::lock_guard lock(mu);
    log.push_back(fmt::format("front {}", h));
  }
  bool SetWindowPos(Handle h, int x, int y, int w, int height, bool topmost) override {
    std::lock_guard lock(mu);
    log.push_back(fmt::format("pos {} {},{} {}x{}{}", h, x, y, w, height, topmost ? " topmost" : ""));
    // Stores the new rectangle, which lets the size check after placement and the tracker read
    // back what was set.
    windows[h].rect = WindowRect{x, y, x + w, y + height};
    return true;
  }
  std::optional<WindowRect> PrimaryWorkArea() override { return area; }
  std::optional<WindowRect> MonitorWorkAreaForPoint(int, int) override { return area; }
  int PrimaryMonitorDPI() override { return dpi; }
  int WindowDPI(Handle) override { return dpi; }

  // These two are read without the lock, so a test that changes them has to do it before any task
  // is running.
  std::optional<WindowRect> area = kArea;
  int dpi = 96;

 private:
  template <typename F>
  bool with(Handle h, F f) {
    // An unknown handle gives false without calling the function.
    std::lock_guard lock(mu);
    auto it = windows.find(h);
    return it != windows.end() && f(it->second);
  }
  std::mutex mu;
  std::map<Handle, Win> windows;
  Handle next = 100;
  std::vector<std::string> log;
};

// Gives each test a temporary state file, a fake window system and recorders for what AppWindows
// starts or opens. The recorders and the clock are guarded by mu_, which is separate from the lock
// inside the fake.
class AppWindowsTest : public ::testing::Test {
 protected:
  AppWindowsTest() {
    fake_ = std::make_shared<FakeWindows>();
    statePath_ = dir_.Path("window_state.json");
  }
  std::shared_ptr<AppWindows> Make(bool withBrowser = true) {
    AppWindowOptions o;
    o.localURL = "http://127.0.0.1:4321/";
    o.localToken = "tok";
    o.windows = fake_;
    o.findBrowser = [withBrowser] { return withBrowser ? std::string("/usr/bin/chromium") : std::string(); };
    o.start = [this](const platform::StartSpec& s) -> Status {
      {
        std::lock_guard lock(mu_);
        starts_.push_back(s);
      }
      // Runs after the lock is released, so a hook may call Starts(). It also runs inside the
      // launch call, which means its window exists before the placement task begins to look for
      // it.
      if (onLaunch_) onLaunch_(s);
      return {};
    };
    o.openURL = [this](const std::string& url) -> Status {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      return {};
    };
    o.language = [] { return std::string("zh-CN"); };
    // This clock drives only the launch debounce; the tracker's quiet period uses the real steady
    // clock and needs real waiting.
    o.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    o.statePath = statePath_;
    o.timings.placementPoll = std::chrono::milliseconds(1);
    o.timings.placementSettle = std::chrono::milliseconds(1);
    o.timings.placementBeforeTracking = std::chrono::milliseconds(1);
    o.timings.trackerTick = std::chrono::milliseconds(5);
    // Several tracker ticks long, so the tests still pass through the state in which a change is
    // seen but not yet saved.
    o.timings.saveAfterUnchanged = std::chrono::milliseconds(40);
    o.timings.snapPoll = std::chrono::milliseconds(1);
    o.timings.snapAgain = std::chrono::milliseconds(1);
    aw_ = AppWindows::Create(std::move(o));
    return aw_;
  }
  ~AppWindowsTest() override {
    if (aw_) aw_->Stop();
    // A tracker that sees the stop may still write a pending change to the state file, so this
    // pause comes before dir_ is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the tasks see the stop
  }
  std::vector<platform::StartSpec> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  testutil::TempDir dir_;
  std::string statePath_;
  std::shared_ptr<FakeWindows> fake_;
  std::shared_ptr<AppWindows> aw_;
  std::mutex mu_;
  std::vector<platform::StartSpec> starts_;
  std::vector<std::string> opened_;
  std::function<void(const platform::StartSpec&)> onLaunch_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// Follows one window through its whole life: launch arguments, placement, tracking, saving after a
// move and the refusal of a size that is too small.
TEST_F(AppWindowsTest, TheMainWindowLaunchesWithItsFourArgumentsAndIsPlacedAndTracked) {
  auto aw = Make();
  Handle made = 0;
  onLaunch_ = [&](const platform::StartSpec&) {
    made = fake_->Add({std::string(kMainTitleEN), WindowRect{5, 5, 805, 605}});
  };
  ASSERT_TRUE(aw->OpenAppWindow("http://127.0.0.1:4321/?token=tok#settings", 1120, 760, false));
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Starts()[0].program, "/usr/bin/chromium");
  // No state file exists yet, so the fitted default is used, and at 96 DPI the pixel values reach
  // the command line unchanged.
  EXPECT_THAT(Starts()[0].args, ElementsAre("--app=http://127.0.0.1:4321/?token=tok#settings", "--window-size=1120,760",
                                            "--window-position=400,140", "--new-window"));
  ASSERT_TRUE(Eventually([&] { return aw->LastMainBounds().has_value(); }));
  // The window appeared as 800 x 600 at 5,5; the placement task has moved it, and tracking starts
  // only after that, so the first recorded bounds are the final ones.
  EXPECT_EQ(fake_->GetWindowRect(made), (WindowRect{400, 140, 1520, 900}));
  EXPECT_EQ(aw->LastMainBounds(), (WindowBounds{400, 140, 1120, 760}));
  // Moved by the user: saved once it has stood still.
  fake_->Update(made, [](FakeWindows::Win& w) { w.rect = WindowRect{100, 50, 1300, 850}; });
  ASSERT_TRUE(Eventually([&] { return loadWindowBounds(statePath_) == WindowBounds{100, 50, 1200, 800}; }));
  // Too small to record: the last good geometry stays.
  fake_->Update(made, [](FakeWindows::Win& w) { w.rect = WindowRect{0, 0, 500, 400}; });
  // About twenty tracker ticks pass, enough for a wrong recording to show. 500 x 400 is below the
  // 560 x 420 minimum.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(aw->LastMainBounds(), (WindowBounds{100, 50, 1200, 800}));
}

TEST_F(AppWindowsTest, AnOpenMainWindowIsFocusedAndNoBrowserStarts) {
  auto aw = Make();
  // Added first, so it has the lower handle and would be found before the main window if its title
  // were accepted.
  fake_->Add({std::string(kConsentTitleZH), WindowRect{0, 0, 380, 244}});  // never taken for the main window
  Handle main = fake_->Add({std::string(kMainTitleZH), WindowRect{0, 0, 1200, 800}, /*iconic=*/true});
  ASSERT_TRUE(aw->OpenAppWindow("http://127.0.0.1:4321/?token=tok", 1120, 760, false));
  EXPECT_TRUE(Starts().empty());
  auto log = fake_->Log();
  ASSERT_GE(log.size(), 2u);
  // The window is minimised, so it is restored rather than just shown, and only then raised.
  EXPECT_EQ(log[0], fmt::format("restore {}", main));
  EXPECT_EQ(log[1], fmt::format("front {}", main));
}

// No hook adds a window here, so each request misses the search and reaches the debounce check.
TEST_F(AppWindowsTest, LaunchesCloserThan800msAreDropped) {
  auto aw = Make();
  const std::string url = "http://127.0.0.1:4321/?token=tok";
  ASSERT_TRUE(aw->OpenAppWindow(url, 1120, 760, false));
  Advance(std::chrono::milliseconds(500));
  // The dropped request still reports success, so only the number of starts tells it apart.
  ASSERT_TRUE(aw->OpenAppWindow(url, 1120, 760, false));
  EXPECT_EQ(Starts().size(), 1u);
  // Exactly 800 ms after the accepted launch is enough, since only a shorter distance is refused.
  // The dropped request has not restarted the time.
  Advance(std::chrono::milliseconds(300));  // 800 ms after the first
  ASSERT_TRUE(aw->OpenAppWindow(url, 1120, 760, false));
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(AppWindowsTest, AMaximisedWindowIsSavedSoAndReopenedSo) {
  {
    auto aw = Make();
    Handle h = fake_->Add({std::string(kMainTitleEN), WindowRect{200, 100, 1400, 900}});
    aw->ensureTrackingMainWindow(h);
    ASSERT_TRUE(Eventually([&] { return aw->LastMainBounds() == WindowBounds{200, 100, 1200, 800}; }));
    // Only the flag changes and not the rectangle; the saved file must keep the normal 1200 x 800
    // along with maximized.
    fake_->Update(h, [](FakeWindows::Win& w) { w.zoomed = true; });
    ASSERT_TRUE(Eventually([&] { return loadWindowBounds(statePath_) == WindowBounds{200, 100, 1200, 800, true}; }));
    // Closing the window and stopping end the first tracker before the second half reuses the same
    // state file.
    fake_->Update(h, [](FakeWindows::Win& w) { w.exists = false; });
    aw->Stop();
  }
  // The next process: launched at the saved geometry, then maximised.
  fake_ = std::make_shared<FakeWindows>();
  // The new object has seen no window yet, so the geometry can come only from the file.
  auto aw = Make();
  Handle made = 0;
  onLaunch_ = [&](const platform::StartSpec&) { made = fake_->Add({std::string(kMainTitleEN), WindowRect{}}); };
  ASSERT_TRUE(aw->OpenAppWindow("http://127.0.0.1:4321/?token=tok", 1120, 760, false));
  EXPECT_THAT(Starts().back().args, ElementsAre(::testing::_, "--window-size=1200,800", "--window-position=200,100",
                                                "--new-window"));
  ASSERT_TRUE(Eventually([&] {
    auto log = fake_->Log();
    return std::find(log.begin(), log.end(), fmt::format("maximize {}", made)) != log.end();
  }));
  auto log = fake_->Log();
  // The position has to come before the maximise, which leaves the saved size as the one to
  // restore to.
  EXPECT_EQ(log[0], fmt::format("pos {} 200,100 1200x800", made));
  EXPECT_EQ(log[1], fmt::format("maximize {}", made));
}

// The corner follows from the work area: 1920 - 380 - 16 = 1524 and 1040 - 244 - 16 = 780. Launch
// arguments and snapping must agree on it.
TEST_F(AppWindowsTest, TheConsentPopupSnapsToTheBottomRight) {
  auto aw = Make();
  Handle popup = 0;
  onLaunch_ = [&](const platform::StartSpec&) { popup = fake_->Add({std::string(kConsentTitleEN), WindowRect{}}); };
  bool balloon = false;
  aw->SetTrayWindow(7);
  aw->PopupConsent("codex:s:1", "Fix the build", "/work/app", [&] { balloon = true; });
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_THAT(Starts()[0].args,
              ElementsAre("--app=http://127.0.0.1:4321/?session_key=codex%3As%3A1&token=tok&view=consent",
                          "--window-size=380,244", "--window-position=1524,780", "--new-window"));
  EXPECT_FALSE(balloon);  // a browser shows the popup: no balloon
  // The snap task moves the popup twice, so two log entries show that both moves have been made.
  ASSERT_TRUE(Eventually([&] { return fake_->Log().size() >= 2; }));
  EXPECT_EQ(fake_->Log()[0], fmt::format("pos {} 1524,780 380x244 topmost", popup));
  EXPECT_EQ(aw->LastConsentKey(), "codex:s:1");
  auto b = aw->TakePendingBalloon();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "TraceLoom · 会话同步确认");
  EXPECT_EQ(b->body, "Fix the build · app");

  // A second request while the popup is open only moves it back.
  aw->PopupConsent("codex:s:2", "", "", [&] { balloon = true; });
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(aw->TakePendingBalloon()->body, "检测到新的本地 AI 会话，点击确认是否同步");
}

TEST_F(AppWindowsTest, WithoutABrowserTheDefaultOpenerAndABalloon) {
  auto aw = Make(/*withBrowser=*/false);
  // Refused by the URL check before any opener is called, so it adds nothing to opened_, which
  // holds just the two popup addresses at the end.
  EXPECT_FALSE(aw->OpenAppWindow("file:///x", 0, 0, false));
  bool balloon = false;
  aw->PopupConsent("codex:1", "t", "", [&] { balloon = true; });
  // The balloon needs a tray handle, but the address is opened without one.
  EXPECT_FALSE(balloon);  // no tray window yet
  aw->SetTrayWindow(7);
  aw->PopupConsent("codex:1", "t", "", [&] { balloon = true; });
  EXPECT_TRUE(balloon);
  EXPECT_TRUE(Starts().empty());
  std::lock_guard lock(mu_);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[1], "http://127.0.0.1:4321/?session_key=codex%3A1&token=tok&view=consent");
}

// Goes through the controller instead of calling AppWindows directly. No window system is set, so
// the default one finds no open popup and the request goes on to the balloon and the opener.
TEST(HeadlessAppWindows, PopupConsentWithoutABrowserShowsTheBalloonAndOpensTheAddress) {
  std::vector<std::string> opened;
  std::mutex mu;
  AppWindowOptions o;
  o.localURL = "http://127.0.0.1:9";
  o.localToken = "tok";
  o.findBrowser = [] { return std::string(); };
  o.openURL = [&](const std::string& url) -> Status {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return {};
  };
  o.language = [] { return std::string("zh-CN"); };
  auto tray = std::make_shared<HeadlessController>("http://127.0.0.1:9", "tok", Callbacks{});
  tray->SetAppWindows(AppWindows::Create(o));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return tray->Run(ctx); });
  // The controller runs on another thread, and a request made before it is up could find no tray
  // to post a balloon to.
  ASSERT_TRUE(Eventually([&] { return tray->Running(); }));
  tray->PopupConsent("claude-code:s1", "", "/p/app");
  ASSERT_TRUE(Eventually([&] { return tray->Balloons().size() == 1; }));
  EXPECT_EQ(tray->Balloons()[0].title, "TraceLoom · 会话同步确认");
  // With no title the body is just the last part of the project path.
  EXPECT_EQ(tray->Balloons()[0].body, "app");
  EXPECT_EQ(tray->LastConsentKey(), "claude-code:s1");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:9/?session_key=claude-code%3As1&token=tok&view=consent"});
  }
  // Cancelling has to come before the wait, which blocks until Run returns.
  cancel();
  run.wait();
}

}  // namespace
}  // namespace tl::tray

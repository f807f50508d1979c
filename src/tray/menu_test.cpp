/*
 * Checks the tray's text helpers directly and drives a HeadlessController the way a user would.
 * The text tests compare tooltips and menu items for given states, switching the current language
 * where a state leaves its own empty. The RunningTray fixture starts Run on a second thread with
 * callbacks that record into a list, so a test clicks, waits until the list has grown, then
 * compares. The last tests do without the fixture, to cover absent callbacks and the files written
 * to the state folder.
 */
#include "tray/menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/json.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "testutil/testutil.h"
#include "tray/icon.h"
#include "tray/tray.h"
#include "tray/window_bounds.h"

namespace tl::tray {
namespace {

// Polls every 5 ms for up to 10 seconds, so a slow machine delays a test rather than failing it.
// The last call after the loop catches a condition that became true during the final sleep.
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

State S(int pending, int queue, std::string mode, bool paused, bool online, std::string lang) {
  State s;
  s.PendingCount = pending;
  s.QueueCount = queue;
  s.UploadMode = std::move(mode);
  s.Paused = paused;
  s.ServerOnline = online;
  s.Language = std::move(lang);
  return s;
}

TEST(TrayTooltip, StatusModeAndCountsInTheStatesLanguage) {
  auto restore = i18n::WithLang("zh-CN");
  struct Case {
    State state;
    std::string want;
  };
  // Paused outranks the server status: the first row is online and the last offline, yet both say
  // paused. Zero and negative counts are left out, an empty mode reads as ask, and en-US counts as
  // English.
  const std::vector<Case> cases = {
      {S(2, 0, "auto", true, true, "en"), "KestrelMetric (Paused) · Mode:auto · Pending:2"},
      {S(0, 5, "", false, true, "en"), "KestrelMetric (Online) · Mode:ask · Queue:5"},
      {S(-1, -3, "manual", false, false, "en-US"), "KestrelMetric (Offline) · Mode:manual"},
      {S(1, 4, "auto", false, true, "zh-CN"), "KestrelMetric (在线) · 策略:auto · 待确认:1 · 队列:4"},
      {S(0, 0, "ask", true, false, ""), "KestrelMetric (已暂停) · 策略:ask"},  // empty: the current one
  };
  for (const auto& c : cases) EXPECT_EQ(formatTrayTooltip(c.state), c.want);
  restore();
  auto en = i18n::WithLang("en");
  EXPECT_EQ(formatTrayTooltip(S(0, 0, "auto", false, false, "")), "KestrelMetric (Offline) · Mode:auto");
  EXPECT_EQ(trayMenuItems(S(0, 0, "", false, false, "")).at(0).text, "Open Control Center");
  EXPECT_EQ(trayMenuItems(S(0, 0, "", false, false, "zh-CN")).at(1).text, "退出");
  en();
}

TEST(TrayTooltip, CutToUTF16UnitsNeverInsideACharacter) {
  std::string ascii(200, 'a');
  EXPECT_EQ(cutToUTF16Units(ascii, kTooltipUnits).size(), 127u);
  std::string cjk;
  for (int i = 0; i < 130; ++i) cjk += "待";  // one unit, three bytes each
  EXPECT_EQ(cutToUTF16Units(cjk, kTooltipUnits).size(), 127u * 3);
  // 126 letters plus a two-unit character make 128 units, one over the limit, so the whole
  // character goes and 126 units remain.
  std::string emoji = std::string(126, 'a') + "\xF0\x9F\x98\x80";  // a surrogate pair would pass 127
  EXPECT_EQ(cutToUTF16Units(emoji, kTooltipUnits), std::string(126, 'a'));
  EXPECT_EQ(cutToUTF16Units("short", kTooltipUnits), "short");
}

// A headless tray with recording callbacks, running on a task of its own.
class RunningTray : public ::testing::Test {
 protected:
  // Gives the state before Run starts and returns once the loop reports Running, so tests can read
  // the first tooltip at once.
  void Start(State before = {}) {
    Callbacks cb;
    cb.OnOpenMain = [this](const std::string& tab) { record("main:" + tab); };
    cb.OnOpenConsent = [this](const std::string& key) { record("consent:" + key); };
    cb.OnQuit = [this] {
      record("quit");
      quitThread_ = std::this_thread::get_id();
    };
    tray_ = std::make_shared<HeadlessController>("http://127.0.0.1:1", "tok", cb);
    tray_->UpdateState(before);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // The async policy forces a real thread; a deferred run would not start until someone waited
    // on run_, and Running would stay false.
    run_ = std::async(std::launch::async, [this, ctx = ctx] { return tray_->Run(ctx); });
    ASSERT_TRUE(Eventually([&] { return tray_->Running(); }));
  }
  // Run uses tray_ and its callbacks use the fixture, so the loop is ended and waited for before
  // the members go. Tests that already called run_.get() leave the future invalid, hence the
  // check.
  ~RunningTray() override {
    if (cancel_) cancel_();
    if (run_.valid()) run_.wait();
  }
  void record(const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::shared_ptr<HeadlessController> tray_;
  Context::CancelFunc cancel_;
  std::future<Status> run_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::thread::id quitThread_;
};

TEST_F(RunningTray, AStateGivenBeforeRunIsWhatFirstShowsAndUpdatesRedraw) {
  State before = S(2, 0, "auto", true, true, "en");
  Start(before);
  EXPECT_EQ(tray_->Tooltip(), "KestrelMetric (Paused) · Mode:auto · Pending:2");
  EXPECT_EQ(tray_->IconPixels(), renderTrayPixels(before));
  State after = S(0, 0, "manual", false, false, "en");
  tray_->UpdateState(after);
  // The first redraw came from starting Run; the second is the posted update, which has to be
  // waited for.
  ASSERT_TRUE(Eventually([&] { return tray_->Redraws() == 2; }));
  EXPECT_EQ(tray_->Tooltip(), "KestrelMetric (Offline) · Mode:manual");
  EXPECT_EQ(tray_->IconPixels(), renderTrayPixels(after));
}

TEST_F(RunningTray, ClicksOpenTheMenuTheWindowOrTheConsent) {
  Start(S(0, 0, "", false, false, "en"));
  tray_->Click();
  EXPECT_EQ(tray_->Menus(), (std::vector<std::vector<std::string>>{{"Open Control Center", "Quit"}}));
  EXPECT_TRUE(Calls().empty());  // a single click never opens the window
  tray_->DoubleClick();
  // Each callback has its own thread, so waiting for one before the next click keeps the recorded
  // order fixed and the index below valid.
  ASSERT_TRUE(Eventually([&] { return Calls().size() == 1; }));
  EXPECT_EQ(Calls()[0], "main:");
  tray_->BalloonClick();  // no consent request since start
  ASSERT_TRUE(Eventually([&] { return Calls().size() == 2; }));
  EXPECT_EQ(Calls()[1], "main:overview");
  tray_->PopupConsent("codex:s1", "title", "");
  tray_->PopupConsent("codex:s2", "title", "");
  tray_->BalloonClick();
  ASSERT_TRUE(Eventually([&] { return Calls().size() == 3; }));
  EXPECT_EQ(Calls()[2], "consent:codex:s2");
  tray_->ChooseMenu(kMenuOpenMain);
  ASSERT_TRUE(Eventually([&] { return Calls().size() == 4; }));
  EXPECT_EQ(Calls()[3], "main:");
  tray_->ChooseMenu(4242);  // unknown ids do nothing
  EXPECT_TRUE(tray_->Running());
}

TEST_F(RunningTray, QuitCallsOnQuitOnceOnItsOwnTaskAndRunEnds) {
  Start();
  tray_->ChooseMenu(kMenuQuit);
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run_.get().has_value());
  ASSERT_TRUE(Eventually([&] { return Calls().size() == 1; }));
  // Leaves time for a wrong second call to show up before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Calls(), std::vector<std::string>{"quit"});
  EXPECT_NE(quitThread_, std::this_thread::get_id());
  // Stopped: updates post nothing more.
  int redraws = tray_->Redraws();
  tray_->UpdateState(S(1, 0, "", false, false, ""));
  EXPECT_EQ(tray_->Redraws(), redraws);
}

TEST_F(RunningTray, TheEndOfTheContextEndsRunWithoutError) {
  Start();
  // Ending the context is not a quit, so OnQuit stays uncalled. The destructor cancels again, so
  // the cancel function has to accept a second call.
  cancel_();
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run_.get().has_value());
  EXPECT_TRUE(Calls().empty());
}

TEST(HeadlessTray, AbsentCallbacksDoNothing) {
  auto tray = std::make_shared<HeadlessController>("", "", Callbacks{});
  tray->DoubleClick();
  tray->BalloonClick();
  tray->ChooseMenu(kMenuOpenMain);
  tray->ChooseMenu(kMenuQuit);  // not running: nothing to close either
  EXPECT_FALSE(tray->Running());
}

TEST(HeadlessTray, WritesWhatItShowsToTheStateFolder) {
  testutil::TempDir dir;
  auto tray = std::make_shared<HeadlessController>("", "", Callbacks{});
  tray->SetStateFolder(dir.path());
  tray->UpdateState(S(2, 0, "auto", false, true, "en"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return tray->Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return tray->Running(); }));
  auto text = platform::ReadFile(dir.Path("tray_state.json"));
  ASSERT_TRUE(text);
  auto v = json::Parse(*text);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["tooltip"], "KestrelMetric (Online) · Mode:auto · Pending:2");
  EXPECT_EQ((*v)["running"], true);
  EXPECT_EQ((*v)["state"]["pending_count"], 2);
  auto png = platform::ReadFile(dir.Path("tray_icon.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  // A PNG opens with 8 signature bytes and a 4-byte chunk length, which puts the chunk name at 12
  // and the width at 16 to 19; 32 fits in the last byte.
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(static_cast<unsigned char>((*png)[19]), 32u);  // width, big-endian
  cancel();
  // Run has to have returned before the file is read again, since the running flag turns false
  // only as it ends.
  run.wait();
  v = json::Parse(*platform::ReadFile(dir.Path("tray_state.json")));
  EXPECT_EQ((*v)["running"], false);
}

}  // namespace
}  // namespace tl::tray

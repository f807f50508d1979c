/*
 * Tests the headless controller as a caller sees it: Run ends on Quit or with the context,
 * requests are recorded even without Run, and callbacks arrive on other threads. Run blocks, so
 * the tests that need it start it with std::async and wait on the future with a 10-second limit.
 * Results from callbacks come back through a promise, or through a counter and a locked string.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tray/tray.h"

namespace tl::tray {
namespace {

// Polls until the condition holds; the check after the loop covers a change during the last sleep.
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(HeadlessController, RunsUntilQuitAndCallsOnQuitOnAnotherTask) {
  std::promise<std::thread::id> quitThread;
  Callbacks cb;
  cb.OnQuit = [&] { quitThread.set_value(std::this_thread::get_id()); };
#ifdef _WIN32
  // There New gives the notification-area controller (its own cases); the headless one is made here.
  std::shared_ptr<Controller> c = std::make_shared<HeadlessController>("http://127.0.0.1:1", "tok", cb);
#else
  auto c = New("http://127.0.0.1:1", "tok", cb);
#endif
  // Running, LocalURL and Quit belong to HeadlessController rather than to Controller, hence the
  // cast; any other type from New gives null and stops the test.
  auto* h = dynamic_cast<HeadlessController*>(c.get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->LocalURL(), "http://127.0.0.1:1");
  EXPECT_EQ(h->LocalToken(), "tok");

  auto run = std::async(std::launch::async, [&] { return c->Run(Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return h->Running(); }));
  h->Quit();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
  auto id = quitThread.get_future();
  ASSERT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  EXPECT_FALSE(h->Running());
}

TEST(HeadlessController, RunEndsWithTheContext) {
  HeadlessController h("", "", Callbacks{});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return h.Run(ctx); });
  // The cancel may land before or after Run has started; either order has to end it without an
  // error.
  cancel();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
}

TEST(HeadlessController, RecordsStateWindowsAndConsentsWithoutRun) {
  std::vector<HeadlessController::Window> opened;
  // Records the window, then fails, to show that the error reaches the caller while the controller
  // still keeps the window.
  HeadlessController h("", "", Callbacks{}, [&](const HeadlessController::Window& w) -> Status {
    opened.push_back(w);
    return Fail(Error("no browser"));
  });
  State s;
  s.PendingCount = 2;
  s.UploadMode = "ask";
  h.UpdateState(s);
  EXPECT_EQ(h.LastState(), s);
  EXPECT_EQ(h.StateUpdates(), 1);
  auto st = h.OpenAppWindow("http://127.0.0.1:1/?token=t", 380, 244, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no browser");
  ASSERT_EQ(h.Windows().size(), 1u);
  EXPECT_TRUE(h.Windows()[0].popup);
  ASSERT_EQ(opened.size(), 1u);
  h.PopupConsent("codex:1", "title", "/p");
  ASSERT_EQ(h.Consents().size(), 1u);
  EXPECT_EQ(h.Consents()[0].sessionKey, "codex:1");
}

TEST(HeadlessController, MenuClicksRunCallbacksAndAbsentOnesDoNothing) {
  std::atomic<int> opened{0};
  std::string tab;
  std::mutex mu;
  Callbacks cb;
  cb.OnOpenMain = [&](const std::string& t) {
    std::lock_guard lock(mu);
    tab = t;
    ++opened;
  };
  HeadlessController h("", "", cb);
  h.ClickOpenMain("settings");
  h.ClickOpenConsent("codex:1");  // no OnOpenConsent: nothing happens
  ASSERT_TRUE(Eventually([&] { return opened.load() == 1; }));
  // The counter rises while the callback still holds mu, so taking the lock here waits until it
  // has let go.
  std::lock_guard lock(mu);
  EXPECT_EQ(tab, "settings");
}

}  // namespace
}  // namespace tl::tray

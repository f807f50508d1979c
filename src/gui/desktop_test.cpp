// The runner in-process, over its seams: a recording tray, a stand-in executable and the
// sign-in answer. The built binary's own runs are in tests/e2e.
#include "gui/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "gui/server.h"
#include "gui/test_support.h"
#include "installer/installer.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "policy/policy.h"
#include "tray/menu.h"

namespace tl::gui {
namespace {

using testing::Eventually;
using testing::WithoutLaunchCode;
using testing::kSoon;

class RunDesktopTest : public ::testing::Test {
 protected:
  RunDesktopTest() {
    restore_ = platform::registry::UseStoreFile(homes_.data().Path("registry-store.json"));
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "CURSOR_CONFIG_DIR", "ANTIGRAVITY_CONFIG_DIR",
                          "GEMINI_CONFIG_DIR", "WORKBUDDY_CONFIG_DIR", "CODEBUDDY_CONFIG_DIR"}) {
      homes_.env().Unset(v);
    }
    exe_ = homes_.user().Write("opt/trace-loom-gui", "#!/bin/sh\nexit 0\n");
    (void)platform::Chmod(exe_, 0755);
  }
  ~RunDesktopTest() override {
    if (cancel_) cancel_();
    if (run_.valid()) run_.wait();
    restore_();
  }

  RunDesktopOptions Options() {
    RunDesktopOptions o;
    o.HomeDir = homes_.data_home();
    o.UserHome = homes_.user_home();
    o.Version = "0.2.31";
    o.Executable = exe_;
    o.NewTray = [this](const std::string& url, const std::string& token, tray::Callbacks cb) {
      auto t = std::make_shared<tray::HeadlessController>(url, token, cb,
                                                          [](const tray::HeadlessController::Window&) -> Status {
                                                            return {};
                                                          });
      std::lock_guard lock(mu_);
      tray_ = t;
      return t;
    };
    o.OnStarted = [this](Server& s) {
      std::lock_guard lock(mu_);
      server_ = s.shared_from_this();
    };
    return o;
  }
  void Start(RunDesktopOptions o) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [o, ctx = ctx] { return RunDesktop(ctx, o); });
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu_);
      return tray_ && tray_->Running();
    }));
  }
  std::shared_ptr<tray::HeadlessController> Tray() {
    std::lock_guard lock(mu_);
    return tray_;
  }
  std::shared_ptr<Server> Srv() {
    std::lock_guard lock(mu_);
    return server_;
  }

  testutil::TestHomes homes_;
  std::function<void()> restore_;
  std::string exe_;
  std::mutex mu_;
  std::shared_ptr<tray::HeadlessController> tray_;
  std::shared_ptr<Server> server_;
  Context::CancelFunc cancel_;
  std::future<Status> run_;
};

TEST_F(RunDesktopTest, SilentStaysInTheTrayOnlyForASignedInUserWithAConnectedAgent) {
  struct Case {
    bool signedIn, connected, opens;
  };
  homes_.user().Write(".claude/settings.json", "{}");
  for (const Case& c : {Case{false, false, true}, Case{true, false, true}, Case{false, true, true}, Case{true, true, false}}) {
    if (c.connected) {  // once installed, the hooks stay for the later cases
      installer::InstallerOptions io;
      io.HomeDir = homes_.user_home();
      io.BinaryPath = exe_;
      io.Targets = {"claude-code"};
      ASSERT_FALSE(installer::Install(io).Err);
    }
    // The first-run connection is done already, so only the runner's rule decides.
    ASSERT_TRUE(policy::UpdatePolicy(homes_.data_home(), [](policy::Policy& p) { p.InitialConnectDone = true; }));
    RunDesktopOptions o = Options();
    o.Silent = true;
    o.SignedIn = [signedIn = c.signedIn](Server&) { return signedIn; };
    Start(o);
    if (c.opens) {
      ASSERT_TRUE(Eventually([&] { return Tray()->Windows().size() == 1; }));
      EXPECT_EQ(WithoutLaunchCode(Tray()->Windows()[0].url), WithoutLaunchCode(Srv()->AppURL("")));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(Tray()->Windows().empty());
    }
    cancel_();
    ASSERT_EQ(run_.wait_for(kSoon), std::future_status::ready);
    EXPECT_TRUE(run_.get().has_value());
    std::lock_guard lock(mu_);
    tray_.reset();
    server_.reset();
  }
}

TEST_F(RunDesktopTest, TrayActionsOpenTheWindowsAndQuitStopsInOrder) {
  RunDesktopOptions o = Options();
  o.Silent = true;  // no window of its own at start (not signed in: it still opens one)
  std::ostringstream out;
  o.Out = &out;
  Start(o);
  ASSERT_TRUE(Eventually([&] { return Tray()->Windows().size() == 1; }));
  EXPECT_EQ(WithoutLaunchCode(out.str()), "TraceLoom GUI listening at " + WithoutLaunchCode(Srv()->AppURL("")) + "\n");
  Tray()->ClickOpenMain("settings");
  Tray()->ClickOpenConsent("codex:s1");
  ASSERT_TRUE(Eventually([&] { return Tray()->Windows().size() == 3; }));
  std::vector<std::string> urls;
  for (const auto& w : Tray()->Windows()) urls.push_back(WithoutLaunchCode(w.url) + (w.popup ? " popup" : ""));
  EXPECT_THAT(urls, ::testing::UnorderedElementsAre(WithoutLaunchCode(Srv()->AppURL("")),
                                                    WithoutLaunchCode(Srv()->AppURL("settings")),
                                                    WithoutLaunchCode(Srv()->ConsentURL("codex:s1")) + " popup"));
  std::string home = homes_.data_home();
  EXPECT_TRUE(platform::Exists(platform::JoinPath(home, "gui.json")));
  Tray()->ChooseMenu(tray::kMenuQuit);
  ASSERT_EQ(run_.wait_for(kSoon), std::future_status::ready);
  EXPECT_TRUE(run_.get().has_value());
  EXPECT_FALSE(platform::Exists(platform::JoinPath(home, "gui.json")));
}

TEST_F(RunDesktopTest, AStartLinkGoesToItsHandlerOnATaskOfItsOwn) {
  RunDesktopOptions o = Options();
  o.InitialDeepLink = "  traceloom://open?tab=settings ";
  o.Open = true;
  std::promise<std::string> got;
  o.ProcessDeepLink = [&](Server&, const Context&, const std::string& link) { got.set_value(link); };
  Start(o);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(kSoon), std::future_status::ready);
  EXPECT_EQ(f.get(), "traceloom://open?tab=settings");
}

}  // namespace
}  // namespace tl::gui

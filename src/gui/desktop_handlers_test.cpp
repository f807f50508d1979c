#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "autostart/autostart.h"
#include "gui/desktop.h"
#include "gui/test_support.h"
#include "installer/installer.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "policy/policy.h"

namespace tl::gui {
namespace {

using testing::BodyJSON;
using testing::MakeRequest;
using testing::ServerFixture;
namespace reg = platform::registry;

std::string RegText(std::string_view key, std::string_view name) {
  auto k = reg::OpenKey(reg::Root::CurrentUser, key, reg::Access::Read);
  if (!k) return "<no key>";
  auto v = k->QueryValue(name);
  return v ? v->text : "<no value>";
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { restore_ = reg::UseStoreFile(dir_.Path("registry.json")); }
  ~RegistryTest() override { restore_(); }
  testutil::TempDir dir_;
  std::function<void()> restore_;
};

ServerOptions WithCommand() {
  ServerOptions o;
  o.AutoStartCommand = "/opt/tl/trace-loom-gui";
  o.AutoStartArgs = {"--silent"};
  return o;
}

using AutoStartRoute = RegistryTest;

TEST_F(AutoStartRoute, TurnsLaunchAtLoginOnAndOffAndRecordsIt) {
  ServerFixture f(WithCommand(), false);
  struct Case {
    std::string method, body;
    int status;
    std::string reply;
    bool on;  // the registry afterwards
  };
  const std::vector<Case> cases = {
      {"GET", "", 405, "{\"error\":\"method not allowed\"}\n", false},
      {"POST", "{}", 400, "{\"error\":\"enabled is required\"}\n", false},
      {"POST", "", 400, "{\"error\":\"enabled is required\"}\n", false},
      {"POST", "{\"enabled\":", 400, "{\"error\":\"invalid JSON body\"}\n", false},
      {"POST", "{\"enabled\":\"yes\"}", 400, "{\"error\":\"invalid JSON body\"}\n", false},
      {"POST", "{\"enable\":false}", 200, "{\"ok\":true,\"autostart\":false}\n", false},  // never existed
      {"POST", "{\"enabled\":true,\"enable\":false}", 200, "{\"ok\":true,\"autostart\":true}\n", true},
      {"POST", "{\"enable\":false}", 200, "{\"ok\":true,\"autostart\":false}\n", false},
      {"POST", "{\"enable\":true}", 200, "{\"ok\":true,\"autostart\":true}\n", true},
  };
  for (const auto& c : cases) {
    Reply r = f.server->handleAutoStart(MakeRequest(c.method, "/api/local/autostart", c.body));
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.Body, c.reply) << c.method << " " << c.body;
    EXPECT_EQ(autostart::IsEnabled(f.homes.user_home()), c.on) << c.body;
  }
  EXPECT_EQ(RegText(autostart::kRunKey, autostart::kRunValue), "\"/opt/tl/trace-loom-gui\" --silent");
  auto p = policy::LoadFrom(f.homes.data_home()).policy;
  EXPECT_TRUE(p.AutoStart);
  EXPECT_TRUE(p.AutoStartConfigured);
  // The route is in the table behind the security check.
  EXPECT_TRUE(f.server->mux().Has("/api/local/autostart"));
}

TEST_F(AutoStartRoute, TheFirstStartDefaultIsAppliedOnce) {
  ServerFixture f(WithCommand(), false);
  f.server->ensureDefaultAutoStart();
  EXPECT_TRUE(autostart::IsEnabled(f.homes.user_home()));
  auto p = policy::LoadFrom(f.homes.data_home()).policy;
  EXPECT_TRUE(p.AutoStart);
  EXPECT_TRUE(p.AutoStartConfigured);

  // The user turns it off; later starts leave it off.
  ASSERT_EQ(f.server->handleAutoStart(MakeRequest("POST", "/api/local/autostart", "{\"enable\":false}")).Status, 200);
  f.server->ensureDefaultAutoStart();
  EXPECT_FALSE(autostart::IsEnabled(f.homes.user_home()));
}

TEST_F(AutoStartRoute, ACommandThatCannotBeRegisteredRecordsNothing) {
  ServerOptions o;
  o.AutoStartCommand = " ";  // trimmed away: the executable is used
  ServerFixture f(o, false);
  // The fixture's executable does not exist, so no stable copy: the path itself is registered.
  auto [cmd, args] = f.server->resolveAutoStartCommand();
  EXPECT_EQ(cmd, f.homes.user().Path("absent/trace-loom-gui"));
  EXPECT_EQ(args, std::vector<std::string>{"--silent"});

  dir_.Write("registry.json", "{broken");
  f.server->ensureDefaultAutoStart();
  EXPECT_FALSE(policy::LoadFrom(f.homes.data_home()).policy.AutoStartConfigured);
  Reply r = f.server->handleAutoStart(MakeRequest("POST", "/api/local/autostart", "{\"enabled\":true}"));
  EXPECT_EQ(r.Status, 500);
  EXPECT_THAT(BodyJSON(r)["error"].get<std::string>(), ::testing::StartsWith("RegCreateKeyExW failed: "));
}

using DeepLinkRegistration = RegistryTest;

TEST_F(DeepLinkRegistration, WritesTheSchemeClassForTheCommand) {
  ASSERT_TRUE(registerDeepLinkProtocol("  C:\\Users\\Ann\\.kestrel-metric\\bin\\trace-loom-gui.exe "));
  EXPECT_EQ(RegText("Software\\Classes\\traceloom", ""), "URL:TraceLoom Protocol");
  EXPECT_EQ(RegText("Software\\Classes\\traceloom", "URL Protocol"), "");
  EXPECT_EQ(RegText("Software\\Classes\\traceloom\\shell\\open\\command", ""),
            "\"C:\\Users\\Ann\\.kestrel-metric\\bin\\trace-loom-gui.exe\" --open-url \"%1\"");
}

TEST_F(DeepLinkRegistration, ABlankCommandWritesNothingAndAFailureStopsAtTheFirstKey) {
  ASSERT_TRUE(registerDeepLinkProtocol("  "));
  EXPECT_FALSE(platform::Exists(dir_.Path("registry.json")));

  dir_.Write("registry.json", "{broken");
  auto st = registerDeepLinkProtocol("/x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("RegCreateKeyExW(Software\\Classes\\traceloom) failed: "));
  EXPECT_EQ(*platform::ReadFile(dir_.Path("registry.json")), "{broken");
}

// The first-run connection on a user home where Claude Code and Codex are configured.
class FirstRunConnection : public RegistryTest {
 protected:
  FirstRunConnection() {
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "CURSOR_CONFIG_DIR", "ANTIGRAVITY_CONFIG_DIR",
                          "GEMINI_CONFIG_DIR", "WORKBUDDY_CONFIG_DIR", "CODEBUDDY_CONFIG_DIR"}) {
      env_.Unset(v);
    }
  }
  // A server whose executable is a small stand-in, with a recording tray, not started.
  std::unique_ptr<ServerFixture> Make() {
    ServerOptions o;
    o.Executable = exe_;
    auto f = std::make_unique<ServerFixture>(o, false);
    tray_ = std::make_shared<tray::HeadlessController>("", "", tray::Callbacks{});
    f->server->SetTray(tray_);
    return f;
  }
  std::vector<bool> Installed(ServerFixture& f) {
    std::vector<bool> out;
    for (const auto& d : f.server->doctorDTOs()) out.push_back(d.Installed);
    return out;
  }

  testutil::ScopedEnv env_;
  std::string exe_ = dir_.Write("bin/trace-loom-gui", "#!/bin/sh\nexit 0\n");
  std::shared_ptr<tray::HeadlessController> tray_;
};

TEST_F(FirstRunConnection, ConnectsTheDetectedAgentsOnceAndRaisesOneStateChange) {
  (void)platform::Chmod(exe_, 0755);
  auto f = Make();
  f->homes.user().Write(".claude/settings.json", "{}");
  f->homes.user().Write(".codex/config.toml", "");
  auto connected = f->server->ensureInitialAutoConnect();
  EXPECT_THAT(connected, ::testing::UnorderedElementsAre("claude-code", "codex"));
  // Order of the cards: claude-code, codex, antigravity, workbuddy, cursor.
  EXPECT_EQ(Installed(*f), (std::vector<bool>{true, true, false, false, false}));
  EXPECT_TRUE(policy::LoadFrom(f->homes.data_home()).policy.InitialConnectDone);
  EXPECT_EQ(tray_->StateUpdates(), 1);

  // The next start connects nothing, even with a new agent on the machine.
  f->homes.user().Write(".cursor/mcp.json", "{}");
  EXPECT_TRUE(f->server->ensureInitialAutoConnect().empty());
  EXPECT_EQ(Installed(*f)[4], false);
  EXPECT_EQ(tray_->StateUpdates(), 1);
}

TEST_F(FirstRunConnection, NothingDetectedStillSetsTheFlagWithoutAStateChange) {
  auto f = Make();
  EXPECT_TRUE(f->server->ensureInitialAutoConnect().empty());
  EXPECT_TRUE(policy::LoadFrom(f->homes.data_home()).policy.InitialConnectDone);
  EXPECT_EQ(tray_->StateUpdates(), 0);
}

TEST_F(FirstRunConnection, ASwitchedOffAgentStaysOffAndTwoCallsConnectOnce) {
  (void)platform::Chmod(exe_, 0755);
  auto f = Make();
  f->homes.user().Write(".claude/settings.json", "{}");
  f->homes.user().Write(".codex/config.toml", "");
  f->server->updateAgentDisabledState({"codex"}, true);
  auto a = std::async(std::launch::async, [&] { return f->server->ensureInitialAutoConnect(); });
  auto b = std::async(std::launch::async, [&] { return f->server->ensureInitialAutoConnect(); });
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.size() + rb.size(), 1u);  // one call connected claude-code, the other found the flag
  EXPECT_EQ(Installed(*f), (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(tray_->StateUpdates(), 1);
}

TEST(QuitRoute, AnswersBeforeTheStopAndRefusesGet) {
  std::promise<void> quit;
  ServerOptions o;
  std::atomic<bool> called{false};
  o.OnQuit = [&] {
    if (!called.exchange(true)) quit.set_value();
  };
  ServerFixture f(o, false);
  EXPECT_EQ(f.server->handleQuit(MakeRequest("GET", "/api/local/quit")).Status, 405);
  EXPECT_FALSE(called.load());
  Reply r = f.server->handleQuit(MakeRequest("POST", "/api/local/quit", "{}"));
  EXPECT_FALSE(called.load());  // not yet: the reply goes out first
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"ok\":true}\n");
  EXPECT_EQ(quit.get_future().wait_for(testing::kSoon), std::future_status::ready);
}

}  // namespace
}  // namespace tl::gui

#include "installer/connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/winpath.h"
#include "installer/stable_binary.h"
#include "installer/test_helpers.h"
#include "platform/env.h"

namespace tl::installer {
namespace {

using ::testing::ElementsAre;
using testing::InstallerTest;
using testing::Read;
using testing::ReadJSON;

TEST(PolicyOverrides, Conversion) {
  policy::Policy p;
  p.AgentOverrides[" Cursor "] = {"C:\\Cursor\\Cursor.exe", "", false, ""};
  p.AgentOverrides["codex"] = {"", "D:\\codex\\hooks.json", true, ""};  // found by the deep scan
  p.AgentOverrides["claude-code"] = {" ", " ", false, ""};
  p.AgentOverrides["  "] = {"x", "y", false, ""};
  auto o = policyOverridesToInstaller(p);
  ASSERT_EQ(o.size(), 3u);
  // Locations come back in the form this host opens.
  EXPECT_EQ(o["cursor"], (TargetOverride{policy::HostOverridePath("C:\\Cursor\\Cursor.exe"), "", true}));
  EXPECT_EQ(o["codex"], (TargetOverride{"", policy::HostOverridePath("D:\\codex\\hooks.json"), false}));
  EXPECT_FALSE(o["claude-code"].IsCustom);
  EXPECT_TRUE(policyOverridesToInstaller(policy::Policy{}).empty());
}

TEST(CustomAgentConfigDir, HostAndWindowsRules) {
  policy::Policy p;
  p.AgentOverrides["antigravity"] = {"", "D:\\agy\\config\\hooks.json", false, ""};
  p.AgentOverrides["cursor"] = {"", "D:\\agy\\config\\hooks.json", false, ""};
  p.AgentOverrides["codex"] = {"", " D:/Work/.codex/ ", false, ""};
  p.AgentOverrides["claude-code"] = {"C:\\x", "  ", false, ""};
  const auto win = policy::OverridePathRules::Windows;
  EXPECT_EQ(policy::CustomAgentConfigDir(&p.AgentOverrides, "antigravity", win), "D:\\agy");
  EXPECT_EQ(policy::CustomAgentConfigDir(&p.AgentOverrides, "cursor", win), "D:\\agy\\config");
  EXPECT_EQ(policy::CustomAgentConfigDir(&p.AgentOverrides, " Codex ", win), "D:\\Work\\.codex");
  EXPECT_EQ(policy::CustomAgentConfigDir(&p.AgentOverrides, "claude-code", win), "");
  EXPECT_EQ(policy::CustomAgentConfigDir(&p.AgentOverrides, "workbuddy", win), "");

  // On this host the folder is cleaned by its own rules.
  policy::Policy host;
  host.AgentOverrides["antigravity"] = {"", "/home/u/.gemini//config/Hooks.JSON", false, ""};
  host.AgentOverrides["cursor"] = {"", "/home/u/cursor-cfg/", false, ""};
  EXPECT_EQ(customAgentConfigDirFromPolicy("antigravity", host), testutil::Native("/home/u/.gemini"));
  EXPECT_EQ(customAgentConfigDirFromPolicy("cursor", host), testutil::Native("/home/u/cursor-cfg"));
  // The stored form uses backslashes; on this host it still names the folder.
  host.AgentOverrides["codex"] = {"", "\\home\\u\\agents\\config.JSON", false, ""};
  EXPECT_EQ(customAgentConfigDirFromPolicy("codex", host), testutil::Native("/home/u/agents"));
}

// A location saved on this host is stored with Windows separators but every reader (detection,
// the hook command's custom folder) gets back the path as it was saved.
TEST_F(InstallerTest, SavedOverrideReadsBackInHostForm) {
  const std::string dir = H("agents/my codex");
  ASSERT_TRUE(platform::MkdirAll(dir));
  const std::string cfg = platform::JoinPath(dir, "hooks.json");
  ASSERT_TRUE(platform::WriteFile(cfg, "{}", 0644));
  const std::string data = homes_.data_home();
  ASSERT_TRUE(policy::UpdatePolicy(data, [&](policy::Policy& p) {
    policy::UpsertAgentOverride(p, "codex", "", cfg, false, "");
  }));
  auto loaded = policy::LoadFrom(data);
  ASSERT_EQ(loaded.policy.AgentOverrides.count("codex"), 1u);
  EXPECT_EQ(policy::HostOverridePath(loaded.policy.AgentOverrides.at("codex").ConfigPath), cfg);
  EXPECT_EQ(policyOverridesToInstaller(loaded.policy).at("codex").ConfigPath, cfg);
  EXPECT_EQ(customAgentConfigDirFromPolicy("codex", loaded.policy), dir);

  auto items = Doctor(installerOptions(home(), data, {"codex"}));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_TRUE(items->at(0).IsCustom);
  EXPECT_EQ(items->at(0).ConfigPath, cfg);
  EXPECT_EQ(items->at(0).CustomConfigPath, cfg);
}

TEST(EqualFilePath, SlashesCaseAndDots) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"C:\\Users\\a\\.kestrel-metric\\bin\\trace-loom.exe", "c:/users/a/.kestrel-metric/bin/TRACE-LOOM.EXE", true},
      {" C:\\Users\\a\\x\\..\\bin\\ ", "C:/Users/a/bin", true},
      {"C:\\Users\\a\\bin", "C:\\Users\\b\\bin", false},
      {"/home/u//bin/./t", "/HOME/u/bin/t", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFilePath(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // The Windows path rules agree on the Windows examples.
    if (isWindowsFilePath(c.a)) {
      EXPECT_EQ(winpath::Equal(str::TrimSpace(c.a), str::TrimSpace(c.b)), c.equal) << c.a;
    }
  }
}

TEST(PathTests, ManagedAndTestBuilds) {
  EXPECT_TRUE(isManagedStableBinaryPath("C:\\Users\\a\\.kestrel-metric\\bin\\TRACE-LOOM.EXE"));
  EXPECT_TRUE(isManagedStableBinaryPath("/home/u/.local/bin/ledger-courier"));
  EXPECT_TRUE(isManagedStableBinaryPath("/home/u/.kestrel-metric/bin/trace-loom "));
  EXPECT_FALSE(isManagedStableBinaryPath("/data/km/bin/trace-loom"));
  EXPECT_FALSE(isManagedStableBinaryPath("/home/u/.kestrel-metric/bin/trace-loom-gui"));
  EXPECT_TRUE(isTestBuildBinary("C:\\build\\trace-loom.test.exe"));
  EXPECT_TRUE(isTestBuildBinary("/tmp/go-build/installer.test"));
  EXPECT_FALSE(isTestBuildBinary("/opt/tests.d/trace-loom"));
  EXPECT_FALSE(isTestBuildBinary("/opt/trace-loom"));
}

TEST(DoctorCards, WarningsAndJSON) {
  auto en = i18n::WithLang("en");
  DoctorItem ok{"codex", "/h/.codex/hooks.json", {"/h/.codex/hooks.json"}, "", "", true, false, "", "", true, false,
                "all 2 hooks configured (binary: /home/u/Downloads/trace-loom)"};
  DoctorItem missing = ok;
  missing.BinaryMissing = true;
  missing.Detail = "all 2 hooks configured (warning: binary not found: /tmp/x/trace-loom)";
  DoctorItem plain{"cursor", "/h/.cursor/hooks.json", {}, "", "", false, false, "", "", false, false,
                   "config file not found"};
  DoctorItem unreviewed = ok;
  unreviewed.Detail = "all 2 hooks configured (binary: /opt/trace-loom)";
  unreviewed.ReviewPending = true;
  auto cards = doctorItemsToDTOs({ok, missing, plain, unreviewed});
  ASSERT_EQ(cards.size(), 4u);
  // The agent card names the review Codex waits for.
  EXPECT_EQ(cards[3].Warning,
            "Codex has not reviewed these hooks yet: Codex asks you once to review and trust them (confirm it in "
            "Codex); until then Codex turns are captured only while the desktop app runs.");
  EXPECT_TRUE(cards[3].Installed);
  EXPECT_EQ(cards[0].Warning,
            "Hook config points to a temporary or app-bundle path that may break under OS quarantine; toggle reconnect "
            "to repair automatically.");
  EXPECT_EQ(cards[1].Warning, missing.Detail);
  EXPECT_EQ(cards[2].Warning, "");
  EXPECT_EQ(json::Marshal(ToJSON(cards[2])),
            R"({"target":"cursor","config_path":"/h/.cursor/hooks.json","detected":false,"installed":false,"detail":"config file not found"})");
  hookTargetDTO full = cards[0];
  full.AppPath = "/a";
  full.Variant = "v";
  full.IsCustom = true;
  full.CustomAppPath = "/c";
  full.CustomConfigPath = "/d";
  full.Disabled = true;
  json::Value v = ToJSON(full);
  std::vector<std::string> order;
  for (auto it = v.begin(); it != v.end(); ++it) order.push_back(it.key());
  EXPECT_THAT(order, ElementsAre("target", "config_path", "config_paths", "app_path", "variant", "detected", "is_custom",
                                 "custom_app_path", "custom_config_path", "installed", "disabled", "detail", "warning"));
  EXPECT_TRUE(doctorItemsToDTOs({}).empty());
  en();
}

class ConnectTest : public InstallerTest {
 protected:
  ConnectTest() { homes_.env().Set("PATH", H("no-tools")); }
  std::string Stable() const { return StableBinaryPath(home(), homes_.data_home()); }
};

TEST_F(ConnectTest, SystemDiscoveryOnlyForTheAccountsOwnHome) {
  EXPECT_TRUE(shouldEnableSystemDiscovery("  "));
  EXPECT_TRUE(shouldEnableSystemDiscovery(home() + "/"));
  EXPECT_FALSE(shouldEnableSystemDiscovery(H("other")));
  homes_.env().Unset("HOME");
  EXPECT_FALSE(shouldEnableSystemDiscovery("/somewhere"));
  EXPECT_TRUE(shouldEnableSystemDiscovery(""));
}

TEST_F(ConnectTest, OptionsComeFromThePolicy) {
  policy::Policy p;
  p.AgentOverrides["cursor"] = {"", H("cfg/hooks.json"), false, ""};
  ASSERT_TRUE(policy::Save(homes_.data_home(), p));
  auto o = installerOptions(home(), homes_.data_home(), {"cursor"});
  EXPECT_EQ(o.HomeDir, home());
  EXPECT_THAT(o.Targets, ElementsAre("cursor"));
  // The policy stores override paths by the Windows rules, whatever the host; the options carry
  // them in the form this host opens.
  EXPECT_EQ(policy::LoadFrom(homes_.data_home()).policy.AgentOverrides["cursor"].ConfigPath,
            winpath::Clean(H("cfg/hooks.json")));
  EXPECT_EQ(o.Overrides["cursor"].ConfigPath, H("cfg/hooks.json"));
  EXPECT_TRUE(o.Overrides["cursor"].IsCustom);
  EXPECT_TRUE(o.SystemDiscovery);
  EXPECT_FALSE(o.RequireDetected);

  homes_.data().Write("policy.json", "{broken");
  EXPECT_TRUE(installerOptions(H("x"), homes_.data_home(), {}).Overrides.empty());
  EXPECT_FALSE(installerOptions(H("x"), homes_.data_home(), {}).SystemDiscovery);
}

TEST_F(ConnectTest, HookExecutableBesideADesktopBuild) {
  std::string gui = homes_.user().Write("app/trace-loom-gui" + platform::ExeSuffix(), "gui");
  EXPECT_EQ(resolveCLIBinaryPathFrom(gui), gui);
  std::string cli = homes_.user().Write("app/trace-loom" + platform::ExeSuffix(), "cli");
  EXPECT_EQ(resolveCLIBinaryPathFrom(gui), cli);
  std::string other = homes_.user().Write("app/other", "x");
  EXPECT_EQ(resolveCLIBinaryPathFrom(other), other);
}

TEST_F(ConnectTest, DisabledAgentsInThePolicy) {
  updateAgentDisabledState(homes_.data_home(), {"cursor", " Codex"}, true);
  auto p = policy::LoadFrom(homes_.data_home());
  EXPECT_THAT(p.policy.DisabledAgents, ElementsAre("codex", "cursor"));
  updateAgentDisabledState(homes_.data_home(), {"cursor"}, false);
  EXPECT_THAT(policy::LoadFrom(homes_.data_home()).policy.DisabledAgents, ElementsAre("codex"));

  auto cards = doctorDTOs(home(), homes_.data_home());
  ASSERT_EQ(cards.size(), 5u);
  EXPECT_TRUE(cards[1].Disabled);
  EXPECT_FALSE(cards[4].Disabled);

  // An unreadable policy is never overwritten.
  homes_.data().Write("policy.json", "{broken");
  updateAgentDisabledState(homes_.data_home(), {"cursor"}, true);
  EXPECT_EQ(Read(homes_.data().Path("policy.json")), "{broken");
}

TEST_F(ConnectTest, RepairTouchesOnlyHooksOnUnfitExecutables) {
  std::string src = homes_.user().Write("build/trace-loom", "fresh build");
  auto connect = [&](const std::string& target, const std::string& exe) {
    auto o = Opts(exe);
    o.Targets = {target};
    ASSERT_FALSE(Install(o).Err) << target;
  };
  // Claude Code: hooks on the stable path (spelled in other letter case) are brought in line.
  connect("claude-code", str::ToUpper(Stable()));
  // Codex: an executable in an ordinary folder stays.
  connect("codex", "/bin/sh");
  // Cursor: entries that name no executable at all are repaired.
  homes_.user().Write(".cursor/hooks.json", R"({"version": 1, "hooks": {
    "beforeSubmitPrompt": [{"command": "\"\" hook --agent cursor --event beforeSubmitPrompt"}],
    "afterAgentResponse": [{"command": "\"\" hook --agent cursor --event afterAgentResponse"}],
    "stop": [{"command": "\"\" hook --agent cursor --event stop"}]}})");
  const std::string codex_before = Read(H(".codex/hooks.json"));

  healAndSyncHooksWithSource(home(), homes_.data_home(), src);

  EXPECT_EQ(Read(Stable()), "fresh build");
  EXPECT_EQ(Read(StableGUIBinaryPath(home(), homes_.data_home())), "fresh build");
  JSON c = ReadJSON(H(".claude/settings.json"));
  EXPECT_EQ(findMatcherHookCommand(c["hooks"]["Stop"], "claude-code", "Stop"), *formatHookCommand(Stable(), "claude-code", "Stop"));
  EXPECT_EQ(Read(H(".codex/hooks.json")), codex_before);
  JSON cur = ReadJSON(H(".cursor/hooks.json"));
  EXPECT_EQ(findFlatHookCommand(cur["hooks"]["stop"], "cursor", "stop"), *formatHookCommand(Stable(), "cursor", "stop"));
  // Agents without hooks are not connected by a repair.
  EXPECT_FALSE(platform::Exists(H(".gemini")));
  EXPECT_FALSE(platform::Exists(H(".workbuddy/settings.json")));

  // Blank inputs do nothing.
  healAndSyncHooksWithSource("", homes_.data_home(), src);
  healAndSyncHooksWithSource(home(), homes_.data_home(), " ");
}

TEST_F(ConnectTest, FirstRunConnectsDetectedAgentsThatAreNotSwitchedOff) {
  homes_.user().Write(".claude/settings.json", "{}");        // detected, not connected
  homes_.user().Write(".cursor/mcp.json", "{}");             // detected, but switched off
  updateAgentDisabledState(homes_.data_home(), {"cursor"}, true);
  auto o = Opts("/bin/sh");
  o.Targets = {"codex"};
  ASSERT_FALSE(Install(o).Err);                              // already connected

  auto connected = autoConnectDetectedAgents(home(), homes_.data_home());
  ASSERT_TRUE(connected);
  EXPECT_THAT(*connected, ElementsAre("codex", "claude-code"));
  auto doctor = Doctor(Opts());
  ASSERT_TRUE(doctor);
  EXPECT_TRUE((*doctor)[0].Installed);
  EXPECT_FALSE((*doctor)[4].Installed);
  EXPECT_FALSE(platform::Exists(H(".cursor/hooks.json")));
  // The new hooks run the stable copy of the running executable (the hook lines write its
  // path with "/" separators on Windows too).
  EXPECT_THAT((*doctor)[0].Detail, ::testing::HasSubstr(str::ReplaceAll(Stable(), "\\", "/")));
}

}  // namespace
}  // namespace tl::installer

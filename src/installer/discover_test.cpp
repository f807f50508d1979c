#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/test_helpers.h"

namespace tl::installer {
namespace {

using testing::InstallerTest;
namespace reg = platform::registry;

constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

class DiscoverTest : public InstallerTest {
 protected:
  // The machine's own tools on the search path must not be found.
  DiscoverTest() { homes_.env().Set("PATH", H("no-tools")); }

  // An Uninstall entry in the registry stand-in.
  void Entry(reg::Root root, const std::string& key, const std::string& display,
             std::map<std::string, std::pair<std::string, uint32_t>> values = {}) {
    auto k = reg::CreateKey(root, std::string(kUninstall) + "\\" + key);
    ASSERT_TRUE(k) << k.error().message();
    ASSERT_TRUE(k->SetString("DisplayName", display));
    for (const auto& [name, v] : values) ASSERT_TRUE(k->SetString(name, v.first, v.second));
  }
  InstallerOptions System() {
    auto o = Opts();
    o.SystemDiscovery = true;
    o.Env = std::map<std::string, std::string>{};  // no variables of the machine
    return o;
  }
};

TEST_F(DiscoverTest, SearchDirsComeFirstAndAloneWithoutSystemDiscovery) {
  homes_.user().Write(".local/bin/claude", "x");
  EXPECT_EQ(detectAppPath(home(), *findSpec("claude-code"), Opts()), "");
  auto o = Opts();
  o.SearchDirs = {H("apps")};
  homes_.user().Write("apps/Claude Code/claude.exe", "x");
  homes_.user().Write("apps/claude-helper/claude.exe", "x");
  // Every entry is tried with "claude code" before any with "claude".
  EXPECT_EQ(detectAppPath(home(), *findSpec("claude-code"), o), H("apps/Claude Code/claude.exe"));
  auto skip = System();
  skip.SkipAppDiscovery = true;
  EXPECT_EQ(detectAppPath(home(), *findSpec("claude-code"), skip), "");
  skip.SearchDirs = {H("apps")};
  EXPECT_EQ(detectAppPath(home(), *findSpec("claude-code"), skip), H("apps/Claude Code/claude.exe"));
  // With system discovery the user's tool folders are searched.
  EXPECT_EQ(detectAppPath(home(), *findSpec("claude-code"), System()), H(".local/bin/claude"));
}

TEST_F(DiscoverTest, FolderSearchRules) {
  homes_.user().Write("d1/Cursor", "x");  // no extension, but equal to the keyword
  EXPECT_EQ(findAppInDirectory("cursor", H("d1")), H("d1/Cursor"));
  homes_.user().Write("d2/CURSOR.EXE", "x");  // names compare ignoring case, the entry's spelling kept
  EXPECT_EQ(findMatchingBinaryInDir("cursor", H("d2")), H("d2/CURSOR.EXE"));
  ASSERT_TRUE(platform::MkdirAll(H("d3/Codex.app")));
  EXPECT_EQ(findAppInDirectory("codex", H("d3")), H("d3/Codex.app"));
  EXPECT_EQ(findAppInDirectory("nobody", H("d3")), "");
  EXPECT_EQ(findAppInDirectory("codex", H("missing")), "");
}

TEST_F(DiscoverTest, EditorExtensionFolder) {
  ASSERT_TRUE(platform::MkdirAll(H(".cursor/extensions/openai.chatgpt-1.2.3")));
  ASSERT_TRUE(platform::MkdirAll(H(".vscode/extensions/ms-python.python-1")));
  auto d = resolveTargetDetection(home(), *findSpec("codex"), System());
  EXPECT_EQ(d.AppPath, H(".cursor/extensions/openai.chatgpt-1.2.3"));
  EXPECT_TRUE(d.Detected);
  EXPECT_EQ(detectIDEExtension("cursor", home()), "");
}

TEST_F(DiscoverTest, RegistryEntries) {
  std::string uninstaller = homes_.user().Write("Apps/Cursor/Uninstall Cursor.exe", "x");
  std::string cursor = homes_.user().Write("Apps/Cursor/Cursor.exe", "x");
  // The icon names the uninstaller: the install location is used instead.
  Entry(reg::Root::CurrentUser, "{cursor}", "Cursor 1.0",
        {{"DisplayIcon", {uninstaller + ",0", reg::kTypeSZ}},
         {"InstallLocation", {"\"" + H("Apps/Cursor") + "\"", reg::kTypeSZ}}});
  EXPECT_EQ(detectAppFromWindowsRegistry("cursor", System()), cursor);

  // An icon index after a comma, a quoted path with arguments.
  std::string agy = homes_.user().Write("Apps/Agy/Antigravity.exe", "x");
  Entry(reg::Root::LocalMachine, "Antigravity", "Google Antigravity", {{"DisplayIcon", {agy + ",2", reg::kTypeSZ}}});
  EXPECT_EQ(detectAppFromWindowsRegistry("antigravity", System()), agy);
  std::string codex = homes_.user().Write("Apps/Codex/codex.exe", "x");
  Entry(reg::Root::LocalMachine, "OpenAI.Codex", "Codex",
        {{"UninstallString", {"\"" + H("Apps/Codex/unins000.exe") + "\" /S", reg::kTypeSZ}},
         {"DisplayIcon", {"\"" + codex + "\" --icon", reg::kTypeSZ}}});
  EXPECT_EQ(detectAppFromWindowsRegistry("codex", System()), codex);

  // An expandable location with an unknown variable keeps its "%" text and is no folder.
  Entry(reg::Root::CurrentUser, "Claude", "Claude", {{"InstallLocation", {"%NOPE%\\Claude", reg::kTypeExpandSZ}}});
  EXPECT_EQ(detectAppFromWindowsRegistry("claude-code", System()), "");
  auto env = System();
  env.Env = std::map<std::string, std::string>{{"NOPE", H("Apps")}};
  homes_.user().Write("Apps/Claude/claude.exe", "x");
  Entry(reg::Root::CurrentUser, "Claude", "Claude", {{"InstallLocation", {"%NOPE%/Claude", reg::kTypeExpandSZ}}});
  EXPECT_EQ(detectAppFromWindowsRegistry("claude-code", env), H("Apps/Claude/claude.exe"));
  // A value of another type reads as empty.
  Entry(reg::Root::CurrentUser, "Claude", "Claude", {{"InstallLocation", {H("Apps/Claude"), reg::kTypeBinary}}});
  EXPECT_EQ(detectAppFromWindowsRegistry("claude-code", System()), "");
}

TEST_F(DiscoverTest, WorkBuddyInternationalWinsOverAnEarlierDomesticEntry) {
  std::string dom = homes_.user().Write("Apps/WorkBuddy/WorkBuddy.exe", "x");
  std::string intl = homes_.user().Write("Apps/WorkBuddy AI/WorkBuddy AI.exe", "x");
  Entry(reg::Root::CurrentUser, "WorkBuddy", "WorkBuddy", {{"DisplayIcon", {dom, reg::kTypeSZ}}});
  Entry(reg::Root::LocalMachine, "WorkBuddyAI", "WorkBuddy AI", {{"DisplayIcon", {intl, reg::kTypeSZ}}});
  EXPECT_EQ(detectAppFromWindowsRegistry("workbuddy", System()), intl);
  // Without the international one, the first found is kept.
  ASSERT_TRUE(reg::DeleteKeyTree(reg::Root::LocalMachine, std::string(kUninstall) + "\\WorkBuddyAI"));
  EXPECT_EQ(detectAppFromWindowsRegistry("workbuddy", System()), dom);
  // The registry is read only with system discovery.
  EXPECT_EQ(detectAppPath(home(), *findSpec("workbuddy"), Opts()), "");
}

TEST(PercentVars, Expansion) {
  InstallerOptions o;
  o.Env = std::map<std::string, std::string>{{"A", "x"}, {"EMPTY", ""}};
  EXPECT_EQ(expandWindowsPercentVars("%A%\\b", o), "x\\b");
  EXPECT_EQ(expandWindowsPercentVars("%%A%", o), "%x");
  EXPECT_EQ(expandWindowsPercentVars("%EMPTY%/%B%/%A", o), "%EMPTY%/%B%/%A");
}

}  // namespace
}  // namespace tl::installer

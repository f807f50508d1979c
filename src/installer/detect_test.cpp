#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/test_helpers.h"

namespace tl::installer {
namespace {

using ::testing::ElementsAre;
using testing::InstallerTest;

class DetectTest : public InstallerTest {
 protected:
  TargetDetection Detect(const std::string& target, const InstallerOptions& o) {
    return resolveTargetDetection(home(), *findSpec(target), o);
  }
  InstallerOptions WithEnv(std::map<std::string, std::string> env) {
    auto o = Opts();
    o.Env = std::move(env);
    return o;
  }
};

TEST_F(DetectTest, DefaultFileIsTheLastResortAndNotDetectedAlone) {
  auto d = Detect("claude-code", Opts());
  EXPECT_THAT(d.ConfigPaths, ElementsAre(H(".claude/settings.json")));
  EXPECT_EQ(d.ConfigPath, H(".claude/settings.json"));
  EXPECT_FALSE(d.Detected);

  // A folder footprint is enough, even without the configuration file.
  homes_.user().Write(".claude/history.jsonl", "");
  EXPECT_TRUE(Detect("claude-code", Opts()).Detected);
  ASSERT_TRUE(platform::MkdirAll(H(".gemini/config")));
  EXPECT_FALSE(Detect("antigravity", Opts()).Detected);
  ASSERT_TRUE(platform::MkdirAll(H(".gemini/antigravity-cli")));
  EXPECT_TRUE(Detect("antigravity", Opts()).Detected);
  EXPECT_FALSE(Detect("cursor", Opts()).Detected);
}

TEST_F(DetectTest, FolderVariablesComeOnlyFromEnvOrSystemDiscovery) {
  homes_.user().Write("alt-claude/settings.json", "{}");
  homes_.env().Set("CLAUDE_CONFIG_DIR", H("alt-claude"));
  // Neither Env nor system discovery: the process variable is not read.
  EXPECT_THAT(Detect("claude-code", Opts()).ConfigPaths, ElementsAre(H(".claude/settings.json")));

  auto sys = Opts();
  sys.SystemDiscovery = true;
  sys.SkipAppDiscovery = true;
  auto d = Detect("claude-code", sys);
  EXPECT_TRUE(d.EnvOverride);
  EXPECT_TRUE(d.Detected);
  // The default is dropped when nothing of the agent lives there.
  EXPECT_THAT(d.ConfigPaths, ElementsAre(H("alt-claude/settings.json")));

  // A present Env replaces the process environment, even when it lacks the variable.
  EXPECT_FALSE(Detect("claude-code", WithEnv({})).EnvOverride);
  homes_.user().Write("codex-home/auth.json", "{}");
  auto codex = Detect("codex", WithEnv({{"CODEX_HOME", " " + H("codex-home") + " "}}));
  EXPECT_THAT(codex.ConfigPaths, ElementsAre(H("codex-home/hooks.json")));
  EXPECT_TRUE(codex.EnvOverride);

  // A variable naming nothing that exists lists its file but overrides nothing.
  auto ghost = Detect("cursor", WithEnv({{"CURSOR_CONFIG_DIR", H("nowhere")}}));
  EXPECT_THAT(ghost.ConfigPaths, ElementsAre(H("nowhere/hooks.json"), H(".cursor/hooks.json")));
  EXPECT_FALSE(ghost.EnvOverride);
}

TEST_F(DetectTest, AntigravityFolderVariableFindsTheFileInside) {
  ASSERT_TRUE(platform::MkdirAll(H("g/config")));
  auto d = Detect("antigravity", WithEnv({{"GEMINI_CONFIG_DIR", H("g")}}));
  EXPECT_EQ(d.ConfigPath, H("g/config/hooks.json"));
  ASSERT_TRUE(platform::MkdirAll(H("g/antigravity")));
  // With an antigravity folder beside it, a folder not named config holds the file itself.
  EXPECT_EQ(Detect("antigravity", WithEnv({{"ANTIGRAVITY_CONFIG_DIR", H("g")}})).ConfigPath, H("g/hooks.json"));
}

TEST_F(DetectTest, CustomLocationsComeFirstAndCountOnce) {
  auto o = Opts();
  o.Overrides["cursor"] = {"", " " + H("Custom/hooks.json") + " ", true};
  auto d = Detect("cursor", o);
  EXPECT_TRUE(d.IsCustom);
  EXPECT_EQ(d.CustomConfigPath, H("Custom/hooks.json"));
  EXPECT_THAT(d.ConfigPaths, ElementsAre(H("Custom/hooks.json")));  // the default has no footprint
  EXPECT_FALSE(d.Detected);

  homes_.user().Write(".cursor/argv.json", "{}");
  EXPECT_THAT(Detect("cursor", o).ConfigPaths, ElementsAre(H("Custom/hooks.json"), H(".cursor/hooks.json")));

  // Paths that differ only in letter case or a trailing separator appear once.
  o.Overrides["cursor"] = {"", H(".CURSOR/hooks.json") + "/", false};
  auto same = Detect("cursor", o);
  EXPECT_EQ(same.ConfigPaths.size(), 1u);
  EXPECT_FALSE(same.IsCustom);  // a scanned location

  // An existing application given by the user is the application.
  std::string app = homes_.user().Write("apps/cursor", "bin");
  o.Overrides["cursor"] = {app, "", true};
  EXPECT_EQ(Detect("cursor", o).AppPath, app);
}

TEST_F(DetectTest, WorkBuddyEditions) {
  auto d = Detect("workbuddy", Opts());
  EXPECT_THAT(d.ConfigPaths, ElementsAre(H(".workbuddy/settings.json")));
  EXPECT_EQ(d.Variant, "");

  auto cb_app = Opts();
  cb_app.SearchDirs = {H("apps")};
  homes_.user().Write("apps/CodeBuddy.exe", "x");
  d = Detect("workbuddy", cb_app);
  EXPECT_EQ(d.AppPath, H("apps/CodeBuddy.exe"));
  EXPECT_THAT(d.ConfigPaths, ElementsAre(H(".codebuddy/settings.json"), H(".workbuddy/settings.json")));
  EXPECT_EQ(d.Variant, "");

  ASSERT_TRUE(platform::MkdirAll(H(".workbuddy-ai")));
  ASSERT_TRUE(platform::MkdirAll(H(".workbuddy")));
  d = Detect("workbuddy", Opts());
  EXPECT_THAT(d.ConfigPaths, ElementsAre(H(".workbuddy-ai/settings.json"), H(".workbuddy/settings.json")));
  EXPECT_EQ(d.Variant, "International + Domestic");
  auto zh = i18n::WithLang("zh-CN");
  EXPECT_EQ(Detect("workbuddy", Opts()).Variant, "国际版 + 国内版");
  zh();

  ASSERT_TRUE(platform::RemoveAll(H(".workbuddy-ai")));
  ASSERT_TRUE(platform::MkdirAll(H(".codebuddy")));
  EXPECT_EQ(Detect("workbuddy", Opts()).Variant, "Domestic + CodeBuddy");

  auto custom = Opts();
  custom.Overrides["workbuddy"] = {"", H("x/.workbuddy-ai/settings.json"), true};
  EXPECT_EQ(Detect("workbuddy", custom).Variant, "International (Custom)");

  // A folder variable naming a .json file is that file.
  auto env = WithEnv({{"CODEBUDDY_CONFIG_DIR", H("cb/Settings.JSON")}});
  ASSERT_TRUE(platform::MkdirAll(H("cb")));
  d = Detect("workbuddy", env);
  EXPECT_EQ(d.ConfigPaths.front(), H("cb/Settings.JSON"));
  EXPECT_TRUE(d.EnvOverride);
}

class OverrideTest : public InstallerTest {};

TEST_F(OverrideTest, ClassifiesAndChecksUserLocations) {
  // A .claude folder given as the application is the configuration folder.
  ASSERT_TRUE(platform::MkdirAll(H(".claude")));
  auto r = ResolveTargetOverride("claude-code", "", H(".claude"), "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AppPath, "");
  EXPECT_EQ(r->ConfigPath, H(".claude/settings.json"));
  EXPECT_TRUE(r->IsCustom);

  // A quoted install folder with the executable inside gives that executable.
  homes_.user().Write("Programs/Cursor/Cursor.exe", "x");
  r = ResolveTargetOverride("cursor", "", "\"" + H("Programs/Cursor") + "\"", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AppPath, H("Programs/Cursor/Cursor.exe"));
  EXPECT_EQ(r->ConfigPath, "");

  // Swapped fields are put right; a tilde is the account's home folder.
  homes_.user().Write("bin/codex", "x");
  ASSERT_TRUE(platform::MkdirAll(H(".codex")));
  r = ResolveTargetOverride("codex", "/ignored", "~/.codex", "~/bin/codex");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AppPath, H("bin/codex"));
  EXPECT_EQ(r->ConfigPath, H(".codex/hooks.json"));

  // A new configuration file is accepted where its folder exists; Antigravity's config folder
  // may be missing when the folder above it exists.
  ASSERT_TRUE(platform::MkdirAll(H(".gemini")));
  r = ResolveTargetOverride("antigravity", "", "", H(".gemini/config/hooks.json"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ConfigPath, H(".gemini/config/hooks.json"));
}

TEST_F(OverrideTest, Errors) {
  struct Case {
    std::string target, app, config, en, zh;
  } cases[] = {
      {"gemini", "", "", "unknown target \"gemini\"", "未知工具 \"gemini\""},
      {"cursor", " ", "''", "please specify at least an application path or a config path", "请至少指定应用位置或配置位置"},
      {"cursor", "/no/such/Cursor.exe", "", "application path does not exist: /no/such/Cursor.exe",
       "应用位置不存在: /no/such/Cursor.exe"},
      {"cursor", "", "/no/such/hooks.json", "config directory does not exist: /no/such",
       "配置目录不存在: /no/such"},
      {"cursor", "", "/no/such/hooks.yaml", "config path does not exist: /no/such/hooks.yaml",
       "配置路径不存在: /no/such/hooks.yaml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveTargetOverride(c.target, "", c.app, c.config).error().message(), testutil::Native(c.en));
    auto zh = i18n::WithLang("zh-CN");
    EXPECT_EQ(ResolveTargetOverride(c.target, "", c.app, c.config).error().message(), testutil::Native(c.zh));
    zh();
  }
  // An existing file that is not JSON counts as an executable, so given as the configuration it
  // becomes the application.
  std::string yaml = homes_.user().Write("hooks.yaml", "x");
  auto r = ResolveTargetOverride("cursor", "", "", yaml);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AppPath, yaml);
  EXPECT_EQ(r->ConfigPath, "");
  // Given with an application, it stays the configuration and fails the JSON rule.
  std::string app = homes_.user().Write("Cursor.exe", "x");
  EXPECT_EQ(ResolveTargetOverride("cursor", "", app, yaml).error().message(),
            "config file must be a JSON file: " + yaml);
}

TEST(CleanUserInput, Cases) {
  testutil::TestHomes homes;
  EXPECT_EQ(cleanUserInputPath("  '/a//b/../c/'  "), testutil::Native("/a/c"));
  EXPECT_EQ(cleanUserInputPath("\" \""), "");
  EXPECT_EQ(cleanUserInputPath("~"), homes.user_home());
  EXPECT_EQ(cleanUserInputPath("~/x/y"), platform::JoinPath(homes.user_home(), "x/y"));
  EXPECT_EQ(cleanUserInputPath("~x"), "~x");
}

TEST(WorkBuddyPaths, Tests) {
  EXPECT_TRUE(isWorkBuddyIntlAppPath("C:\\Program Files\\WorkBuddy AI\\WorkBuddy AI.exe"));
  EXPECT_TRUE(isWorkBuddyIntlAppPath("/Applications/WorkBuddyAI.app"));
  EXPECT_FALSE(isWorkBuddyIntlAppPath("C:\\WorkBuddy\\WorkBuddy.exe"));
  EXPECT_TRUE(isCodeBuddyAppPath("D:\\Apps\\CodeBuddy\\CodeBuddy.exe"));
  EXPECT_FALSE(isCodeBuddyAppPath("D:\\WorkBuddy\\codebuddy.exe"));
  EXPECT_TRUE(isWorkBuddyIntlConfigPath("C:\\Users\\a\\.WorkBuddy-AI\\settings.json"));
  EXPECT_FALSE(isWorkBuddyIntlConfigPath("C:\\Users\\a\\.workbuddy\\settings.json"));
}

}  // namespace
}  // namespace tl::installer

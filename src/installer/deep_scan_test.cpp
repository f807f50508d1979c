#include <filesystem>

#include <gtest/gtest.h>

#include "installer/test_helpers.h"

namespace tl::installer {
namespace {

using testing::InstallerTest;
namespace reg = platform::registry;

class DeepScanTest : public InstallerTest {
 protected:
  DeepScanTest() {
    homes_.env().Set("PATH", H("no-tools"));
    saved_drives_ = fixedDrivesFunc;
    fixedDrivesFunc = [] { return std::vector<std::string>{}; };
  }
  ~DeepScanTest() override { fixedDrivesFunc = saved_drives_; }

  // A folder (and its parents) under the user home; returns its path.
  std::string Dir(const std::string& rel) {
    std::string p = H(rel);
    EXPECT_TRUE(platform::MkdirAll(p));
    return p;
  }
  std::string File(const std::string& rel, const std::string& content = "{}") {
    return homes_.user().Write(rel, content);
  }
  InstallerOptions Scan(std::vector<Target> targets = {}) {
    auto o = Opts();
    o.Targets = std::move(targets);
    o.Env = std::map<std::string, std::string>{};
    return o;
  }
  deepScanMatches Walk(const std::vector<std::string>& roots, int limit, const std::vector<Target>& targets) {
    deepScanMatches m;
    walkBoundedDeepScan(Context::Background(), roots, limit, targets, m);
    return m;
  }

  std::function<std::vector<std::string>()> saved_drives_;
};

TEST_F(DeepScanTest, FindsCodexFolderOutsideOrdinaryDetection) {
  Dir("work/clients/.codex/sessions");
  auto before = Doctor(Scan({"codex"}));
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->at(0).Detected);

  auto r = DeepScanTargets(Context::Background(), Scan({"codex"}));
  ASSERT_TRUE(r) << r.error().message();
  const std::string cfg = platform::JoinPath(H("work/clients/.codex"), "hooks.json");
  ASSERT_EQ(r->Found.count("codex"), 1u);
  EXPECT_EQ(r->Found.at("codex"), (TargetOverride{"", cfg, false}));
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_TRUE(r->Items[0].Detected);
  EXPECT_EQ(r->Items[0].ConfigPath, cfg);
}

TEST_F(DeepScanTest, InternationalWorkBuddyWinsInEitherOrder) {
  struct Case {
    const char* intl;
    const char* domestic;
  } cases[] = {
      {"a/.workbuddy-ai", "b/.workbuddy"},  // the international folder is met first
      {"b/.workbuddy-ai", "a/.workbuddy"},  // the domestic one is met first
      {"x/.workbuddy-ai", "x/.workbuddy"},  // siblings: ".workbuddy" sorts first
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(H("a"));
    std::filesystem::remove_all(H("b"));
    std::filesystem::remove_all(H("x"));
    const std::string intl = File(std::string(c.intl) + "/settings.json");
    File(std::string(c.domestic) + "/settings.json");
    auto m = Walk({home()}, 4, {"workbuddy"});
    EXPECT_EQ(m["workbuddy"].ConfigPath, intl) << c.intl;
  }
}

TEST_F(DeepScanTest, SkippedFoldersDataHomeAndLinks) {
  Dir("node_modules/.codex/sessions");
  File("tmp/.claude/settings.json");
  File("Windows/.cursor/hooks.json");
  Dir("stuff/.kestrel-metric/copy/.codex/sessions");
  Dir(".Kestrel-Metric/.gemini/config");
  File(".Kestrel-Metric/.gemini/config/hooks.json");
  auto m = Walk({home()}, 4, AllTargets());
  EXPECT_TRUE(m.empty()) << m.begin()->first << " " << m.begin()->second.ConfigPath;

  // As roots, the skipped names are walked.
  auto as_roots = Walk({H("node_modules"), H("tmp"), H("Windows")}, 4, AllTargets());
  EXPECT_EQ(as_roots["codex"].ConfigPath, platform::JoinPath(H("node_modules/.codex"), "hooks.json"));
  EXPECT_EQ(as_roots["claude-code"].ConfigPath, H("tmp/.claude/settings.json"));
  EXPECT_EQ(as_roots["cursor"].ConfigPath, H("Windows/.cursor/hooks.json"));

  // Symbolic links out of the root, to folders holding an agent's configuration, are never
  // entered.
  testutil::TempDir outside;
  outside.Write("deep/.claude/settings.json", "{}");
  if (!testutil::MakeSymlink(outside.path(), H("linked"))) GTEST_SKIP() << testutil::kNoSymlinks;
  ASSERT_TRUE(testutil::MakeSymlink(platform::JoinPath(outside.path(), "deep/.claude"), H(".claude")));
  m = Walk({home()}, 4, AllTargets());
  EXPECT_TRUE(m.empty()) << m.begin()->first << " " << m.begin()->second.ConfigPath;
}

TEST_F(DeepScanTest, DepthLimitsAndExecutables) {
  File("l1/l2/l3/.cursor/hooks.json");        // visited at relative depth 4: entered l3 (3 < 4)
  Dir("l1/l2/l3/l4/.codex/sessions");         // l4 is at the limit and is not entered
  File("l1/Tools/claude.exe", "");            // an executable with an extension
  File("l1/Tools/cursor", "");                // a bare name is not recognised
  File("l1/.gemini/config/hooks.json");       // a target not asked for: an ordinary folder
  File("l1/.gemini/.claude/settings.json");
  auto m = Walk({home()}, 4, {"cursor", "codex", "claude-code"});
  EXPECT_EQ(m["cursor"].ConfigPath, H("l1/l2/l3/.cursor/hooks.json"));
  EXPECT_EQ(m["cursor"].AppPath, "");
  EXPECT_EQ(m.count("codex"), 0u);
  EXPECT_EQ(m["claude-code"].AppPath, H("l1/Tools/claude.exe"));
  EXPECT_EQ(m["claude-code"].ConfigPath, H("l1/.gemini/.claude/settings.json"));
  EXPECT_EQ(m.count("antigravity"), 0u);
}

TEST_F(DeepScanTest, CustomOverrideKeepsItsPathsAndFillsTheEmptyOne) {
  const std::string custom_app = File("apps/my-codex/codex.exe", "");
  (void)platform::Chmod(custom_app, 0755);
  Dir("projects/.codex/sessions");
  File("other/codex.exe", "");
  auto o = Scan({"codex"});
  o.Overrides["codex"] = {custom_app, "", true};
  auto r = DeepScanTargets(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Found.empty());
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_TRUE(r->Items[0].IsCustom);
  EXPECT_EQ(r->Items[0].CustomAppPath, custom_app);
  EXPECT_EQ(r->Items[0].ConfigPath, platform::JoinPath(H("projects/.codex"), "hooks.json"));
}

TEST_F(DeepScanTest, EndedContextStillDiagnosesAndAsksTheRegistry) {
  Dir("work/.codex/sessions");
  const std::string cursor = File("Apps/Cursor/Cursor.exe", "");
  auto k = reg::CreateKey(reg::Root::CurrentUser,
                          "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{cursor}");
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->SetString("DisplayName", "Cursor 1.0"));
  ASSERT_TRUE(k->SetString("InstallLocation", H("Apps/Cursor")));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = DeepScanTargets(ctx, Scan());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Items.size(), 5u);
  EXPECT_EQ(r->Found.count("codex"), 0u);  // the walk never started
  ASSERT_EQ(r->Found.count("cursor"), 1u);
  EXPECT_EQ(r->Found.at("cursor").AppPath, cursor);
}

TEST_F(DeepScanTest, DrivesAndTheirInstallFolders) {
  EXPECT_EQ(deepScanDrives(), std::vector<std::string>{"C:\\"});  // an unreadable list

  testutil::TempDir drive;
  drive.Write("Tools/x/y/z/.claude/settings.json", "{}");  // install root: limit 4
  drive.Write("a/b/.cursor/hooks.json", "{}");             // drive root: limit 3
  drive.Write("a/b/c/.codex/config.toml", "");            // c is at the drive's limit
  fixedDrivesFunc = [&] { return std::vector<std::string>{drive.path()}; };
  EXPECT_EQ(deepScanDrives(), std::vector<std::string>{drive.path()});

  auto m = runDeepOSScan(Context::Background(), home(), AllTargets(), Scan());
  EXPECT_EQ(m["claude-code"].ConfigPath, testutil::Native(drive.path() + "/Tools/x/y/z/.claude/settings.json"));
  EXPECT_EQ(m["cursor"].ConfigPath, testutil::Native(drive.path() + "/a/b/.cursor/hooks.json"));
  EXPECT_EQ(m.count("codex"), 0u);
}

TEST(DeepScanPaths, DepthAndConfigFolders) {
  struct Case {
    const char* path;
    int depth;
  } cases[] = {
      {".", 0}, {"\\", 0}, {"", 0}, {"C:\\", 2}, {"C:\\a", 2}, {"C:\\a\\b\\c", 4}, {"C:\\a\\b\\c\\d", 5},
      {"C:\\Users\\u", 3}, {"C:/Users/u/", 3}, {"C:\\Users\\u\\.", 3}, {"C:\\Users\\u\\x\\..\\y", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(pathDepth(c.path), c.depth) << c.path;
  // On a drive root, C:\a\b\c is within the limit 3 and its sub-folders are not.
  EXPECT_LT(pathDepth("C:\\a\\b\\c") - pathDepth("C:\\"), 3);
  EXPECT_EQ(pathDepth("C:\\a\\b\\c\\d") - pathDepth("C:\\"), 3);

  struct Dir {
    const char* name;
    const char* target;
    const char* file;
  } dirs[] = {
      {".Claude", "claude-code", "/p/.Claude/settings.json"}, {".codex", "codex", "/p/.codex/hooks.json"},
      {".gemini", "antigravity", "/p/.gemini/config/hooks.json"},
      {".WorkBuddy-AI", "workbuddy", "/p/.WorkBuddy-AI/settings.json"},
      {".codebuddy", "workbuddy", "/p/.codebuddy/settings.json"}, {".cursor", "cursor", "/p/.cursor/hooks.json"},
      {"cursor", "", ""}, {".vscode", "", ""},
  };
  for (const auto& d : dirs) {
    auto [t, f] = matchConfigDirEntry(d.name, std::string("/p/") + d.name);
    EXPECT_EQ(t, d.target) << d.name;
    EXPECT_EQ(f, testutil::Native(d.file)) << d.name;
  }
  EXPECT_EQ(deepScanSkipDirs().size(), 22u);
}

}  // namespace
}  // namespace tl::installer

#include <gtest/gtest.h>

#include "updater/test_support.h"

namespace tl::updater {
namespace {

TEST(MacTarget, Resolution) {
  testutil::TempDir home;
  EXPECT_EQ(resolveMacOSTargetApp("/Applications/TraceLoom.app/Contents/MacOS/TraceLoom", ""),
            testutil::Native("/Applications/TraceLoom.app"));
  EXPECT_EQ(resolveMacOSTargetApp(" /Users/u/Apps/TRACELOOM.APP ", ""), testutil::Native("/Users/u/Apps/TRACELOOM.APP"));
  // Not a bundle, no bundle around the running test binary: the first existing candidate.
  std::string mine = home.Path("Applications/TraceLoom.app");
  std::filesystem::create_directories(mine);
  if (!platform::Exists("/Applications/TraceLoom.app")) {
    EXPECT_EQ(resolveMacOSTargetApp("/usr/local/bin/traceloom", home.path()), mine);
    EXPECT_EQ(resolveMacOSTargetApp("", home.path() + "/nobody"), "/Applications/TraceLoom.app");
  }
}

TEST(MacWritable, CreatesTheFolderAndLeavesNothing) {
  testutil::TempDir dir;
  EXPECT_TRUE(isDirWritable(dir.Path("a/b")));
  EXPECT_TRUE(testing::FilesIn(dir.Path("a/b")).empty());
  std::string file = dir.Write("file", "x");
  EXPECT_FALSE(isDirWritable(file + "/sub"));
}

// The contents of folder `from` copied into folder `to` (made when missing). One entry at a
// time: MinGW's std::filesystem refuses to copy a folder onto one that exists.
void CopyInto(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy(e.path(), std::filesystem::path(to) / e.path().filename(),
                          std::filesystem::copy_options::recursive);
  }
}

// Plays hdiutil, ditto, xattr, open and sh: attach copies a fixture bundle to the mount folder.
class MacInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = runMacCommand;
    runMacCommand = [this](const Context&, const macCommand& c) -> Result<macCommandResult> {
      calls.push_back(c);
      if (c.program == "hdiutil" && c.args[0] == "attach") {
        if (failMount) return macCommandResult{1, "  hdiutil: attach failed - image not recognized \n"};
        std::string mnt = c.args[5];
        if (withBinary) fixture.Write("img/TraceLoom.app/Contents/MacOS/TraceLoom", "new app");
        fixture.Write("img/TraceLoom.app/Contents/MacOS/trace-loom", "new cli");
        CopyInto(fixture.Path("img"), mnt);
      }
      if (c.program == "ditto") CopyInto(c.args[0], c.args[1]);
      return macCommandResult{};
    };
    target = apps.Path("TraceLoom.app");
    apps.Write("TraceLoom.app/Contents/MacOS/TraceLoom", "old app");
  }
  void TearDown() override { runMacCommand = saved; }
  std::vector<std::string> Programs() {
    std::vector<std::string> p;
    for (const auto& c : calls) p.push_back(c.program + (c.args.empty() ? "" : " " + c.args[0]));
    return p;
  }

  std::function<Result<macCommandResult>(const Context&, const macCommand&)> saved;
  std::vector<macCommand> calls;
  bool failMount = false, withBinary = true;
  testutil::TempDir fixture, apps, home;
  std::string target;
};

TEST_F(MacInstall, SwapsTheBundleAndRelaunchesOnlyThisProcess) {
  auto got = installMacOSDMG(Context::Background(), "/tmp/x.dmg", target + "/Contents/MacOS/TraceLoom", home.path(), false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->manual);
  EXPECT_EQ(got->target, target);
  EXPECT_EQ(*platform::ReadFile(target + "/Contents/MacOS/TraceLoom"), "new app");
  EXPECT_EQ(*platform::ReadFile(home.Path(".local/bin/trace-loom")), "new cli");
  for (const auto& n : testing::FilesIn(apps.path())) EXPECT_EQ(n, "TraceLoom.app");
  EXPECT_EQ(Programs(), (std::vector<std::string>{"hdiutil attach", "ditto " + calls[1].args[0], "xattr -dr", "sh -c",
                                                   "hdiutil detach"}));
  const auto& sh = calls[3];
  EXPECT_FALSE(sh.wait);
  EXPECT_EQ(sh.args[3], target);
  EXPECT_EQ(sh.args[4], std::to_string(currentProcessID()));
  EXPECT_EQ(sh.args[1].find("killall"), std::string::npos);
}

TEST_F(MacInstall, NoRelaunchStartsNothing) {
  auto got = installMacOSDMG(Context::Background(), "/tmp/x.dmg", target, "", true);
  ASSERT_TRUE(got.has_value());
  for (const auto& c : calls) EXPECT_NE(c.program, "sh");
}

TEST_F(MacInstall, FailuresLeaveTheInstalledBundle) {
  testing::English en;
  failMount = true;
  auto mount = installMacOSDMG(Context::Background(), "/tmp/x.dmg", target, "", false);
  ASSERT_FALSE(mount.has_value());
  EXPECT_EQ(mount.error().message(), "failed to mount DMG: hdiutil: attach failed - image not recognized (exit status 1)");
  EXPECT_EQ(Programs().back(), "hdiutil detach");

  failMount = false;
  withBinary = false;
  calls.clear();
  auto missing = installMacOSDMG(Context::Background(), "/tmp/x.dmg", target, "", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("TraceLoom.app main binary missing from DMG: "));
  EXPECT_EQ(*platform::ReadFile(target + "/Contents/MacOS/TraceLoom"), "old app");
  EXPECT_EQ(Programs().back(), "hdiutil detach");
}

TEST_F(MacInstall, UnwritableFolderOpensTheImage) {
  std::string blocked = apps.Write("blocked", "a file, not a folder");
  auto got = installMacOSDMG(Context::Background(), "/tmp/x.dmg", blocked + "/TraceLoom.app", "", false);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->manual);
  EXPECT_EQ(Programs(), (std::vector<std::string>{"open /tmp/x.dmg"}));
}

}  // namespace
}  // namespace tl::updater

#include <gtest/gtest.h>

#include "base/strings.h"
#include "installer/stable_binary.h"
#include "updater/test_support.h"

namespace tl::updater {
namespace {

using testing::RecordingStarts;

TEST(PatcherArgs, NormalUpdateCommandLine) {
  windowsPatcherArgs a;
  a.PID = 4242;
  a.Target = R"(C:\Program Files\TraceLoom\trace-loom-gui.exe)";
  a.Staged = R"(C:\Users\u\.kestrel-metric\updates\x.tmp)";
  a.ExpectedSHA256 = "abc123";
  a.AlsoSyncGUI = R"(C:\Users\u\.kestrel-metric\bin\trace-loom-gui.exe)";
  a.AlsoSyncCLI = R"(C:\Users\u\.kestrel-metric\bin\trace-loom.exe)";
  a.Relaunch = a.Target;
  a.LogPath = R"(C:\Users\u\.kestrel-metric\updates\patcher.log)";
  std::vector<std::string> want{"replace", "--pid", "4242", "--wait-timeout", "8s", "--target", a.Target,
                                "--staged", a.Staged, "--expected-sha256", "abc123", "--also-sync-gui",
                                a.AlsoSyncGUI, "--also-sync-cli", a.AlsoSyncCLI, "--relaunch", a.Target,
                                "--relaunch-args", "--open,--tab,settings", "--log", a.LogPath};
  EXPECT_EQ(buildWindowsPatcherArgs(a), want);

  // Running from the stable desktop copy, written in another case and with a doubled separator.
  a.Target = R"(c:\users\U\.kestrel-metric\\bin\TRACE-LOOM-GUI.exe)";
  a.NoRelaunch = true;
  a.LogPath = "";
  auto args = buildWindowsPatcherArgs(a);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--also-sync-gui"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--also-sync-cli"), 1);
  EXPECT_EQ(args.back(), "--no-relaunch");
}

TEST(SamePath, RulesByOS) {
  EXPECT_TRUE(samePathForOS(R"( C:\A\.\b\..\App.EXE )", R"(c:\a\app.exe)", "Windows"));
  EXPECT_TRUE(samePathForOS("/opt/a//b/../app", "/opt/a/app", "linux"));
  EXPECT_FALSE(samePathForOS("/opt/App", "/opt/app", "linux"));
}

class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    target = dir.Write("install/trace-loom-gui.exe", "old build");
    staged = dir.Write("updates/new.tmp", "new build");
    staging = dir.Path("updates");
    check.Platform = "windows-amd64";
  }
  std::string Patcher(const std::string& bytes) { return dir.Write("install/trace-loom-patch.exe", bytes); }
  std::vector<std::string> Copies() {
    std::vector<std::string> out;
    for (const auto& n : testing::FilesIn(staging)) {
      if (n.starts_with("trace-loom-patch.")) out.push_back(n);
    }
    return out;
  }
  std::pair<bool, std::optional<Error>> Run() {
    DesktopUpdateOptions opts;
    opts.UserHome = homes.user_home();
    opts.HomeDir = homes.data_home();
    return tryWindowsPatcherHandoff(Context::Background(), platform::HttpClient(), target, staged, "feed", check,
                                    staging, opts);
  }

  testutil::TestHomes homes;
  testutil::TempDir dir;
  testutil::FakeServer fake;
  testutil::ReleaseServer rel{fake};
  RecordingStarts starts;
  DesktopCheckResult check;
  std::string target, staged, staging;
};

TEST_F(Handoff, LocalPatcherWithTheWantedHashNeedsNoDownload) {
  const std::string bytes = "patcher program";
  Patcher(bytes);
  check.PatcherSHA256 = str::ToUpper(crypto::Sha256Hex(bytes));
  check.PatcherURL = fake.URL() + "/downloads/trace-loom-patch.exe";
  auto [handled, err] = Run();
  ASSERT_TRUE(handled) << (err ? err->message() : "");
  EXPECT_EQ(rel.Requests("/downloads/trace-loom-patch.exe"), 0);
  auto s = starts.Starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(platform::BaseName(s[0].program).starts_with("trace-loom-patch."));
  EXPECT_EQ(platform::DirName(s[0].program), staging);
  EXPECT_EQ(*platform::ReadFile(s[0].program), bytes);
  std::vector<std::string> want{"replace", "--pid", std::to_string(currentProcessID()), "--wait-timeout", "8s",
                                "--target", target, "--staged", staged, "--expected-sha256", "feed",
                                "--also-sync-gui", installer::StableGUIBinaryPath(homes.user_home(), homes.data_home()),
                                "--also-sync-cli", installer::StableBinaryPath(homes.user_home(), homes.data_home()),
                                "--relaunch", target, "--relaunch-args", "--open,--tab,settings", "--log",
                                platform::JoinPath(staging, "patcher.log")};
  EXPECT_EQ(s[0].args, want);
}

TEST_F(Handoff, MismatchingLocalPatcherAndTheURL) {
  testing::English en;
  const std::string good = "the signed patcher";
  Patcher("some other program");
  check.PatcherSHA256 = crypto::Sha256Hex(good);

  // No URL: unavailable, nothing started.
  auto [h1, e1] = Run();
  EXPECT_FALSE(h1);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->message(), "windows patcher helper unavailable");

  // A URL serving the wrong bytes: no file left, 12-character prefixes.
  rel.ServeFile("/downloads/trace-loom-patch.exe", "tampered");
  check.PatcherURL = fake.URL() + "/downloads/trace-loom-patch.exe";
  auto [h2, e2] = Run();
  EXPECT_FALSE(h2);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->message(), "windows patcher helper sha256 mismatch: got " + crypto::Sha256Hex("tampered").substr(0, 12) +
                               ", want " + crypto::Sha256Hex(good).substr(0, 12));
  EXPECT_TRUE(Copies().empty());

  // The right bytes: downloaded and started.
  rel.ServeFile("/downloads/trace-loom-patch.exe", good);
  auto [h3, e3] = Run();
  EXPECT_TRUE(h3) << (e3 ? e3->message() : "");
  EXPECT_EQ(rel.Requests("/downloads/trace-loom-patch.exe"), 2);
  ASSERT_EQ(starts.Starts().size(), 1u);
  EXPECT_EQ(*platform::ReadFile(starts.Starts()[0].program), good);
}

TEST_F(Handoff, WithoutTheManifestHashNothingRuns) {
  Patcher("a program found beside the executable");
  check.PatcherURL = fake.URL() + "/downloads/trace-loom-patch.exe";
  auto [handled, err] = Run();
  EXPECT_FALSE(handled);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "windows patcher helper unavailable");
  EXPECT_TRUE(starts.Starts().empty());
  EXPECT_EQ(rel.Requests("/downloads/trace-loom-patch.exe"), 0);
}

TEST_F(Handoff, EmptyLocalPatcherIsSkipped) {
  Patcher("");
  check.PatcherSHA256 = crypto::Sha256Hex("");
  auto [handled, err] = Run();
  EXPECT_FALSE(handled);
  EXPECT_TRUE(starts.Starts().empty());
}

TEST_F(Handoff, FailedStartRemovesItsCopy) {
  Patcher("patcher");
  check.PatcherSHA256 = crypto::Sha256Hex("patcher");
  starts.FailAll();
  auto [handled, err] = Run();
  EXPECT_FALSE(handled);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "start refused");
  EXPECT_TRUE(Copies().empty());
}

TEST_F(Handoff, StaleCopiesOlderThanAnHourGo) {
  auto old = dir.Write("updates/trace-loom-patch.1000.exe", "x");
  auto young = dir.Write("updates/trace-loom-patch.2000.exe", "x");
  auto other = dir.Write("updates/notes.exe", "x");
  auto otherOld = dir.Write("updates/trace-loom-patch.log", "x");
  auto hoursAgo = Time(std::chrono::system_clock::now() - std::chrono::hours(2));
  for (const auto& p : {old, other, otherOld}) ASSERT_TRUE(platform::SetModTime(p, hoursAgo).has_value());
  ASSERT_TRUE(platform::SetModTime(young, Time(std::chrono::system_clock::now() - std::chrono::minutes(59))).has_value());
  cleanupStalePatchers(staging);
  EXPECT_FALSE(platform::Exists(old));
  EXPECT_TRUE(platform::Exists(young));
  EXPECT_TRUE(platform::Exists(other));
  EXPECT_TRUE(platform::Exists(otherOld));
}

TEST(Relaunch, CommandLines) {
  auto win = relaunchSpec(R"(C:\odd"name\trace-loom-gui.exe)", "WINDOWS");
  EXPECT_EQ(win.program, "cmd");
  EXPECT_EQ(win.args, (std::vector<std::string>{
                          "/C", R"(timeout /T 1 /NOBREAK >NUL & start "" "C:\odd""name\trace-loom-gui.exe" --open --tab settings)"}));
  auto lin = relaunchSpec("/opt/trace loom/app", "linux");
  EXPECT_EQ(lin.program, "sh");
  EXPECT_EQ(lin.args, (std::vector<std::string>{"-c", "sleep 1; \"$1\" gui --open --tab settings >/dev/null 2>&1 &", "_",
                                                "/opt/trace loom/app"}));
}

}  // namespace
}  // namespace tl::updater

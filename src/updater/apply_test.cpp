/*
 * Runs ApplyDesktopUpdate from start to finish against a fake release server and compares the
 * outcome with what lands on disk. The fixture installs one build and serves a newer one; a test
 * then publishes a manifest, signed or not, and calls Run, which needs that manifest to be in
 * place first. Run appends each progress report to a shared list, while process starts are
 * recorded instead of carried out. The tests read those two records, the executable and the
 * staging directory to tell full downloads, delta chains, refusals and the Windows paths apart.
 */
#include <gtest/gtest.h>

#include "installer/stable_binary.h"
#include "testutil/patch_writer.h"
#include "updater/test_support.h"

namespace tl::updater {
namespace {

using testing::English;
using testing::Entry;
using testing::RecordingStarts;
using testing::ScopedKeys;

// Members are constructed in the order they are declared, and some need that: trusted takes the
// address of key, and rel is built on fake. Moving key below trusted or fake below rel would hand
// out an object that is not constructed yet.
class Apply : public ::testing::Test {
 protected:
  // Each build extends the one before it: current has 60000 bytes, mid adds 12 and next another
  // 500, so next is 60512 bytes long. The content is random on each run, which is why expected
  // hashes are computed and not written out.
  void SetUp() override {
    current = crypto::RandomBytes(60000);
    mid = current + "intermediate";
    next = mid + crypto::RandomBytes(500);
    exe = dir.Write("install/trace-loom-gui", current);
    rel.ServeFile("/downloads/trace-loom-linux-amd64", next);
  }
  // With the default version the manifest is one step ahead of the 0.2.31 that Run reports as
  // installed. Tests change the returned value before publishing it, because the signature covers
  // what is published.
  json::Value Manifest(const std::string& version = "0.2.32") {
    json::Value m = json::Value::object();
    m["version"] = version;
    m["binaries"]["linux-amd64"] = Entry("trace-loom-linux-amd64", next);
    return m;
  }
  // Lists two patches, current to mid and mid to next, so the resolver has to join them to reach
  // the new build. It only edits the manifest and serves the files; the caller still has to
  // publish.
  void AddChain(json::Value& m, bool breakSecondHop) {
    std::string p1 = testutil::MakePatch(current, mid), p2 = testutil::MakePatch(mid, next);
    m["patches"]["linux-amd64"] = json::Value::array(
        {testing::PatchEntry(current, mid, p1, "h1.tlpatch"), testing::PatchEntry(mid, next, p2, "h2.tlpatch")});
    rel.ServeFile("/downloads/patches/h1.tlpatch", p1);
    // The manifest entry was built from the intact patch above, so flipping one bit here leaves
    // the size right but makes the served file differ from its listed hash. The first hop stays
    // good, and the failure comes only after one hop has succeeded.
    if (breakSecondHop) p2[p2.size() / 2] ^= 1;
    rel.ServeFile("/downloads/patches/h2.tlpatch", p2);
  }
  // The operating system is an option and not taken from the host, which lets the Windows paths
  // run on any machine. Reports are added to the list without clearing it, so a test that runs
  // twice must clear it in between.
  updateOutcome Run(bool force = false, bool noRelaunch = false, std::string os = "linux") {
    DesktopUpdateOptions o;
    o.ServerURL = fake.URL();
    o.CurrentVersion = "0.2.31";
    o.BinaryPath = exe;
    o.UserHome = homes.user_home();
    o.HomeDir = homes.data_home();
    o.GOOS = std::move(os);
    o.Force = force;
    o.NoRelaunch = noRelaunch;
    o.OnProgress = [this](const UpdateProgress& p) { reports.push_back(p); };
    return ApplyDesktopUpdate(Context::Background(), o);
  }
  // Folds neighbouring repeats into one, because the number of download reports is not fixed:
  // downloading, downloading, verifying becomes downloading, verifying. A status that comes back
  // later is kept, so a wrong order still shows.
  std::vector<std::string> Statuses() {
    std::vector<std::string> s;
    for (const auto& r : reports) {
      if (s.empty() || s.back() != r.Status) s.push_back(r.Status);
    }
    return s;
  }
  std::vector<std::string> Staging() { return testing::FilesIn(platform::JoinPath(homes.data_home(), "updates")); }

  English en;
  testutil::Ed25519Key key;
  ScopedKeys trusted{&key};
  testutil::TestHomes homes;
  testutil::TempDir dir;
  testutil::FakeServer fake;
  testutil::ReleaseServer rel{fake};
  RecordingStarts starts;
  std::vector<UpdateProgress> reports;
  std::string current, mid, next, exe;
};

TEST_F(Apply, FullDownloadInstallsAndRelaunches) {
  rel.PublishManifest(Manifest(), &key);
  auto got = Run();
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"checking", "downloading", "verifying", "installing", "restarting"}));
  EXPECT_EQ(reports[1].Message, "Downloading v0.2.32 (trace-loom-linux-amd64)...");
  EXPECT_EQ(reports.back().Message, "v0.2.32 updated; restarting application...");
  EXPECT_EQ(reports.back().Percent, 100);
  // Report 0 is the "checking" one and is not held to this; every later report must carry the
  // version read from the manifest.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_EQ(reports[i].RemoteVersion, "0.2.32");
  EXPECT_TRUE(*platform::ReadFile(exe) == next);
  EXPECT_TRUE(got.result.Updated);
  EXPECT_TRUE(got.result.RelaunchScheduled);
  EXPECT_EQ(got.result.InstalledPath, exe);
  ASSERT_EQ(starts.Starts().size(), 1u);
  EXPECT_EQ(starts.Starts()[0].program, "sh");
  EXPECT_EQ(starts.Starts()[0].args.back(), exe);
  EXPECT_TRUE(Staging().empty());
}

TEST_F(Apply, InPlaceUpdateRefreshesExistingStableCopies) {
  rel.PublishManifest(Manifest(), &key);
  // The copy is written with the old build before the run, so finding the new bytes in it
  // afterwards proves that the update rewrote it.
  std::string gui = installer::StableGUIBinaryPath(homes.user_home(), homes.data_home());
  ASSERT_TRUE(platform::MkdirAll(platform::DirName(gui)).has_value());
  ASSERT_TRUE(platform::WriteFile(gui, current, 0755).has_value());
  auto got = Run();
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_TRUE(*platform::ReadFile(gui) == next);
  // A copy that did not exist is not made here.
  EXPECT_FALSE(platform::Exists(installer::StableBinaryPath(homes.user_home(), homes.data_home())));
}

// The manifest still lists the bytes of next, which differ from the installed file, so it is the
// equal version number alone that stops the job. The zero count also shows that fetching the
// manifest is not counted as a file request.
TEST_F(Apply, AlreadyLatestDownloadsNothingUnlessForced) {
  rel.PublishManifest(Manifest("0.2.31"), &key);
  auto got = Run();
  ASSERT_FALSE(got.error);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"checking", "done"}));
  EXPECT_EQ(reports.back().Message, "Already up to date");
  EXPECT_EQ(reports.back().Percent, 100);
  EXPECT_TRUE(got.result.AlreadyLatest);
  EXPECT_EQ(rel.FileRequests(), 0);

  // Both runs write to the same list, and the checks below must see the forced run only.
  reports.clear();
  auto forced = Run(/*force=*/true, /*noRelaunch=*/true);
  ASSERT_FALSE(forced.error) << forced.error->message();
  EXPECT_TRUE(*platform::ReadFile(exe) == next);
  // Without a relaunch the last report still says "restarting", but nothing is started.
  EXPECT_EQ(reports.back().Status, "restarting");
  EXPECT_FALSE(forced.result.RelaunchScheduled);
  EXPECT_TRUE(starts.Starts().empty());
}

TEST_F(Apply, DeltaChainRebuildsTheBuild) {
  auto m = Manifest();
  AddChain(m, false);
  rel.PublishManifest(m, &key);
  auto got = Run();
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(reports[1].Message, "Downloading delta update v0.2.32 (2 hops)...");
  // The outcome on disk would be the same after a full download, so this count is what proves that
  // the patches did the work.
  EXPECT_EQ(rel.Requests("/downloads/trace-loom-linux-amd64"), 0);
  for (const auto& r : reports) {
    if (r.Status == "downloading") {
      // Fetching and applying patches may use the scale only up to 88, the cap in ApplyPatchChain;
      // the rest is left for the later steps.
      EXPECT_LE(r.Percent, 88);
    }
  }
  EXPECT_TRUE(*platform::ReadFile(exe) == next);
}

TEST_F(Apply, FailedSecondHopFallsBackToTheFullDownload) {
  auto m = Manifest();
  AddChain(m, true);
  rel.PublishManifest(m, &key);
  auto got = Run();
  ASSERT_FALSE(got.error) << got.error->message();
  // Finds the report that announces the switch. If there is none, sw ends at the size of the list,
  // and the assertion after the loop stops the test before it indexes past the end.
  size_t sw = 0;
  for (; sw < reports.size(); ++sw) {
    if (reports[sw].Message == "Delta update failed; switching to full download v0.2.32...") break;
  }
  ASSERT_LT(sw, reports.size());
  // The switch restarts the count: the percentage drops back to 0 and the total becomes the size
  // of the full build instead of the patch sizes.
  EXPECT_EQ(reports[sw].Percent, 0);
  EXPECT_EQ(reports[sw].TotalBytes, static_cast<int64_t>(next.size()));
  EXPECT_TRUE(reports[sw + 1].Message.starts_with("Downloading v0.2.32 ("));
  // Report 0 is "checking" and report 1 announces the delta download, so the hop progress lies
  // from 2 up to the switch.
  for (size_t i = 2; i < sw; ++i) EXPECT_TRUE(reports[i].Message.starts_with("Applying delta update v0.2.32 ("));
  EXPECT_EQ(rel.Requests("/downloads/trace-loom-linux-amd64"), 1);
  EXPECT_TRUE(*platform::ReadFile(exe) == next);
}

// The cases share one fixture and run in order, and files served by one stay served for the next.
// The empty download replaces the real build, so a case that needs the real one has to come
// earlier or serve it again.
TEST_F(Apply, ErrorsEndTheJobWithoutLeftovers) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string message;
  } cases[] = {
      {"hash mismatch",
       [&] {
         auto m = Manifest();
         m["binaries"]["linux-amd64"]["sha256"] = std::string(64, 'a');
         rel.PublishManifest(m, &key);
       },
       "installer checksum failed (sha256 mismatch: got " + crypto::Sha256Hex(next).substr(0, 12) +
           ", want aaaaaaaaaaaa)"},
      {"no entry",
       [&] {
         auto m = Manifest();
         m["binaries"].erase("linux-amd64");
         rel.PublishManifest(m, &key);
       },
       "server does not provide an installer for linux-amd64 yet"},
      {"no hash",
       [&] {
         auto m = Manifest();
         m["binaries"]["linux-amd64"].erase("sha256");
         rel.PublishManifest(m, &key);
       },
       "the release manifest gives no sha256 for the linux-amd64 installer; it cannot be verified"},
      {"empty download",
       [&] {
         auto m = Manifest();
         m["binaries"]["linux-amd64"]["size"] = 0;
         rel.PublishManifest(m, &key);
         // The entry keeps the hash of next, so getting the "empty" message and not a checksum one
         // shows that emptiness is tested first.
         rel.ServeFile("/downloads/trace-loom-linux-amd64", "");
       },
       "downloaded installer package is empty"},
      {"unsigned manifest", [&] { rel.PublishManifest(Manifest(), nullptr); },
       "release manifest signature is missing (/downloads/manifest.json.sig)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    c.setup();
    auto got = Run();
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message(), c.message);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().Status, "error");
    EXPECT_EQ(reports.back().Error, c.message);
    EXPECT_EQ(reports.back().Message, c.message);
    // Besides the result itself, this keeps the loop valid, since the next case starts from the
    // same executable.
    EXPECT_TRUE(*platform::ReadFile(exe) == current);
    EXPECT_TRUE(Staging().empty());
    EXPECT_TRUE(starts.Starts().empty());
  }
}

TEST_F(Apply, WithoutSigningKeysTheJobRefuses) {
  // Takes the place of the fixture's key for this test. With no keys the check skips the signature
  // and succeeds, so the refusal comes from the job itself and not from a missing signature.
  ScopedKeys none(nullptr);
  rel.PublishManifest(Manifest(), nullptr);
  auto got = Run();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "this build has no update signing key; download the new version in the browser");
  EXPECT_EQ(rel.FileRequests(), 0);
  EXPECT_TRUE(*platform::ReadFile(exe) == current);
}

// The manifest has no helpers section, so there is no patcher to hand over to and the job swaps
// the file itself, keeping the previous build beside it with ".old" added.
TEST_F(Apply, WindowsWithoutPatcherReplacesInPlace) {
  auto m = Manifest();
  m["binaries"]["windows-amd64"] = Entry("TraceLoom-windows-amd64.exe", next);
  rel.ServeFile("/downloads/TraceLoom-windows-amd64.exe", next);
  rel.PublishManifest(m, &key);
  auto got = Run(false, false, "windows");
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_TRUE(*platform::ReadFile(exe) == next);
  EXPECT_TRUE(*platform::ReadFile(exe + ".old") == current);
  ASSERT_EQ(starts.Starts().size(), 1u);
  EXPECT_EQ(starts.Starts()[0].program, "cmd");
  EXPECT_EQ(reports.back().Message, "v0.2.32 updated; restarting application...");
}

TEST_F(Apply, WindowsPatcherHandOffKeepsTheStagedBuild) {
  const std::string patcher = "patcher program";
  auto m = Manifest();
  m["binaries"]["windows-amd64"] = Entry("TraceLoom-windows-amd64.exe", next);
  m["helpers"]["windows-amd64-patcher"] = Entry("trace-loom-patch.exe", patcher);
  rel.ServeFile("/downloads/TraceLoom-windows-amd64.exe", next);
  rel.ServeFile("/downloads/trace-loom-patch.exe", patcher);
  rel.PublishManifest(m, &key);
  auto got = Run(false, false, "windows");
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(reports.back().Message, "v0.2.32 update ready; restarting to finish replacement...");
  EXPECT_TRUE(got.result.RelaunchScheduled);
  // The executable is the patcher's to replace; the staged build waits for it.
  EXPECT_TRUE(*platform::ReadFile(exe) == current);
  ASSERT_EQ(starts.Starts().size(), 1u);
  // Copied once so that the iterators below all come from the same vector, whether or not Starts
  // returns a fresh one.
  const auto args = starts.Starts()[0].args;
  auto stagedAt = std::find(args.begin(), args.end(), "--staged");
  ASSERT_NE(stagedAt, args.end());
  // The value follows its flag in the argument list. Reading the file after Run has returned shows
  // that staging was not cleared, unlike after an in-place install.
  EXPECT_TRUE(*platform::ReadFile(*(stagedAt + 1)) == next);
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "--expected-sha256") + 1), crypto::Sha256Hex(next));
}

// By the time the relaunch is tried the new build is in place, so a refused start is no error: the
// job ends as "done", reports the update as made and adds the reason to the message.
TEST_F(Apply, FailedRelaunchEndsDone) {
  rel.PublishManifest(Manifest(), &key);
  starts.FailAll();
  auto got = Run();
  ASSERT_FALSE(got.error);
  EXPECT_EQ(reports.back().Status, "done");
  EXPECT_EQ(reports.back().Message, "Updated to v0.2.32. Please relaunch the app manually: start refused");
  EXPECT_TRUE(got.result.Updated);
  EXPECT_FALSE(got.result.RelaunchScheduled);
}

}  // namespace
}  // namespace tl::updater

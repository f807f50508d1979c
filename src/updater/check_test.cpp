/*
 * Exercises the desktop update check end to end against a fake HTTP server: each test publishes a
 * manifest, runs the check and inspects the result, the error and the chosen plan. The fixture
 * holds a file standing for the installed program, the bytes of the next build and a signing key
 * registered as trusted. A manifest has to be published before the run, and publishing another
 * replaces what the server hands out. The cases cover addresses, version comparison, delta
 * selection, signature checks, partial results on failure and the Windows patch helper.
 */
#include <gtest/gtest.h>

#include "testutil/patch_writer.h"
#include "updater/test_support.h"

namespace tl::updater {
namespace {

using testing::English;
using testing::Entry;
using testing::ScopedKeys;

// Member order matters here: trusted takes the address of key and rel holds on to fake, so key and
// fake must be declared first. They are then built earlier and destroyed later than the members
// that depend on them.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    // running is the path of the file on disk, while next is the content of the new build and is
    // not written to disk here. The two texts differ, so their hashes differ as well.
    running = dir.Write("install/app", "running build 0.2.31");
    next = "next build 0.2.32 with more bytes in it";
  }
  // The architecture is fixed to amd64, so os alone selects the manifest key: "linux" gives
  // "linux-amd64" and "windows" gives "windows-amd64".
  checkOutcome Run(std::string_view server, std::string_view current = "0.2.31", std::string_view os = "linux") {
    return checkDesktopUpdate(Context::Background(), server, current, running, os, "amd64", nullptr);
  }
  json::Value Manifest(const std::string& version = "0.2.32") {
    json::Value m = json::Value::object();
    m["version"] = version;
    m["binaries"]["linux-amd64"] = Entry("trace-loom-linux-amd64", next);
    return m;
  }

  English en;
  testutil::Ed25519Key key;
  ScopedKeys trusted{&key};
  testutil::TempDir dir;
  testutil::FakeServer fake;
  testutil::ReleaseServer rel{fake};
  std::string running, next;
};

TEST_F(Check, SignedManifestWithAnUpdate) {
  auto m = Manifest();
  // The file name differs from the default "trace-loom-linux-amd64", so the URL check below proves
  // that the name comes from the entry and not from the platform.
  m["binaries"]["linux-amd64"]["filename"] = "trace-loom-linux-amd64-0.2.32";
  rel.PublishManifest(m, &key);
  // Blanks and trailing "/" of the address never double a "/".
  auto got = Run("  " + fake.URL() + "/// ");
  ASSERT_FALSE(got.error) << got.error->message();
  const auto& r = got.result;
  EXPECT_EQ(rel.Requests("/downloads/manifest.json"), 1);
  EXPECT_EQ(r.CurrentVersion, "0.2.31");
  EXPECT_EQ(r.RemoteVersion, "0.2.32");
  EXPECT_EQ(r.Platform, "linux-amd64");
  EXPECT_EQ(r.Filename, "trace-loom-linux-amd64-0.2.32");
  // Without a url the build is fetched under the entry's own name.
  EXPECT_EQ(r.DownloadURL, fake.URL() + "/downloads/trace-loom-linux-amd64-0.2.32");
  EXPECT_EQ(r.RemoteSHA256, crypto::Sha256Hex(next));
  EXPECT_TRUE(r.HasUpdate);
  EXPECT_FALSE(r.UpToDate);
  EXPECT_TRUE(r.CanAutoInstall);
  EXPECT_TRUE(r.ManifestFound);
  EXPECT_EQ(r.UpdateMode, "full");
  EXPECT_EQ(got.resolvedPath, running);
  auto j = ToJSON(r);
  // A full update leaves the delta and patcher members out of the JSON altogether instead of
  // writing them as zero or empty.
  EXPECT_FALSE(j.contains("delta_hops"));
  EXPECT_FALSE(j.contains("patcher_url"));
  // Neither this test nor Manifest sets a date, so the expected value comes from the shared test
  // helpers.
  EXPECT_EQ(j["remote_updated_at"], "2026-12-01T10:00:00Z");
}

TEST_F(Check, VersionsAndMissingEntries) {
  struct Case {
    std::string name, version;
    // entry says whether the manifest keeps its linux-amd64 build; the other three are the
    // expected flags. HasUpdate and UpToDate are not opposites: without a remote version both are
    // false. CanAutoInstall follows the presence of a build and not the need for one, so the older
    // version 0.2.30 still allows an install.
    bool entry, hasUpdate, upToDate, canInstall;
  } cases[] = {
      {"v-prefixed equal version", "v0.2.31", true, false, true, true},
      {"older", "0.2.30", true, false, true, true},
      {"no version", "", true, false, false, true},
      {"no entry for the platform", "0.2.32", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Manifest(c.version);
    // An empty version in the table stands for an absent member, so the key is removed instead of
    // being published as an empty string.
    if (c.version.empty()) m.erase("version");
    if (!c.entry) m["binaries"].erase("linux-amd64");
    rel.PublishManifest(m, &key);
    auto got = Run(fake.URL());
    ASSERT_FALSE(got.error) << got.error->message();
    EXPECT_EQ(got.result.HasUpdate, c.hasUpdate);
    EXPECT_EQ(got.result.UpToDate, c.upToDate);
    EXPECT_EQ(got.result.CanAutoInstall, c.canInstall);
  }
}

TEST_F(Check, DeltaModeWhenAChainExistsEvenWithoutAnUpdate) {
  std::string current = *platform::ReadFile(running);
  std::string patch = testutil::MakePatch(current, next);
  // The manifest names the version already running, 0.2.31, yet its build has other bytes than the
  // file on disk. The patch chain is therefore found although HasUpdate stays false.
  auto m = Manifest("0.2.31");
  m["patches"]["linux-amd64"] = json::Value::array({testing::PatchEntry(current, next, patch, "p1.tlpatch")});
  rel.PublishManifest(m, &key);
  // A large full size so the small patch passes the ratio.
  m["binaries"]["linux-amd64"]["size"] = 100000;
  // Editing m does nothing to what the server already holds, so it has to be published and signed
  // again for the new size to count.
  rel.PublishManifest(m, &key);
  auto got = Run(fake.URL());
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_FALSE(got.result.HasUpdate);
  EXPECT_EQ(got.result.UpdateMode, "delta");
  EXPECT_EQ(got.result.DeltaHops, 1);
  EXPECT_EQ(got.result.DeltaTotalSize, static_cast<int64_t>(patch.size()));
  ASSERT_EQ(got.plan.Hops.size(), 1u);
}

TEST_F(Check, FailuresKeepThePartialResult) {
  // Nothing has been published yet, so the manifest request finds no file. The result still
  // carries a download URL built from the default file name for the platform.
  auto missing = Run(fake.URL() + "/");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "server version manifest is unavailable (/downloads/manifest.json)");
  EXPECT_FALSE(missing.result.ManifestFound);
  EXPECT_EQ(missing.result.DownloadURL, fake.URL() + "/downloads/trace-loom-linux-amd64");

  testutil::Reply boom;
  boom.Status = 500;
  // Scripts a server error for the manifest path, which must be reported with its status and full
  // URL and not as a missing manifest.
  fake.Script("GET", "/downloads/manifest.json", {boom});
  auto failed = Run(fake.URL());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "manifest request " + fake.URL() + "/downloads/manifest.json returned status 500");

  // An unsupported system has to fail with Platform left empty, so no made-up key such as
  // "plan9-amd64" reaches the caller.
  auto platform = Run(fake.URL(), "0.2.31", "plan9");
  ASSERT_TRUE(platform.error);
  EXPECT_EQ(platform.result.Platform, "");
}

TEST_F(Check, SignatureIsRequiredBeforeAnyMemberIsUsed) {
  // A valid key pair that is not among the trusted ones: its signature is well formed but must
  // still be refused.
  testutil::Ed25519Key stranger;
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string message;
  } cases[] = {
      {"missing", [&] { rel.PublishManifest(Manifest(), nullptr); },
       "release manifest signature is missing (/downloads/manifest.json.sig)"},
      {"signed by another key", [&] { rel.PublishManifest(Manifest(), &stranger); },
       "release manifest signature does not verify"},
      {"manifest changed after signing",
       [&] {
         std::string raw = Manifest().dump();
         rel.PublishManifest(raw, &key);
         std::string changed = raw;
         changed.replace(changed.find("0.2.32"), 6, "0.2.99");
         // Replaces the manifest alone and leaves the signature made over the earlier bytes in
         // place. The version text keeps its length of six characters, so only the content gives
         // the change away.
         rel.ServeFile("/downloads/manifest.json", changed);
       },
       "release manifest signature does not verify"},
      {"garbage signature", [&] { rel.PublishManifest(Manifest(), &key); rel.PublishSignature("@@@@"); },
       "release manifest signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    auto got = Run(fake.URL());
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message(), c.message);
    // An empty RemoteVersion shows that nothing was copied out of the manifest before its
    // signature had been checked.
    EXPECT_EQ(got.result.RemoteVersion, "");
  }
}

TEST_F(Check, WithoutBuiltInKeysNothingInstallsByItself) {
  // Takes the place of the fixture's trusted key for this test. With no key to check against, an
  // unsigned manifest is still read and the update is reported, but automatic installation is
  // withheld and the signature is not even requested.
  ScopedKeys none(nullptr);
  rel.PublishManifest(Manifest(), nullptr);
  auto got = Run(fake.URL());
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_TRUE(got.result.HasUpdate);
  EXPECT_FALSE(got.result.CanAutoInstall);
  EXPECT_EQ(rel.Requests("/downloads/manifest.json.sig"), 0);
}

TEST_F(Check, WindowsPatcherLocation) {
  auto m = Manifest();
  // The third argument gives the entry a URL of its own, which must be used as it stands and not
  // be rebuilt from the server address and the file name.
  m["binaries"]["windows-amd64"] = Entry("TraceLoom-windows-amd64.exe", next, "https://cdn.example/TraceLoom.exe");
  m["helpers"]["windows-amd64-patcher"] = json::Value::object();
  // The leading slashes must go before the name is joined to the downloads path, and the padded
  // upper-case hash below must come back trimmed and in lower case: " ABCDEF " becomes "abcdef".
  m["helpers"]["windows-amd64-patcher"]["filename"] = "//trace-loom-patch.exe";
  m["helpers"]["windows-amd64-patcher"]["sha256"] = " ABCDEF ";
  rel.PublishManifest(m, &key);
  auto got = Run(fake.URL(), "0.2.31", "windows");
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(got.result.DownloadURL, "https://cdn.example/TraceLoom.exe");
  EXPECT_EQ(got.result.PatcherURL, fake.URL() + "/downloads/trace-loom-patch.exe");
  EXPECT_EQ(got.result.PatcherSHA256, "abcdef");
  // The Linux check never names a patcher.
  auto linux = Run(fake.URL());
  EXPECT_EQ(linux.result.PatcherURL, "");
}

}  // namespace
}  // namespace tl::updater

#include <gtest/gtest.h>

#include "updater/test_support.h"

namespace tl::updater {
namespace {

using testing::English;

TEST(ManifestURL, Joins) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {"http://h:1", "files/app", "http://h:1/files/app"},
      {"http://h:1//", "///files/app", "http://h:1/files/app"},
      {"http://h:1", "https://cdn.example/app", "https://cdn.example/app"},
      {"http://h:1", "  http://cdn.example/app ", "http://cdn.example/app"},
      // Only the exact lower-case scheme counts as absolute.
      {"http://h:1", "HTTPS://cdn.example/app", "http://h:1/HTTPS://cdn.example/app"},
      {"", "/downloads/app", "/downloads/app"},
      {"http://h:1", "   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveManifestURL(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

TEST(Platforms, Table) {
  struct Case {
    std::string os, arch, key, file, error;
  } cases[] = {
      {"windows", "amd64", "windows-amd64", "TraceLoom-windows-amd64.exe", ""},
      {" Linux ", "AMD64", "linux-amd64", "trace-loom-linux-amd64", ""},
      {"Darwin", "arm64", "macos-dmg", "TraceLoom-macos.dmg", ""},
      {"windows", "arm64", "", "", "unsupported windows arch arm64"},
      {"linux", "386", "", "", "unsupported linux arch 386"},
      {"plan9", "amd64", "", "", "unsupported platform plan9/amd64"},
      // Blank means the platform this build is for, never Windows on a Linux build.
#ifdef _WIN32
      {"", "", "windows-amd64", "TraceLoom-windows-amd64.exe", ""},
#else
      {"", "", "linux-amd64", "trace-loom-linux-amd64", ""},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + "/" + c.arch);
    auto got = DesktopPlatformFor(c.os, c.arch);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->key, c.key);
    EXPECT_EQ(got->defaultFilename, c.file);
  }
}

TEST(Versions, Compare) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},      {"v1.10", "1.9", 1},  {"1.2.3-beta", "1.2.3", 0}, {"0.2.32", "0.2.31", 1},
      {"v0.2.31", "0.2.31", 0}, {"V2", "v1.9.9", 1},  {"1.x.3", "1.0.3", 0},      {"", "0.0.0", 0},
      {"0.2.31+build7", "0.2.31", 0}, {"0.2.9", "0.2.10", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_EQ(parseSemverParts(" v1. 2 .x-rc1"), (std::vector<int64_t>{1, 2, 0}));
}

TEST(FetchManifest, StatusesAndDecoding) {
  testutil::FakeServer fake;
  testutil::ReleaseServer rel(fake);
  platform::HttpClient client;
  auto missing = fetchManifest(Context::Background(), client, fake.URL() + "/downloads/manifest.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->found);

  testutil::Reply boom;
  boom.Status = 500;
  boom.Body = "boom";
  fake.Script("GET", "/downloads/manifest.json", {boom});
  auto failed = fetchManifest(Context::Background(), client, fake.URL() + "/downloads/manifest.json");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "manifest request " + fake.URL() + "/downloads/manifest.json returned status 500");

  rel.PublishManifest(std::string("{\"version\": 3}"), nullptr);
  auto bad = fetchManifest(Context::Background(), client, fake.URL() + "/downloads/manifest.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("decode manifest: ")) << bad.error().message();

  const std::string raw =
      R"({"version":"0.2.32","binaries":{"linux-amd64":{"filename":"a","size":5,"sha256":"AB"}},)"
      R"("patches":{"linux-amd64":[{"from_sha256":"x","to_sha256":"y","filename":"p","size":3,"format":"TLD1"}]},"extra":1})";
  rel.PublishManifest(raw, nullptr);
  auto ok = fetchManifest(Context::Background(), client, fake.URL() + "/downloads/manifest.json");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->found);
  EXPECT_EQ(ok->raw, raw);
  EXPECT_EQ(ok->manifest.Version, "0.2.32");
  EXPECT_EQ(ok->manifest.Binaries.at("linux-amd64").Size, 5);
  ASSERT_EQ(ok->manifest.Patches.at("linux-amd64").size(), 1u);
  EXPECT_EQ(ok->manifest.Patches.at("linux-amd64")[0].Format, "TLD1");
}

TEST(Signature, VerifiesExactBytesWithAnyTrustedKey) {
  testutil::Ed25519Key release, rotated, stranger;
  const std::string manifest = R"({"version":"0.2.32"})";
  std::vector<std::string> keys{rotated.PublicRaw(), release.PublicRaw()};
  EXPECT_TRUE(verifyManifestSignature(manifest, release.SignBase64(manifest), keys));
  EXPECT_TRUE(verifyManifestSignature(manifest, "  " + rotated.SignBase64(manifest) + "\n", keys));
  EXPECT_FALSE(verifyManifestSignature(manifest + " ", release.SignBase64(manifest), keys));
  EXPECT_FALSE(verifyManifestSignature(manifest, stranger.SignBase64(manifest), keys));
  EXPECT_FALSE(verifyManifestSignature(manifest, "not base64!", keys));
  EXPECT_FALSE(verifyManifestSignature(manifest, release.SignBase64(manifest), {}));
}

TEST(Signature, BuildSettingParsing) {
  testutil::Ed25519Key a, b;
  auto keys = parsePublicKeys(" " + a.PublicHex() + " ; ; zz;" + b.PublicHex() + ";abcd");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], a.PublicRaw());
  EXPECT_EQ(keys[1], b.PublicRaw());
  EXPECT_TRUE(parsePublicKeys("").empty());
}

}  // namespace
}  // namespace tl::updater

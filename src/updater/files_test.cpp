/*
 * Tests the shared file operations of the updater with real temporary folders and a local fake
 * server. The download tests collect progress calls and check the stored bytes, the hash, the
 * messages and that nothing is left after a failure. The rest cover the swap of the executable for
 * Windows and other systems, installation through a temporary file, finding the target and
 * hashing.
 */
#include <gtest/gtest.h>

#include "platform/env.h"
#include "updater/test_support.h"

namespace tl::updater {
namespace {

using testing::English;

// One recorded call of the progress callback, in call order, so that tests can check the sequence
// as well as the final state.
struct ProgressCall {
  int64_t done, total;
  int percent;
};

TEST(Download, WithoutLengthOrExpectedSizeReportsZeroThenEightyEight) {
  English en;
  testutil::FakeServer fake;
  testutil::ReleaseServer rel(fake);
  const std::string body = crypto::RandomBytes(70000);
  // Chunked transfer sends no Content-Length, and the expected size passed below is 0, so the
  // downloader has no total to compute a percentage from.
  rel.ServeFile("/downloads/blob", body, /*chunked=*/true);
  testutil::TempDir dir;
  std::vector<ProgressCall> calls;
  auto got = downloadWithProgress(Context::Background(), platform::HttpClient(), fake.URL() + "/downloads/blob",
                                  dir.Path("blob"), 0, [&](int64_t d, int64_t t, int p) { calls.push_back({d, t, p}); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->bytes, 70000);
  EXPECT_EQ(got->sha256, crypto::Sha256Hex(body));
  ASSERT_GE(calls.size(), 2u);
  // The last element is left out on purpose: the closing report jumps to 88 whether or not a total
  // was known.
  for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i].percent, 0);
  EXPECT_EQ(calls.back().percent, 88);
  EXPECT_EQ(calls.back().done, 70000);
  EXPECT_EQ(*platform::ReadFile(dir.Path("blob")), body);
}

TEST(Download, PercentFollowsTheLengthUpToEightyEight) {
  testutil::FakeServer fake;
  testutil::ReleaseServer rel(fake);
  rel.ServeFile("/downloads/blob", std::string(200000, 'x'));
  testutil::TempDir dir;
  std::vector<ProgressCall> calls;
  auto got = downloadWithProgress(Context::Background(), platform::HttpClient(), fake.URL() + "/downloads/blob",
                                  dir.Path("blob"), 0, [&](int64_t d, int64_t t, int p) { calls.push_back({d, t, p}); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_FALSE(calls.empty());
  // Starts below zero so that a first report of 0 percent passes the non-decreasing check.
  int last = -1;
  for (const auto& c : calls) {
    // The expected size is 0, so this total can only have come from the Content-Length of the
    // reply.
    EXPECT_EQ(c.total, 200000);
    EXPECT_LE(c.percent, 88);
    EXPECT_GE(c.percent, last);
    last = c.percent;
  }
  EXPECT_EQ(calls.back().percent, 88);
}

TEST(Download, FailuresLeaveNoFile) {
  English en;
  testutil::FakeServer fake;
  testutil::ReleaseServer rel(fake);
  rel.ServeFile("/downloads/big", std::string(5000, 'x'));
  testutil::TempDir dir;
  struct Case {
    std::string name, path;
    // With 0 only the general limit for downloads of unknown size applies; a positive value
    // becomes the exact limit.
    int64_t expected;
    std::string message;
  } cases[] = {
      {"404", "/downloads/missing", 0, "update download returned status 404"},
      // The manifest said 4,000 bytes: the 5,000-byte reply is refused, not stored.
      {"larger than announced", "/downloads/big", 4000, "download is larger than the release manifest says"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dest = dir.Path("out-" + c.name);
    auto got = downloadWithProgress(Context::Background(), platform::HttpClient(), fake.URL() + c.path, dest,
                                    c.expected, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    // The two cases get here differently: for the 404 the destination was never created, for the
    // oversized reply it was created and then removed.
    EXPECT_FALSE(platform::Exists(dest));
  }
}

TEST(Download, TransportFailureIsWrapped) {
  English en;
  // Nothing listens on this port, so the request fails before any response. That selects the
  // "failed to download update" prefix and not the one for a broken stream.
  testutil::ClosedPort port;
  testutil::TempDir dir;
  auto got = downloadWithProgress(Context::Background(), platform::HttpClient(), port.URL() + "/x", dir.Path("x"), 0,
                                  nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("failed to download update: ")) << got.error().message();
  EXPECT_FALSE(platform::Exists(dir.Path("x")));
}

TEST(ReplaceBinary, WindowsMovesTheTargetAsideOthersRename) {
  testutil::TempDir dir;
  // Windows: an existing ".old" is deleted first, the target becomes the new ".old".
  std::string target = dir.Write("app.exe", "v1");
  dir.Write("app.exe.old", "v0");
  std::string staged = dir.Write("staged", "v2");
  // The capital W shows that the system name is compared without regard to case.
  ASSERT_TRUE(replaceBinary(staged, target, "Windows").has_value());
  EXPECT_EQ(*platform::ReadFile(target), "v2");
  EXPECT_EQ(*platform::ReadFile(target + ".old"), "v1");
  // The staged file was moved and not copied, so it must be gone afterwards.
  EXPECT_FALSE(platform::Exists(staged));
  // Elsewhere the rename simply replaces it.
  std::string lin = dir.Write("app", "v1");
  std::string staged2 = dir.Write("staged2", "v2");
  ASSERT_TRUE(replaceBinary(staged2, lin, "linux").has_value());
  EXPECT_EQ(*platform::ReadFile(lin), "v2");
  // No backup is made outside Windows, so an ".old" file here would mean that the wrong branch
  // ran.
  EXPECT_FALSE(platform::Exists(lin + ".old"));
}

TEST(InstallBinary, CopiesThroughATemporaryFileAndKeepsTheStagedFile) {
  testutil::TempDir dir;
  std::string staged = dir.Write("staging/new", "new build");
  // Neither install nor install/sub exists yet, so the call has to create both folders itself.
  std::string target = dir.Path("install/sub/app");
  ASSERT_TRUE(installBinaryFromDownloadedFile(staged, target, "linux").has_value());
  EXPECT_EQ(*platform::ReadFile(target), "new build");
  EXPECT_EQ(*platform::ReadFile(staged), "new build");
  // The temporary copy must have been renamed to the target, leaving no file with its prefix
  // behind.
  for (const auto& name : testing::FilesIn(dir.Path("install/sub"))) EXPECT_FALSE(name.starts_with(".trace-loom-update-"));
  auto info = std::filesystem::status(target).permissions();
  // The execute bit is only meaningful where the host has POSIX file modes, so other hosts skip
  // this check.
  if (testutil::kPosixModes) {
    EXPECT_TRUE((info & std::filesystem::perms::owner_exec) != std::filesystem::perms::none);
  }
}

TEST(ResolveTarget, BlankIsTheRunningExecutableWithLinksResolved) {
  auto exe = platform::Executable();
  ASSERT_TRUE(exe.has_value());
  auto got = resolveDesktopBinaryTarget("  ");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::filesystem::canonical(*exe).string());
  // A given path is trimmed and tidied without having to exist: "b/.." cancels out and the double
  // slash collapses. Native turns the expected text into the host's own separators.
  EXPECT_EQ(*resolveDesktopBinaryTarget(" /a/b/../c//d "), testutil::Native("/a/c/d"));
}

TEST(FileSHA256, HashesAndReportsMissingFiles) {
  testutil::TempDir dir;
  EXPECT_EQ(*fileSHA256(dir.Write("f", "abc")), crypto::Sha256Hex("abc"));
  auto missing = fileSHA256(dir.Path("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));
}

}  // namespace
}  // namespace tl::updater

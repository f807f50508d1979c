/*
 * Tests the patch resolver on made-up hashes and the patch applier on real patches served by a
 * fake server. The resolver tests need no files, since it only compares text and sizes. The
 * applier tests share a fixture with three builds and the two patches between them; each starts
 * from the valid two-hop plan, and most change one thing in it or around it to see which check
 * stops the run. They also look for temporary files left behind.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "delta/delta.h"
#include "testutil/patch_writer.h"
#include "updater/test_support.h"

namespace tl::updater {
namespace {

// Has the length of a sha256 in hex. Letters past f are fine here, because the resolver compares
// hashes as text and never decodes them.
std::string H(char c) { return std::string(64, c); }

// Leaves the format empty, which the resolver accepts, and sets no url, so the file name is what
// makes the entry usable.
ManifestPatchEntry P(char from, char to, int64_t size, std::string name = "p") {
  ManifestPatchEntry e;
  e.FromSHA256 = H(from);
  e.ToSHA256 = H(to);
  e.Size = size;
  e.Filename = std::move(name);
  return e;
}

std::vector<std::string> names(const PatchChainPlan& plan) {
  std::vector<std::string> out;
  for (const auto& h : plan.Hops) out.push_back(h.Filename);
  return out;
}

TEST(ResolveChain, Choices) {
  // The one valid entry is the dearest, at 10 bytes. The entries below it cost less, so if the
  // resolver let one through to the target it would win and the case would fail.
  ManifestPatchEntry upper = P('a', 'z', 10, "upper");
  upper.Format = "TLD1";
  ManifestPatchEntry otherFormat = P('a', 'z', 1, "bsdiff");
  otherFormat.Format = "bsdiff4";
  // With neither a url nor a file name there is nowhere to fetch it from.
  ManifestPatchEntry noURL = P('a', 'z', 1, "");
  ManifestPatchEntry self = P('a', 'a', 1, "self");
  ManifestPatchEntry negative = P('a', 'z', -5, "negative");
  struct Case {
    std::string name;
    std::vector<ManifestPatchEntry> patches;
    int64_t full;
    int hops;
    std::vector<std::string> want;  // empty: not found
    std::string reason;
  } cases[] = {
      {"cheaper two-hop chain wins though listed second",
       {P('a', 'b', 150, "b1"), P('b', 'z', 150, "b2"), P('a', 'c', 100, "c1"), P('c', 'z', 100, "c2")}, 10000, 8,
       {"c1", "c2"}, ""},
      {"fewer hops beat fewer bytes",
       {P('a', 'c', 100, "c1"), P('c', 'z', 100, "c2"), P('a', 'z', 900, "direct")}, 10000, 8, {"direct"}, ""},
      {"equal sizes: the first listed", {P('a', 'z', 50, "first"), P('a', 'z', 50, "second")}, 0, 8, {"first"}, ""},
      {"capital TLD1 usable; other formats, no url, self loops, negative sizes ignored",
       {otherFormat, noURL, self, negative, upper}, 0, 8, {"upper"}, ""},
      {"750 of 1000 refused", {P('a', 'z', 750)}, 1000, 8, {},
       "patch chain size 750 exceeds ratio limit against full size 1000"},
      {"749 of 1000 accepted", {P('a', 'z', 749)}, 1000, 8, {"p"}, ""},
      {"unknown full size accepts any total", {P('a', 'z', 1 << 30)}, 0, 8, {"p"}, ""},
      {"no patch from here", {P('b', 'z', 1)}, 0, 8, {}, "no matching patch chain from current sha256"},
      {"no way to the target", {P('a', 'b', 1), P('b', 'c', 1)}, 0, 8, {}, "no matching patch chain to target sha256"},
      {"nothing listed", {}, 0, 8, {}, "no delta patches available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The current hash is passed in capitals and with spaces around it, so every case also covers
    // normalising. The ratio of 0 selects the default of 0.75, on which the 750 and 749 cases
    // depend.
    auto got = ResolvePatchChain(c.patches, " " + str::ToUpper(H('a')) + " ", H('z'), c.full, c.hops, 0);
    if (c.want.empty()) {
      EXPECT_FALSE(got.found);
      EXPECT_EQ(got.reason, c.reason);
      continue;
    }
    ASSERT_TRUE(got.found) << got.reason;
    EXPECT_EQ(names(got.plan), c.want);
    EXPECT_EQ(got.plan.TargetSHA256, H('z'));
  }
  // The two hashes differ only in case, so they count as the same build and the patch list is not
  // searched.
  EXPECT_EQ(ResolvePatchChain({P('a', 'z', 1)}, H('z'), H('Z'), 0, 8, 0).reason, "current sha256 already matches target");
  EXPECT_EQ(ResolvePatchChain({P('a', 'z', 1)}, "", H('z'), 0, 8, 0).reason, "missing current or target sha256");
}

TEST(ResolveChain, HopLimit) {
  // Builds a straight line of builds: 8 hops run from a to i. The limit is passed as 0, so the
  // default of 8 applies, and 8 hops pass while 9 do not.
  auto chain = [](int hops) {
    std::vector<ManifestPatchEntry> list;
    for (int i = 0; i < hops; ++i) list.push_back(P(static_cast<char>('a' + i), static_cast<char>('a' + i + 1), 1));
    return ResolvePatchChain(list, H('a'), H(static_cast<char>('a' + hops)), 0, 0, 0);
  };
  EXPECT_TRUE(chain(8).found);
  auto nine = chain(9);
  EXPECT_FALSE(nine.found);
  EXPECT_EQ(nine.reason, "patch chain requires 9 hops (limit 8)");
}

class ApplyChain : public ::testing::Test {
 protected:
  // The second build inserts 12 bytes in the middle, so the rest of the content moves; the third
  // adds 3000 at the end. The sizes are 40000, 40012 and 43012.
  void SetUp() override {
    v1 = crypto::RandomBytes(40000);
    v2 = v1.substr(0, 20000) + "second build" + v1.substr(20000);
    v3 = v2 + crypto::RandomBytes(3000);
    p12 = testutil::MakePatch(v1, v2);
    p23 = testutil::MakePatch(v2, v3);
    base = dir.Write("install/app", v1);
  }
  // Goes through the same JSON entry that a manifest would hold, so hashes and size fit the real
  // patch. The name is moved only at the end, since the entry is built from it first.
  ManifestPatchEntry Hop(const std::string& from, const std::string& to, const std::string& patch, std::string name) {
    auto j = testing::PatchEntry(from, to, patch, name);
    ManifestPatchEntry e;
    e.FromSHA256 = j["from_sha256"];
    e.ToSHA256 = j["to_sha256"];
    e.SHA256 = j["sha256"];
    e.Size = j["size"];
    e.Filename = std::move(name);
    e.FromVersion = j["from_version"];
    e.ToVersion = j["to_version"];
    return e;
  }
  // Returns a new plan on each call, so tests can change theirs freely. The first file name starts
  // with a slash on purpose, to show that it does not end up doubled in the address.
  PatchChainPlan TwoHops() {
    return PatchChainPlan{{Hop(v1, v2, p12, "/one.tlpatch"), Hop(v2, v3, p23, "two.tlpatch")},
                          static_cast<int64_t>(p12.size() + p23.size()), crypto::Sha256Hex(v3)};
  }
  // The prefixes have to match those that ApplyPatchChain gives its temporary directory and file;
  // if they change there and not here, this check passes without testing anything.
  void ExpectNoLeftovers() {
    for (const auto& n : testing::FilesIn(dir.Path("staging"))) {
      EXPECT_FALSE(n.starts_with(".tl-patches-")) << n;
      EXPECT_FALSE(n.starts_with(".tl-reconstructed-")) << n;
    }
  }

  testutil::TempDir dir;
  testutil::FakeServer fake;
  testutil::ReleaseServer rel{fake};
  std::string v1, v2, v3, p12, p23, base;
};

TEST_F(ApplyChain, RebuildsTwoHopsByteForByte) {
  rel.ServeFile("/downloads/patches/one.tlpatch", p12);
  rel.ServeFile("/downloads/patches/two.tlpatch", p23);
  std::string dest = dir.Path("staging/new");
  std::vector<int> percents;
  // The null client makes the function create its own, and the slash at the end of the server
  // address must not upset the paths. The staging directory is not made beforehand, since the
  // function creates it.
  auto got = ApplyPatchChain(Context::Background(), nullptr, fake.URL() + "/", base, dest, TwoHops(),
                             [&](int64_t, int64_t, int p) { percents.push_back(p); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->bytes, static_cast<int64_t>(v3.size()));
  EXPECT_EQ(got->sha256, crypto::Sha256Hex(v3));
  EXPECT_TRUE(*platform::ReadFile(dest) == v3);
  EXPECT_EQ(rel.Requests("/downloads/patches/one.tlpatch"), 1);
  ASSERT_FALSE(percents.empty());
  for (int p : percents) EXPECT_LE(p, 88);
  // The closing report brings the bar to exactly 88 however the hops were reported.
  EXPECT_EQ(percents.back(), 88);
  ExpectNoLeftovers();
}

TEST_F(ApplyChain, FailuresNameTheHopWithShortHashes) {
  testing::English en;
  rel.ServeFile("/downloads/patches/one.tlpatch", p12);
  rel.ServeFile("/downloads/patches/two.tlpatch", p23);
  rel.ServeFile("/downloads/patches/empty.tlpatch", "");

  auto wrongTo = TwoHops();
  // Both patches are good and the second rebuild is correct, so only the comparison after hop 1
  // can fail. Hops are counted from 0 in the messages.
  wrongTo.Hops[1].ToSHA256 = H('d');
  auto emptyHop = TwoHops();
  emptyHop.Hops[0].Filename = "empty.tlpatch";
  emptyHop.Hops[0].Size = 0;
  auto patchHash = TwoHops();
  // The patch itself is intact, but its listed hash is wrong, so it is turned down before it is
  // applied.
  patchHash.Hops[0].SHA256 = H('e');
  auto oversized = TwoHops();
  // One byte less than the real file is enough to make the download exceed its announced size.
  oversized.Hops[0].Size = static_cast<int64_t>(p12.size()) - 1;
  auto noURL = TwoHops();
  noURL.Hops[0].Filename = "";
  auto wrongBase = TwoHops();
  wrongBase.Hops[0].FromSHA256 = H('f');
  auto brokenApply = TwoHops();

  const std::string got3 = crypto::Sha256Hex(v3).substr(0, 12);
  const std::string got1 = crypto::Sha256Hex(v1).substr(0, 12);
  struct Case {
    std::string name;
    PatchChainPlan plan;
    std::string message;
    bool prefix = false;
  } cases[] = {
      {"wrong to_sha256 at hop 1", wrongTo,
       "reconstructed binary sha256 mismatch at hop 1: got " + got3 + ", want dddddddddddd"},
      {"empty hop", emptyHop, "downloaded patch hop 0 is empty"},
      {"patch file hash", patchHash,
       "patch hop 0 sha256 mismatch: got " + crypto::Sha256Hex(p12).substr(0, 12) + ", want eeeeeeeeeeee"},
      {"larger than announced", oversized, "download patch hop 0: download is larger than the release manifest says"},
      {"no url", noURL, "patch hop 0 missing download URL"},
      {"wrong base", wrongBase, "base binary sha256 mismatch: got " + got1 + ", want ffffffffffff"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dest = dir.Path("staging/new");
    auto got = ApplyPatchChain(Context::Background(), nullptr, fake.URL(), base, dest, c.plan, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    // A failure at any hop must leave no file at the destination. All cases use the same path, so
    // a leftover would also spoil the later ones.
    EXPECT_FALSE(platform::Exists(dest));
    ExpectNoLeftovers();
  }
  EXPECT_EQ(ApplyPatchChain(Context::Background(), nullptr, fake.URL(), base, "x", PatchChainPlan{}, nullptr).error().message(),
            "patch chain plan has no hops");
}

TEST_F(ApplyChain, DeltaErrorsKeepTheirIdentityThroughTheHop) {
  auto saved = applyDeltaPatch;
  int calls = 0;
  // Cuts the last byte after the download has been checked, so the patch passes its hash test and
  // fails only when applied.
  applyDeltaPatch = [&](std::string_view o, std::string_view p) {
    ++calls;
    return saved(o, p.substr(0, p.size() - 1));
  };
  rel.ServeFile("/downloads/patches/one.tlpatch", p12);
  auto got = ApplyPatchChain(Context::Background(), nullptr, fake.URL(), base, dir.Path("staging/new"), TwoHops(), nullptr);
  // Put back before the first assertion, because a failed ASSERT returns at once and would leave
  // the cutting version in place for later tests.
  applyDeltaPatch = saved;
  ASSERT_FALSE(got.has_value());
  // One call shows that the chain stops at the first failure; the second patch is not even served
  // here.
  EXPECT_EQ(calls, 1);
  // The error can still be recognised by kind after the hop text has been put in front of it.
  EXPECT_TRUE(got.error().Is(delta::ErrTruncated));
  EXPECT_EQ(got.error().message(), "apply patch hop 0 (0.2.31->0.2.32): delta: patch data is truncated");
}

TEST(ShortHex, CutsTrimmedTextToTwelve) {
  // Spaces are trimmed before the cut; otherwise they would use up some of the twelve places.
  EXPECT_EQ(shortHexPrefix("  0123456789abcdef "), "0123456789ab");
  EXPECT_EQ(shortHexPrefix("abc"), "abc");
}

}  // namespace
}  // namespace tl::updater

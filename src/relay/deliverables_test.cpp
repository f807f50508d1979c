#include "relay/deliverables.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "i18n/i18n.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::relay {
namespace {

Time fixedNow() { return *ParseRFC3339("2026-12-19T12:00:00Z"); }

std::vector<std::string> relPaths(const std::vector<LocalArtifactCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.RelPath);
  return out;
}

LocalArtifactCandidate given(const std::string& path, const std::string& source, int64_t modNanos, bool tooLarge = false) {
  LocalArtifactCandidate c;
  c.Path = path;
  c.Name = platform::BaseName(path);
  c.RelPath = c.Name;
  c.Size = 10;
  c.Source = source;
  c.SourceLabel = source;
  c.ModTimeNanos = modNanos;
  c.ModTime = FormatRFC3339(FromUnix(0, modNanos));
  c.TooLarge = tooLarge;
  return c;
}

TEST(RelayDeliverables, NamesAndFolders) {
  struct Case {
    std::string name;
    bool deliverable;
  } files[] = {{"report.PDF", true},  {"diagram.drawio", true}, {"notes.txt", true},     {"data.json", true},
               {"main.go", false},    {"package-lock.json", false}, {"GO.SUM", false}, {".hidden.md", false},
               {"Makefile", false},   {"archive.tar", false},   {"fix.patch", true}};
  for (const auto& c : files) EXPECT_EQ(isDeliverableFileName(c.name), c.deliverable) << c.name;
  for (std::string d : {"node_modules", "DIST", ".venv", ".anything", "__pycache__", "vendor"}) {
    EXPECT_TRUE(isDeliverableNoiseDir(d)) << d;
  }
  for (std::string d : {"docs", "src", "distribution"}) EXPECT_FALSE(isDeliverableNoiseDir(d)) << d;
}

TEST(RelayDeliverables, WorkspaceWalk) {
  auto restore = i18n::WithLang("en");
  testutil::TestHomes homes;
  testutil::TempDir ws;
  const Time now = fixedNow();
  auto put = [&](const std::string& rel, int ageDays, const std::string& body = "content") {
    auto p = ws.Write(rel, body);
    EXPECT_TRUE(platform::SetModTime(p, now - std::chrono::hours(24 * ageDays)));
    return p;
  };
  put("a/b/c/report.PDF", 13);        // depth 4: offered
  put("a/b/c/d/deep.md", 1);          // depth 5: not
  put("old.md", 15);                  // older than 14 days: not
  put("top.md", 2);
  put("node_modules/pkg/readme.md", 1);
  put("dist/out.html", 1);
  put(".venv/notes.md", 1);
  put(".github/guide.md", 1);
  put("package-lock.json", 1);
  put("go.sum", 1);
  put("secrets.json", 1);             // a credential name, although .json is a deliverable type
  put("empty.md", 1, "");
  put("src/main.go", 1);
  // A link named like a document that points at a private key is never followed.
  auto key = homes.user().Write(".ssh/id_rsa", "PRIVATE");
  std::error_code linkErr;  // Windows may refuse links without the privilege; the rest still holds
  std::filesystem::create_symlink(key, ws.Path("notes.md"), linkErr);
  // A data home with a custom name inside the workspace is protected by its place.
  put("kmhome/config.md", 1);
  auto kept = put("docs/plan.md", 3);

  auto merged = mergeRecentWorkspaceDeliverables(
      Context::Background(), {given(kept, "touched_file", UnixNano(now - std::chrono::hours(200)))}, ws.path(), now,
      ws.Path("kmhome"));
  EXPECT_EQ(relPaths(merged), (std::vector<std::string>{"plan.md", "top.md", "a/b/c/report.PDF"}));
  ASSERT_EQ(merged.size(), 3u);
  // The given candidate keeps its source; the walk's finds are recent workspace files.
  EXPECT_EQ(merged[0].Source, "touched_file");
  EXPECT_EQ(merged[1].Source, "workspace_recent");
  EXPECT_EQ(merged[1].SourceLabel, "Recent Workspace Doc/Artifact");
  EXPECT_EQ(merged[1].MimeType, "text/markdown");
  EXPECT_EQ(merged[1].Path, ws.Path("top.md"));
  EXPECT_EQ(merged[1].ModTime, "2026-12-17T12:00:00Z");
  EXPECT_EQ(merged[2].MimeType, "application/pdf");
  EXPECT_EQ(merged[2].Name, "report.PDF");

  // Without the data home, the custom-named one is just a folder of the workspace.
  auto unprotected = relPaths(mergeRecentWorkspaceDeliverables(Context::Background(), {}, ws.path(), now, ""));
  EXPECT_NE(std::find(unprotected.begin(), unprotected.end(), "kmhome/config.md"), unprotected.end());
}

TEST(RelayDeliverables, MergingGivenCandidates) {
  testutil::TempDir ws;
  const Time now = fixedNow();
  std::vector<LocalArtifactCandidate> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back(given(ws.Path("s/a" + std::to_string(100 + i) + ".md"), "session_artifact", int64_t(i) * 1000));
  }
  many.push_back(given(ws.Path("big.zip"), "session_artifact", 999999999, true));
  many.push_back(given(ws.Path(".env"), "touched_file", 5));
  ws.Write("fresh.md", "x");
  ASSERT_TRUE(platform::SetModTime(ws.Path("fresh.md"), now));
  auto merged = mergeRecentWorkspaceDeliverables(Context::Background(), many, ws.path(), now, "");
  ASSERT_EQ(merged.size(), 60u);
  // The 60 newest session artifacts, newest first; no workspace file, no too large one, no secret.
  EXPECT_EQ(merged.front().Name, "a199.md");
  EXPECT_EQ(merged.back().Name, "a140.md");
  for (const auto& c : merged) EXPECT_EQ(c.Source, "session_artifact");

  // Order: session artifacts, touched files, the rest; equal times by path.
  auto ordered = mergeRecentWorkspaceDeliverables(
      Context::Background(),
      {given("/w/z.md", "workspace_recent", 9), given("/w/b.md", "touched_file", 1), given("/w/a.md", "touched_file", 1),
       given("/w/s.md", "session_artifact", 0)},
      "", now, "");
  std::vector<std::string> paths;
  for (const auto& c : ordered) paths.push_back(c.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/w/s.md", "/w/a.md", "/w/b.md", "/w/z.md"}));
}

}  // namespace
}  // namespace tl::relay

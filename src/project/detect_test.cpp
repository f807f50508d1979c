/*
 * Runs folder detection against real files in temporary directories: the tests write git folders,
 * override files and manifests, then compare the key, name, remote, branch and cleaned path that
 * come back. The expected order of sources runs from the override through the remote and the
 * manifest to the folder's own name. Paths that name another machine or a foreign drive must be
 * answered from their text alone. The last tests cover the cache, which keeps the first result for
 * a folder and stops storing at a fixed bound.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/fs.h"
#include "project/detect_internal.h"
#include "project/project.h"
#include "testutil/testutil.h"

namespace tl::project {
namespace {

class DetectTest : public ::testing::Test {
 protected:
  testutil::TestHomes homes;
  testutil::TempDir root;

  // Writes the two files detection reads from a git folder. An origin of git@h:o/r.git becomes the
  // key "h/o/r", and HEAD gives the branch "main".
  void MakeRepo(const std::string& rel, const std::string& url) {
    root.Write(rel + "/.git/config", "[remote \"origin\"]\n\turl = " + url + "\n");
    root.Write(rel + "/.git/HEAD", "ref: refs/heads/main\n");
  }
};

// These folders return before any file is looked for, so remote and branch must be empty. A drive
// root is recognised by its text on every host: "d:/" becomes "d:\".
TEST_F(DetectTest, FoldersWithoutAProjectAreGeneral) {
  struct Case {
    const char* in;
    const char* workspace;
  } cases[] = {
      {"", ""}, {"  \t", ""}, {".", "."}, {" ./ ", "."}, {"\\", "\\"}, {"/", "/"},
      {"C:\\", "C:\\"}, {"d:/", "d:\\"},
  };
  for (const auto& c : cases) {
    auto p = Detect(c.in);
    EXPECT_EQ(p.Key, "general") << c.in;
    EXPECT_EQ(p.Name, "general") << c.in;
    // In the host's separators ("/" is cleaned into "\\" on Windows).
    const std::string want = *c.workspace ? platform::CleanPath(c.workspace) : "";
    EXPECT_EQ(p.WorkspacePath, want) << c.in;
    EXPECT_EQ(p.GitRepo + p.GitBranch, "") << c.in;
  }
}

TEST_F(DetectTest, PlainFolderIsNamedByItselfAndCleaned) {
  ASSERT_TRUE(platform::MkdirAll(root.Path("w/My App")));
  // The "x" step is never created, so "x/.." has to cancel out as text.
  auto p = Detect("  " + root.path() + "//w/./x/../My App/  ");
  EXPECT_EQ(p.WorkspacePath, root.Path("w/My App"));
  EXPECT_EQ(p.Key, "My App");
  EXPECT_EQ(p.Name, "My App");
}

TEST_F(DetectTest, OverrideFileFoundUpwards) {
  // The override lies two levels above the folder, so it is found by climbing from svc through w
  // to top. In the third row a blank "key" gives way to "project_key", and the unknown member
  // "other" is ignored.
  struct Case {
    const char* name;
    const char* file;
    bool repo;
    const char* key;
    const char* want_name;
    const char* git_repo;
    const char* branch;
  } cases[] = {
      {"name only keeps the remote as key", R"({"name":"Pretty"})", true, "h/acme/widget", "Pretty", "h/acme/widget",
       "main"},
      {"key only keeps the repository's name", R"({"key":"team/x"})", true, "team/x", "widget", "h/acme/widget", "main"},
      {"fallback members and a remote of its own",
       R"({"key":" ","project_key":"pk","project_name":"PN","git_repo":"https://gh.io/o/r.git","git_branch":"rel","other":1})",
       true, "pk", "PN", "gh.io/o/r", "rel"},
      {"empty override still counts", "{}", false, "svc", "svc", "", ""},
      {"remote given only by the override", R"({"git_repo":"git@h:o/from-file.git"})", false, "h/o/from-file",
       "from-file", "h/o/from-file", ""},
  };
  for (const auto& c : cases) {
    // A fresh directory per row keeps one row's repository from being found by the next.
    testutil::TempDir dir;
    dir.Write("top/.kestrel-metric.json", c.file);
    if (c.repo) {
      dir.Write("top/w/svc/.git/config", "[remote \"origin\"]\nurl = git@h:acme/widget.git\n");
      dir.Write("top/w/svc/.git/HEAD", "ref: refs/heads/main\n");
    }
    ASSERT_TRUE(platform::MkdirAll(dir.Path("top/w/svc")));
    auto p = Detect(dir.Path("top/w/svc"));
    EXPECT_EQ(p.Key, c.key) << c.name;
    EXPECT_EQ(p.Name, c.want_name) << c.name;
    EXPECT_EQ(p.GitRepo, c.git_repo) << c.name;
    EXPECT_EQ(p.GitBranch, c.branch) << c.name;
  }
}

// A manifest's name stands behind the remote's and the override's name and before the folder's.
TEST_F(DetectTest, ManifestNameComesAfterRemoteAndOverride) {
  struct Case {
    const char* name;
    const char* override_file;  // none: no override
    bool repo;
    const char* key;
    const char* want_name;
  } cases[] = {
      {"remote first", nullptr, true, "h/acme/widget", "widget"},
      {"manifest without a remote", nullptr, false, "from-manifest", "from-manifest"},
      {"override key, manifest name", R"({"key":"team/k"})", false, "team/k", "from-manifest"},
      {"override name first", R"({"name":"Pretty"})", false, "Pretty", "Pretty"},
      {"override's remote first", R"({"git_repo":"git@h:o/from-file.git"})", false, "h/o/from-file", "from-file"},
      {"empty override, manifest name", "{}", false, "from-manifest", "from-manifest"},
  };
  // With "team/k" the override has no name and there is no remote, so the name falls through to
  // package.json while the key stays. With "{}" the key is empty too and takes the name.
  for (const auto& c : cases) {
    testutil::TempDir dir;
    if (c.override_file) dir.Write("top/.kestrel-metric.json", c.override_file);
    if (c.repo) {
      dir.Write("top/w/svc/.git/config", "[remote \"origin\"]\nurl = git@h:acme/widget.git\n");
      dir.Write("top/w/svc/.git/HEAD", "ref: refs/heads/main\n");
    }
    dir.Write("top/w/svc/package.json", R"({"name":"from-manifest"})");
    auto p = Detect(dir.Path("top/w/svc"));
    EXPECT_EQ(p.Key, c.key) << c.name;
    EXPECT_EQ(p.Name, c.want_name) << c.name;
  }
}

// The climb goes from c to a. The number under "key" and the broken JSON both make decodeOverride
// return nothing, and loadOverride then moves on to the parent instead of stopping.
TEST_F(DetectTest, UndecodableOverrideIsPassedOver) {
  root.Write("a/.kestrel-metric.json", R"({"key":"outer"})");
  root.Write("a/b/.kestrel-metric.json", "{not json");
  root.Write("a/b/c/.kestrel-metric.json", R"({"key":42})");  // a member of the wrong kind
  ASSERT_TRUE(platform::MkdirAll(root.Path("a/b/c")));
  EXPECT_EQ(Detect(root.Path("a/b/c")).Key, "outer");
}

TEST_F(DetectTest, RemoteHostFoldersAreNeverOpened) {
  // On this host "//tmp/x" would open /tmp/x; as a UNC path it names the machine "tmp", so a
  // repository and an override at the local path must stay unseen.
  MakeRepo("net/share/proj", "git@h:acme/proj.git");
  root.Write("net/share/proj/.kestrel-metric.json", R"({"key":"leaked"})");
  const std::string local = root.Path("net/share/proj");
  // (A local path on Windows starts with its drive: a second leading slash makes no share of it.)
#ifndef _WIN32
  auto p = Detect("/" + local);
  // The extra slash makes two leading separators, so the path counts as remote; "proj" is its last
  // part, taken from the text.
  EXPECT_EQ(p.Key, "proj");
  EXPECT_EQ(p.Name, "proj");
  EXPECT_EQ(p.GitRepo, "");
  EXPECT_EQ(p.WorkspacePath[0], '\\');
  EXPECT_EQ(p.WorkspacePath[1], '\\');
#endif

  auto unc = Detect(R"(\\server\share\team\app)");
  EXPECT_EQ(unc.WorkspacePath, R"(\\server\share\team\app)");
  EXPECT_EQ(unc.Key, "app");
  EXPECT_EQ(Detect("//server/share/app/").WorkspacePath, R"(\\server\share\app)");

  // A local worktree whose gitdir lies on another machine: the git folder is not read.
  root.Write("wt/.git", "gitdir: /" + local + "/.git\n");
  auto wt = Detect(root.Path("wt"));
  EXPECT_EQ(wt.GitRepo, "");
  EXPECT_EQ(wt.Key, "wt");
}

TEST_F(DetectTest, WindowsDrivePathsStayTextOnOtherHosts) {
  // Skipped where "C:\x" is a host path, because there the folder would be read as local.
  if (platform::IsAbsPath("C:\\x")) GTEST_SKIP() << "drive paths are host paths here";
  auto p = Detect(R"(C:/Users/me/./src/../widget/)");
  EXPECT_EQ(p.WorkspacePath, R"(C:\Users\me\widget)");
  EXPECT_EQ(p.Key, "widget");
  EXPECT_EQ(p.Name, "widget");
}

TEST_F(DetectTest, CacheRemembersTheFirstResultPerCleanedFolder) {
  MakeRepo("r", "git@h:o/r.git");
  Cache cache(homes.user_home());
  // The trailing slash and space are cleaned away, so this and the plain path below share one
  // entry.
  auto first = cache.Detect(root.Path("r") + "/ ");
  // Changes after the first detection are not seen: there is no invalidation.
  root.Write("r/.git/config", "[remote \"origin\"]\nurl = git@h:o/changed.git\n");
  EXPECT_EQ(cache.Detect(root.Path("r")).Key, first.Key);
  EXPECT_EQ(first.Key, "h/o/r");
  EXPECT_EQ(Detect(root.Path("r")).Key, "h/o/changed");
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(project::Detect(static_cast<Cache*>(nullptr), root.Path("r")).Key, "h/o/changed");
}

TEST_F(DetectTest, CacheIsSharedSafelyAndBounded) {
  MakeRepo("r", "git@h:o/r.git");
  auto cache = NewCache();
  EXPECT_EQ(cache->Home(), platform::CleanPath(homes.user_home()));
  std::vector<std::thread> tasks;
  // Sized before the threads start: each task writes its own element, so no lock is needed, and
  // the results are read after the joins.
  std::vector<model::Project> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    tasks.emplace_back([&, i] { got[i] = cache->Detect(root.Path("r")); });
  }
  for (auto& t : tasks) t.join();
  for (const auto& p : got) EXPECT_EQ(p.Key, "h/o/r");
  // Several tasks may detect r at once, but Detect looks the key up again under the write lock, so
  // one entry is stored.
  EXPECT_EQ(cache->Size(), 1u);

  // One slot is already taken by r, so the last 11 of these folders find the cache full and are
  // not stored.
  for (size_t i = 0; i < Cache::kMaxEntries + 10; ++i) cache->Detect("/nonexistent/p" + std::to_string(i));
  EXPECT_EQ(cache->Size(), Cache::kMaxEntries);
  EXPECT_EQ(cache->Detect("/nonexistent/beyond").Key, "beyond");  // still answered, not kept
  EXPECT_EQ(cache->Size(), Cache::kMaxEntries);
}

}  // namespace
}  // namespace tl::project

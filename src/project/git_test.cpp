#include <gtest/gtest.h>

#include "platform/fs.h"
#include "project/detect_internal.h"
#include "project/project.h"
#include "testutil/testutil.h"

namespace tl::project {
namespace {

using internal::normalizeGitURL;
using internal::parseGitBranch;
using internal::parseGitRemote;

TEST(NormalizeGitURL, ShortAndURLFormsMeetInOneKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"git@github.com:acme/widget.git", "github.com/acme/widget"},
      {"https://github.com/acme/widget.git", "github.com/acme/widget"},
      {"ssh://git@github.com/acme/widget.git", "github.com/acme/widget"},
      {"  github.com:/acme/widget  ", "github.com/acme/widget"},
      {"https://gitlab.example.com:8443/team/sub/repo.git", "gitlab.example.com:8443/team/sub/repo"},
      {"ssh://git@host:2222/acme/widget", "host:2222/acme/widget"},
      {"https://user:s3cret@host/acme/widget", "host/acme/widget"},
      {"https://host/", "host"},
      {"https://host/my%20repo.git", "host/my repo"},
      {"https://Host.Example/Acme/Widget", "Host.Example/Acme/Widget"},  // case is kept
      {"/srv/git/widget.git", "/srv/git/widget"},
      {"../widget", "../widget"},
      {"C:\\repos\\widget.git", "C/\\repos\\widget"},  // a drive letter reads as a short-form host
      {"https://host:port/x.git", "https://host:port/x"},  // no URL: the text, less ".git"
      {"https://host/bad%zz.git", "https://host/bad%zz"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeGitURL(c.in), c.want) << c.in;
}

TEST(ParseGitRemote, OriginWinsElseFirstRemote) {
  struct Case {
    const char* name;
    std::string config;
    const char* want;
  } cases[] = {
      {"origin after another remote",
       "[core]\n\turl = not-a-remote\n[remote \"upstream\"]\n\turl = git@h:up/r.git\n[remote \"origin\"]\n"
       "\turl = https://h/me/r.git\n[remote \"later\"]\n\turl = git@h:later/r\n",
       "h/me/r"},
      {"two remotes, no origin",
       "[remote \"b\"]\n  url = git@h:first/r.git\n[remote \"a\"]\n  url = git@h:second/r.git\n", "h/first/r"},
      {"comments, blanks, CRLF and a non-url key",
       "# c\r\n; c\r\n\r\n[remote \"origin\"]\r\n  pushurl = git@h:push/r\r\n  url=git@h:o/r.git\r\n", "h/o/r"},
      {"no remote section", "[core]\n\tbare = false\n", ""},
      {"a too long line ends the reading", "[remote \"x\"]\n# " + std::string(70 * 1024, 'a') + "\nurl = git@h:o/r\n",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGitRemote(c.config), c.want) << c.name;
}

TEST(ParseGitBranch, RefsAndDetachedHeads) {
  struct Case {
    const char* head;
    const char* want;
  } cases[] = {
      {"ref: refs/heads/feature/x\n", "feature/x"},
      {"ref:refs/remotes/origin/main", "refs/remotes/origin/main"},
      {"0123456789abcdef0123456789abcdef01234567\n", "0123456789ab"},
      {"abc123", "abc123"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGitBranch(c.head), c.want) << c.head;
}

class GitFixture : public ::testing::Test {
 protected:
  testutil::TestHomes homes;
  testutil::TempDir root;

  // A .git folder with an origin remote and a branch.
  void MakeRepo(const std::string& rel, const std::string& url, const std::string& head) {
    root.Write(rel + "/.git/config", "[remote \"origin\"]\n\turl = " + url + "\n");
    root.Write(rel + "/.git/HEAD", head);
  }
};

TEST_F(GitFixture, RepositoryFoundFromASubfolder) {
  MakeRepo("w/widget", "git@github.com:acme/widget.git", "ref: refs/heads/main\n");
  ASSERT_TRUE(platform::MkdirAll(root.Path("w/widget/src/app")));
  auto p = Detect(root.Path("w/widget/src/app") + "/");
  EXPECT_EQ(p.Key, "github.com/acme/widget");
  EXPECT_EQ(p.Name, "widget");
  EXPECT_EQ(p.GitRepo, "github.com/acme/widget");
  EXPECT_EQ(p.GitBranch, "main");
  EXPECT_EQ(p.WorkspacePath, root.Path("w/widget/src/app"));
}

TEST_F(GitFixture, GitFileWithRelativeOrAbsoluteGitdir) {
  MakeRepo("w/main-repo", "https://github.com/acme/widget", "ref: refs/heads/main\n");
  root.Write("w/main-repo/.git/worktrees/wt/config", "");
  root.Write("w/main-repo/.git/worktrees/wt/HEAD", "ref: refs/heads/topic\n");
  // Worktree config files hold no remote, so point both forms at the main git folder.
  root.Write("w/rel/.git", "  gitdir: ../main-repo/.git  \n");
  root.Write("w/abs/.git", "gitdir: " + root.Path("w/main-repo/.git/worktrees/wt") + "\n");
  auto rel = Detect(root.Path("w/rel"));
  EXPECT_EQ(rel.GitRepo, "github.com/acme/widget");
  EXPECT_EQ(rel.GitBranch, "main");
  auto abs = Detect(root.Path("w/abs"));
  EXPECT_EQ(abs.GitRepo, "");
  EXPECT_EQ(abs.GitBranch, "topic");
  EXPECT_EQ(abs.Key, "abs");
}

TEST_F(GitFixture, GitFileWithOtherContentClimbsToTheParent) {
  MakeRepo("w/outer", "git@h:o/outer.git", "ref: refs/heads/dev");
  root.Write("w/outer/inner/.git", "not a gitdir line\n");
  auto p = Detect(root.Path("w/outer/inner"));
  EXPECT_EQ(p.Key, "h/o/outer");
  EXPECT_EQ(p.GitBranch, "dev");
}

}  // namespace
}  // namespace tl::project

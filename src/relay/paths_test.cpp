/*
 * Checks the artifact path rules first as pure text, then against real files, symbolic links and
 * hard links made in temporary home folders. The fixture lays out one workspace with a file for
 * each outcome, and its tests run tables of paths through the resolving and the opening function.
 * Messages are compared word for word, so the fixture fixes the language to English and restores
 * it afterwards. Cases that need links are skipped where the file system cannot make them.
 */
#include "relay/paths.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::relay {
namespace {

TEST(SensitivePath, NameRules) {
  struct Case {
    const char* path;
    const char* dataHome;
    bool refused;
  } cases[] = {
      {"/w/.env.example", "", false},
      {"/w/.env.sample", "", false},
      {"/w/.env", "", true},
      {"/w/.env.local", "", true},
      {"/w/prod.env", "", true},
      {"/w/.git/config", "", true},
      {"/w/a/node_modules/x/readme.md", "", true},
      {"/w/A/Node_Modules/x.md", "", true},
      {"/w/server.PEM", "", true},
      {"/w/keys/id_rsa", "", true},
      {"/w/SECRETS.yml", "", true},
      {"/h/.ssh/notes.md", "", true},
      {"/h/.kestrel-metric/x.md", "", true},
      {"/w/brain/abc/.system_generated/logs/t.jsonl", "", true},
      {"/w/docs/plan.md", "", false},
      {"  ", "", true},
      {".", "", true},
      {"/data/home", "/data/home", true},
      {"/data/home/config.json", "/data/home/", true},
      {"/DATA/Home/config.json", "/data/home", true},
      {"/data/homework/x.md", "/data/home", false},
      {"/data/home/config.json", "", false},  // a custom name is protected only when the data home is given
      {"/w/a/../.env", "", true},
      {"C:\\w\\.ssh\\x.md", "", true},
  };
  // Nothing here has to exist on disk, since this check reads text alone. Both the path and the
  // data home are printed on failure, as the same path appears with different homes.
  for (const auto& c : cases) {
    EXPECT_EQ(isSensitiveOrForbiddenArtifactPath(c.path, c.dataHome), c.refused) << c.path << " / " << c.dataHome;
  }
}

TEST(SensitivePath, RealFileBehindAHarmlessName) {
  testutil::TestHomes homes;
  std::string key = homes.user().Write(".ssh/id_rsa", "PRIVATE");
  std::string ws = homes.user().Path("work");
  ASSERT_TRUE(platform::MkdirAll(ws));
  // The first link shows whether the host allows symbolic links at all; after that, a failure to
  // make one is an error.
  if (!testutil::MakeSymlink(key, ws + "/notes.md")) GTEST_SKIP() << testutil::kNoSymlinks;
  std::string cfg = homes.data().Write("config.json", "{\"api_key\":\"k\"}");
  ASSERT_TRUE(testutil::MakeSymlink(cfg, ws + "/settings.md"));
  // The data home reached through a link of its own.
  ASSERT_TRUE(testutil::MakeSymlink(homes.data_home(), ws + "/dh"));

  // The pair shows why two functions exist: the name "notes.md" passes, and only following the
  // link reveals the key.
  EXPECT_FALSE(isSensitiveOrForbiddenArtifactPath(ws + "/notes.md", ""));
  EXPECT_TRUE(isSensitiveOrForbiddenArtifactFile(ws + "/notes.md", ""));
  EXPECT_TRUE(isSensitiveOrForbiddenArtifactFile(ws + "/settings.md", homes.data_home()));
  // Here the data home is the link and the file is named by its real place, so the match comes
  // from resolving the data home.
  EXPECT_TRUE(isSensitiveOrForbiddenArtifactFile(homes.data_home() + "/config.json", ws + "/dh"));
  // Without a data home the target "config.json" is on no list of sensitive names, so the same
  // link passes.
  EXPECT_FALSE(isSensitiveOrForbiddenArtifactFile(ws + "/settings.md", ""));
}

TEST(CleanAbsKey, HostAndWindowsRules) {
  EXPECT_EQ(cleanAbsKeyForOS("  ", "linux"), "");
  // Covers each cleaning step at once: spaces trimmed, the double slash merged, "." dropped, and
  // "c/.." cancelled. The capital in "D.md" stays.
  EXPECT_EQ(cleanAbsKeyForOS(" /a//b/./c/../D.md ", "linux"), "/a/b/D.md");
  EXPECT_NE(cleanAbsKeyForOS("/a/Plan.md", "linux"), cleanAbsKeyForOS("/a/plan.md", "linux"));
  // Windows names one file in any letter case and with either separator.
  EXPECT_EQ(cleanAbsKeyForOS("C:\\Work\\Plan.MD", "windows"), cleanAbsKeyForOS("c:/work/plan.md", "windows"));
  EXPECT_EQ(cleanAbsKeyForOS("C:/Work/x/../Plan.md", "windows"), "c:\\work\\plan.md");
}

TEST(RelativePath, Rules) {
  EXPECT_EQ(relativePathForOS("/w", "/w/a/b.md", "linux"), "a/b.md");
  // Equal paths give ".", not an empty string, which stands for failure in the next case but one.
  EXPECT_EQ(relativePathForOS("/w", "/w", "linux"), ".");
  EXPECT_EQ(relativePathForOS("/w/x", "/w/y/z", "linux"), "../y/z");
  EXPECT_EQ(relativePathForOS("/w", "rel", "linux"), "");
  // The drive and the shared folder match in any letter case, while the rest keeps the target's
  // own spelling and gets "/" separators.
  EXPECT_EQ(relativePathForOS("C:\\Work", "c:\\work\\Docs\\a.md", "windows"), "Docs/a.md");
  EXPECT_EQ(relativePathForOS("C:\\Work", "D:\\work\\a.md", "windows"), "");
  EXPECT_TRUE(relStaysInside("a/b"));
  // The two literals join into "..x", a plain file name that begins with two dots and does not
  // climb.
  EXPECT_TRUE(relStaysInside(".."
                             "x"));
  EXPECT_FALSE(relStaysInside("../x"));
  EXPECT_FALSE(relStaysInside(".."));
}

class ResolvePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WithLang returns the function that puts the previous language back; TearDown calls it.
    restore_ = i18n::WithLang("en");
    ws_ = homes_.user().Path("work");
    plan_ = homes_.user().Write("work/docs/plan.md", "plan");
    homes_.user().Write("work/empty.txt", "");
    ASSERT_TRUE(platform::MkdirAll(ws_ + "/folder"));
    outside_ = homes_.user().Write("outside.md", "outside");
    std::string key = homes_.user().Write(".ssh/id_rsa", "PRIVATE");
    // May fail where links are not allowed, so the result is remembered and the cases that use
    // notes.md look at it.
    linked_ = testutil::MakeSymlinkWherePossible(key, ws_ + "/notes.md");
    homes_.user().Write("work/.env", "TOKEN=1");
    big_ = homes_.user().Path("work/big.bin");
    ASSERT_TRUE(platform::WriteFile(big_, ""));
    // Exactly at the limit, so the table can show that the bound is inclusive; tests that need a
    // refusal add one byte.
    ASSERT_TRUE(testutil::SetFileSize(big_, kMaxArtifactBytes));
    cand_.Path = homes_.user().Path("work/brain/abc/Report.md");
    homes_.user().Write("work/brain/abc/Report.md", "r");
    cand_.Name = "Report.md";
    // Differs on purpose from the path below the workspace, "brain/abc/Report.md", so a result
    // shows whether it came from the candidate.
    cand_.RelPath = "abc/Report.md";
  }
  void TearDown() override { restore_(); }
  // The new name of `target`, or "" where the file system has no hard links.
  static std::string hardLink(const std::string& target, const std::string& name) {
    // The overload with an error code reports failure without throwing, which lets an unsupported
    // file system turn into an empty name.
    std::error_code ec;
    std::filesystem::create_hard_link(target, name, ec);
    return ec ? std::string() : name;
  }

  testutil::TestHomes homes_;
  std::function<void()> restore_;
  std::string ws_, plan_, outside_, big_;
  bool linked_ = false;  // notes.md, a link to a private key
  LocalArtifactCandidate cand_;
};

TEST_F(ResolvePathTest, Table) {
  // An empty message means success. The absolute path outside the workspace is accepted under its
  // base name, while the relative "../outside.md" to the same file is not. "notes.md" passes the
  // name rules and is stopped once its link is resolved.
  struct Case {
    std::string path, workspace;
    std::string abs, rel, message;
  } cases[] = {
      {"  ", ws_, "", "", "Path is empty"},
      {"docs/plan.md", ws_, plan_, "docs/plan.md", ""},
      {"./docs/plan.md", ws_, plan_, "docs/plan.md", ""},
      {plan_, ws_, plan_, "docs/plan.md", ""},
      {outside_, ws_, outside_, "outside.md", ""},
      {"report.MD", ws_, cand_.Path, "abc/Report.md", ""},
      {"abc\\report.md", "", cand_.Path, "abc/Report.md", ""},
      {"docs/plan.md", "", "", "", "Cannot resolve to a valid local path"},
      {"../outside.md", ws_, "", "", "Cannot resolve to a valid local path"},
      {"docs/../../outside.md", ws_, "", "", "Cannot resolve to a valid local path"},
      {".env", ws_, "", "", "Blocked sensitive or restricted path"},
      {"notes.md", ws_, "", "", "Blocked sensitive or restricted path"},
      {"missing.md", ws_, "", "", "File does not exist"},
      {"folder", ws_, "", "", "Not a regular file"},
      {"empty.txt", ws_, "", "", "File is empty"},
      {"big.bin", ws_, big_, "big.bin", ""},
  };
  for (const auto& c : cases) {
    if (c.path == "notes.md" && !linked_) continue;
    // The data home is blank, so these refusals come from the fixed name lists.
    auto r = resolveAndValidateRelayArtifactPath(c.path, c.workspace, {cand_}, "");
    EXPECT_EQ(r.Message, c.message) << c.path;
    EXPECT_EQ(r.AbsPath, c.abs) << c.path;
    EXPECT_EQ(r.RelPath, c.rel) << c.path;
  }
  ASSERT_TRUE(testutil::SetFileSize(big_, kMaxArtifactBytes + 1));
  // One byte over the limit turns the accepted case of the table into a refusal.
  EXPECT_EQ(resolveAndValidateRelayArtifactPath("big.bin", ws_, {}, "").Message, "Exceeds 50MB size limit");
  // The data home under a name of its own.
  std::string cfg = homes_.data().Write("config.json", "{}");
  // An absolute path outside the workspace would be accepted, so the refusal here comes from the
  // data home.
  EXPECT_EQ(resolveAndValidateRelayArtifactPath(cfg, ws_, {}, homes_.data_home()).Message,
            "Blocked sensitive or restricted path");
}

TEST_F(ResolvePathTest, ChineseMessagesAndWindowsRules) {
  auto zh = i18n::WithLang("zh-CN");
  EXPECT_EQ(resolveAndValidateRelayArtifactPath("x.md", "", {}, "").Message, "无法解析为有效本地路径");
  EXPECT_EQ(resolveAndValidateRelayArtifactPath(".env", ws_, {}, "").Message, "已拦截敏感或受限路径");
  // Back to English for the messages below.
  zh();
  // On Windows "/docs/plan.md" has no drive: it is not absolute and resolves like a relative
  // name, by the candidates and then against the workspace.
  EXPECT_EQ(resolveAndValidateRelayArtifactPathForOS("/docs/plan.md", "", {}, "", "windows").Message,
            "Cannot resolve to a valid local path");
  // The message shows that the name got past resolution: it was joined to the workspace, and only
  // the lookup on disk failed.
  EXPECT_EQ(resolveAndValidateRelayArtifactPathForOS("/docs/plan.md", "C:\\work", {}, "", "windows").Message,
            "File does not exist");
  // Joining gives "C:\x.md", which lies one level above "C:\work", so it is turned down before any
  // file is looked up.
  EXPECT_EQ(resolveAndValidateRelayArtifactPathForOS("..\\..\\x.md", "C:\\work", {}, "", "windows").Message,
            "Cannot resolve to a valid local path");
  // The same name under the host's rules is absolute.
  EXPECT_EQ(resolveAndValidateRelayArtifactPathForOS("/docs/plan.md", "", {}, "", "linux").Message,
            "File does not exist");
}

TEST_F(ResolvePathTest, OpenValidatedArtifactFile) {
  // Status 0 marks a file that opens. The hard links are made while this table is built, so where
  // they work plan.md itself has two names by the time its own row runs, and it too is compared
  // with the data home and passes.
  struct Case {
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {" ", 400, "path is required"},
      {"docs/plan.md", 400, "path must be an absolute path"},
      {ws_ + "/folder", 400, "path must refer to a regular file"},
      {ws_ + "/empty.txt", 400, "artifact file is empty"},
      {ws_ + "/missing.md", 404, "artifact file does not exist"},
      {ws_ + "/notes.md", 400, "path is a sensitive or restricted file"},
      {ws_ + "/.env", 400, "path is a sensitive or restricted file"},
      {homes_.data().Write("my-home-config.json", "{}"), 400, "path is a sensitive or restricted file"},
      // A hard link to a file of the data home, deep in it or at its top, has a name of its own.
      {hardLink(homes_.data().Write("config.json", R"({"api_key":"k"})"), ws_ + "/settings.json"), 400,
       "path is a sensitive or restricted file"},
      {hardLink(homes_.data().Write("queue/evt_1.json", "{}"), ws_ + "/event.json"), 400,
       "path is a sensitive or restricted file"},
      // A file with a second name outside the data home is anyone's.
      {hardLink(ws_ + "/docs/plan.md", ws_ + "/plan-copy.md"), 0, ""},
      {plan_, 0, ""},
  };
  for (const auto& c : cases) {
    if (c.path == ws_ + "/notes.md" && !linked_) continue;
    // An empty path comes from hardLink when the link could not be made; the blank-path case is a
    // space, so it is not skipped.
    if (c.path.empty()) continue;  // no hard links on this file system
    auto v = openValidatedArtifactFile(c.path, homes_.data_home());
    EXPECT_EQ(v.Status, c.status) << c.path;
    EXPECT_EQ(v.Message, c.message) << c.path;
    // The handle must be present exactly when the status is 0.
    EXPECT_EQ(v.File != nullptr, c.status == 0) << c.path;
  }
  // The cleaned name equals the direct path to the plan, as "docs/.." cancels out.
  auto ok = openValidatedArtifactFile(ws_ + "/docs/../docs/plan.md", "");
  ASSERT_TRUE(ok.File);
  EXPECT_EQ(ok.CleanPath, plan_);
  EXPECT_EQ(ok.Size, 4);
  char buf[16];
  // Reading through the returned handle shows that it is open and at the start of the file.
  auto n = ok.File->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "plan");
  ASSERT_TRUE(testutil::SetFileSize(big_, kMaxArtifactBytes + 1));
  auto big = openValidatedArtifactFile(big_, "");
  // Too large has its own status, 413, while an empty file gets 400.
  EXPECT_EQ(big.Status, 413);
  EXPECT_EQ(big.Message, "artifact exceeds 50MB limit");
}

}  // namespace
}  // namespace tl::relay

#include "parser/workbuddy_meta.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "parser/sqlite_fixture_test.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::parser {
namespace {

using Strings = std::vector<std::string>;

std::string Fixture(const std::string& name) {
  auto data = platform::ReadFile(std::string(TL_TESTDATA) + "/workbuddy/" + name);
  EXPECT_TRUE(data.has_value()) << name;
  return data.value_or("");
}

TEST(WorkBuddyRoots, ExtraFoldersFirstRepeatsIgnoringCaseDropped) {
  EXPECT_EQ(workBuddyConfigRoots("/h", {"/X/config", " /x/CONFIG/ ", "  ", "/h/.workbuddy"}),
            testutil::Native(Strings{"/X/config", "/h/.workbuddy", "/h/.workbuddy-ai", "/h/.codebuddy"}));
  EXPECT_EQ(workBuddyConfigRoots(" ", {""}), Strings{});
}

TEST(WorkBuddyPlayground, DatedFoldersUnderAWorkBuddyFolder) {
  struct Case {
    const char* folder;
    bool want;
  };
  const Case cases[] = {
      {"/d/WorkBuddy/2025-01-04-10-30-00", true},
      {" /d/workbuddy ai/2025-01-04-10-30-00/ ", true},
      {"/d/WORKBUDDY-AI/2025-01-04-10-30-00", true},
      {"/d/CodeBuddy/2025-01-04-10-30-00", true},
      {"/d/Projects/2025-01-04-10-30-00", false},
      {"/d/WorkBuddy/2025-01-04-10-30", false},
      {"/d/WorkBuddy/2025-01-04-10-30-00-01", false},
      {"/d/WorkBuddy/x2025-01-04-10-30-00", false},
      {"/d/WorkBuddy", false},
      {"  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWorkBuddyPlaygroundDir(c.folder), c.want) << c.folder;
}

TEST(WorkBuddyTemporaryName, WithAndWithoutTitle) {
  EXPECT_EQ(workBuddyTemporaryName("Plan"), "临时会话 · Plan");
  EXPECT_EQ(workBuddyTemporaryName(""), "临时会话");
}

class WorkBuddyMetaTest : public ::testing::Test {
 protected:
  testutil::TestHomes homes;
  std::string home = homes.user_home();
  std::string extra = homes.user().Path("custom-config");
  std::string app = homes.user().Path("repos/app");

  void SetUp() override {
    homes.user().Write("repos/app/.git/config", "[remote \"origin\"]\n\turl = git@github.com:acme/app.git\n");
    homes.user().Write("repos/app/.git/HEAD", "ref: refs/heads/main\n");
    ASSERT_TRUE(platform::MkdirAll(homes.user().Path("repos/docs/sub")));
    ASSERT_TRUE(platform::MkdirAll(homes.user().Path("repos/blank")));
    ASSERT_TRUE(platform::MkdirAll(homes.user().Path("repos/other")));
    // The extra folder's names win over the home's; members without a path use their key.
    homes.user().Write("custom-config/workspace-display-names.json",
                       "\xEF\xBB\xBF" + json::Marshal(json::Value{
                           {"workspaces",
                            {{"a", {{"id", "a"}, {"path", app + "/"}, {"displayName", " App Display "}}},
                             {home + "/repos/docs/sub", {{"id", "b"}, {"displayName", "Docs Sub"}}},
                             {"c", {{"id", "c"}, {"path", home + "/repos/none"}, {"displayName", "  "}}},
                             {"d", "not an object"}}}}));
    homes.user().Write(".workbuddy/workspace-display-names.json",
                       json::Marshal(json::Value{
                           {"workspaces",
                            {{"x", {{"path", app}, {"displayName", "Later root"}}},
                             {"y", {{"path", home + "/repos/blank"}, {"displayName", "Blank Display"}}},
                             {"z", {{"path", home + "/repos/none"}, {"displayName", "None Display"}}}}}}));
    homes.user().Write(".codebuddy/workspace-display-names.json", "{not json");
    testing::BuildDatabase(homes.user().Path(".workbuddy-ai/workbuddy.db"),
                           str::ReplaceAll(Fixture("workbuddy.sql"), "@ROOT@", home));
  }
};

TEST_F(WorkBuddyMetaTest, DisplayNamesFromEveryRoot) {
  auto md = LoadWorkBuddyDisplayNames(home, {extra});
  EXPECT_EQ(md.DisplayNamesByPath, (std::map<std::string, std::string, std::less<>>{
                                       {app, "App Display"},
                                       {testutil::Native(home + "/repos/docs/sub"), "Docs Sub"},
                                       {testutil::Native(home + "/repos/blank"), "Blank Display"},
                                       {testutil::Native(home + "/repos/none"), "None Display"},
                                   }));
  EXPECT_TRUE(md.Sessions.empty());
  EXPECT_TRUE(md.SpacesByID.empty());
}

TEST_F(WorkBuddyMetaTest, SpacesAndSessionsFromTheDatabase) {
  auto md = LoadWorkBuddyMetadata(home, {extra});
  EXPECT_EQ(md.DisplayNamesByPath.size(), 4u);

  ASSERT_EQ(md.SpacesByID.size(), 4u);
  EXPECT_EQ(md.SpacesByID["sp-app"].Name, "App Space");
  EXPECT_EQ(md.SpacesByID["sp-app"].FolderPath, app);
  EXPECT_EQ(md.SpacesByID["sp-docs"].FolderPath, testutil::Native(home + "/repos/docs"));  // create folder, cleaned
  EXPECT_EQ(md.SpacesByID["sp-bare"].FolderPath, "");
  EXPECT_EQ(md.SpacesByPath.size(), 3u);  // sp-app, sp-docs, sp-blank; the row with neither is gone
  EXPECT_EQ(md.SpacesByPath[testutil::Native(home + "/repos/docs")].ID, "sp-docs");

  ASSERT_EQ(md.Sessions.size(), 5u);  // the row with a blank id is dropped
  const auto& s = md.Sessions["s-app"];
  EXPECT_EQ(s.Title, "Weekly report");  // custom title, white space collapsed
  EXPECT_EQ(s.Model, "glm-4.6");
  EXPECT_EQ(s.CWD, app);
  EXPECT_EQ(s.SpaceID, "sp-docs");
  EXPECT_FALSE(s.IsPlayground);
  EXPECT_EQ(md.Sessions["s-play"].Title, "Draft an email");
  EXPECT_TRUE(md.Sessions["s-play"].IsPlayground);
  EXPECT_TRUE(md.Sessions["s-play2"].IsPlayground);  // any non-zero number in the JSON pass
  EXPECT_EQ(md.Sessions["s-docs"].CWD, testutil::Native(home + "/repos/docs/sub"));
}

TEST_F(WorkBuddyMetaTest, ListPassReadsOnlyTheTextOneAsPlayground) {
  // A text flag in one row makes the JSON decode fail; the list pass reads every row.
  testing::BuildDatabase(homes.user().Path(".workbuddy-ai/workbuddy.db"),
                         "INSERT INTO sessions VALUES('s-text', '', 'Text flag', NULL, NULL, 'yes', NULL, 7);");
  auto md = LoadWorkBuddyMetadata(home, {});
  ASSERT_EQ(md.Sessions.size(), 6u);
  EXPECT_TRUE(md.Sessions["s-play"].IsPlayground);
  EXPECT_FALSE(md.Sessions["s-play2"].IsPlayground);
  EXPECT_FALSE(md.Sessions["s-text"].IsPlayground);
  EXPECT_EQ(md.Sessions["s-app"].Title, "Weekly report");  // the line break became a blank
  EXPECT_EQ(md.SpacesByID.size(), 4u);
}

TEST_F(WorkBuddyMetaTest, WithoutTheToolOnlyDisplayNamesAreRead) {
  ScopedSQLiteToolReader toolReader;  // the runs counted, refused or taken away are the tool's
  testutil::ScopedEnv env;
  env.Set("PATH", homes.user().Path("empty-bin"));
  auto md = LoadWorkBuddyMetadata(home, {extra});
  EXPECT_EQ(md.DisplayNamesByPath.size(), 4u);
  EXPECT_TRUE(md.Sessions.empty());
  EXPECT_TRUE(md.SpacesByID.empty());
}

TEST_F(WorkBuddyMetaTest, ResolveProject) {
  auto md = LoadWorkBuddyMetadata(home, {extra});
  const std::string play = homes.user().Path("WorkBuddy/2025-01-04-10-30-00");
  struct Case {
    const char* name;
    std::string session;
    std::string cwd;
    std::string fallback;
    std::string key;
    std::string projectName;
    std::string workspace;
    std::string title;
  };
  const Case cases[] = {
      {"folder's own space beats the session's space", "s-app", "", "ignored", "github.com/acme/app", "App Space",
       app, "Weekly report"},
      {"display name beats the session's space", "s-docs", "", "", "sub", "Docs Sub", home + "/repos/docs/sub",
       "Docs work"},
      {"session's space when the folder has no name", "s-docs", home + "/repos/other", "", "other", "Bare",
       home + "/repos/other", "Docs work"},
      {"blank space name falls to the display name", "", home + "/repos/blank", "", "blank", "Blank Display",
       home + "/repos/blank", ""},
      {"playground session", "s-play", "", "", "general", "临时会话 · Draft an email", "", "Draft an email"},
      {"playground session without any title", "s-notitle", "", "", "general", "临时会话", "", ""},
      {"playground session with the transcript title", "s-notitle", "", "  From   transcript ", "general",
       "临时会话 · From transcript", "", "From transcript"},
      {"playground folder", "unknown", play, "Plan", "general", "临时会话 · Plan", play, "Plan"},
      {"folder detecting to general", "", "/", "Root work", "general", "临时会话 · Root work", "/", "Root work"},
      {"general without a title", "", "", "", "general", "general", "", ""},
      {"id not trimmed for the lookup", " s-app", app, "", "github.com/acme/app", "App Space", app, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = md.ResolveProject(c.session, c.cwd, c.fallback);
    EXPECT_EQ(r.Project.Key, c.key);
    EXPECT_EQ(r.Project.Name, c.projectName);
    EXPECT_EQ(r.Project.WorkspacePath, testutil::Native(c.workspace));
    EXPECT_EQ(r.Session.Title, c.title);
  }
  auto r = md.ResolveProject("s-play", "", "");
  EXPECT_EQ(r.Project.GitRepo + r.Project.GitBranch, "");
  EXPECT_EQ(r.Session.Model, "deepseek-v3");
}

}  // namespace
}  // namespace tl::parser

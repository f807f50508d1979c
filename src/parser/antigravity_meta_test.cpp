/*
 * Runs the metadata loaders and lookups on .gemini folders that the fixture's tests fill with
 * project files, sub-agent descriptors and SQLite databases. The fixture's helpers only write to
 * disk, so a test calls them before the load whose result it checks and loads again after adding
 * more. The tests of the root walk and of folder matching fill a record by hand instead, which
 * keeps them independent of any file format. Expected folders are built with Path or passed
 * through testutil::Native, so that they compare equal to the platform's own spelling.
 */
#include "parser/antigravity_meta.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "parser/sqlite_fixture_test.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::parser {
namespace {

using Strings = std::vector<std::string>;
using json::Value;

// nesting_depth is declared without a type on purpose: such a column has no affinity, so SQLite
// stores '2' as text and 0 as an integer. With INTEGER the text would be converted on insert, and
// no row could hold text there.
constexpr const char* kSchema =
    "CREATE TABLE conversation_summaries(conversation_id TEXT, title TEXT, preview TEXT, project_id TEXT, "
    "workspace_uris TEXT, parent_conversation_id TEXT, nesting_depth, agent_name TEXT);\n"
    "CREATE TABLE conversation_parents(conversation_id TEXT, parent_id TEXT);\n";

std::string FileURI(const std::string& path) {
#ifdef _WIN32
  // A drive path's URI there is "file:///C:/...".
  if (path.size() > 1 && path[1] == ':') return "file:///" + str::ReplaceAll(path, "\\", "/");
#endif
  return "file://" + path;
}

// A user home with a .gemini folder built per test.
class AntigravityMetaTest : public ::testing::Test {
 protected:
  testutil::TestHomes homes;

  std::string Home() const { return homes.user_home(); }
  std::string Path(const std::string& rel) { return homes.user().Path(rel); }
  std::string Write(const std::string& rel, const std::string& content) { return homes.user().Write(rel, content); }

  // The file name matters as well as the body: it settles which of two projects claiming one
  // folder comes first, and it supplies the id when the body has none. Another root lets a test
  // build a second .gemini folder.
  void Project(const std::string& file, const Value& body, const std::string& root = ".gemini") {
    Write(root + "/config/projects/" + file, json::Marshal(body));
  }
  // Builds the value that goes under "projectResources". Starting from an explicit array keeps
  // "resources" an array even for an empty list.
  static Value Folders(const Strings& folders) {
    Value resources = Value::array();
    for (const auto& f : folders) resources.push_back({{"folderUri", FileURI(f)}});
    return {{"resources", resources}};
  }
  // The parent's id appears only in the folder name under "brain", never in the body; the loader
  // has to take the link from the path.
  void Descriptor(const std::string& parent, const std::string& file, const Value& body,
                  const std::string& variant = "antigravity") {
    Write(".gemini/" + variant + "/brain/" + parent + "/.system_generated/subagents/" + file, json::Marshal(body));
  }
  // Each variant folder has its own database file, so calls with different variants leave several
  // databases side by side for the next load.
  void Database(const std::string& inserts, const std::string& variant = "antigravity") {
    testing::BuildDatabase(Path(".gemini/" + variant + "/conversation_summaries.db"), kSchema + inserts);
  }
  // A folder that is a git clone with an origin remote.
  std::string GitRepo(const std::string& rel, const std::string& remote) {
    // Two hand-written files stand in for a real clone, so no git command has to run. The remote's
    // address is what the project key is later derived from.
    Write(rel + "/.git/HEAD", "ref: refs/heads/main\n");
    Write(rel + "/.git/config", "[remote \"origin\"]\n\turl = " + remote + "\n");
    return Path(rel);
  }
};

TEST(AntigravityRoots, ConfigFolderAndRepeatsCollapse) {
  struct Case {
    const char* name;
    const char* home;
    Strings extra;
    Strings want;
  };
  // In the second case " /x/.gemini/Config/ " is trimmed, cleaned to "/x/.gemini/Config" and
  // replaced by its parent. In the third the home's "/h/.gemini" is the repeat, so the spelling
  // given first survives. A blank home must add no root at all, not a relative ".gemini".
  const Case cases[] = {
      {"home only", "/h", {}, {"/h/.gemini"}},
      {"extra first, config folder stands for its parent", "/h", {" /x/.gemini/Config/ "}, {"/x/.gemini", "/h/.gemini"}},
      {"same folder in another letter case is read once", "/h", {"/H/.GEMINI", "", "  "}, {"/H/.GEMINI"}},
      {"blank home", " ", {"/x"}, {"/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(antigravityGeminiRoots(c.home, c.extra), testutil::Native(c.want));
  }
}

TEST(AntigravityGeneric, ByIDOrName) {
  EXPECT_TRUE(isGenericAntigravityProject(" Default-CLI-Project ", ""));
  // Either test is enough alone: a generic id wins over a real-looking name, and a generic name
  // over an ordinary id. Two blanks are not generic, since an unknown project is a different case.
  EXPECT_TRUE(isGenericAntigravityProject("outside-of-project", "Real"));
  EXPECT_TRUE(isGenericAntigravityProject("p1", " CLI Project "));
  EXPECT_FALSE(isGenericAntigravityProject("p1", "App"));
  EXPECT_FALSE(isGenericAntigravityProject("", ""));
}

TEST_F(AntigravityMetaTest, ProjectFilesAndFolderOwnership) {
  // One resource can contribute two folders, its own and its gitFolder's. "/work/app/" cleans to
  // the same path as the first and adds nothing.
  Project("a.json", {{"id", "p1"}, {"name", " App "},
                     {"projectResources",
                      {{"resources", Value::array({{{"folderUri", FileURI("/work/app")},
                                                    {"gitFolder", {{"folderUri", FileURI("/work/app-git")}}}},
                                                   {{"folderUri", FileURI("/work/app/")}}})}}}});
  // p2 also claims "/work/app", but a.json comes first and keeps it. p2 still lists the folder in
  // WorkspacePaths and owns only "/work/lib".
  Project("b.json", {{"id", "p2"}, {"name", "Lib"}, {"projectResources", Folders({"/work/app", "/work/lib"})}});
  // A later file with the same id replaces the entry by id; the folders stay with the earlier.
  Project("c.json", {{"id", "p1"}, {"name", "App Renamed"}, {"projectResources", Folders({"/work/other"})}});
  // The next three projects each get an entry by id but must own no folder: one is a sidecar, one
  // is generic by id, one generic by name.
  Project("d.json", {{"id", "side"}, {"sidecar", {{"sidecarId", "s-1"}}}, {"projectResources", Folders({"/work/side"})}});
  Project("e.json", {{"id", "default-cli-project"}, {"projectResources", Folders({"/work/gen"})}});
  Project("f.json", {{"id", "p6"}, {"name", "cli project"}, {"projectResources", Folders({"/work/cli"})}});
  // Covers two things at once: a UTF-8 byte order mark before the JSON is skipped, and a body
  // without an id takes the file name without its extension, "g".
  Write(".gemini/config/projects/g.json", "\xEF\xBB\xBF{\"name\":\"No Id\"}");
  // Broken JSON, another extension and a folder called j.json must each be passed over without
  // ending the load of the rest.
  Write(".gemini/config/projects/h.json", "{not json");
  Write(".gemini/config/projects/i.txt", R"({"id":"ignored"})");
  Write(".gemini/config/projects/j.json/inner", "a folder named like a file");

  auto md = LoadAntigravityProjects(Home(), {});
  Strings ids;
  for (const auto& [id, p] : md.ProjectsByID) ids.push_back(id);
  EXPECT_EQ(ids, (Strings{"default-cli-project", "g", "p1", "p2", "p6", "side"}));
  EXPECT_EQ(md.ProjectsByID["p1"].Name, "App Renamed");
  EXPECT_EQ(md.ProjectsByID["g"].Name, "No Id");
  EXPECT_TRUE(md.ProjectsByID["side"].IsSidecar);
  EXPECT_EQ(md.ProjectsByID["p2"].WorkspacePaths, testutil::Native(Strings{"/work/app", "/work/lib"}));

  // The name is included because ownership holds its own copy of the project: "/work/app" stays
  // with "p1/App" although the entry by id now reads "App Renamed".
  std::map<std::string, std::string> owners;
  for (const auto& [path, p] : md.ProjectsByPath) owners[path] = p.ID + "/" + p.Name;
  using testutil::Native;
  EXPECT_EQ(owners, (std::map<std::string, std::string>{{Native("/work/app"), "p1/App"},
                                                        {Native("/work/app-git"), "p1/App"},
                                                        {Native("/work/lib"), "p2/Lib"},
                                                        {Native("/work/other"), "p1/App Renamed"}}));
}

TEST_F(AntigravityMetaTest, OnlyTheFirstRootWithAProjectsFolderIsRead) {
  const std::string extra = Path("custom/.gemini");
  // The extra root exists and has a variant folder but no config/projects, so the search goes on
  // to the home. Once a project is written there, the extra root wins and the home's project is no
  // longer read.
  Write("custom/.gemini/antigravity/.keep", "");
  Project("home.json", {{"id", "from-home"}});
  EXPECT_EQ(LoadAntigravityProjects(Home(), {extra}).ProjectsByID.count("from-home"), 1u);

  Project("extra.json", {{"id", "from-extra"}}, "custom/.gemini");
  auto md = LoadAntigravityProjects(Home(), {extra + "/config"});
  EXPECT_EQ(md.ProjectsByID.size(), 1u);
  EXPECT_EQ(md.ProjectsByID.count("from-extra"), 1u);
}

TEST(AntigravityMatch, NearestEnclosingProjectFolder) {
  AntigravityMetadata md;
  md.ProjectsByPath[testutil::Native("/work/app")] = {"app", "App", {"/work/app"}, false};
  md.ProjectsByPath[testutil::Native("/work/app/sub")] = {"sub", "Sub", {"/work/app/sub"}, false};
  struct Case {
    const char* path;
    const char* want;  // "" for none
  };
  // "/work/application" shares its leading characters with "/work/app" but lies outside it, so
  // matching has to respect folder boundaries. "/work/app/sub/x/y" lies in both projects and goes
  // to the deeper one.
  const Case cases[] = {{"/work/app/sub/x/y", "sub"}, {" /work/app/z/ ", "app"}, {"/work/app", "app"},
                        {"/work/application", ""},    {"/elsewhere", ""},       {"", ""}};
  for (const auto& c : cases) {
    auto p = md.MatchProjectByPath(c.path);
    EXPECT_EQ(p ? p->ID : "", c.want) << c.path;
  }
  EXPECT_FALSE(AntigravityMetadata{}.MatchProjectByPath("/work/app"));
}

TEST(AntigravityRoot, WalksParentsWithCycleAndStepLimits) {
  AntigravityMetadata md;
  auto link = [&md](const std::string& id, const std::string& parent) {
    md.Conversations[id].ConversationID = id;
    md.Conversations[id].ParentConversationID = parent;
  };
  // The blanks around the parent id check that the walk trims each link before looking it up;
  // untrimmed, the walk would end at " sub-1 " instead of "root".
  link("sub-2", " sub-1 ");
  link("sub-1", "root");
  link("root", "");
  link("x", "y");
  link("y", "x");
  link("orphan", "gone");  // the parent has no entry: it is the root
  for (int i = 0; i < 12; ++i) link("n" + std::to_string(i), "n" + std::to_string(i + 1));
  struct Case {
    const char* id;
    const char* want;
  };
  // From "x" the walk steps to "y", whose parent "x" was already visited, so it stops at "y". From
  // "n0" eight steps reach "n8", although the links run on to "n12".
  const Case cases[] = {{" sub-2 ", "root"},
                        {"root", "root"},
                        {"unknown", "unknown"},
                        {"  ", ""},
                        {"x", "y"},
                        {"orphan", "gone"},
                        {"n0", "n8"}};
  for (const auto& c : cases) EXPECT_EQ(md.ResolveRootConversationID(c.id), c.want) << c.id;
}

TEST_F(AntigravityMetaTest, FullLoadInheritsFromAncestors) {
  const std::string app = Path("work/app");
  Write("work/app/.keep", "");
  // The project has two folders so that the test can tell which one a conversation without a
  // folder receives: the first in file order.
  Project("app.json", {{"id", "p1"}, {"name", "App"}, {"projectResources", Folders({app, Path("work/app2")})}});
  Descriptor("root-1", "sub-1.json", {{"conversationId", "sub-1"}, {"subagentDescriptor", {{"typeName", "t"}, {"role", " reviewer "}}}});
  // Without a conversationId the file name gives the id, "sub-2". Its parent folder "sub-1" makes
  // a chain of two links up to "root-1".
  Descriptor("sub-1", "sub-2.json", {{"subagentDescriptor", {{"role", "tester"}}}});
  Descriptor("root-1", "root-1.json", {{"conversationId", "root-1"}});  // its own parent: nothing
  // The body becomes a JSON string, so the file parses but holds no object. The descriptors around
  // it must still load.
  Descriptor("root-1", "broken.json", "[1]");
  // nesting_depth holds text in one row, so the JSON pass fails to decode and the list pass reads
  // every row; titles then arrive with line breaks turned into blanks.
  Database(
      "INSERT INTO conversation_summaries VALUES('root-1', 'Refactor   the' || char(10) || 'parser', '', 'p1', '', "
      "'', 0, '');\n"
      "INSERT INTO conversation_summaries VALUES('sub-2', '', '  look at' || char(9) || ' tests ', NULL, NULL, NULL, "
      "'2', NULL);\n"
      "INSERT INTO conversation_summaries VALUES('gen-1', 'Loose', '', 'outside-of-project', '[\"" +
      FileURI(app + "/pkg") + "\"]', '', 0, '');\n"
      "INSERT INTO conversation_summaries VALUES('gen-2', 'Chat', '', 'default-cli-project', '', '', 0, '');\n"
      "INSERT INTO conversation_parents VALUES('late', 'root-1');\n");

  auto md = LoadAntigravityMetadata(Home(), {});
  // Indexing a std::map with a missing key inserts an empty entry, so presence is checked first.
  // Those insertions leave the references taken below valid.
  ASSERT_EQ(md.Conversations.count("sub-2"), 1u);
  const auto& root = md.Conversations["root-1"];
  EXPECT_EQ(root.Title, "Refactor the parser");
  EXPECT_EQ(root.ProjectName, "App");
  EXPECT_EQ(root.WorkspacePath, app);

  // sub-1 has no database row: its parent and role come from the descriptor, its depth is one more
  // than the root's 0, and its title is inherited.
  const auto& sub1 = md.Conversations["sub-1"];
  EXPECT_EQ(sub1.ParentConversationID, "root-1");
  EXPECT_EQ(sub1.AgentName, "reviewer");
  EXPECT_EQ(sub1.NestingDepth, 1);
  EXPECT_EQ(sub1.Title, "Refactor the parser");

  // Two steps up for the project and the folder; its own preview for the title.
  const auto& sub2 = md.Conversations["sub-2"];
  EXPECT_EQ(sub2.ParentConversationID, "sub-1");
  EXPECT_EQ(sub2.AgentName, "tester");
  EXPECT_EQ(sub2.NestingDepth, 2);
  EXPECT_EQ(sub2.Title, "look at tests");
  EXPECT_EQ(sub2.ProjectID, "p1");
  EXPECT_EQ(sub2.ProjectName, "App");
  EXPECT_EQ(sub2.WorkspacePath, app);
  EXPECT_EQ(md.ResolveRootConversationID("sub-2"), "root-1");

  // A conversation outside any project whose folder lies in a real project joins it.
  EXPECT_EQ(md.Conversations["gen-1"].ProjectID, "p1");
  EXPECT_EQ(md.Conversations["gen-1"].ProjectName, "App");
  EXPECT_EQ(md.Conversations["gen-2"].ProjectName, "");
  // "late" is known only from conversation_parents, so that table alone must create an entry,
  // which then inherits p1 from its parent.
  EXPECT_EQ(md.Conversations["late"].ParentConversationID, "root-1");
  EXPECT_EQ(md.Conversations["late"].ProjectID, "p1");
  EXPECT_EQ(md.Conversations.count("root-1.json"), 0u);
}

TEST_F(AntigravityMetaTest, WithoutTheToolOnlyFilesAreRead) {
  Descriptor("root-1", "sub-1.json", {{"conversationId", "sub-1"}});
  Database("INSERT INTO conversation_summaries VALUES('root-1', 'Title', '', '', '', '', 0, '');\n");
  testutil::TempDir empty;
  ScopedSQLiteToolReader toolReader;  // the runs counted, refused or taken away are the tool's
  testutil::ScopedEnv env;
  // PATH now holds only an empty folder, so sqlite3 cannot be found. The row for root-1 is lost
  // while the descriptor of sub-1 still loads.
  env.Set("PATH", empty.path());
  auto md = LoadAntigravityMetadata(Home(), {});
  EXPECT_EQ(md.Conversations.count("sub-1"), 1u);
  EXPECT_EQ(md.Conversations.count("root-1"), 0u);
}

TEST_F(AntigravityMetaTest, TargetedLoadFollowsTheChainAtMostEightIDs) {
  std::string sql;
  for (int i = 0; i < 12; ++i) {
    sql += "INSERT INTO conversation_parents VALUES('c" + std::to_string(i) + "', 'c" + std::to_string(i + 1) + "');\n";
  }
  sql += "INSERT INTO conversation_summaries VALUES('c2', 'Middle', '', '', '', '', 1, 'planner');\n";
  Database(sql, "antigravity-ide");
  // The first link lives only in a descriptor, in another variant folder.
  Descriptor("c0", "sub.json", {{"conversationId", "sub"}}, "antigravity-cli");

  auto md = LoadAntigravityConversationByID(Home(), " sub ", {});
  Strings ids;
  for (const auto& [id, c] : md.Conversations) ids.push_back(id);
  // Eight ids are loaded: "sub" and c0 to c6. c7 is known only as c6's parent, yet the walk from
  // "sub" still names it as the root, on its eighth step.
  EXPECT_EQ(ids, (Strings{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "sub"}));
  EXPECT_EQ(md.Conversations["c2"].AgentName, "planner");
  EXPECT_EQ(md.Conversations["sub"].Title, "Middle");  // inherited two steps up
  EXPECT_EQ(md.ResolveRootConversationID("sub"), "c7");

  // This goes into the default variant's database, beside the one written above. Loading must stop
  // when the parent of "b" turns out to be "a" again, leaving two entries.
  Database("INSERT INTO conversation_parents VALUES('a', 'b');\nINSERT INTO conversation_parents VALUES('b', 'a');\n");
  md = LoadAntigravityConversationByID(Home(), "a", {});
  EXPECT_EQ(md.Conversations.size(), 2u);
  EXPECT_EQ(md.ResolveRootConversationID("a"), "b");
}

TEST_F(AntigravityMetaTest, IDsNeverSteerPathsOrQueries) {
  // A descriptor that a path built from the id "../evil" would reach.
  Write(".gemini/antigravity/brain/x/.system_generated/evil.json", R"({"conversationId":"../evil"})");
  Write(".gemini/antigravity/brain/x/.system_generated/subagents/other.json", R"({"conversationId":"other"})");
  Database(
      "INSERT INTO conversation_summaries VALUES('other', 'Not yours', '', '', '', '', 0, '');\n"
      "INSERT INTO conversation_summaries VALUES('it''s', 'Quoted', '', '', '', '', 0, '');\n");

  // Joined to a subagents folder, "../evil" would lead to the planted evil.json, one level up. The
  // result must be empty even though that file's conversationId equals the id asked for.
  EXPECT_TRUE(LoadAntigravityConversationByID(Home(), "../evil", {}).Conversations.empty());
  // Pasted unquoted into a query, this id would close the literal and make the condition true for
  // every row, so "Not yours" would turn up.
  EXPECT_TRUE(LoadAntigravityConversationByID(Home(), "x' OR '1'='1", {}).Conversations.empty());
  // "other" exists both as a descriptor and as a row, so treating the line break as a separator
  // between two ids would show up here as an entry.
  EXPECT_TRUE(LoadAntigravityConversationByID(Home(), "x\nother", {}).Conversations.empty());
  // A quote alone is no reason to refuse an id: "it's" must find its row, which the SQL above
  // writes with the quote doubled.
  auto md = LoadAntigravityConversationByID(Home(), "it's", {});
  EXPECT_EQ(md.Conversations["it's"].Title, "Quoted");
}

TEST_F(AntigravityMetaTest, ResolveProjectKeysAndNames) {
  const std::string single = Path("work/single");
  Write("work/single/.keep", "");
  const std::string remote = GitRepo("work/remote", "git@github.com:acme/remote.git");
  const std::string twoA = Path("work/two-a");
  Write("work/two-a/.keep", "");
  Project("1.json", {{"id", "p-single"}, {"name", "Single"}, {"projectResources", Folders({single})}});
  Project("2.json", {{"id", "p-remote"}, {"name", "Remote App"}, {"projectResources", Folders({remote})}});
  // two-b is never created on disk; being listed is enough to make this a project of two folders,
  // which gets a key from its id instead of from one folder.
  Project("3.json", {{"id", "p-two"}, {"name", "Two"}, {"projectResources", Folders({twoA, Path("work/two-b")})}});
  Database(
      "INSERT INTO conversation_summaries VALUES('in-two', 'T', '', 'p-two', '', '', 0, '');\n"
      "INSERT INTO conversation_summaries VALUES('cli', 'Plan a trip', '', 'default-cli-project', '', '', 0, '');\n"
      "INSERT INTO conversation_summaries VALUES('untitled', '', '', '', '', '', 0, '');\n");
  auto md = LoadAntigravityMetadata(Home(), {});

  struct Case {
    const char* name;
    std::string id;
    std::string cwd;
    std::string key;
    std::string projectName;
    std::string folder;
    std::string entryProject;  // the entry's project id after resolution
  };
  // An empty id tests the working folder alone, an empty cwd the entry alone. "in-two" has no
  // folder of its own, so its project's first one, two-a, is used. "cli" keeps its generic project
  // id in the entry even though the resolved project is named after the title.
  const Case cases[] = {
      {"sub-folder resolves at the project folder", "", single + "/src/deep", "single", "Single", single, "p-single"},
      {"git remote keeps its key, takes the name", "", remote + "/cmd", "github.com/acme/remote", "Remote App", remote,
       "p-remote"},
      {"two folders give the antigravity key", "in-two", "", "antigravity:p-two", "Two", twoA, "p-two"},
      {"no real project and no folder", "cli", "", "general", "临时会话 · Plan a trip", "", "default-cli-project"},
      {"no title keeps the detected name", "untitled", "", "general", "general", "", ""},
      {"unknown conversation in a plain folder", "nope", Path("work/loose"), "loose", "loose", Path("work/loose"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = md.ResolveProject(c.id, c.cwd);
    EXPECT_EQ(r.Project.Key, c.key);
    EXPECT_EQ(r.Project.Name, c.projectName);
    EXPECT_EQ(r.Project.WorkspacePath, c.folder);
    EXPECT_EQ(r.Conversation.ProjectID, c.entryProject);
  }
  EXPECT_EQ(md.ResolveProject("cli", "").Conversation.ProjectName, "");
}

}  // namespace
}  // namespace tl::parser

#include "parser/codex_meta.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "parser/sqlite_fixture_test.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::parser {
namespace {

using Strings = std::vector<std::string>;
using json::Value;

// A missing fixture marks the test as failed but does not stop it: the caller goes on with an
// empty text, so later failures in the same test may only follow from this one.
std::string Fixture(const std::string& name) {
  auto data = platform::ReadFile(std::string(TL_TESTDATA) + "/codex/" + name);
  EXPECT_TRUE(data.has_value()) << name;
  return data.value_or("");
}

TEST(CodexRoots, ExtraFoldersFirstRepeatsIgnoringCaseDropped) {
  // The first extra is trimmed and loses its trailing slash; "/x/CODEX" is then the same folder
  // apart from letter case, so the first spelling stays. Naming the home's own ".codex" as an
  // extra does not list it twice.
  EXPECT_EQ(codexConfigRoots("/h", {" /X/codex/ ", "/x/CODEX", "", "/h/.codex"}), testutil::Native(Strings{"/X/codex", "/h/.codex"}));
  // A blank home adds no folder here. The fallback to the account's home belongs to the loaders,
  // not to this function.
  EXPECT_EQ(codexConfigRoots("  ", {}), Strings{});
}

// The number is compared as a number: 12 beats 3, although "state_3" sorts after "state_12" as
// text. "4x" is no number and 99 is a folder, so neither counts. The version 20 in ".codex" loses
// because the folder order is settled before any version is compared.
TEST(CodexDatabases, FirstFolderWithADatabaseThenItsHighestVersion) {
  testutil::TestHomes homes;
  auto& u = homes.user();
  for (auto name : {"custom/state_3.sqlite", "custom/state_12.sqlite", "custom/state_4x.sqlite",
                    "custom/thread_history_1.sqlite", ".codex/state_20.sqlite", ".codex/thread_history_9.sqlite",
                    "odd/state_.sqlite", "odd/state_v2.sqlite", "odd/state_-3.sqlite", "odd/state_ 1.sqlite",
                    "equal/state_7.sqlite", "equal/state_07.sqlite", "equal/state_0.sqlite"}) {
    u.Write(name, "");
  }
  ASSERT_TRUE(platform::MkdirAll(u.Path("custom/state_99.sqlite")));  // a folder is not a database

  auto md = LoadCodexProjects(homes.user_home(), {u.Path("custom")});
  EXPECT_EQ(md.StateDBPath, u.Path("custom/state_12.sqlite"));
  EXPECT_EQ(md.HistoryDBPath, u.Path("custom/thread_history_1.sqlite"));

  // None of the names in "odd" ends in plain decimal digits: nothing, "v2", "-3" and " 1" are all
  // turned down. The search therefore moves on to the next folder for both databases, rather than
  // stopping at a folder that merely holds similar names.
  md = LoadCodexProjects(homes.user_home(), {u.Path("odd")});
  EXPECT_EQ(md.StateDBPath, u.Path(".codex/state_20.sqlite"));
  EXPECT_EQ(md.HistoryDBPath, u.Path(".codex/thread_history_9.sqlite"));

  EXPECT_EQ(newestVersionedDatabase(u.Path("odd"), "state_"), "");
  // 7 and 07 are the same number, so name order decides, and "state_07" comes before "state_7"
  // because '0' sorts before '7'.
  EXPECT_EQ(newestVersionedDatabase(u.Path("equal"), "state_"), u.Path("equal/state_07.sqlite"));
  EXPECT_EQ(newestVersionedDatabase(u.Path("missing"), "state_"), "");
}

// The home most tests read. Its files mix good entries with ones the readers have to skip, so the
// expected counts in the tests are smaller than the number of entries written here; adding an
// entry means revisiting those counts.
class CodexMetaTest : public ::testing::Test {
 protected:
  // Has to stay above the two paths: members are initialised in the order they are declared, and
  // both paths are taken from it.
  testutil::TestHomes homes;
  std::string home = homes.user_home();
  std::string codex = homes.user().Path(".codex");

  void SetUp() override {
    auto& u = homes.user();
    u.Write("repos/app/.git/config", "[remote \"origin\"]\n\turl = git@github.com:acme/app.git\n");
    u.Write("repos/app/.git/HEAD", "ref: refs/heads/main\n");
    u.Write("repos/one/.git/config", "[remote \"origin\"]\n\turl = https://github.com/acme/one.git\n");
    u.Write("repos/one/.git/HEAD", "ref: refs/heads/dev\n");
    for (auto dir : {"repos/one/sub", "repos/dbproj/x", "repos/plain", "elsewhere"}) {
      ASSERT_TRUE(platform::MkdirAll(u.Path(dir)));
    }
    // The byte order mark has to be skipped before decoding. Of the four projects two survive:
    // "proj-one" has no id of its own and takes its trimmed key, while the blank name and the
    // plain string are dropped. The blank root, the blank assignment, and the blank and numeric
    // projectless ids go the same way.
    u.Write(".codex/.codex-global-state.json",
            "\xEF\xBB\xBF" + json::Marshal(Value{
                                 {"local-projects",
                                  {{"proj-app", {{"id", "proj-app"}, {"name", "App (desktop)"}, {"rootPaths", {home + "/repos/app"}}}},
                                   {" proj-one ", {{"name", " One "}, {"rootPaths", {home + "/repos/one/", "  "}}}},
                                   {"proj-bad", {{"id", "bad"}, {"name", "  "}, {"rootPaths", {home + "/repos/plain"}}}},
                                   {"proj-str", "not an object"}}},
                                 {"thread-project-assignments",
                                  {{"t-assigned", {{"projectKind", "local"}, {"projectId", " proj-one "}}},
                                   {"t-blank", {{"projectId", " "}}}}},
                                 {"projectless-thread-ids", {"t-free", "  ", 3}},
                             }));
    // The lines cover the reader's edge cases: a byte order mark, an empty line, a line that is
    // not JSON, an id named twice (the later line wins), a blank id, and a last line without a
    // line feed. Five names remain. "t-long" is 90 characters here because the cut to 80 happens
    // only when a title is resolved.
    u.Write(".codex/session_index.jsonl",
            "\xEF\xBB\xBF" R"({"id":"t-assigned","thread_name":"old name"})" "\n\n"
            "not json\n"
            R"({"id":"t-assigned","thread_name":"  Assigned   thread "})" "\n"
            R"({"id":"t-scratch","thread_name":"Quick question"})" "\n"
            R"({"id":"t-loose","thread_name":"Loose chat"})" "\n"
            R"({"id":"t-long","thread_name":")" + std::string(90, 'x') + R"("})" "\n"
            R"({"id":" ","thread_name":"blank id"})" "\n"
            R"({"id":"t-last","thread_name":"no line feed"})");
    // The SQL holds a placeholder for the home, since the temporary folder differs from run to run
    // and stored roots and thread folders have to lie inside it.
    testing::BuildDatabase(u.Path(".codex/state_5.sqlite"), str::ReplaceAll(Fixture("state.sql"), "{{HOME}}", home));
  }
};

TEST_F(CodexMetaTest, GlobalStateAndSessionIndex) {
  auto md = LoadCodexProjects(home, {});
  EXPECT_EQ(md.UserHome, home);
  EXPECT_EQ(md.StateDBPath, testutil::Native(codex + "/state_5.sqlite"));
  EXPECT_EQ(md.HistoryDBPath, "");
  // Has to come before the lookups below: operator[] on these maps adds an empty entry for a
  // missing key, which would change the count.
  ASSERT_EQ(md.ProjectsByID.size(), 2u);
  EXPECT_EQ(md.ProjectsByID["proj-app"].RootPaths, Strings{testutil::Native(home + "/repos/app")});
  EXPECT_EQ(md.ProjectsByID["proj-one"].Name, "One");
  EXPECT_EQ(md.ProjectsByID["proj-one"].RootPaths, Strings{testutil::Native(home + "/repos/one")});
  EXPECT_EQ(md.ProjectsByPath.size(), 2u);
  EXPECT_EQ(md.ThreadProjectIDs, (CodexMap<std::string>{{"t-assigned", "proj-one"}}));
  EXPECT_EQ(md.ProjectlessIDs, (std::set<std::string, std::less<>>{"t-free"}));
  EXPECT_EQ(md.SessionIndexNames, (CodexMap<std::string>{{"t-assigned", "Assigned thread"},
                                                         {"t-scratch", "Quick question"},
                                                         {"t-loose", "Loose chat"},
                                                         {"t-long", std::string(90, 'x')},
                                                         {"t-last", "no line feed"}}));
  EXPECT_TRUE(md.Threads.empty());
  EXPECT_TRUE(md.ParentByChild.empty());
}

// Every project as the lookups give it: by id, then by each root (those `keys` holds, by default
// the view's own), the view's own order aside.
std::string ProjectsOf(const CodexMetadata& md, const CodexMetadata* keys = nullptr) {
  // Ids and roots go into ordered sets first, so two views that hold the same projects in
  // different containers or orders give the same text.
  std::set<std::string> ids, roots;
  const CodexMetadata& k = keys ? *keys : md;
  for (const auto& [id, p] : k.ProjectsByID) ids.insert(id);
  for (const auto& [root, p] : k.ProjectsByPath) roots.insert(root);
  // The hook's view keeps its file projects outside the maps, and an id or root may occur there
  // several times. The sets reduce these to one question each, and the lookups below decide which
  // entry answers.
  for (size_t i = 0; i < k.FileProjects.size(); ++i) {
    const CodexProject p = k.FileProjects.At(i);
    ids.insert(p.ID);
    roots.insert(p.RootPaths.begin(), p.RootPaths.end());
  }
  // A missing project prints as "-", so a project found by one view and not by the other shows up
  // as a difference instead of a null pointer being read.
  auto show = [](const CodexProject* p) { return p ? p->ID + " " + p->Name + " [" + str::Join(p->RootPaths, ",") + "]" : "-"; };
  std::string out;
  for (const auto& id : ids) out += "id " + id + ": " + show(md.FindProjectByID(id)) + "\n";
  for (const auto& root : roots) out += "root " + root + ": " + show(md.FindProjectByPath(root)) + "\n";
  return out;
}

// The hook's view keeps the global state file's projects as listed and looks them up there, or
// leaves the file to a source that decodes it only for a question an earlier call's answers do
// not hold; whatever the file holds (an id listed twice, a root claimed twice, nested and
// uncleaned roots) and whatever the database merges in, each answers as the whole view does.
TEST_F(CodexMetaTest, TheHooksProjectLookupsAnswerAsTheWholeView) {
  const std::string h = home;
  const std::string globalFile = codex + "/.codex-global-state.json";
  // Entries chosen to clash. "proj-app" is listed twice, so an id lookup has to give "Second app",
  // while the root "repos/app" still belongs to "First app". "repos/shared" is claimed by two
  // projects and the first keeps it. "proj-db" also exists in the state database, "proj-noname"
  // has no name, and the last entry's root cleans to "repos/moved", next to a number and an empty
  // string.
  homes.user().Write(
      ".codex/.codex-global-state.json",
      json::Marshal(Value{
          {"local-projects",
           {{"a", {{"id", "proj-app"}, {"name", "First app"}, {"rootPaths", {h + "/repos/app", h + "/repos/shared"}}}},
            {"b", {{"id", "proj-one"}, {"name", "One"}, {"rootPaths", {h + "/repos/one/./", h + "/repos/shared"}}}},
            {"c", {{"id", "proj-app"}, {"name", "Second app"}, {"rootPaths", {h + "/repos//app/sub"}}}},
            {"d", {{"id", "proj-db"}, {"name", "Files' db"}, {"rootPaths", {h + "/repos/dbfiles"}}}},
            {"e", {{"id", "proj-nested"}, {"name", "Nested"}, {"rootPaths", {h + "/repos/one/sub"}}}},
            {"f", {{"id", "proj-noname"}, {"rootPaths", {h + "/repos/plain"}}}},
            {"g", {{"id", "proj-moved"}, {"name", "Moved"}, {"rootPaths", {" " + h + "/repos/old/../moved ", 7, ""}}}}}},
          {"thread-project-assignments", {{"t-assigned", {{"projectId", "proj-nested"}}}}},
          {"projectless-thread-ids", {"t-free"}}}));
  // Settled, so that the answers are kept.
  const Time old = Time(std::chrono::system_clock::now().time_since_epoch()) - std::chrono::minutes(5);
  ASSERT_TRUE(platform::SetModTime(globalFile, old));
  // Includes folders that look claimed but are not: "repos/app-extra/z" only begins like
  // "repos/app", and "repos/old/moved" is not what "repos/old/../moved" cleans to. Others lie
  // several levels below a root, so that the walk up through the parents is used.
  const std::vector<std::string> folders = {
      "", h + "/repos/app", h + "/repos/app/sub/x", h + "/repos/shared/y", h + "/repos/one/sub/deep",
      h + "/repos/one", h + "/repos/app-extra/z", h + "/repos/dbproj", h + "/repos/dbfiles", h + "/repos/plain",
      h + "/elsewhere", h, h + "/repos/moved/deeper", h + "/repos/old/moved"};
  const std::vector<std::string> threads = {"t-root", "t-child", "t-grand", "t-attached", "t-free-child",
                                            "t-assigned", "t-free", "t-unknown", ""};
  // The path match is asked for separately from the resolved project, because a projectless thread
  // ignores its folder's project and would hide a difference in the match.
  auto resolved = [&](const CodexMetadata& md, const std::string& id, const std::string& folder) {
    auto r = md.ResolveProject(id, folder);
    auto match = md.MatchProjectByPath(folder);
    return r.Project.Key + "|" + r.Project.Name + "|" + r.Project.WorkspacePath + "|" + r.Project.GitRepo + "|" +
           r.Thread.Name + "|" + (match ? match->ID + " " + match->Name : "-");
  };
  // Views are loaded anew for each thread and each setting, since the hook's view is bound to one
  // thread and the database read merges its rows into the view it is given.
  for (bool withDatabase : {false, true}) {
    for (const auto& id : threads) {
      SCOPED_TRACE("thread '" + id + "', database " + std::to_string(withDatabase));
      CodexMetadata hook = LoadCodexProjectsFor(home, {}, id);
      CodexMetadata eager = LoadCodexProjects(home, {});
      EXPECT_FALSE(hook.FileProjects.empty());
      EXPECT_TRUE(hook.ProjectsByID.empty());
      if (withDatabase) {
        ASSERT_TRUE(loadCodexThreadAncestry(hook, id));
        ASSERT_TRUE(loadCodexThreadAncestry(eager, id));
      }
      EXPECT_EQ(ProjectsOf(hook), ProjectsOf(eager));
      for (const auto& folder : folders) {
        SCOPED_TRACE("folder '" + folder + "'");
        EXPECT_EQ(resolved(hook, id, folder), resolved(eager, id, folder));
      }

      // Left to the source: first without answers, then with those the first call gave, which
      // answer the same questions without decoding the file.
      std::optional<state::CodexGlobalAnswers> kept;
      // The first round passes an empty optional: the pointer being set is what selects the
      // source, and the empty content only means that there are no answers to start from. The
      // second round passes what the first one kept.
      for (bool again : {false, true}) {
        SCOPED_TRACE(again ? "with kept answers" : "without kept answers");
        CodexMetadata lazy = LoadCodexProjectsFor(home, {}, id, nullptr, &kept);
        ASSERT_TRUE(lazy.Global);
        EXPECT_TRUE(lazy.FileProjects.empty());
        if (withDatabase) {
          ASSERT_TRUE(loadCodexThreadAncestry(lazy, id));
        }
        // A view that leaves the file to the source has no project list of its own to ask about,
        // so the ids and roots come from the hook's view. These lookups also become questions the
        // source notes, which is why the second round can repeat them without decoding.
        EXPECT_EQ(ProjectsOf(lazy, &hook), ProjectsOf(eager));
        for (const auto& folder : folders) {
          SCOPED_TRACE("folder '" + folder + "'");
          EXPECT_EQ(resolved(lazy, id, folder), resolved(eager, id, folder));
        }
        // Has to be checked before the extra question below, which makes the source decode the
        // file in the second round too. It holds only because both rounds ask exactly the same
        // questions; one more question in just the second round would break it.
        EXPECT_EQ(lazy.Global->Decoded(), !again);
        if (again) {
          // A question the kept answers do not hold decodes the file.
          EXPECT_EQ(resolved(lazy, "t-other", h + "/repos/one"), resolved(eager, "t-other", h + "/repos/one"));
          EXPECT_TRUE(lazy.Global->Decoded());
        }
        // Taken after the last question, because only answers given up to this point are in the
        // result.
        kept = keepCodexGlobalAnswers(lazy);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->File, platform::CleanPath(globalFile));
      }
    }
  }

  // A changed file, or one changed moments ago, is decoded afresh; the latter's answers are not kept.
  std::optional<state::CodexGlobalAnswers> kept;
  (void)LoadCodexProjectsFor(home, {}, "t-assigned", nullptr, &kept).ResolveProject("t-assigned", "");
  // The loader takes the answers as const and never fills them in, so `kept` is still empty here
  // in spite of the call above. They have to be fetched with keepCodexGlobalAnswers, and only
  // after the view has been asked something.
  CodexMetadata first = LoadCodexProjectsFor(home, {}, "t-assigned", nullptr, &kept);
  EXPECT_EQ(first.ResolveProject("t-assigned", "").Project.Name, "Nested");
  kept = keepCodexGlobalAnswers(first);
  ASSERT_TRUE(kept.has_value());
  homes.user().Write(".codex/.codex-global-state.json",
                     json::Marshal(Value{{"local-projects", {{"e", {{"id", "proj-nested"}, {"name", "Renamed"},
                                                                        {"rootPaths", {h + "/repos/one/sub"}}}}}},
                                         {"thread-project-assignments", {{"t-assigned", {{"projectId", "proj-nested"}}}}}}));
  // Both rounds hand over answers that still say "Nested", and both have to report "Renamed". They
  // differ only in whether the new answers may be kept: a time one second after the old one is
  // settled, while the present moment is not, because a further write could leave that time
  // unmoved.
  for (bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "settled" : "just written");
    if (settled) {
      ASSERT_TRUE(platform::SetModTime(globalFile, old + std::chrono::seconds(1)));
    } else {
      ASSERT_TRUE(platform::SetModTime(globalFile, Time(std::chrono::system_clock::now().time_since_epoch())));
    }
    auto previous = kept;
    CodexMetadata changed = LoadCodexProjectsFor(home, {}, "t-assigned", nullptr, &previous);
    EXPECT_EQ(changed.ResolveProject("t-assigned", "").Project.Name, "Renamed");
    EXPECT_TRUE(changed.Global->Decoded());
    EXPECT_EQ(keepCodexGlobalAnswers(changed).has_value(), settled);
  }
}

// The hook's view reads one thread's index name (later lines winning, escaped ids found) and
// is otherwise the same as the whole view; a second name can be added afterwards.
TEST_F(CodexMetaTest, OneThreadsIndexNameIsTheWholeIndexsName) {
  homes.user().Write(".codex/session_index.jsonl",
                     *platform::ReadFile(codex + "/session_index.jsonl") + "\n" +
                         R"({"id":"t-\u0065sc","thread_name":"Escaped id"})" "\n" +
                         R"({"id":" t-assigned ","thread_name":"Newest name"})" "\n");
  const auto whole = LoadCodexProjects(home, {});
  // Makes sure the whole reading really knows the escaped id. Without this, the loop could pass
  // with both views finding nothing.
  ASSERT_EQ(whole.SessionIndexNames.at("t-esc"), "Escaped id");
  for (std::string id : {"t-assigned", "t-scratch", "t-long", "t-last", "t-esc", "t-unknown", " t-loose ", ""}) {
    SCOPED_TRACE("thread '" + id + "'");
    auto md = LoadCodexProjectsFor(home, {}, id);
    CodexMap<std::string> want;
    // Names are stored under the trimmed id, so " t-loose " has to give an entry under "t-loose".
    // For "t-unknown" and the blank id the expected map stays empty, which means that a failed
    // search may not leave an empty entry behind.
    std::string key(str::TrimSpace(id));
    if (auto it = whole.SessionIndexNames.find(key); it != whole.SessionIndexNames.end()) want[key] = it->second;
    EXPECT_EQ(md.SessionIndexNames, want);
    EXPECT_EQ(md.ResolveProject(id, "").Thread.Name, whole.ResolveProject(id, "").Thread.Name);
    EXPECT_EQ(ProjectsOf(md), ProjectsOf(whole));
    EXPECT_EQ(md.ThreadProjectIDs, whole.ThreadProjectIDs);
    EXPECT_EQ(md.StateDBPath, whole.StateDBPath);
  }
  auto md = LoadCodexProjectsFor(home, {}, "t-scratch");
  // The second name joins the first instead of replacing it, and it follows the same rule that the
  // last line wins: "Newest name", not "Assigned thread".
  addCodexSessionIndexName(md, "t-assigned");
  EXPECT_EQ(md.SessionIndexNames, (CodexMap<std::string>{{"t-scratch", "Quick question"}, {"t-assigned", "Newest name"}}));
}

// The hook keeps the name it found with the index file's size and time: while both are as they
// were, the kept name stands in for the search (shown here by a same-sized rewrite given the old
// time back); a moved time, another thread or a file changed moments ago is searched again.
TEST_F(CodexMetaTest, AKeptIndexNameStandsInOnlyForTheSameSettledFile) {
  const std::string index = codex + "/session_index.jsonl";
  const Time old = Time(std::chrono::system_clock::now().time_since_epoch()) - std::chrono::minutes(5);
  // Without a time the file keeps the one its writing gave it, which is the "changed moments ago"
  // case.
  auto write = [&](const std::string& text, std::optional<Time> when) {
    homes.user().Write(".codex/session_index.jsonl", text);
    if (when) {
      ASSERT_TRUE(platform::SetModTime(index, *when));
    }
  };
  const std::string named = R"({"id":"t-a","thread_name":"Alpha"})" "\n" R"({"id":"t-b","thread_name":"Beta"})" "\n";
  write(named, old);
  std::optional<state::CodexIndexName> kept;
  auto md = LoadCodexProjectsFor(home, {}, "t-a", &kept);
  EXPECT_EQ(md.SessionIndexNames, (CodexMap<std::string>{{"t-a", "Alpha"}}));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Index, platform::CleanPath(index));
  EXPECT_EQ(kept->Thread, "t-a");
  EXPECT_EQ(kept->Name, "Alpha");

  // "Alpha" and "Omega" both have five letters, so size and time match the kept record although
  // the content differs. Getting the old name back is the proof that the index was not searched; a
  // new name of another length would make this check fail.
  write(R"({"id":"t-a","thread_name":"Omega"})" "\n" R"({"id":"t-b","thread_name":"Beta"})" "\n", old);
  const auto before = kept;
  md = LoadCodexProjectsFor(home, {}, "t-a", &kept);
  EXPECT_EQ(md.SessionIndexNames.at("t-a"), "Alpha");
  EXPECT_EQ(kept, before);

  struct Case {
    const char* name;
    std::string thread;
    std::optional<Time> time;  // nullopt: just written
    CodexMap<std::string> names;
    bool keeps;
  };
  // Each case breaks one condition for using the record. A thread without a name is kept too, with
  // an empty name, so that the next call need not search the index again just to find nothing.
  const Case cases[] = {
      {"the time moved", "t-a", old + std::chrono::seconds(1), {{"t-a", "Omega"}}, true},
      {"another thread", "t-b", old, {{"t-b", "Beta"}}, true},
      {"a thread without a name", "t-none", old, {}, true},
      {"a file changed moments ago", "t-a", std::nullopt, {{"t-a", "Omega"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(R"({"id":"t-a","thread_name":"Omega"})" "\n" R"({"id":"t-b","thread_name":"Beta"})" "\n", c.time);
    // Every case starts from the record for "t-a", so that the result of one case cannot help or
    // spoil the next.
    kept = before;
    md = LoadCodexProjectsFor(home, {}, c.thread, &kept);
    EXPECT_EQ(md.SessionIndexNames, c.names);
    ASSERT_EQ(kept.has_value(), c.keeps);
    if (!c.keeps) continue;
    EXPECT_EQ(kept->Thread, c.thread);
    EXPECT_EQ(kept->Name, c.names.empty() ? "" : c.names.begin()->second);
    // Kept again, the same file now answers from the record.
    auto again = kept;
    EXPECT_EQ(LoadCodexProjectsFor(home, {}, c.thread, &again).SessionIndexNames, c.names);
    EXPECT_EQ(again, kept);
  }
  // No index at all: no name, nothing kept.
  ASSERT_TRUE(platform::RemoveFile(index));
  // A record from when the index existed is handed in on purpose: it must neither supply the name
  // nor survive the call.
  kept = before;
  EXPECT_TRUE(LoadCodexProjectsFor(home, {}, "t-a", &kept).SessionIndexNames.empty());
  EXPECT_FALSE(kept.has_value());
}

// A long index is searched in pieces: a line across two pieces, a line longer than a piece and
// a last line without a line feed name the thread as a whole reading does.
TEST_F(CodexMetaTest, ALongIndexGivesTheNameAWholeReadingGives) {
  auto line = [](const std::string& id, const std::string& name) {
    return json::Marshal(Value{{"id", id}, {"thread_name", name}}) + "\n";
  };
  // 700 lines of roughly 40 bytes make close to 30 KB, so each copy pushes the wanted lines far
  // from the start of the index and from one another. No filler id equals "t-want", though all of
  // them share its "t-" beginning.
  std::string filler;
  for (int i = 0; i < 700; ++i) filler += line("t-" + std::to_string(i), "Thread " + std::to_string(i));
  struct Case {
    const char* name;
    std::string index;
  };
  const Case cases[] = {
      {"renamed across pieces", filler + line("t-want", "First") + filler + filler + line("t-want", "Second") + filler},
      {"a line longer than a piece", filler + line("t-want", std::string(40000, 'x')) + line("t-want", "After") + filler},
      {"a long name last", filler + line("t-want", "Before") + line("t-want", std::string(40000, 'y'))},
      {"the last line without a line feed", filler + line("t-want", "Before") + R"({"id":"t-want","thread_name":"Last"})"},
      {"a cut last line", filler + line("t-want", "Kept") + R"({"id":"t-want","thread_name":"Cu)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    homes.user().Write(".codex/session_index.jsonl", c.index);
    const auto whole = LoadCodexProjects(home, {});
    // The expected name comes from the whole reading, so that reading must have found one first;
    // at() below would otherwise throw.
    ASSERT_TRUE(whole.SessionIndexNames.contains("t-want"));
    auto md = LoadCodexProjectsFor(home, {}, "t-want");
    EXPECT_EQ(md.SessionIndexNames, (CodexMap<std::string>{{"t-want", whole.SessionIndexNames.at("t-want")}}));
  }
}

// The folder for the global state file and the session index is chosen once, by which folder holds
// a global state file. The index in "custom" is therefore ignored as long as that folder has no
// such file.
TEST_F(CodexMetaTest, FilesComeFromTheFirstFolderHoldingAGlobalState) {
  homes.user().Write("custom/session_index.jsonl", R"({"id":"t-custom","thread_name":"Custom"})" "\n");
  auto md = LoadCodexProjects(home, {homes.user().Path("custom")});
  EXPECT_EQ(md.ProjectsByID.size(), 2u);  // .codex holds the only global state file
  EXPECT_FALSE(md.SessionIndexNames.contains("t-custom"));

  // Being there is enough to be chosen. The broken file makes "custom" the folder for the index,
  // and the projects in ".codex" are not used in its place. The databases are looked for
  // separately, so the state database still comes from ".codex".
  homes.user().Write("custom/.codex-global-state.json", "{broken");
  md = LoadCodexProjects(home, {homes.user().Path("custom")});
  EXPECT_TRUE(md.ProjectsByID.empty());  // the chosen file does not decode: skipped whole
  EXPECT_EQ(md.SessionIndexNames, (CodexMap<std::string>{{"t-custom", "Custom"}}));
  EXPECT_EQ(md.StateDBPath, testutil::Native(codex + "/state_5.sqlite"));
}

TEST_F(CodexMetaTest, StateDatabaseProjectsEdgesAndThreads) {
  auto md = LoadCodexMetadata(home, {});
  // Two projects from the global state file plus "proj-db", which only the database brings;
  // "proj-app" is in both and is merged. Checked first because the operator[] lookups below would
  // add missing keys.
  ASSERT_EQ(md.ProjectsByID.size(), 3u);
  const auto& app = md.ProjectsByID["proj-app"];
  EXPECT_EQ(app.Name, "App");  // the database's name wins
  // The merged project carries both roots, where the global state file alone gave one.
  EXPECT_EQ(app.RootPaths, (Strings{testutil::Native(home + "/repos/app"), testutil::Native(home + "/repos/app-extra")}));
  EXPECT_EQ(md.ProjectsByID["proj-db"].RootPaths, Strings{testutil::Native(home + "/repos/dbproj")});
  EXPECT_EQ(md.ProjectsByPath[testutil::Native(home + "/repos/app-extra")].ID, "proj-app");
  // The map by path holds copies of the projects, so the entry of a root already known from the
  // file has to be replaced when the database adds a second root. Otherwise a lookup by path would
  // still see a project with one root, and its key would be chosen differently.
  EXPECT_EQ(md.ProjectsByPath[testutil::Native(home + "/repos/app")].RootPaths.size(), 2u);

  EXPECT_EQ(md.ParentByChild["t-child"], "t-root");  // the first edge wins
  EXPECT_EQ(md.ParentByChild["t-grand"], "t-child");   // from the source column
  EXPECT_EQ(md.ParentByChild["t-attached"], "t-root");
  EXPECT_FALSE(md.ParentByChild.contains("t-self"));
  EXPECT_FALSE(md.ParentByChild.contains("t-orphan"));

  // Also guards the lookups below, which would add an empty record for a missing id.
  ASSERT_EQ(md.Threads.size(), 8u);  // the blank id is dropped
  const auto& root = md.Threads["t-root"];
  EXPECT_EQ(root.CWD, testutil::Native(home + "/repos/app"));
  EXPECT_EQ(root.Title, "Root thread title");
  EXPECT_EQ(root.CreatedAt, 1735984800);
  EXPECT_EQ(root.UpdatedAt, 1735988400);
  EXPECT_EQ(root.TokensUsed, 1234);
  EXPECT_EQ(root.Model, "gpt-5-codex");
  EXPECT_EQ(root.GitBranch, "main");
  EXPECT_EQ(root.Source, "cli");
  EXPECT_EQ(root.ThreadSource, "user");
  EXPECT_FALSE(root.Archived);

  // Sub-agents inherit project and folder from their nearest ancestor with one.
  for (auto id : {"t-child", "t-grand"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(md.Threads[id].ProjectID, "proj-app");
    EXPECT_EQ(md.Threads[id].CWD, testutil::Native(home + "/repos/app"));
  }
  EXPECT_TRUE(md.Threads["t-child"].Archived);
  EXPECT_EQ(md.Threads["t-child"].Name, "Child name");
  EXPECT_EQ(md.Threads["t-grand"].ParentThreadID, "t-child");
  // Project and folder are inherited separately: this thread keeps a folder other than its
  // parent's "repos/app" while still taking the parent's project.
  EXPECT_EQ(md.Threads["t-attached"].CWD, testutil::Native(home + "/elsewhere"));
  EXPECT_EQ(md.Threads["t-attached"].ProjectID, "proj-app");
  EXPECT_EQ(md.Threads["t-self"].ParentThreadID, "");
  // "t-free" is listed as projectless only in the global state file, and its child takes that
  // over. "t-child" has no such ancestor and stays with its project.
  EXPECT_TRUE(md.Threads["t-free-child"].IsProjectless);
  EXPECT_FALSE(md.Threads["t-child"].IsProjectless);
}

TEST_F(CodexMetaTest, OlderDatabaseWithoutTheAttachedParentColumn) {
  // The table has no attached_thread_parent_id column, and there are no tables for projects or
  // spawn edges. A query naming the missing column would fail as a whole, so the thread can only
  // appear if the reader copes without it. The parent then comes from the JSON in the source
  // column.
  testing::BuildDatabase(homes.user().Path("old/state_1.sqlite"),
                         "CREATE TABLE threads (id TEXT, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, "
                         "cwd TEXT, name TEXT, title TEXT, first_user_message TEXT, tokens_used INTEGER, model TEXT, "
                         "git_origin_url TEXT, git_branch TEXT, archived INTEGER, project_id TEXT, source TEXT, "
                         "thread_source TEXT);"
                         "INSERT INTO threads (id, title, source) VALUES ('t-a', 'A', "
                         "'{\"subagent\":{\"thread_spawn\":{\"parent_thread_id\":\"t-p\"}}}');");
  auto md = LoadCodexMetadata(home, {homes.user().Path("old")});
  ASSERT_EQ(md.Threads.size(), 1u);  // the missing projects and edges tables only drop their step
  EXPECT_EQ(md.Threads["t-a"].ParentThreadID, "t-p");
  EXPECT_EQ(md.Threads["t-a"].Title, "A");
  EXPECT_EQ(md.ProjectsByID.size(), 2u);  // from the global state file
}

TEST_F(CodexMetaTest, MissingOrFailingToolLeavesOnlyTheFiles) {
  testutil::TempDir bin;
  // The rule with an empty `when` applies to every statement, so this tool starts and then fails.
  // The "empty" folder covers the other case, in which no tool is found at all.
  testing::FakeSQLite(bin, "fail",
                      {{"rules", Value::array({{{"when", ""}, {"fail", true}}})},
                       {"stderr", "Error: unable to open database\n"}});
  ASSERT_TRUE(platform::MkdirAll(bin.Path("empty")));
  for (auto dir : {"empty", "fail"}) {
    SCOPED_TRACE(dir);
    ScopedSQLiteToolReader toolReader;  // the runs counted, refused or taken away are the tool's
    testutil::ScopedEnv env;
    env.Set("PATH", bin.Path(dir));
    auto md = LoadCodexMetadata(home, {});
    // The path is still filled in, because the database is chosen by its file name before anything
    // tries to open it. A path being set therefore does not mean that rows were read.
    EXPECT_EQ(md.StateDBPath, testutil::Native(codex + "/state_5.sqlite"));
    EXPECT_EQ(md.ProjectsByID.size(), 2u);
    EXPECT_EQ(md.SessionIndexNames.size(), 5u);
    EXPECT_TRUE(md.Threads.empty());
    EXPECT_TRUE(md.ParentByChild.empty());
  }
}

TEST_F(CodexMetaTest, NoCodexFolderGivesEmptyMetadata) {
  // A second set of homes is needed, since SetUp has already put a ".codex" folder into the first.
  testutil::TestHomes other;
  auto md = LoadCodexMetadata(other.user_home(), {other.user().Path("nowhere")});
  EXPECT_EQ(md.UserHome, other.user_home());
  EXPECT_EQ(md.StateDBPath, "");
  EXPECT_TRUE(md.ProjectsByID.empty());
  EXPECT_TRUE(md.Threads.empty());
  auto r = md.ResolveProject("t-1", "");
  EXPECT_EQ(r.Project.Key, "general");
  EXPECT_EQ(r.Project.Name, "general");
}

TEST_F(CodexMetaTest, RootThreadWalk) {
  auto md = LoadCodexMetadata(home, {});
  // The surrounding spaces are trimmed, then the walk goes from "t-grand" over "t-child" to
  // "t-root".
  EXPECT_EQ(md.ResolveRootThreadID(" t-grand "), "t-root");
  EXPECT_EQ(md.ResolveRootThreadID("t-root"), "t-root");
  EXPECT_EQ(md.ResolveRootThreadID("t-free-child"), "t-free");  // an ancestor without a record
  // The two threads name each other as parent. From "t-loop-a" the walk reaches "t-loop-b", sees
  // that the next step would return to the start, and stays where it is.
  EXPECT_EQ(md.ResolveRootThreadID("t-loop-a"), "t-loop-b");   // a cycle stops at the repeat
  EXPECT_EQ(md.ResolveRootThreadID("  "), "");

  CodexMetadata chain;
  // Twelve edges link c0 to c12, four more than the walk may take, so the answer is c8 and not the
  // real top. Only the parent map is filled, as the walk needs no thread records.
  for (int i = 0; i < 12; ++i) chain.ParentByChild["c" + std::to_string(i)] = "c" + std::to_string(i + 1);
  EXPECT_EQ(chain.ResolveRootThreadID("c0"), "c8");  // at most 8 steps
}

TEST_F(CodexMetaTest, MatchProjectByPathWalksUpToTheRoot) {
  auto md = LoadCodexMetadata(home, {});
  // The walk goes from "x" to "src" to "app-extra", where an exact match ends it. Each level is
  // compared whole, which is why "repos/application" below does not fall to "repos/app".
  EXPECT_EQ(md.MatchProjectByPath(testutil::Native(home + "/repos/app-extra/src/x/"))->ID, "proj-app");
  EXPECT_EQ(md.MatchProjectByPath(" " + testutil::Native(home + "/repos/dbproj "))->ID, "proj-db");
  EXPECT_FALSE(md.MatchProjectByPath(testutil::Native(home + "/repos/application")).has_value());
  EXPECT_FALSE(md.MatchProjectByPath("  ").has_value());
  // With no projects there is nothing to match, and the answer has to be empty rather than a walk
  // that never ends at the root folder.
  EXPECT_FALSE(CodexMetadata{}.MatchProjectByPath("/x").has_value());
}

TEST_F(CodexMetaTest, ResolveProject) {
  auto md = LoadCodexMetadata(home, {});
  const std::string scratch = homes.user().Path("Documents/Codex/2025-01-04");
  const std::string dbFolder = home + "/repos/dbproj/x";
  struct Case {
    const char* name;
    std::string thread;
    std::string cwd;
    std::string key;
    std::string projectName;
    std::string workspace;
    std::string title;
  };
  // The codex key appears only where the project has several roots. "proj-app" has two once the
  // database is merged, so it gets "codex:proj-app" even inside a git repository; "proj-one" has
  // one, so the repository gives the key and Codex only the name. Being projectless comes before
  // any claim on the folder: "t-free" in "repos/app" is still "general". The folder "dbproj" is
  // not a repository, so its expected key is taken from the detection itself.
  const Case cases[] = {
      {"two roots give the codex key even in a git repository", "t-root", "", "codex:proj-app", "App",
       home + "/repos/app", "Root thread title"},
      {"sub-agent inherits the project", "t-grand", "", "codex:proj-app", "App", home + "/repos/app", ""},
      {"record name before the index", "t-child", "", "codex:proj-app", "App", home + "/repos/app", "Child name"},
      {"assignment of a thread without a record", "t-assigned", home + "/repos/one/sub", "github.com/acme/one", "One",
       home + "/repos/one/sub", "Assigned thread"},
      {"folder claimed by a database project", "t-none", dbFolder, project::Detect(dbFolder).Key, "DB Only", dbFolder,
       ""},
      {"projectless thread without a title", "t-free", home + "/repos/app", "general", "general", home + "/repos/app",
       ""},
      {"projectless parent, folder of a project", "t-free-child", "", "general", "临时会话 · Scratch work",
       home + "/repos/app", "Scratch work"},
      {"dated scratch folder", "t-scratch", scratch + "/notes", "general", "临时会话 · Quick question",
       scratch + "/notes", "Quick question"},
      {"the home folder is a scratch folder", "t-home", home + "/", "general", "general", home, ""},
      {"no project and no folder", "t-loose", "", "general", "临时会话 · Loose chat", "", "Loose chat"},
      {"an ordinary folder", "t-plain", home + "/repos/plain", "plain", "plain", home + "/repos/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = md.ResolveProject(c.thread, c.cwd);
    EXPECT_EQ(r.Project.Key, c.key);
    EXPECT_EQ(r.Project.Name, c.projectName);
    EXPECT_EQ(r.Project.WorkspacePath, testutil::Native(c.workspace));
    EXPECT_EQ(r.Thread.Name, c.title);
  }

  // A codex key does not cost the project its git details: branch and repository are still filled
  // in from the folder.
  auto root = md.ResolveProject("t-root", "").Project;
  EXPECT_EQ(root.GitBranch, "main");
  EXPECT_FALSE(root.GitRepo.empty());
  // The index holds 90 characters for this thread, and the resolved title is cut to 80.
  EXPECT_EQ(md.ResolveProject("t-long", "").Thread.Name, std::string(80, 'x'));
  // A projectless thread never takes the project of its folder.
  EXPECT_EQ(md.ResolveProject("t-free", testutil::Native(home + "/repos/app-extra")).Project.Key, "general");
}

// What the hook takes from the state database for one thread: its parent, its root, and the
// root's project and title. The narrow read must give what the whole database gives.
struct HookView {
  // Flattened to strings so that a single comparison covers everything, and two views that differ
  // in containers or in unrelated threads can still be equal.
  std::string parent, root, key, name, path, repo, branch, title;
  bool operator==(const HookView&) const = default;
};

// Lets a failed comparison print each field by name, so the one that differs can be seen.
std::ostream& operator<<(std::ostream& os, const HookView& v) {
  return os << "parent=" << v.parent << " root=" << v.root << " key=" << v.key << " name=" << v.name
            << " path=" << v.path << " repo=" << v.repo << " branch=" << v.branch << " title=" << v.title;
}

HookView ViewOf(const CodexMetadata& md, const std::string& id) {
  HookView v;
  // The thread's own record is asked first and the parent map only if that gives nothing, which
  // covers threads without a record. at() or operator[] would not do here: `md` is const and the
  // id may be unknown.
  if (auto it = md.Threads.find(id); it != md.Threads.end()) v.parent = it->second.ParentThreadID;
  if (v.parent.empty()) {
    if (auto it = md.ParentByChild.find(id); it != md.ParentByChild.end()) v.parent = it->second;
  }
  v.root = md.ResolveRootThreadID(id);
  // Project and title are asked for the root and not for the thread itself, so a sub-agent's view
  // shows its root's title. The folder is left empty so that only what the metadata holds can
  // decide.
  auto resolved = md.ResolveProject(v.root, "");
  v.key = resolved.Project.Key;
  v.name = resolved.Project.Name;
  v.path = resolved.Project.WorkspacePath;
  v.repo = resolved.Project.GitRepo;
  v.branch = resolved.Project.GitBranch;
  v.title = resolved.Thread.Name;
  return v;
}

class CodexAncestryTest : public CodexMetaTest {
 protected:
  testutil::TempDir bin;
  std::string log = bin.Path("runs.log");
  ScopedSQLiteToolReader toolReader;  // the runs counted, refused or taken away are the tool's
  testutil::ScopedEnv env;

  void SetUp() override {
    // The base fixture goes first, so the files and the database exist before PATH is switched to
    // the logging tool.
    CodexMetaTest::SetUp();
    testing::LoggingSQLite(bin, log);
    env.Set("PATH", bin.Path("bin"));
  }

  // Compares the narrow read with the whole database for each id; one sqlite3 run per read.
  void ExpectSameAsWholeDatabase(const std::vector<std::string>& ids, const std::vector<std::string>& extra = {}) {
    // Read once, before any counting. That read is logged as well, so the runs of each narrow read
    // are taken as a difference from the count just before it.
    const CodexMetadata whole = LoadCodexMetadata(home, extra);
    for (const auto& id : ids) {
      SCOPED_TRACE("thread " + id);
      // A fresh projects-only view for every id: the narrow read merges into what it is given, and
      // rows left from the previous id could hide a thread that this read failed to fetch.
      CodexMetadata narrow = LoadCodexProjects(home, extra);
      int before = testing::CountRuns(log);
      ASSERT_TRUE(loadCodexThreadAncestry(narrow, id));
      EXPECT_EQ(testing::CountRuns(log) - before, 1);
      EXPECT_EQ(ViewOf(narrow, id), ViewOf(whole, id));
      EXPECT_EQ(narrow.ProjectsByID.size(), whole.ProjectsByID.size());
      EXPECT_EQ(narrow.ProjectsByPath.size(), whole.ProjectsByPath.size());
    }
  }
};

TEST_F(CodexAncestryTest, OneRunGivesWhatTheWholeDatabaseGives) {
  // Includes ids the database cannot place: an unknown thread, one without a record, one that is
  // its own parent, a cycle and the blank id. For these, too, the narrow read has to answer true
  // and agree, not decline.
  ExpectSameAsWholeDatabase({"t-root", "t-child", "t-grand", "t-attached", "t-self", "t-free-child", "t-loop-a",
                             "t-loop-b", "t-orphan", "t-unknown", "t-free", ""});

  // The database changes between two calls: a new edge moves the root above t-root.
  testing::BuildDatabase(codex + "/state_5.sqlite",
                         "INSERT INTO thread_spawn_edges VALUES ('t-top', 't-root');"
                         "INSERT INTO threads (id, cwd, project_id) VALUES ('t-top', '" + home + "/repos/one', 'proj-one');");
  // The helper reads the whole database again, so its expectations follow the rows just added.
  ExpectSameAsWholeDatabase({"t-grand", "t-root", "t-top"});
  // Pins the answer itself. Without it, the comparison would also pass if both readers had missed
  // the new edge.
  EXPECT_EQ(ViewOf(LoadCodexMetadata(home, {}), "t-grand").root, "t-top");
}

// A chain longer than every walk: the root is 8 steps up, its project comes from an ancestor
// 12 steps above the root, seen through the inheritance of the root's ancestors.
TEST_F(CodexAncestryTest, DeepChainsAndOlderSchemas) {
  std::string sql =
      "CREATE TABLE projects (id TEXT, name TEXT, position INTEGER);"
      "CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER);"
      "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);"
      "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, "
      "cwd TEXT, name TEXT, title TEXT, first_user_message TEXT, tokens_used INTEGER, model TEXT, "
      "git_origin_url TEXT, git_branch TEXT, archived INTEGER, project_id TEXT, source TEXT, thread_source TEXT);"
      "INSERT INTO projects VALUES ('proj-deep', 'Deep', 1);";
  // Records exist for d0 to d29, while d30 is only named as the parent of d29. The one project
  // sits at d20 and the one folder at d14, so whatever d0 shows for either has to be inherited
  // over a long way.
  for (int i = 0; i < 30; ++i) {
    std::string id = "d" + std::to_string(i);
    std::string parent = "d" + std::to_string(i + 1);
    std::string project = i == 20 ? "proj-deep" : "";
    std::string cwd = i == 14 ? home + "/repos/plain" : "";
    // Alternate the parent's source: an edge, then the source column's spawn parent.
    std::string source = i % 2 ? R"({"subagent":{"thread_spawn":{"parent_thread_id":")" + parent + R"("}}})" : "exec";
    sql += "INSERT INTO threads (id, cwd, project_id, source, title) VALUES ('" + id + "', '" + cwd + "', '" + project +
           "', '" + source + "', 'Deep " + id + "');";
    // Even threads get their parent from an edge and odd ones from the source column, so the
    // narrow read has to switch between the two at each step; following only one kind would stop
    // after at most one step.
    if (i % 2 == 0) sql += "INSERT INTO thread_spawn_edges VALUES ('" + parent + "', '" + id + "');";
  }
  testing::BuildDatabase(homes.user().Path("deep/state_1.sqlite"), sql);
  ExpectSameAsWholeDatabase({"d0", "d3", "d8", "d20", "d29", "d30"}, {homes.user().Path("deep")});
  auto whole = LoadCodexMetadata(home, {homes.user().Path("deep")});
  // Eight steps up from d0, the limit of the walk, although the chain goes on to d30.
  EXPECT_EQ(ViewOf(whole, "d0").root, "d8");
  EXPECT_EQ(ViewOf(whole, "d0").name, "Deep");  // from the ancestor 20 steps up

  // A database without the projects table cannot be read narrowly: false, nothing merged, and
  // the caller reads the whole database instead.
  testing::BuildDatabase(homes.user().Path("old/state_1.sqlite"),
                         "CREATE TABLE threads (id TEXT, source TEXT);"
                         "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);");
  CodexMetadata md = LoadCodexProjects(home, {homes.user().Path("old")});
  EXPECT_FALSE(loadCodexThreadAncestry(md, "t-a"));
  EXPECT_TRUE(md.Threads.empty());
  EXPECT_TRUE(md.ParentByChild.empty());
  // The two projects of the global state file are still there, so the caller can go on to the
  // whole read with the same view.
  EXPECT_EQ(md.ProjectsByID.size(), 2u);
  // An id that cannot be quoted never reaches a query.
  md = LoadCodexProjects(home, {});
  int before = testing::CountRuns(log);
  // The explicit length 3 takes in the control character after "t-". The refusal comes before the
  // tool is started, as the unchanged count shows.
  EXPECT_FALSE(loadCodexThreadAncestry(md, std::string("t-\x01", 3)));
  EXPECT_EQ(testing::CountRuns(log), before);
}

// Everything a read merged, field by field, so that two reads can be compared whole.
std::string Dump(const CodexMetadata& md) {
  std::string out;
  for (const auto& [id, t] : md.Threads) {
    // Each record is written as a JSON array, which keeps neighbouring fields apart: a value
    // moving from one field to the next cannot give the same text. The maps are ordered, so equal
    // content gives equal dumps.
    out += json::Marshal(Value{id, t.RolloutPath, t.CWD, t.Name, t.Title, t.FirstUserMessage, t.Model, t.GitOriginURL,
                               t.GitBranch, t.Source, t.ThreadSource, t.ProjectID, t.ParentThreadID, t.CreatedAt,
                               t.UpdatedAt, t.TokensUsed, t.Archived, t.IsProjectless}) + "\n";
  }
  for (const auto& [child, parent] : md.ParentByChild) out += "edge " + child + " <- " + parent + "\n";
  for (const auto& [id, p] : md.ProjectsByID) out += "project " + id + " " + p.Name + " " + str::Join(p.RootPaths, ",") + "\n";
  for (const auto& [root, p] : md.ProjectsByPath) out += "root " + root + " " + p.ID + "\n";
  return out;
}

// A later call reads the threads an earlier read reached by id. Whatever changed in between,
// that read either gives exactly what a new walk gives on the changed database (rows, parents,
// projects) or declines, and it declines only when the walk now reaches a thread not kept.
TEST_F(CodexAncestryTest, KeptThreadsGiveWhatANewWalkGives) {
  // Each run is logged as a walk or a read by id.
  testing::FakeSQLite(bin, "bin",
                      {{"log", log},
                       {"rules", Value::array({{{"when", "RECURSIVE"}, {"line", "walk"}}, {{"when", ""}, {"line", "kept"}}})}});
  const Strings ids = {"t-root", "t-child", "t-grand", "t-attached", "t-self", "t-free-child", "t-loop-a",
                       "t-orphan", "t-unknown", "t-free"};
  std::map<std::string, Strings> kept;
  for (const auto& id : ids) {
    CodexMetadata md = LoadCodexProjects(home, {});
    // The first, full walk fills the list that later reads start from, with the asked id at the
    // front.
    ASSERT_TRUE(loadCodexThreadAncestry(md, id, &kept[id]));
    ASSERT_FALSE(kept[id].empty());
    EXPECT_EQ(kept[id].front(), id);
  }
  // "t-other" is in the list although the first edge makes "t-root" the parent of "t-child": the
  // walk takes in every parent on record. A later read can then still answer when an edge is
  // removed and another parent takes its place.
  EXPECT_EQ(kept["t-grand"], (Strings{"t-grand", "t-child", "t-other", "t-root"}));
  EXPECT_EQ(kept["t-orphan"], Strings{"t-orphan"});  // its edge's blank parent is no thread

  const std::string db = codex + "/state_5.sqlite";
  struct Change {
    const char* name;
    const char* sql;
    Strings declined;  // the ids whose kept threads no longer hold the ancestry
  };
  // The changes add up in one database, so their order matters. "t-free" and "t-free-child" are
  // declined under the new root only because an earlier change put "t-free" below "t-root", and
  // "t-attached" is not, because it has moved to "t-loop-a" by then. Changes that only alter rows
  // or shorten the ancestry never decline, as every thread needed is already kept.
  const std::vector<Change> changes = {
      {"nothing", "", {}},
      {"titles renamed, a model changed, tokens counted",
       "UPDATE threads SET name = 'Renamed root', title = 'New title', model = 'gpt-6', tokens_used = 99 "
       "WHERE id IN ('t-root', 't-child');",
       {}},
      {"a project renamed and a root moved",
       "UPDATE projects SET name = 'App renamed' WHERE id = 'proj-app';"
       "UPDATE project_roots SET path = '{{HOME}}/repos/moved' WHERE project_id = 'proj-app' AND position = 1;",
       {}},
      {"a thread's project and folder changed", "UPDATE threads SET project_id = 'proj-db', cwd = '' WHERE id = 't-root';",
       {}},
      {"a missing thread appears without a parent",
       "INSERT INTO threads (id, cwd, name) VALUES ('t-unknown', '{{HOME}}/repos/plain', 'Late row');", {}},
      {"a parent edge added late", "INSERT INTO thread_spawn_edges VALUES ('t-root', 't-free');",
       {"t-free", "t-free-child"}},
      {"an attached parent changed", "UPDATE threads SET attached_thread_parent_id = 't-loop-a' WHERE id = 't-attached';",
       {"t-attached"}},
      {"a new root above the old", "INSERT INTO thread_spawn_edges VALUES ('t-top', 't-root');",
       {"t-root", "t-child", "t-grand", "t-free", "t-free-child"}},
      {"an edge removed, a row deleted",
       "DELETE FROM thread_spawn_edges WHERE parent_thread_id = 't-other';DELETE FROM threads WHERE id = 't-child';", {}},
      {"a source parent blanked",
       "UPDATE threads SET source = 'exec' WHERE id = 't-grand';", {}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    if (*change.sql) testing::BuildDatabase(db, str::ReplaceAll(change.sql, "{{HOME}}", home));
    for (const auto& id : ids) {
      SCOPED_TRACE("thread " + id);
      CodexMetadata walked = LoadCodexProjects(home, {});
      Strings walkReached;
      {
        // The reference walk needs no log: the real tool, one process start the fewer.
        testutil::ScopedEnv real;
        // PATH is changed only within this block, so the reference walk leaves no line in the log
        // and the reads below find the logging tool again.
        real.Set("PATH", platform::DirName(testing::RealSQLite()));
        ASSERT_TRUE(loadCodexThreadAncestry(walked, id, &walkReached));
      }
      // The order matters: the round without projects overwrites the projects of `walked`, which
      // the round with projects still needs as the database gave them.
      for (bool withProjects : {true, false}) {
        CodexMetadata md = LoadCodexProjects(home, {});
        const std::string before = Dump(md);
        Strings reached;
        (void)platform::RemoveAll(log);
        bool answered = loadCodexKeptAncestry(md, id, kept[id], withProjects, &reached);
        // Exactly one line, and not "walk": the read makes a single run by id, and even when it
        // has to decline it does not start a walk of its own.
        EXPECT_EQ(platform::ReadFile(log).value_or(""), "kept\n");
        bool declined = std::find(change.declined.begin(), change.declined.end(), id) != change.declined.end();
        EXPECT_EQ(answered, !declined);
        if (!answered) {
          // Declining must leave the view as it was, because the caller goes on to use the same
          // view for a new read.
          EXPECT_EQ(Dump(md), before);
          continue;
        }
        EXPECT_EQ(reached, walkReached);
        if (withProjects) {
          EXPECT_EQ(ViewOf(md, id), ViewOf(walked, id));
          EXPECT_EQ(Dump(md), Dump(walked));
        } else {
          // The same threads; the projects only as the files name them.
          CodexMetadata filesOnly = LoadCodexProjects(home, {});
          // Both sides get the projects of the files, so the dump compares threads and edges
          // alone. Their rows must be the same whether or not projects were asked for.
          md.ProjectsByID = filesOnly.ProjectsByID;
          md.ProjectsByPath = filesOnly.ProjectsByPath;
          walked.ProjectsByID = filesOnly.ProjectsByID;
          walked.ProjectsByPath = filesOnly.ProjectsByPath;
          EXPECT_EQ(Dump(md), Dump(walked));
        }
      }
      // What the next call keeps is what a new walk reaches.
      kept[id] = walkReached;
    }
  }

  // Kept threads of another thread, of none, or an id that cannot be quoted are never read.
  CodexMetadata md = LoadCodexProjects(home, {});
  (void)platform::RemoveAll(log);
  // The list for "t-root" does not begin with "t-grand", the second list is empty, and the third
  // holds an id with a control character. Each is refused before a run, and since the log was
  // removed just above, the missing file proves it.
  EXPECT_FALSE(loadCodexKeptAncestry(md, "t-grand", kept["t-root"], true));
  EXPECT_FALSE(loadCodexKeptAncestry(md, "t-grand", {}, true));
  EXPECT_FALSE(loadCodexKeptAncestry(md, "t-grand", {"t-grand", std::string("t-\x01", 3)}, true));
  EXPECT_FALSE(platform::Exists(log));
}

TEST(CodexHistoryTurns, TurnsAndItemsOfTheWindow) {
  testutil::TestHomes homes;
  const std::string db = homes.user().Path(".codex/thread_history_2.sqlite");
  testing::BuildDatabase(db, Fixture("history.sql"));

  // The quote in the first id has to be escaped for SQL or the statement would break, and the
  // blank id is skipped. "h-zero" yields nothing for this limit, so the map has a single entry: a
  // thread without turns gets no empty list.
  auto turns = LoadCodexHistoryTurns(db, {"h'quote", "  ", "h-zero"}, 1'700'000'000);
  ASSERT_EQ(turns.size(), 1u);
  const auto& list = turns["h'quote"];
  // Guards the two indexed accesses below, and the order of the list is the rollout order.
  ASSERT_EQ(list.size(), 2u);

  const auto& a = list[0];
  EXPECT_EQ(a.TurnID, "turn-a");
  EXPECT_EQ(a.Ordinal, 1);
  EXPECT_EQ(a.Status, "interrupted");
  EXPECT_EQ(a.Timestamp, FromUnix(1735984860));
  EXPECT_EQ(a.DurationMs, 60000);
  EXPECT_EQ(a.Prompt, "fix the login");  // the injected environment block is not the prompt
  EXPECT_EQ(a.Response, "Fixed the login.");
  EXPECT_EQ(a.ToolsUsed, (Strings{"shell", "fs:write", "fileChange", "web_search", "dynamicToolCall"}));
  EXPECT_EQ(a.FilesTouched, (Strings{"/repo/login.go", "/repo/a.go", "/repo/b.go"}));

  const auto& b = list[1];
  EXPECT_EQ(b.TurnID, "turn-b");
  EXPECT_EQ(b.Status, "completed");
  EXPECT_EQ(b.Timestamp, FromUnix(1735984900));  // not completed: the start time
  EXPECT_EQ(b.DurationMs, 0);
  EXPECT_EQ(b.Prompt, "");
  EXPECT_EQ(b.Response, "second note");  // only commentary: the latest one
  EXPECT_EQ(b.ToolsUsed, (Strings{"lookup", "fs:write"}));
  EXPECT_EQ(b.FilesTouched, Strings{"/repo/big.go"});  // long arguments cut to their paths

  // With the limit at 0 the turns of "h-zero" are let through, including the one for which the
  // database holds no time. Such a turn carries Time{}, which callers have to tell apart from a
  // real moment.
  auto zero = LoadCodexHistoryTurns(db, {"h-zero"}, 0);
  ASSERT_EQ(zero["h-zero"].size(), 2u);
  EXPECT_EQ(zero["h-zero"][0].Timestamp, Time{});
  EXPECT_EQ(zero["h-zero"][0].Status, "completed");
  EXPECT_EQ(zero["h-zero"][1].Timestamp, FromUnix(1735984000));  // completed_at 0: the start time
  EXPECT_EQ(zero["h-zero"][1].Status, "failed");
}

TEST(CodexHistoryTurns, FallbackStatementWhenTheToolLacksJSONFunctions) {
  testutil::TestHomes homes;
  const std::string db = homes.user().Path("h/thread_history_1.sqlite");
  testing::BuildDatabase(db, Fixture("history.sql"));
  testutil::TempDir bin;
  // Refuses the statement that reshapes items inside the database.
  testing::FakeSQLite(bin, "bin", {{"rules", Value::array({{{"when", "json_group_array"}, {"fail", true}}})}});
  ScopedSQLiteToolReader toolReader;  // the runs counted, refused or taken away are the tool's
  testutil::ScopedEnv env;
  env.Set("PATH", bin.Path("bin"));
  // The refused statement is followed by a simpler one within the same call, so the caller sees
  // complete turns and no sign of the failure.
  auto turns = LoadCodexHistoryTurns(db, {"h'quote"}, 1'700'000'000);
  ASSERT_EQ(turns["h'quote"].size(), 2u);
  const auto& a = turns["h'quote"][0];
  // Files and tools have to equal those of the test above, which reads the same fixture with the
  // full statement. A change to that fixture therefore affects both tests.
  EXPECT_EQ(a.FilesTouched, (Strings{"/repo/login.go", "/repo/a.go", "/repo/b.go"}));
  // Without the reshaping the other kinds come without a body; tools need none.
  EXPECT_EQ(a.ToolsUsed, (Strings{"shell", "fs:write", "fileChange", "web_search", "dynamicToolCall"}));
  EXPECT_EQ(turns["h'quote"][1].FilesTouched, Strings{"/repo/big.go"});
}

TEST(CodexHistoryTurns, NothingToReadGivesAnEmptyMap) {
  testutil::TestHomes homes;
  const std::string db = homes.user().Path("thread_history_1.sqlite");
  testing::BuildDatabase(db, Fixture("history.sql"));
  // In each of these calls one thing is missing: the path, the ids, a usable id, the database file
  // or the tool. None of them reports an error, so an empty map does not tell a caller which it
  // was.
  EXPECT_TRUE(LoadCodexHistoryTurns("", {"h-zero"}, 0).empty());
  EXPECT_TRUE(LoadCodexHistoryTurns(db, {}, 0).empty());
  EXPECT_TRUE(LoadCodexHistoryTurns(db, {" ", "bad\nid"}, 0).empty());  // no usable id: no query
  EXPECT_TRUE(LoadCodexHistoryTurns(homes.user().Path("missing.sqlite"), {"h-zero"}, 0).empty());
  ScopedSQLiteToolReader toolReader;  // the runs counted, refused or taken away are the tool's
  testutil::ScopedEnv env;
  // The folder is never created, so no tool can be found on PATH, while the database and the id
  // are the good ones from above. Only the missing tool can explain the empty result.
  env.Set("PATH", homes.user().Path("empty-bin"));
  EXPECT_TRUE(LoadCodexHistoryTurns(db, {"h-zero"}, 0).empty());
}

}  // namespace
}  // namespace tl::parser

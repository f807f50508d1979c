#include <gtest/gtest.h>

#include "base/strings.h"
#include "sync/sync.h"
#include "sync/test_support.h"

namespace tl::sync {
namespace {

using testing::Meta;
using testing::Summaries;

const Time kFallback = FromUnix(1'740'873'600);  // 2025-03-02T00:00:00Z

// Candidates under /tmp are never a workspace, so these homes live elsewhere.
struct homesOutsideTmp {
  testutil::ScopedEnv env;
  homesOutsideTmp() { env.Set("TMPDIR", "/var/tmp"); }
};

// A home with a repository (its root marked by .git) and an Antigravity conversation whose log
// is a fixture with @HOME@ and @REPO@ filled in.
class AntigravityHome : public ::testing::Test {
 protected:
  AntigravityHome() {
    homes.user().Write("work/repo/.git/HEAD", "ref: refs/heads/main\n");
    homes.user().Write("work/repo/src/pkg/main.go", "package pkg\n");
    homes.user().Write("notes/todo.txt", "x\n");
    ctx = newScanParseContext(homes.user_home());
  }
  std::string Home() const { return homes.user_home(); }
  std::string Repo() const { return testutil::Native(Home() + "/work/repo"); }
  // The fixture's placeholders sit inside JSON strings: a Windows path's backslashes are escaped.
  static std::string InJSON(const std::string& path) { return str::ReplaceAll(path, "\\", "\\\\"); }
  std::string Conversation(const std::string& fixture, const std::string& id) {
    std::string text = testing::ReadFixture(fixture);
    text = str::ReplaceAll(text, "@HOME@", InJSON(Home()));
    text = str::ReplaceAll(text, "@REPO@", InJSON(Repo()));
    return homes.user().Write(".gemini/antigravity/brain/" + id + "/.system_generated/logs/transcript.jsonl", text);
  }
  parsedFileResult Parse(const std::string& path, const parser::AntigravityMetadata* md = nullptr,
                         Time cutoff = Time{}) {
    auto r = parseAntigravityHistoryStream(path, cutoff, kFallback, md, config::Config{}, ctx.get());
    EXPECT_TRUE(r);
    return r.value_or(parsedFileResult{});
  }

  homesOutsideTmp base;
  testutil::TestHomes homes;
  std::shared_ptr<scanParseContext> ctx;
};

TEST_F(AntigravityHome, TurnsAndTheWorkspaceFromPlannerPaths) {
  auto r = Parse(Conversation("antigravity/turns.jsonl", "conv-1"));
  EXPECT_EQ(r.Session.SessionID, "conv-1");
  const std::string file = Repo() + "/src/pkg/main.go";
  EXPECT_EQ(Summaries(r),
            (std::vector<std::string>{
                // Two inputs in a row merge; two finished responses sum tokens, the last text and
                // model win, and the time is the last record time.
                "sync-turn-1 2025-03-01T08:00:30Z p=second ask r=final tok=15/3/0/18 tools=edit_file files=" + file +
                    " proj=repo|repo model=gemini-b",
                // An input with nothing after it is a turn of its own, at the file's time.
                "sync-turn-2 2025-03-02T00:00:00Z p=third ask r= tok=0/0/0/0 tools= files= proj=repo|repo model=",
            }));
  // The paths under .gemini and /tmp were passed over; the repository root was found upward.
  EXPECT_EQ(r.Session.events().at(0).Project_.WorkspacePath, Repo());
  EXPECT_EQ(Meta(r.Session.events().at(0), "conversation_title"), "");
}

TEST_F(AntigravityHome, WorkspacePrecedenceAndMetadataMembers) {
  // A workspace the records name beats tool-call paths and is not walked up.
  auto r = Parse(Conversation("antigravity/record_cwd.jsonl", "conv-2"));
  ASSERT_EQ(r.Session.events().size(), 1u);
  EXPECT_EQ(r.Session.events()[0].Project_.WorkspacePath, testutil::Native(Repo() + "/src"));

  // The metadata's workspace beats both; its members are copied, "outside-of-project" is not.
  auto md = parser::newAntigravityMetadata();
  parser::AntigravityConversationMeta conv;
  conv.ConversationID = "conv-2";
  conv.Title = "Where is it";
  conv.ProjectID = "outside-of-project";
  conv.ProjectName = "Elsewhere";
  conv.WorkspacePath = Home() + "/notes";
  conv.ParentConversationID = "root-conv";
  conv.AgentName = "researcher";
  md.Conversations["conv-2"] = conv;
  auto withMeta = Parse(Conversation("antigravity/record_cwd.jsonl", "conv-2"), &md);
  ASSERT_EQ(withMeta.Session.events().size(), 1u);
  const auto& ev = withMeta.Session.events()[0];
  EXPECT_EQ(ev.Project_.WorkspacePath, testutil::Native(Home() + "/notes"));
  EXPECT_EQ(Meta(ev, "conversation_title"), "Where is it");
  EXPECT_EQ(Meta(ev, "antigravity_project_id"), "");
  EXPECT_EQ(Meta(ev, "parent_conversation_id"), "root-conv");
  EXPECT_EQ(Meta(ev, "subagent_name"), "researcher");

  md.Conversations["conv-2"].ProjectID = "proj-7";
  auto withID = Parse(Conversation("antigravity/record_cwd.jsonl", "conv-2"), &md);
  EXPECT_EQ(Meta(withID.Session.events().at(0), "antigravity_project_id"), "proj-7");
  EXPECT_EQ(Meta(withID.Session.events().at(0), "antigravity_project_name"),
            md.ResolveProject("conv-2", "").Conversation.ProjectName);
}

TEST_F(AntigravityHome, CutoffAndContent) {
  auto path = Conversation("antigravity/turns.jsonl", "conv-3");
  // The first turn lies before the cut-off; the second, timed by the file, does not.
  auto r = Parse(path, nullptr, *ParseRFC3339("2025-03-01T12:00:00Z"));
  ASSERT_EQ(r.Session.events().size(), 1u);
  EXPECT_EQ(r.Session.events()[0].TurnID, "sync-turn-2");
  EXPECT_TRUE(r.SkippedBeforeCutoff);

  // An input whose cleaned prompt is empty opens a turn without content: no event, no skip.
  auto empty = homes.user().Write(".gemini/antigravity/brain/conv-4/.system_generated/logs/transcript.jsonl",
                                  "{\"type\":\"USER_INPUT\",\"content\":\"<USER_REQUEST></USER_REQUEST>\","
                                  "\"timestamp\":\"2025-03-01T08:00:00Z\"}\n");
  auto none = Parse(empty, nullptr, *ParseRFC3339("2025-03-01T12:00:00Z"));
  EXPECT_TRUE(none.Session.events().empty());
  EXPECT_FALSE(none.SkippedBeforeCutoff);
}

TEST_F(AntigravityHome, CandidateNormalisation) {
  struct Case {
    std::string candidate;
    std::string want;
  } cases[] = {
      {"\"" + InJSON(Repo()) + "/src/pkg/main.go\"", Repo()},
      {" '" + Repo() + "/src' ", Repo()},
      {Repo(), Repo()},
      {"relative/path.go", ""},
      {"", ""},
      {Home() + "/.codex/sessions/x.jsonl", ""},
      {Home() + "/.Gemini/antigravity", ""},
      {"/tmp", ""},
      {"/tmp/work/x.go", ""},
      {"/var/folders/ab/x", ""},
      // Inside the home without a marker: the folder itself (a file's folder); the home itself.
      {Home() + "/notes/todo.txt", testutil::Native(Home() + "/notes")},
      {Home() + "/notes/missing.txt", testutil::Native(Home() + "/notes")},
      {Home(), Home()},
      // Another machine's folder stays text: nothing under it is looked at.
      {"//fileserver/share/proj/a.go", "//fileserver/share/proj/a.go"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeAntigravityCandidatePathWithContext(c.candidate, ctx.get()), c.want) << c.candidate;
    EXPECT_EQ(normalizeAntigravityCandidatePathWithContext(c.candidate, nullptr),
              c.want == Home() ? Home() : c.want)
        << c.candidate;
  }
  std::shared_lock lock(ctx->repoRootMu);
  EXPECT_EQ(ctx->repoRootCache.at(testutil::Native(Repo() + "/src/pkg")), Repo());
}

TEST_F(AntigravityHome, RepoRootWalkAndExplicitWorkspace) {
  homes.user().Write("work/marked/.kestrel-metric.json", "{}");
  homes.user().Write("work/marked/a/b/c.txt", "x");
  EXPECT_EQ(resolveInferredRepoRootWithContext(testutil::Native(Home() + "/work/marked/a/b"), ctx.get()), testutil::Native(Home() + "/work/marked"));
  EXPECT_EQ(resolveInferredRepoRootWithContext("  ", ctx.get()), "");
  EXPECT_EQ(resolveInferredRepoRootWithContext(".", ctx.get()), "");

  parser::JSONDoc doc;
  struct Case {
    const char* record;
    const char* want;
  } cases[] = {
      {R"({"cwd":"/a/b/../c"})", "/a/c"},
      {R"({"workspaceRoots":["  ","/r1","/r2"]})", "/r1"},
      {R"({"payload":{"workspace_path":"/p"}})", "/p"},
      {R"({"payload":{"content":"x"}})", ""},
  };
  for (const auto& c : cases) {
    auto obj = doc.ParseObject(c.record);
    EXPECT_EQ(extractExplicitAntigravityWorkspace(obj), testutil::Native(c.want)) << c.record;
  }

  auto body = doc.ParseObject(R"({"toolCalls":[{"function":{"arguments":{"path":")" + InJSON(Repo()) + R"(/src"}}}]})");
  EXPECT_EQ(extractAntigravityWorkspaceFromPlanner(body, ctx.get()), Repo());
}

}  // namespace
}  // namespace tl::sync

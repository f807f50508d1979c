// Antigravity's hooks as Antigravity runs them, with its metadata where it keeps it: a project
// file under ~/.gemini/config/projects, a sub-agent descriptor in the conversation's brain folder
// and conversation_summaries.db (built here from SQL with the real sqlite3 tool). The Stop hook
// must be answered with {"decision":"allow"}. No reporting server is configured, so events stay
// in the queue.
#include <gtest/gtest.h>

#include "e2e.h"

namespace tl::e2e {
namespace {

// kRoot has a transcript and a row in the summaries database. kSub has neither, only a descriptor
// file stored under kRoot's folder.
constexpr const char* kRoot = "7d0c5a2e-41b8-4f0e-9b6a-2c8e5f1d3a90";
constexpr const char* kSub = "b43e9f10-6c2d-4a7e-8f15-90d2c4e6a1b7";

// "evt_" and 24 lower-case hex digits: the id of a folded sub-agent turn.
bool IsDeterministicID(const std::string& id) {
  // 4 + 24 = 28. The length is checked first, so substr(4) below cannot go out of range.
  if (id.size() != 28 || !id.starts_with("evt_")) return false;
  for (char c : id.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Each case gets fresh homes holding one project, one root conversation and one sub-agent. Tests
// run the hook as a separate process and then read the queue, so what one hook call passes to the
// next has to be on disk.
class AntigravityHookE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, because the project file, the descriptor and the database row all contain the
    // repository's path.
    repo_ = MakeGitRepo(homes_.user, "code/atlas", "git@github.com:acme/atlas.git", "main");
    // Supplies the display name "Atlas" for this folder. The project key expected later,
    // github.com/acme/atlas, matches the git remote instead.
    homes_.user.Write(".gemini/config/projects/atlas.json",
                      json::Marshal(json::Value{
                          {"id", "proj-atlas"},
                          {"name", "Atlas"},
                          {"projectResources", {{"resources", {{{"folderUri", "file://" + repo_}}}}}}}));
    // The path ties the sub-agent to its parent: the descriptor holds only its own id, and the
    // parents table created below stays empty.
    homes_.user.Write(std::string(".gemini/antigravity/brain/") + kRoot + "/.system_generated/subagents/" + kSub + ".json",
                      json::Marshal(json::Value{{"conversationId", kSub},
                                                {"subagentDescriptor", {{"typeName", "browser"}, {"role", "browser_agent"}}},
                                                {"workspaceUris", {"file://" + repo_}}}));
    platform::RunSpec spec;
    spec.program = "sqlite3";
    spec.args = {homes_.user.Path(".gemini/antigravity/conversation_summaries.db")};
    // The SQL goes to the tool on standard input. The row has no parent and depth 0, which marks
    // kRoot as a root conversation, and its project id matches the project file above.
    spec.stdin_data =
        "CREATE TABLE conversation_summaries(conversation_id TEXT PRIMARY KEY, title TEXT, preview TEXT,"
        " project_id TEXT, workspace_uris TEXT, parent_conversation_id TEXT, nesting_depth INTEGER,"
        " agent_name TEXT, updated_at INTEGER);"
        "CREATE TABLE conversation_parents(conversation_id TEXT, parent_id TEXT);"
        "INSERT INTO conversation_summaries VALUES('" + std::string(kRoot) +
        "', 'Add search to the docs site', '', 'proj-atlas', '[\"file://" + repo_ + "\"]', NULL, 0, NULL, 1741593600);";
    spec.timeout = std::chrono::seconds(30);
    auto r = platform::Run(spec);
    // No value means the tool could not be run; SQL it rejects shows as a non-zero exit code
    // below. A failed ASSERT in SetUp keeps the test body from running.
    ASSERT_TRUE(r.has_value()) << "sqlite3 is needed (scripts/deps.sh installs it)";
    ASSERT_EQ(r->exit_code, 0) << r->err;
    // Starts empty, so the path in the first payload exists before any line is written to it.
    transcript_ = homes_.user.Write(std::string(".gemini/antigravity/brain/") + kRoot + "/transcript.jsonl", "");
  }

  // Gives the fields the payloads share; a test adds or erases what its own event needs.
  json::Value Base(const std::string& conversation, const std::string& event) const {
    return {{"conversationId", conversation},
            {"hookEventName", event},
            {"transcriptPath", transcript_},
            {"workspacePaths", {repo_}},
            {"modelName", "gemini-3-pro"}};
  }

  // The event name is passed on the command line as well as in the payload, and the two must match
  // here.
  platform::RunResult Hook(const std::string& event, const json::Value& payload) const {
    return homes_.Run({"hook", "--agent", "antigravity", "--event", event}, json::Marshal(payload));
  }

  // Filters by the recorded name, not the hook's: PreInvocation is stored as prompt_submit and
  // Stop as turn_complete.
  std::vector<json::Value> Queued(const std::string& hookEvent) const {
    std::vector<json::Value> out;
    for (const auto& ev : homes_.QueuedEvents()) {
      if (ev.value("hook_event", "") == hookEvent) out.push_back(ev);
    }
    return out;
  }

  Homes homes_;
  std::string repo_;
  std::string transcript_;
};

// The steps build on each other: the first prompt opens turn-1, the repeat must not open another,
// the root's stop closes turn-1, and the sub-agent's stop adds a second completed turn.
TEST_F(AntigravityHookE2E, PromptRepeatStopAndSubAgent) {
  auto prompt = Base(kRoot, "PreInvocation");
  prompt["invocationNum"] = 1;
  prompt["lastUserInput"] =
      "<ADDITIONAL_METADATA>\nThe user's open file is docs/index.md\n</ADDITIONAL_METADATA>\n"
      "<USER_REQUEST>\nAdd a search box to the docs site\n</USER_REQUEST>";
  auto r = Hook("PreInvocation", prompt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");

  auto submitted = Queued("prompt_submit");
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0]["agent_type"], "antigravity");
  EXPECT_EQ(submitted[0]["session_id"], kRoot);
  EXPECT_EQ(submitted[0]["turn_id"], "turn-1");
  // Only the text inside USER_REQUEST is kept; the metadata block and the line ends around the
  // text are dropped.
  EXPECT_EQ(submitted[0]["prompt"], "Add a search box to the docs site");
  EXPECT_EQ(submitted[0]["project"]["key"], "github.com/acme/atlas");
  EXPECT_EQ(submitted[0]["project"]["name"], "Atlas");
  EXPECT_EQ(submitted[0]["raw_meta"]["conversation_title"], "Add search to the docs site");
  EXPECT_EQ(submitted[0]["raw_meta"]["antigravity_project_id"], "proj-atlas");

  // Antigravity fires the prompt hook again for the same prompt: answered, not recorded.
  prompt["invocationNum"] = 2;
  // The invocation number has changed but the text has not, so a new number alone does not make a
  // new prompt.
  r = Hook("PreInvocation", prompt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(Queued("prompt_submit").size(), 1u);

  // Two answers with their own usage, which the stop event adds up: 5200 + 6100 = 11300 input and
  // 80 + 240 = 320 output tokens. The path is escaped because it is pasted into raw JSON text.
  std::string lines =
      R"({"type":"USER_INPUT","payload":{"content":"<USER_REQUEST>Add a search box to the docs site</USER_REQUEST>"}})" "\n"
      R"({"type":"PLANNER_RESPONSE","payload":{"status":"DONE","model":"gemini-3-pro","content":"Reading the layout.","usage":{"inputTokens":5200,"outputTokens":80},"tool_calls":[{"name":"view_file","args":{"AbsolutePath":")" +
      InJSONString(repo_) + R"(/docs/layout.html"}}]}})" "\n"
      R"({"type":"PLANNER_RESPONSE","payload":{"status":"DONE","content":"Added a search box to the header.","usage":{"inputTokens":6100,"outputTokens":240,"cacheReadTokens":4000},"tool_calls":[{"name":"replace_file_content","args":{"TargetFile":")" +
      InJSONString(repo_) + R"(/docs/layout.html"}}]}})" "\n";
  // Has to happen before the stop hook runs, since the hook takes the response, tools and tokens
  // from this file.
  ASSERT_TRUE(platform::AppendFile(transcript_, lines));

  r = Hook("Stop", Base(kRoot, "Stop"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}\n");
  auto done = Queued("turn_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["session_id"], kRoot);
  EXPECT_EQ(done[0]["turn_id"], "turn-1");
  EXPECT_EQ(done[0]["status"], "completed");
  EXPECT_EQ(done[0]["prompt"], "Add a search box to the docs site");
  // The last answer's text is the summary, not the first one's.
  EXPECT_EQ(done[0]["response_summary"], "Added a search box to the header.");
  EXPECT_EQ(done[0]["tokens"]["input_tokens"], 11300);
  EXPECT_EQ(done[0]["tokens"]["output_tokens"], 320);
  EXPECT_EQ(done[0]["tokens"]["cache_read_tokens"], 4000);
  EXPECT_EQ(done[0]["tools_used"], (json::Value{"view_file", "replace_file_content"}));
  // Both tools name the same file, so it is listed once.
  EXPECT_EQ(done[0]["files_touched"], (json::Value{repo_ + "/docs/layout.html"}));
  EXPECT_EQ(done[0]["project"]["key"], "github.com/acme/atlas");

  // A sub-agent's stop hook is recorded under the root conversation, with a content-derived id.
  auto sub = Base(kSub, "Stop");
  // Without a transcript, the turn id expected below can only come from the payload.
  sub.erase("transcriptPath");
  sub["turnId"] = "step-4";
  sub["lastResponse"] = "The search box renders on every page.";
  r = Hook("Stop", sub);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}\n");
  done = Queued("turn_complete");
  ASSERT_EQ(done.size(), 2u);
  // Picks the folded event by a field only it has, so the check does not depend on the order in
  // which the queue is read.
  const json::Value& folded = done[0]["raw_meta"].contains("subagent_session_id") ? done[0] : done[1];
  EXPECT_EQ(folded["session_id"], kRoot);
  EXPECT_EQ(folded["turn_id"], "step-4");
  EXPECT_EQ(folded["raw_meta"]["subagent_session_id"], kSub);
  EXPECT_EQ(folded["raw_meta"]["parent_conversation_id"], kRoot);
  // This is the descriptor's role, not its typeName, which is just "browser".
  EXPECT_EQ(folded["raw_meta"]["subagent_name"], "browser_agent");
  // The sub-agent has no title of its own in the database, so this is the root's.
  EXPECT_EQ(folded["raw_meta"]["conversation_title"], "Add search to the docs site");
  EXPECT_EQ(folded["project"]["name"], "Atlas");
  EXPECT_TRUE(IsDeterministicID(folded["event_uid"].get<std::string>())) << folded["event_uid"];
  // The root's own turn must not have an id of that form; only the folded turn gets one.
  EXPECT_FALSE(IsDeterministicID(done[0]["raw_meta"].contains("subagent_session_id") ? done[1]["event_uid"].get<std::string>()
                                                                                      : done[0]["event_uid"].get<std::string>()));
}

TEST_F(AntigravityHookE2E, BrokenInputStillGetsTheReply) {
  // Valid JSON of the wrong kind: an array where the hook expects an object.
  auto r = Hook("Stop", json::Value::array());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}\n");
  // Calls the binary directly, because Hook() marshals its payload and could not send text that is
  // not JSON.
  r = homes_.Run({"hook", "--agent", "antigravity", "--event", "Stop"}, "{not json");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}\n");
  // Covers both calls: each was answered, neither was recorded.
  EXPECT_TRUE(homes_.QueuedEvents().empty());
}

}  // namespace
}  // namespace tl::e2e

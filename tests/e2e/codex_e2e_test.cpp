// Codex's hooks as Codex runs them: the payload on standard input, the rollout file under
// ~/.codex/sessions, and the metadata where Codex keeps it (the global state file, the session
// index and the state database, built here from SQL with the real sqlite3 tool). No reporting
// server is configured, so events stay in the queue.
#include <gtest/gtest.h>

#include "e2e.h"

namespace tl::e2e {
namespace {

// kMain appears in the state file, the session index, the rollout and the database. kSub is in
// none of them and is known only from its own payload.
constexpr const char* kMain = "0194b2c3-1a2b-7c3d-9e8f-0a1b2c3d4e5f";
constexpr const char* kSub = "0194b2c3-9999-7c3d-9e8f-0a1b2c3d4e5f";

// Builds one rollout line, with its line end, holding both the session's running totals and the
// usage of the last request. The running total is passed in, while the last one is added up: 3000
// and 150 give 3150.
std::string TokenCount(int input, int cached, int output, int total, int lastInput, int lastOutput) {
  json::Value info = {
      {"total_token_usage",
       {{"input_tokens", input}, {"cached_input_tokens", cached}, {"output_tokens", output}, {"total_tokens", total}}},
      {"last_token_usage",
       {{"input_tokens", lastInput}, {"output_tokens", lastOutput}, {"total_tokens", lastInput + lastOutput}}},
      {"model_context_window", 272000}};
  return json::Marshal(json::Value{{"timestamp", "2025-01-04T10:00:05.000Z"},
                                   {"type", "event_msg"},
                                   {"payload", {{"type", "token_count"}, {"info", info}, {"rate_limits", nullptr}}}}) +
         "\n";
}

// Sets up one thread with its title and project recorded in several places, so a test can take one
// source away and still expect the same answer. Each hook call is a process of its own, and turn
// numbers and token totals have to carry over between them.
class CodexHookE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = MakeGitRepo(homes_.user, "src/billing", "git@github.com:acme/billing.git", "feature/tax");
    // Assigns kMain to the project whose root is the repository; the name "Billing" expected by
    // the tests comes from here.
    homes_.user.Write(".codex/.codex-global-state.json",
                      json::Marshal(json::Value{
                          {"local-projects", {{"p-billing", {{"id", "p-billing"}, {"name", "Billing"}, {"rootPaths", {repo_}}}}}},
                          {"thread-project-assignments", {{kMain, {{"projectKind", "local"}, {"projectId", "p-billing"}}}}},
                          {"projectless-thread-ids", json::Value::array()}}));
    // Holds the same title as the database row below, so the title can be found without the
    // sqlite3 tool.
    homes_.user.Write(".codex/session_index.jsonl",
                      json::Marshal(json::Value{{"id", kMain}, {"thread_name", "Fix VAT rounding"},
                                                {"updated_at", "2025-01-04T10:00:00Z"}}) + "\n");
    // The file opens with the session's metadata line and its name ends in the session id. Tests
    // append turns to it, so its path must stay the one given in the payloads.
    rollout_ = homes_.user.Write(
        std::string(".codex/sessions/2025/01/04/rollout-2025-01-04T10-00-00-") + kMain + ".jsonl",
        json::Marshal(json::Value{{"timestamp", "2025-01-04T10:00:00.000Z"},
                                  {"type", "session_meta"},
                                  {"payload", {{"id", kMain}, {"cwd", repo_}, {"originator", "codex_cli_rs"},
                                               {"cli_version", "0.46.0"}, {"source", "cli"}}}}) + "\n");

    platform::RunSpec spec;
    spec.program = "sqlite3";
    spec.args = {homes_.user.Path(".codex/state_5.sqlite")};
    // Needs repo_ and rollout_, so both are made first. The spawn edges table stays empty, which
    // leaves the payload as the only place naming a sub-agent's parent.
    spec.stdin_data =
        "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER,"
        " cwd TEXT, name TEXT, title TEXT, first_user_message TEXT, tokens_used INTEGER, model TEXT,"
        " git_origin_url TEXT, git_branch TEXT, archived INTEGER, project_id TEXT, source TEXT, thread_source TEXT);"
        "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);"
        "INSERT INTO threads VALUES ('" + std::string(kMain) + "', '" + rollout_ + "', 1735984800, 1735984800, '" +
        repo_ + "', '', 'Fix VAT rounding', 'fix the VAT rounding', 0, 'gpt-5-codex', '', '', 0, '', 'cli', 'user');";
    spec.timeout = std::chrono::seconds(30);
    auto r = platform::Run(spec);
    // Separates a tool that could not be run from SQL that failed, which the exit code below
    // catches.
    ASSERT_TRUE(r.has_value()) << "sqlite3 is needed (scripts/deps.sh installs it)";
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }

  platform::RunResult Hook(const std::string& event, const json::Value& payload,
                           std::map<std::string, std::string> env = {}) const {
    // The extra variables let a case change the hook's surroundings, such as its PATH, without
    // touching the test process.
    return homes_.Run({"hook", "--agent", "codex", "--event", event}, json::Marshal(payload), std::move(env));
  }

  // Finds the event by name, session and turn and expects exactly one. The check does not stop the
  // test: with no match a default value comes back, with several the last one. An event without a
  // turn_id matches an empty turn.
  json::Value Only(const std::string& hookEvent, const std::string& session, const std::string& turn) const {
    json::Value found;
    int n = 0;
    for (const auto& ev : homes_.QueuedEvents()) {
      if (ev.value("hook_event", "") == hookEvent && ev.value("session_id", "") == session &&
          ev.value("turn_id", "") == turn) {
        found = ev;
        n++;
      }
    }
    EXPECT_EQ(n, 1) << hookEvent << " " << session << " " << turn;
    return found;
  }

  // Always names the main thread's rollout, even for another session, so a sub-agent case has to
  // erase that field.
  json::Value Payload(const std::string& hookEvent, const std::string& session) const {
    return {{"session_id", session}, {"transcript_path", rollout_}, {"cwd", repo_}, {"hook_event_name", hookEvent},
            {"model", "gpt-5-codex"}, {"permission_mode", "default"}};
  }

  Homes homes_;
  std::string repo_;
  std::string rollout_;
};

// Runs two prompts and stops on one rollout. The second stop can only be right if the totals
// reached at the first were kept between the processes.
TEST_F(CodexHookE2E, TwoTurnsWithCumulativeTokens) {
  json::Value prompt = Payload("UserPromptSubmit", kMain);
  prompt["prompt"] = "fix the VAT rounding in invoice totals";
  auto r = Hook("UserPromptSubmit", prompt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");

  // The payload carries no turn id; the first prompt of a session is numbered turn-1.
  auto submitted = Only("prompt_submit", kMain, "turn-1");
  EXPECT_EQ(submitted["agent_type"], "codex");
  EXPECT_EQ(submitted["status"], "submitted");
  EXPECT_EQ(submitted["prompt"], "fix the VAT rounding in invoice totals");
  EXPECT_EQ(submitted["project"]["key"], "github.com/acme/billing");
  EXPECT_EQ(submitted["project"]["name"], "Billing");
  EXPECT_EQ(submitted["project"]["git_branch"], "feature/tax");
  EXPECT_EQ(submitted["raw_meta"]["conversation_title"], "Fix VAT rounding");
  EXPECT_EQ(submitted["raw_meta"]["raw_event"], "UserPromptSubmit");
  EXPECT_FALSE(submitted["raw_meta"].contains("parent_thread_id"));

  // Two tool calls, then the answer, with the same token snapshot given twice. Counting both would
  // give 12000 input tokens instead of 6000. The repository path is escaped at two levels because
  // the arguments are JSON text inside a JSON string.
  std::string turn1 =
      R"({"timestamp":"2025-01-04T10:00:01.000Z","type":"turn_context","payload":{"cwd":"/r","approval_policy":"on-request","model":"gpt-5-codex","effort":"medium"}})" "\n"
      R"({"timestamp":"2025-01-04T10:00:01.010Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix the VAT rounding in invoice totals"}]}})" "\n"
      R"({"timestamp":"2025-01-04T10:00:03.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg -n round invoice.go\"]}","call_id":"call_1"}})" "\n" +
      TokenCount(6000, 5000, 200, 6200, 6000, 200) +
      R"({"timestamp":"2025-01-04T10:00:06.000Z","type":"response_item","payload":{"type":"function_call","name":"apply_patch","arguments":"{\"file_path\":\")" + InJSONString(repo_, 2) + R"(/invoice.go\"}","call_id":"call_2"}})" "\n" +
      TokenCount(6000, 5000, 200, 6200, 6000, 200) +  // the same snapshot again
      R"({"timestamp":"2025-01-04T10:00:08.000Z","type":"event_msg","payload":{"type":"agent_message","message":"Rounded VAT per line, then summed."}})" "\n";
  // Appended before the stop hook runs, because the hook reads the turn's tools, tokens and answer
  // from the rollout.
  ASSERT_TRUE(platform::AppendFile(rollout_, turn1));

  json::Value stop = Payload("Stop", kMain);
  stop["turn_id"] = "";
  r = Hook("Stop", stop);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  // The stop lands on the turn the prompt hook opened in an earlier process.
  auto done = Only("turn_complete", kMain, "turn-1");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["model"], "gpt-5-codex");
  EXPECT_EQ(done["response_summary"], "Rounded VAT per line, then summed.");
  EXPECT_EQ(done["tools_used"], json::Value::array({"shell", "apply_patch"}));
  // The path is taken from the apply_patch arguments; the shell command, which also names
  // invoice.go, adds no entry.
  EXPECT_EQ(done["files_touched"], json::Value::array({repo_ + "/invoice.go"}));
  EXPECT_EQ(done["tokens"]["input_tokens"], 6000);
  EXPECT_EQ(done["tokens"]["total_tokens"], 6200);
  EXPECT_EQ(done["raw_meta"]["transcript_path"], rollout_);

  // The second turn's usage is the growth of the session's total.
  prompt["prompt"] = "add a test for it";
  // Needed to open turn-2; without it the next stop would have no new turn to complete.
  Hook("UserPromptSubmit", prompt);
  // Totals now stand at 9000, 7000, 350 and 9350. Less the first turn's 6000, 5000, 200 and 6200,
  // that leaves 3000 input, 2000 cached, 150 output and 3150 in total, as checked below.
  ASSERT_TRUE(platform::AppendFile(rollout_, TokenCount(9000, 7000, 350, 9350, 3000, 150)));
  Hook("Stop", Payload("Stop", kMain));
  auto second = Only("turn_complete", kMain, "turn-2");
  EXPECT_EQ(second["tokens"]["input_tokens"], 3000);
  EXPECT_EQ(second["tokens"]["cache_read_tokens"], 2000);
  EXPECT_EQ(second["tokens"]["output_tokens"], 150);
  EXPECT_EQ(second["tokens"]["total_tokens"], 3150);
}

TEST_F(CodexHookE2E, SubagentTurnIsFoldedIntoItsParentSession) {
  json::Value stop = Payload("Stop", kSub);
  // The rollout named by Payload() belongs to the main thread and would describe the wrong session
  // here.
  stop.erase("transcript_path");
  // The source is JSON text held in a string, not a nested object, so the hook has to parse it
  // again to find the parent.
  stop["source"] = json::Marshal(json::Value{{"subagent", {{"thread_spawn", {{"parent_thread_id", kMain}, {"depth", 1}}}}}});
  stop["last_assistant_message"] = "Reviewed the rounding change: looks right.";
  auto r = Hook("Stop", stop);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");

  // The event is looked up under the parent's session, and with an empty turn id because the
  // payload gave none.
  auto ev = Only("turn_complete", kMain, "");
  EXPECT_EQ(ev["raw_meta"]["parent_thread_id"], kMain);
  EXPECT_EQ(ev["raw_meta"]["subagent_session_id"], kSub);
  EXPECT_EQ(ev["project"]["name"], "Billing");
  const std::string uid = ev["event_uid"];
  EXPECT_TRUE(uid.starts_with("evt_")) << uid;
  EXPECT_EQ(uid.size(), 28u) << uid;  // the deterministic id of a folded turn
}

TEST_F(CodexHookE2E, WithoutSqliteTheHookStillRecords) {
  // An empty directory as the hook's only PATH entry hides sqlite3 from it. SetUp has already
  // built the database by then, using the test's own PATH.
  testutil::TempDir emptyBin;
  json::Value prompt = Payload("UserPromptSubmit", kMain);
  prompt["prompt"] = "explain the tax table";
  auto r = Hook("UserPromptSubmit", prompt, {{"PATH", emptyBin.path()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  auto ev = Only("prompt_submit", kMain, "turn-1");
  EXPECT_EQ(ev["project"]["name"], "Billing");  // the global state file needs no tool
  // With the database out of reach, the title is still found in the session index.
  EXPECT_EQ(ev["raw_meta"]["conversation_title"], "Fix VAT rounding");
}

TEST_F(CodexHookE2E, BrokenPayloadStillAnswers) {
  // Goes around Hook(), which would marshal the text into valid JSON.
  auto r = homes_.Run({"hook", "--agent", "codex", "--event", "Stop"}, "{not json");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  // The hook still answers and exits with 0, but input it cannot parse leaves no event behind.
  EXPECT_TRUE(homes_.QueuedEvents().empty());
}

}  // namespace
}  // namespace tl::e2e

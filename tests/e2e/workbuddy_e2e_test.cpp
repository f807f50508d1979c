// WorkBuddy's hooks as WorkBuddy runs them, with its metadata where WorkBuddy keeps it: the
// display-name file and workbuddy.db under ~/.workbuddy (the database built here from SQL with
// the real sqlite3 tool). No reporting server is configured, so events stay in the queue.
#include <gtest/gtest.h>

#include "e2e.h"

namespace tl::e2e {
namespace {

// Each test gets a new fixture object, and so its own Homes. Two tests use the same session id and
// both expect exactly one prompt_submit for it, so a queue shared between tests would break the
// count in Only.
class WorkBuddyHookE2E : public ::testing::Test {
 protected:
  // Lays down both metadata sources before any hook runs. A failed ASSERT here makes gtest skip
  // the test body, so a machine without sqlite3 reports that cause instead of a row of wrong
  // project names.
  void SetUp() override {
    repo_ = MakeGitRepo(homes_.user, "WorkBuddy/Projects/report-bot", "git@git.acme.test:tools/report-bot.git", "main");
    // The entry is tied to the repository by its path, so the path must be exactly the one the
    // hook later gets as cwd.
    homes_.user.Write(".workbuddy/workspace-display-names.json",
                      json::Marshal(json::Value{{"workspaces",
                                                 {{"ws-1", {{"id", "ws-1"}, {"path", repo_}, {"displayName", "周报机器人"}}}}}}));
    platform::RunSpec spec;
    spec.program = "sqlite3";
    spec.args = {homes_.user.Path(".workbuddy/workbuddy.db")};
    // The one session row has an empty cwd, no space and is_playground set, so no folder can name
    // its project. Its title is shorter than the prompt the tests send, which shows whether a name
    // came from the row or from the prompt.
    spec.stdin_data =
        "CREATE TABLE spaces(id TEXT PRIMARY KEY, name TEXT, primary_folder_path TEXT, create_folder_path TEXT);"
        "CREATE TABLE sessions(id TEXT PRIMARY KEY, cwd TEXT, title TEXT, custom_title TEXT, model TEXT,"
        " is_playground INTEGER, space_id TEXT, created_at INTEGER);"
        "INSERT INTO sessions VALUES('c1f0a9d2e7b3', '', '帮我写一封请假邮件', NULL, 'hunyuan-t1', 1, NULL, 1735984800);";
    spec.timeout = std::chrono::seconds(30);
    auto r = platform::Run(spec);
    ASSERT_TRUE(r.has_value()) << "sqlite3 is needed (scripts/deps.sh installs it)";
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }

  platform::RunResult Hook(const std::string& event, const json::Value& payload) const {
    return homes_.Run({"hook", "--agent", "workbuddy", "--event", event}, json::Marshal(payload));
  }

  // Finds the queued event by kind and session. A missing field reads as "" and so does not match.
  // The count check is not fatal: after a failure the caller goes on with the last match, or with
  // a default value if there was none.
  json::Value Only(const std::string& hookEvent, const std::string& session) const {
    json::Value found;
    int n = 0;
    for (const auto& ev : homes_.QueuedEvents()) {
      if (ev.value("hook_event", "") == hookEvent && ev.value("session_id", "") == session) {
        found = ev;
        n++;
      }
    }
    EXPECT_EQ(n, 1) << hookEvent << " " << session;
    return found;
  }

  Homes homes_;
  std::string repo_;
};

TEST_F(WorkBuddyHookE2E, PlaygroundSessionTakesItsProjectFromTheDatabase) {
  // The transcript is empty during the first hook, so the prompt event can take nothing from it.
  const std::string transcript = homes_.user.Write(".workbuddy/projects/playground/c1f0a9d2e7b3.jsonl", "");
  const json::Value base = {{"session_id", "c1f0a9d2e7b3"}, {"transcript_path", transcript}, {"cwd", ""}};

  json::Value prompt = base;
  prompt["hook_event_name"] = "UserPromptSubmit";
  // Only the text inside user_query is expected in the event, without the reminder, the tags or
  // the line breaks around it.
  prompt["prompt"] =
      "<system-reminder>\nToday is 2025-01-04. Reply in the user's language.\n</system-reminder>\n"
      "<user_query>\n帮我写一封请假邮件，周五下午\n</user_query>";
  auto r = Hook("UserPromptSubmit", prompt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");

  auto submitted = Only("prompt_submit", "c1f0a9d2e7b3");
  EXPECT_EQ(submitted["agent_type"], "workbuddy");
  EXPECT_EQ(submitted["prompt"], "帮我写一封请假邮件，周五下午");
  EXPECT_EQ(submitted["turn_id"], "turn-1");
  EXPECT_EQ(submitted["project"]["key"], "general");
  EXPECT_EQ(submitted["project"]["name"], "临时会话 · 帮我写一封请假邮件");
  EXPECT_EQ(submitted["raw_meta"]["conversation_title"], "帮我写一封请假邮件");
  // The payload names no model, so this value comes from the session's database row.
  EXPECT_EQ(submitted["model"], "hunyuan-t1");

  std::string lines =
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<user_query>帮我写一封请假邮件，周五下午</user_query>"}]})" "\n"
      R"({"type":"reasoning","content":[{"type":"reasoning_text","text":"…"}]})" "\n"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"好的，这是邮件草稿。"}],"providerData":{"model":"hunyuan-t1-latest","messageId":"msg-77","rawUsage":{"prompt_tokens":1800,"prompt_cache_hit_tokens":1200,"completion_tokens":220}}})" "\n"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"好的，这是邮件草稿。"}],"providerData":{"model":"hunyuan-t1-latest","messageId":"msg-77","rawUsage":{"prompt_tokens":1800,"prompt_cache_hit_tokens":1200,"completion_tokens":220}}})" "\n"
      R"({"type":"ai-title","aiTitle":"请假邮件"})" "\n"
      R"({"type":"credit-usage","credits":3})" "\n";
  // Appended between the two hooks, so the Stop hook is the first to see these lines.
  ASSERT_TRUE(platform::AppendFile(transcript, lines));

  json::Value stop = base;
  stop["hook_event_name"] = "Stop";
  r = Hook("Stop", stop);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");

  auto done = Only("turn_complete", "c1f0a9d2e7b3");
  // The same id as on the prompt event: both hooks, though separate processes, must agree on the
  // turn.
  EXPECT_EQ(done["turn_id"], "turn-1");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["prompt"], "帮我写一封请假邮件，周五下午");
  EXPECT_EQ(done["response_summary"], "好的，这是邮件草稿。");
  // The transcript's model replaces the one in the database row, the opposite of the rule for
  // titles.
  EXPECT_EQ(done["model"], "hunyuan-t1-latest");
  // One provider message written twice counts once; cache hits are kept out of the input.
  EXPECT_EQ(done["tokens"]["input_tokens"], 600);
  EXPECT_EQ(done["tokens"]["cache_read_tokens"], 1200);
  EXPECT_EQ(done["tokens"]["output_tokens"], 220);
  // 600 + 1200 + 220 = 2020, where 600 is 1800 prompt tokens less 1200 cache hits. Counting the
  // repeated message twice would give 4040.
  EXPECT_EQ(done["tokens"]["total_tokens"], 2020);
  // The database's title wins over the transcript's.
  EXPECT_EQ(done["project"]["key"], "general");
  EXPECT_EQ(done["project"]["name"], "临时会话 · 帮我写一封请假邮件");
  EXPECT_EQ(done["raw_meta"]["conversation_title"], "帮我写一封请假邮件");
}

TEST_F(WorkBuddyHookE2E, ProjectFolderIsNamedByItsDisplayName) {
  // The path sits in a JSON string that is itself inside a JSON string, hence the 2 passed to
  // InJSONString.
  const std::string transcript = homes_.user.Write(
      ".workbuddy/projects/report-bot/5e8d.jsonl",
      R"({"type":"message","role":"user","content":"把周报模板改成表格"})" "\n"
      R"({"type":"function_call","name":"write_file","arguments":"{\"file_path\":\")" + InJSONString(repo_, 2) +
          R"(/template.md\",\"content\":\"|a|b|\"}"})" "\n"
      R"({"type":"message","role":"assistant","content":"已改成表格。","usage":{"input_tokens":300,"output_tokens":40}})" "\n");
  // No prompt hook ran for this session, so the prompt expected below has to come from the
  // transcript.
  auto r = Hook("Stop", {{"session_id", "5e8d"}, {"transcript_path", transcript}, {"cwd", repo_}, {"model", "glm-4.6"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  auto done = Only("turn_complete", "5e8d");
  // The key is the remote in host/path form, without the user and the .git ending; the display
  // name changes only the project's name.
  EXPECT_EQ(done["project"]["key"], "git.acme.test/tools/report-bot");
  EXPECT_EQ(done["project"]["name"], "周报机器人");
  EXPECT_EQ(done["prompt"], "把周报模板改成表格");
  EXPECT_EQ(done["response_summary"], "已改成表格。");
  EXPECT_EQ(done["tools_used"], json::Value{"write_file"});
  EXPECT_EQ(done["files_touched"], json::Value{repo_ + "/template.md"});
  // 300 + 40; this usage record has no cache part.
  EXPECT_EQ(done["tokens"]["total_tokens"], 340);
  // This session has no database row and its transcript no ai-title line, so the field must be
  // absent, not empty.
  EXPECT_FALSE(done["raw_meta"].contains("conversation_title"));
}

// The database is read by the program itself: a search path without sqlite3 (as on every
// Windows machine) gives the same project as one with it.
TEST_F(WorkBuddyHookE2E, WithoutSqliteTheHookStillReadsTheDatabase) {
  // Calls Run directly because Hook has no parameter for the environment. The payload has neither
  // cwd nor transcript_path, which leaves the session id as the only link to the row.
  auto r = homes_.Run({"hook", "--agent", "workbuddy", "--event", "UserPromptSubmit"},
                      json::Marshal(json::Value{{"session_id", "c1f0a9d2e7b3"}, {"prompt", "写个总结"}}),
                      {{"PATH", homes_.user.Path("empty-bin")}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  auto submitted = Only("prompt_submit", "c1f0a9d2e7b3");
  EXPECT_EQ(submitted["prompt"], "写个总结");
  EXPECT_EQ(submitted["project"]["key"], "general");
  EXPECT_EQ(submitted["project"]["name"], "临时会话 · 帮我写一封请假邮件");
  EXPECT_EQ(submitted["raw_meta"]["conversation_title"], "帮我写一封请假邮件");
}

}  // namespace
}  // namespace tl::e2e

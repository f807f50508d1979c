// The data the hook benchmarks run on: a Claude Code transcript line, one Codex turn of rollout
// records, and a Codex folder as a long-used install leaves it (a global state file with 51
// projects, a session index and a state database of 2,000 threads, built with sqlite3). The
// benchmarked session is one of those threads, with its row and its index name, as a real
// session has them, and its rollout starts with the session's own record.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "base/json.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace tl::bench {

inline constexpr const char* kCodexSession = "0194b2c3-1a2b-7c3d-9e8f-0a1b2c3d4e5f";

inline std::string ClaudeAssistantLine(int i) {
  json::Value msg = {{"id", "msg_" + std::to_string(i)},
                     {"model", "claude-sonnet-4-5"},
                     {"content", json::Value::array({{{"type", "text"}, {"text", std::string(400, 'a' + i % 26)}}})},
                     {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}}};
  return json::Marshal(json::Value{{"type", "assistant"}, {"message", msg}}) + "\n";
}

// The record a rollout starts with: the session's id, folder and origin, and its instructions.
inline std::string CodexSessionMetaLine(const std::string& cwd) {
  json::Value payload = {{"id", kCodexSession},
                         {"timestamp", "2025-01-04T10:00:00.000Z"},
                         {"cwd", cwd},
                         {"originator", "codex_cli_rs"},
                         {"cli_version", "0.46.0"},
                         {"source", "cli"},
                         {"model_provider", "openai"},
                         {"instructions", std::string(4000, 'i')}};
  return json::Marshal(json::Value{{"timestamp", "2025-01-04T10:00:00.000Z"}, {"type", "session_meta"}, {"payload", payload}}) +
         "\n";
}

inline std::string CodexTurnLines(int turn) {
  std::string out;
  auto line = [&](const json::Value& payload, const char* type) {
    out += json::Marshal(json::Value{{"timestamp", "2025-01-04T10:00:00.000Z"}, {"type", type}, {"payload", payload}}) + "\n";
  };
  line({{"model", "gpt-5-codex"}, {"cwd", "/repo"}}, "turn_context");
  line({{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "step " + std::to_string(turn)}}}}},
       "response_item");
  for (int i = 0; i < 6; ++i) {
    line({{"type", "function_call"}, {"name", "shell"}, {"arguments", R"({"command":["bash","-lc","ls"]})"}},
         "response_item");
    line({{"type", "function_call_output"}, {"output", std::string(2000, 'o')}}, "response_item");
  }
  int64_t total = 10000LL * (turn + 1);
  line({{"type", "token_count"},
        {"info",
         {{"total_token_usage", {{"input_tokens", total}, {"output_tokens", total / 20}, {"total_tokens", total + total / 20}}},
          {"last_token_usage", {{"input_tokens", 10000}, {"output_tokens", 500}, {"total_tokens", 10500}}}}}},
       "event_msg");
  line({{"type", "agent_message"}, {"message", "done with step " + std::to_string(turn)}}, "event_msg");
  return out;
}

// The Codex folder under user's home, with the repository at user/src/app. False when sqlite3
// could not build the database.
inline bool WriteCodexFolder(const testutil::TempDir& user) {
  const std::string repo = user.Path("src/app");
  user.Write("src/app/.git/HEAD", "ref: refs/heads/main\n");
  user.Write("src/app/.git/config", "[remote \"origin\"]\n\turl = git@github.com:acme/app.git\n");
  json::Value projects = json::Value::object();
  for (int i = 0; i < 50; ++i) {
    projects["p-" + std::to_string(i)] = {{"id", "p-" + std::to_string(i)}, {"name", "Project " + std::to_string(i)},
                                          {"rootPaths", {user.Path("src/p" + std::to_string(i))}}};
  }
  projects["p-app"] = {{"id", "p-app"}, {"name", "App"}, {"rootPaths", {repo}}};
  user.Write(".codex/.codex-global-state.json", json::Marshal(json::Value{{"local-projects", projects}}));
  std::string index;
  std::string sql =
      "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER,"
      " cwd TEXT, name TEXT, title TEXT, first_user_message TEXT, tokens_used INTEGER, model TEXT,"
      " git_origin_url TEXT, git_branch TEXT, archived INTEGER, project_id TEXT, source TEXT, thread_source TEXT);"
      "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);"
      "CREATE TABLE projects (id TEXT, name TEXT, position INTEGER);"
      "CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER);"
      "BEGIN;";
  for (int i = 0; i < 2000; ++i) {
    std::string id = "t-" + std::to_string(i);
    index += json::Marshal(json::Value{{"id", id}, {"thread_name", "Thread number " + std::to_string(i)}}) + "\n";
    sql += "INSERT INTO threads VALUES ('" + id + "', '', 1735984800, 1735984800, '" + repo + "', '', 'Thread " + id +
           "', '" + std::string(300, 'm') + "', 1000, 'gpt-5-codex', '', '', 0, 'p-app', 'cli', 'user');";
    if (i % 4 == 0 && i > 0) sql += "INSERT INTO thread_spawn_edges VALUES ('t-0', '" + id + "');";
  }
  // The benchmarked session: its row (named in the index, as Codex names a thread once its
  // first turn ends) comes last, as the newest thread's does.
  const std::string rollout = user.Path(std::string(".codex/sessions/2025/01/04/rollout-") + kCodexSession + ".jsonl");
  index += json::Marshal(json::Value{{"id", kCodexSession}, {"thread_name", "Run the next step"}}) + "\n";
  sql += std::string("INSERT INTO threads VALUES ('") + kCodexSession + "', '" + rollout + "', 1735984800, 1735984800, '" +
         repo + "', '', 'Run the next step', 'run the next step', 1000, 'gpt-5-codex', 'git@github.com:acme/app.git', "
         "'main', 0, 'p-app', 'cli', 'user');";
  sql += "COMMIT;";
  user.Write(".codex/session_index.jsonl", index);

  platform::RunSpec spec;
  spec.program = platform::LookPath("sqlite3").value_or("sqlite3");
  spec.args = {user.Path(".codex/state_5.sqlite")};
  spec.stdin_data = sql;
  spec.timeout = std::chrono::seconds(60);
  auto r = platform::Run(spec);
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "sqlite3 could not build the state database\n");
    return false;
  }
  return true;
}

}  // namespace tl::bench

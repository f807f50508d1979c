// Times the built `hook` command end to end as Codex runs it, with the metadata a long-used
// Codex install carries: a global state file with projects, a session index and a state
// database of 2,000 threads (so every call runs the sqlite3 queries), and a 20 MB rollout file
// of which only one turn's records are new. Reports the median and the spread over repeated
// runs; it never fails.
//
//   hook_codex_bench [--benchmark_repetitions=N]   (TL_BINARY names the executable; default:
//                                                   trace-loom-gui beside the bench folder)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/json.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testutil/testutil.h"

using namespace tl;

namespace {

constexpr const char* kSession = "0194b2c3-1a2b-7c3d-9e8f-0a1b2c3d4e5f";

std::string Binary() {
  if (auto env = platform::Getenv("TL_BINARY"); !env.empty()) return env;
  auto self = platform::Executable();
  if (!self) return "trace-loom-gui";
  return platform::JoinPath(platform::DirName(platform::DirName(*self)), "trace-loom-gui" + platform::ExeSuffix());
}

std::string TurnLines(int turn) {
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

struct Setup {
  testutil::TempDir data, user;
  std::string rollout;
  std::string repo;
  int turn = 0;
  bool ok = false;

  Setup() {
    repo = user.Path("src/app");
    user.Write("src/app/.git/HEAD", "ref: refs/heads/main\n");
    user.Write("src/app/.git/config", "[remote \"origin\"]\n\turl = git@github.com:acme/app.git\n");
    // Nothing leaves the machine: events are only queued.
    data.Write("policy.json", R"({"frontend_enabled": true, "upload_mode": "manual"})" "\n");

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
      return;
    }

    std::string big;
    while (big.size() < (20u << 20)) big += TurnLines(turn++);
    rollout = user.Write(std::string(".codex/sessions/2025/01/04/rollout-") + kSession + ".jsonl", big);
    ok = true;
  }

  platform::RunSpec Hook(const std::string& event, const json::Value& payload) const {
    platform::RunSpec spec;
    spec.program = Binary();
    spec.args = {"hook", "--agent", "codex", "--event", event};
    spec.env = {{"KESTREL_METRIC_HOME", data.path()}, {"HOME", user.path()}, {"USERPROFILE", user.path()},
                {"PATH", platform::Getenv("PATH")}};
    spec.stdin_data = json::Marshal(payload);
    spec.timeout = std::chrono::seconds(60);
    return spec;
  }

  json::Value Payload(const std::string& hookEvent) const {
    return {{"session_id", kSession}, {"transcript_path", rollout}, {"cwd", repo}, {"hook_event_name", hookEvent},
            {"model", "gpt-5-codex"}};
  }
};

Setup& Shared() {
  static auto* s = [] {
    auto* setup = new Setup();
    // The first Stop folds the whole rollout and saves the offset and the total.
    if (setup->ok) (void)platform::Run(setup->Hook("Stop", setup->Payload("Stop")));
    return setup;
  }();
  return *s;
}

void BM_CodexHookPrompt(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("setup failed");
  json::Value payload = s.Payload("UserPromptSubmit");
  payload["prompt"] = "run the next step";
  auto spec = s.Hook("UserPromptSubmit", payload);
  for (auto _ : state) {
    auto r = platform::Run(spec);
    if (!r || r->exit_code != 0) return state.SkipWithError("hook failed");
  }
}

void BM_CodexHookStop(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("setup failed");
  auto spec = s.Hook("Stop", s.Payload("Stop"));
  for (auto _ : state) {
    state.PauseTiming();
    (void)platform::AppendFile(s.rollout, TurnLines(s.turn++));
    state.ResumeTiming();
    auto r = platform::Run(spec);
    if (!r || r->exit_code != 0) return state.SkipWithError("hook failed");
  }
}

// Whole-process timings: wall-clock time, a fixed number of runs, aggregates only.
BENCHMARK(BM_CodexHookPrompt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(6)->ReportAggregatesOnly(true);
BENCHMARK(BM_CodexHookStop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(6)->ReportAggregatesOnly(true);

}  // namespace

// A Codex session captured by both of the program's capture paths at once, as a user with the
// desktop running has it: Codex runs the hooks, and the desktop's watcher reads the same rollout
// file. Each turn must reach the queue once, whichever path reads it first, and the Sessions
// tab must then read the session as synced with its real number of turns. No reporting server
// is configured, so every event stays in the queue to be counted.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "base/time.h"
#include "e2e.h"
#include "headless_desktop.h"

namespace tl::e2e {
namespace {

constexpr const char* kThread = "0195c4d5-2b3c-7d4e-8f90-1a2b3c4d5e6f";
constexpr const char* kProbe = "0195c4d5-ffff-7d4e-8f90-1a2b3c4d5e6f";

std::string Line(const json::Value& payload, const std::string& type = "event_msg") {
  return json::Marshal(json::Value{{"timestamp", FormatRFC3339(Now())}, {"type", type}, {"payload", payload}}) + "\n";
}
std::string Prompt(const std::string& text) {
  return Line({{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}},
              "response_item") +
         Line({{"type", "user_message"}, {"message", text}});
}
std::string Tokens(int totalIn, int totalOut, int lastIn, int lastOut) {
  return Line({{"type", "token_count"},
               {"info",
                {{"total_token_usage",
                  {{"input_tokens", totalIn}, {"output_tokens", totalOut}, {"total_tokens", totalIn + totalOut}}},
                 {"last_token_usage",
                  {{"input_tokens", lastIn}, {"output_tokens", lastOut}, {"total_tokens", lastIn + lastOut}}}}}});
}
std::string Answer(const std::string& text) { return Line({{"type", "agent_message"}, {"message", text}}); }
// Codex writes this after its Stop hook has run.
std::string TaskComplete() { return Line({{"type", "task_complete"}, {"last_agent_message", nullptr}}); }

class CodexHookAndWatcherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = homes_.user.Path("work/shop");
    ASSERT_TRUE(platform::MkdirAll(work_));
    homes_.user.Write(".codex/config.toml", "model = \"gpt-5-codex\"\n");
    auto r = homes_.Run({"install", "--targets", "codex"}, "", {{"CODEX_HOME", ""}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Today's folder (UTC) of the sessions, where the watcher looks.
    std::string day = FormatRFC3339(Now()).substr(0, 10);
    std::string folder = ".codex/sessions/" + day.substr(0, 4) + "/" + day.substr(5, 2) + "/" + day.substr(8, 2) + "/";
    auto meta = [&](const char* id) {
      return Line({{"id", id}, {"cwd", work_}, {"originator", "codex_cli_rs"}, {"cli_version", "0.177.3"}},
                  "session_meta");
    };
    rollout_ = homes_.user.Write(folder + "rollout-" + day + "T09-00-00-" + kThread + ".jsonl", meta(kThread));
    // Sorted after the session's file: once the probe's prompt is read, so is the session's file.
    probe_ = homes_.user.Write(folder + "rollout-" + day + "T10-00-00-" + kProbe + ".jsonl", meta(kProbe));
  }

  platform::RunResult Hook(const std::string& event, const std::string& turnID, const std::string& extraKey = "",
                           const std::string& extra = "") const {
    json::Value p = {{"session_id", kThread}, {"turn_id", turnID}, {"transcript_path", rollout_}, {"cwd", work_},
                     {"hook_event_name", event}, {"model", "gpt-5-codex"}, {"permission_mode", "default"}};
    if (!extraKey.empty()) p[extraKey] = extra;
    return homes_.Run({"hook", "--agent", "codex", "--event", event}, json::Marshal(p), {{"CODEX_HOME", ""}});
  }

  // The session's events of one kind in queue order, each id once: a turn the watcher reports
  // again at its turn-end record keeps its id, and the server counts an id once.
  std::vector<json::Value> Events(const std::string& session, const std::string& hookEvent) const {
    std::vector<json::Value> out;
    std::set<std::string> seen;
    for (auto& ev : homes_.QueuedEvents()) {
      if (ev.value("session_id", "") != session || ev.value("hook_event", "") != hookEvent) continue;
      if (seen.insert(ev.value("event_uid", "")).second) out.push_back(ev);
    }
    return out;
  }

  // Returns just after a poll of the watcher: a prompt appended to the probe session shows up
  // in the queue only once the watcher has read it. The next poll is then about 3 s away.
  // The desktop answers before its watcher's first poll, and that poll is the silent baseline:
  // a probe written just before it is never reported, so an unseen probe is followed by another.
  void AfterAPoll() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string text = fmt::format("probe {}", ++probes_);
      ASSERT_TRUE(platform::AppendFile(probe_, Prompt(text)));
      bool seen = Eventually(
          [&] {
            for (const auto& ev : Events(kProbe, "prompt_submit")) {
              if (ev.value("prompt", "") == text) return true;
            }
            return false;
          },
          std::chrono::seconds(20));
      if (seen) return;
    }
    FAIL() << "the watcher did not read the probe session";
  }

  void Append(const std::string& text) const { ASSERT_TRUE(platform::AppendFile(rollout_, text)); }

  Homes homes_;
  std::string work_, rollout_, probe_;
  int probes_ = 0;
};

TEST_F(CodexHookAndWatcherE2E, EachTurnIsQueuedOnceInEitherOrderAndTheSessionReadsSynced) {
  HeadlessDesktop desktop(homes_, std::chrono::seconds(240));
  ASSERT_TRUE(desktop.WaitReady());
  AfterAPoll();  // the baseline has run: the watcher reads the sessions from here on

  // Turn 1, the hook first: Codex runs its Stop hook before it writes the turn's last line, so
  // the hook's saved offset stops short of the file's end and the watcher reads the turn later.
  AfterAPoll();
  ASSERT_EQ(Hook("UserPromptSubmit", "turn-a", "prompt", "list the open orders").exit_code, 0);
  Append(Prompt("list the open orders") + Tokens(1000, 100, 1000, 100) + Answer("There are 3 open orders."));
  ASSERT_EQ(Hook("Stop", "turn-a", "last_assistant_message", "There are 3 open orders.").exit_code, 0);
  Append(TaskComplete());
  AfterAPoll();
  AfterAPoll();

  // Turn 2, the watcher first: it reports the answered turn at the end of a poll, before the
  // hook's Stop call comes.
  ASSERT_EQ(Hook("UserPromptSubmit", "turn-b", "prompt", "cancel the oldest").exit_code, 0);
  Append(Prompt("cancel the oldest") + Tokens(1600, 160, 600, 60) + Answer("Cancelled order 17."));
  ASSERT_TRUE(Eventually([&] { return Events(kThread, "turn_complete").size() == 2; }, std::chrono::seconds(60)));
  ASSERT_EQ(Hook("Stop", "turn-b", "last_assistant_message", "Cancelled order 17.").exit_code, 0);
  Append(TaskComplete());
  AfterAPoll();

  // Turn 3, the hook first again, with the watcher reading the whole turn only after it.
  AfterAPoll();
  ASSERT_EQ(Hook("UserPromptSubmit", "turn-c", "prompt", "list the open orders").exit_code, 0);
  Append(Prompt("list the open orders") + Tokens(2000, 200, 400, 40) + Answer("There are 2 open orders."));
  ASSERT_EQ(Hook("Stop", "turn-c", "last_assistant_message", "There are 2 open orders.").exit_code, 0);
  Append(TaskComplete());
  AfterAPoll();
  AfterAPoll();

  auto prompts = Events(kThread, "prompt_submit");
  auto turns = Events(kThread, "turn_complete");
  ASSERT_EQ(prompts.size(), 3u);
  ASSERT_EQ(turns.size(), 3u);
  // The hook came first for the prompts (it runs before the lines exist) and the watcher for
  // turn 2 (its Stop call waited for the watcher's report). Turns 1 and 3 are the hook's unless
  // a poll fell between their lines and their Stop call, which a loaded machine can make
  // happen; either way each is reported once, which is what the counts below check.
  for (const auto& p : prompts) EXPECT_TRUE(p.value("event_uid", "").starts_with("evt_")) << p.dump();
  EXPECT_EQ(turns[1]["raw_meta"]["source"], "codex_watcher");
  int hookFirst = 0;
  for (size_t i : {size_t{0}, size_t{2}}) {
    const std::string id = i == 0 ? "turn-a" : "turn-c";
    if (turns[i]["raw_meta"].value("source", "") == "codex_watcher") continue;
    EXPECT_EQ(turns[i]["turn_id"], id);
    ++hookFirst;
  }
  if (hookFirst == 0) std::printf("note: a watcher poll came before both hook-first Stop calls\n");
  std::vector<int64_t> input, output;
  for (const auto& t : turns) {
    input.push_back(t["tokens"]["input_tokens"].get<int64_t>());
    output.push_back(t["tokens"]["output_tokens"].get<int64_t>());
  }
  EXPECT_EQ(input, (std::vector<int64_t>{1000, 600, 400}));
  EXPECT_EQ(output, (std::vector<int64_t>{100, 60, 40}));

  // The Sessions tab: all three turns counted and synced.
  auto scan = desktop.Post("/api/local/sync/scan", R"({"days":1,"targets":["codex"]})");
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->Status, 200) << scan->Body;
  auto body = json::Parse(scan->Body);
  ASSERT_TRUE(body);
  json::Value session;
  for (const auto& s : (*body)["sessions"]) {
    if (s.value("session_id", "") == kThread) session = s;
  }
  ASSERT_TRUE(session.is_object()) << scan->Body;
  EXPECT_EQ(session["turn_count"], 3);
  EXPECT_EQ(session["synced_turns"], 3);
  EXPECT_EQ(session["sync_status"], "synced");
  EXPECT_TRUE(desktop.Stop());
}

}  // namespace
}  // namespace tl::e2e

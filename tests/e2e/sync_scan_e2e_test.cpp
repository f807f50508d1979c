// The local session scan and selective sync as the Control Center will drive them, through the
// test-only driver: past sessions listed, two of them queued redacted with their state and
// "allow" decisions written, then delivered by the built executable's flush.
#include <gtest/gtest.h>

#include <set>

#include "e2e.h"
#include "testutil/fake_server.h"

namespace tl::e2e {
namespace {

// Takes three past sessions through scan, preview, sync and flush, and syncs again at the end. The
// steps share two homes: the user home with the agents' session logs, and the data home with
// config, policy, queue and state. Tool starts a new driver process for each call, so what one
// step leaves for the next has to pass through files. The clock given to the driver is fixed at
// this time, which keeps the early March logs inside the 30-day window on whatever day the test
// runs.
constexpr const char* kNow = "2025-03-05T12:00:00Z";

class SyncScanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // One user message and one reply make a single turn. The term to be redacted stands in both,
    // so prompt and reply are both put to the test.
    Write(".codex/sessions/2025/03/01/rollout-a.jsonl",
          R"({"timestamp":"2025-03-01T08:00:00Z","type":"session_meta","payload":{"id":"sess-a","cwd":"/w/app","model":"gpt-5"}})" "\n"
          R"({"timestamp":"2025-03-01T08:00:01Z","type":"event_msg","payload":{"type":"user_message","message":"ship the bluefalcon build"}})" "\n"
          R"({"timestamp":"2025-03-01T08:00:02Z","type":"event_msg","payload":{"type":"agent_message","message":"bluefalcon shipped"}})" "\n");
    Write(".claude/projects/app/sess-c.jsonl",
          R"({"type":"user","sessionId":"sess-c","cwd":"/w/app","message":{"role":"user","content":"explain bluefalcon"},"timestamp":"2025-03-02T08:00:00Z"})" "\n"
          R"({"type":"assistant","message":{"id":"m1","model":"claude-x","content":[{"type":"text","text":"it is a codename"}],"usage":{"input_tokens":10,"output_tokens":5}},"timestamp":"2025-03-02T08:00:05Z"})" "\n");
    // The session that is never selected: it must stay "unsynced" and get no decision.
    Write(".claude/projects/app/sess-d.jsonl",
          R"({"type":"user","sessionId":"sess-d","cwd":"/w/app","message":{"role":"user","content":"untouched"},"timestamp":"2025-03-03T08:00:00Z"})" "\n"
          R"({"type":"assistant","message":{"id":"m2","model":"claude-x","content":[{"type":"text","text":"ok"}]},"timestamp":"2025-03-03T08:00:05Z"})" "\n");
    homes_.data.Write("config.json", json::MarshalIndent(json::Value{{"server_url", server_.URL()},
                                                                     {"api_key", "k-1"}}) + "\n");
    homes_.data.Write("policy.json", R"({"frontend_enabled":true,"upload_mode":"auto","custom_redact_terms":["bluefalcon"]})" "\n");
  }

  // Sets the file time to an hour before kNow. Without it the logs would carry the real time of
  // the run, which lies after the driver's fixed clock.
  void Write(const std::string& rel, const std::string& text) {
    auto p = homes_.user.Write(rel, text);
    ASSERT_TRUE(platform::SetModTime(p, *ParseRFC3339("2025-03-05T11:00:00Z")));
  }

  // Runs the driver once and returns the JSON it printed. A failed run is recorded as a test
  // failure but does not stop the test; a run that did not start, or whose output does not parse,
  // gives a null value.
  json::Value Tool(std::vector<std::string> args) {
    platform::RunSpec spec;
    spec.program = TL_SYNC_SCAN_TOOL;
    spec.args = std::move(args);
    // Appended after the caller's arguments because the driver takes its first argument as the
    // mode.
    for (const auto& a : std::vector<std::string>{"--home", homes_.data.path(), "--user-home", homes_.user.path(),
                                                  "--days", "30", "--now", kNow}) {
      spec.args.push_back(a);
    }
    spec.env = homes_.Env();
    spec.timeout = std::chrono::seconds(60);
    auto r = platform::Run(spec);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : "not started");
    auto v = r ? json::Parse(r->out) : Result<json::Value>(Fail(Error("none")));
    return v ? *v : json::Value();
  }

  std::map<std::string, std::string> Statuses() {
    std::map<std::string, std::string> out;
    // The result is kept in a variable so that the loop below walks a living object; a reference
    // into a temporary would dangle.
    const auto scan = Tool({"scan"});
    for (const auto& s : scan["sessions"]) out[s["session_key"].get<std::string>()] = s["sync_status"];
    return out;
  }

  Homes homes_;
  testutil::FakeServer server_;
};

TEST_F(SyncScanE2E, ScanSyncTwoSessionsFlushAndSyncAgain) {
  auto scan = Tool({"scan"});
  EXPECT_EQ(scan["total"], 3);
  EXPECT_EQ(Statuses(), (std::map<std::string, std::string>{
                            {"claude-code:sess-c", "unsynced"}, {"claude-code:sess-d", "unsynced"},
                            {"codex:sess-a", "unsynced"}}));

  auto preview = Tool({"preview", "--key", "codex:sess-a"});
  EXPECT_EQ(preview["turns"].size(), 1u);
  // Redaction already applies to the preview, before anything is queued.
  EXPECT_EQ(preview["turns"][0]["prompt"].get<std::string>().find("bluefalcon"), std::string::npos);

  auto sum = Tool({"sync", "--key", "codex:sess-a", "--key", "claude-code:sess-c"});
  EXPECT_EQ(sum["sessions_scanned"], 2);
  // One event per turn: two sessions with one turn each.
  EXPECT_EQ(sum["events_queued"], 2);
  auto queued = homes_.QueuedEvents();
  ASSERT_EQ(queued.size(), 2u);
  std::set<std::string> ids;
  for (const auto& ev : queued) {
    const std::string uid = ev["event_uid"];
    EXPECT_TRUE(uid.starts_with("sync_")) << uid;
    ids.insert(uid);
    // Searches the whole event as text, so the term is found in whichever field it might remain.
    EXPECT_EQ(json::Marshal(ev).find("bluefalcon"), std::string::npos) << json::Marshal(ev);
  }
  // One state file per session, each with its synced turns.
  auto states = platform::ReadDir(homes_.data.Path("state"));
  ASSERT_TRUE(states);
  int withSynced = 0;
  // Counts the files that record exactly one synced turn; a file without that field counts as 0
  // and is passed over.
  for (const auto& f : *states) {
    auto text = platform::ReadFile(homes_.data.Path("state/" + f.name));
    auto st = text ? json::Parse(*text) : Result<json::Value>(Fail(Error("unreadable")));
    if (st && st->value("synced_turns", 0) == 1) ++withSynced;
  }
  EXPECT_EQ(withSynced, 2);
  auto policy = json::Parse(*platform::ReadFile(homes_.data.Path("policy.json")));
  ASSERT_TRUE(policy);
  EXPECT_EQ((*policy)["session_decisions"]["codex:sess-a"]["decision"], "allow");
  EXPECT_EQ((*policy)["session_decisions"]["claude-code:sess-c"]["decision"], "allow");
  EXPECT_FALSE((*policy)["session_decisions"].contains("claude-code:sess-d"));

  EXPECT_EQ(Statuses(), (std::map<std::string, std::string>{
                            {"claude-code:sess-c", "synced"}, {"claude-code:sess-d", "unsynced"},
                            {"codex:sess-a", "synced"}}));

  auto flush = homes_.Run({"flush"});
  EXPECT_EQ(flush.exit_code, 0) << flush.err;
  // A set, so the comparison does not depend on the order of the events or on how they were split
  // into batches.
  std::set<std::string> sent;
  for (const auto& req : server_.RequestsTo("POST", testutil::FakeServer::kBatchPath)) {
    for (const auto& ev : testutil::FakeServer::BatchEvents(req)) sent.insert(ev["event_uid"].get<std::string>());
  }
  EXPECT_EQ(sent, ids);
  EXPECT_TRUE(homes_.QueuedEvents().empty());

  // Sessions already synced and delivered are queued once more when selected by key. The ids must
  // equal the first ones, so they may not depend on the run that made them.
  Tool({"sync", "--key", "codex:sess-a", "--key", "claude-code:sess-c"});
  std::set<std::string> again;
  for (const auto& ev : homes_.QueuedEvents()) again.insert(ev["event_uid"].get<std::string>());
  EXPECT_EQ(again, ids);
}

}  // namespace
}  // namespace tl::e2e

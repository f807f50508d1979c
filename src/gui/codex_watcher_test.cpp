// The Codex session watcher driven poll by poll with a fake clock, on a fixture home where the
// program's Codex hooks are installed.
#include "gui/codex_watcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "assistant/runner.h"
#include "base/context.h"
#include "base/json.h"
#include "config/config.h"
#include "gui/server.h"
#include "gui/test_support.h"
#include "installer/installer.h"
#include "parser/parser.h"
#include "platform/fs.h"
#include "policy/pending.h"
#include "policy/policy.h"
#include "queue/queue.h"
#include "state/state.h"
#include "testutil/fake_server.h"
#include "testutil/testutil.h"

namespace tl::gui {
namespace {

using json::Value;

// 2026-12-19T10:00:00Z.
Time StartTime() { return *ParseRFC3339("2026-12-19T10:00:00Z"); }

std::string Line(const Value& v) { return json::Marshal(v) + "\n"; }

std::string Meta(const std::string& id, const std::string& cwd) {
  return Line({{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", cwd}, {"model", "gpt-5"}}}});
}
std::string UserItem(const std::string& text) {
  return Line({{"type", "response_item"},
               {"payload", {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}}}});
}
std::string UserEvent(const std::string& text) {
  return Line({{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", text}}}});
}
std::string AssistantItem(const std::string& text) {
  return Line({{"type", "response_item"},
               {"payload", {{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}});
}
std::string AgentMessage(const std::string& text) {
  return Line({{"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"message", text}}}});
}
std::string FunctionCall(const std::string& name, const std::string& file) {
  return Line({{"type", "response_item"},
               {"payload", {{"type", "function_call"}, {"name", name}, {"arguments", json::Marshal(Value{{"path", file}})}}}});
}
std::string TokenCount(int64_t totalIn, int64_t totalOut, int64_t lastIn, int64_t lastOut) {
  Value info = Value::object();
  info["total_token_usage"] = {{"input_tokens", totalIn}, {"output_tokens", totalOut}};
  info["last_token_usage"] = {{"input_tokens", lastIn}, {"output_tokens", lastOut}};
  Value payload = Value::object();
  payload["type"] = "token_count";
  payload["info"] = info;
  Value rec = Value::object();
  rec["type"] = "event_msg";
  rec["payload"] = payload;
  return Line(rec);
}
std::string TaskComplete() { return Line({{"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}}); }

class CodexWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone_.emplace(testutil::kZoneUTC);
    homes_.env().Unset("CODEX_HOME");
    exe_ = homes_.user().Write("opt/trace-loom-gui", "#!/bin/sh\nexit 0\n");
    (void)platform::Chmod(exe_, 0755);
    work_ = homes_.user().Path("work/proj");
    ASSERT_TRUE(platform::MkdirAll(work_));
  }
  void TearDown() override {
    if (watcher_) watcher_->waitFlushes();
    watcher_.reset();
    server_.reset();
    zone_.reset();
  }

  void InstallHooks() {
    installer::InstallerOptions io;
    io.HomeDir = homes_.user_home();
    io.BinaryPath = exe_;
    io.Targets = {"codex"};
    ASSERT_FALSE(installer::Install(io).Err);
  }
  void MakeWatcher(const std::string& dataHome) {
    ServerOptions o;
    o.HomeDir = dataHome;
    o.UserHome = homes_.user_home();
    o.Now = clock_.AsClock();
    o.SkipPersist = true;
    o.Executable = exe_;
    auto s = Server::NewServer(o);
    ASSERT_TRUE(s);
    server_ = *s;
    watcher_ = std::make_shared<codexWatcher>(server_);
  }
  void Start() {
    InstallHooks();
    MakeWatcher(homes_.data_home());
  }
  void Poll() { watcher_->pollOnce(Context::Background()); }

  // A rollout of the fake clock's UTC day (or the given one).
  std::string Rollout(const std::string& name, const std::string& content, const std::string& day = "2026/12/19") {
    return homes_.user().Write(".codex/sessions/" + day + "/" + name + ".jsonl", content);
  }
  static void Append(const std::string& path, const std::string& text) { ASSERT_TRUE(platform::AppendFile(path, text)); }

  std::vector<model::Event> Queued() {
    std::vector<model::Event> out;
    auto q = queue::New(homes_.data_home());
    if (!q) return out;
    auto items = q->List();
    if (!items) return out;
    for (auto& it : *items) out.push_back(it.Event);
    return out;
  }
  std::optional<state::SessionState> SavedState(const std::string& session, const std::string& path) {
    auto sd = config::StateDir(homes_.data_home());
    if (!sd) return std::nullopt;
    auto store = state::NewStore(*sd);
    // A missing file loads as the empty state: ask for the file itself.
    if (!platform::Exists(store.PathFor("codex", parser::StateKey(session, path)))) return std::nullopt;
    auto s = store.Load("codex", parser::StateKey(session, path));
    if (!s) return std::nullopt;
    return *s;
  }

  std::optional<testutil::ScopedTimeZone> zone_;
  testutil::TestHomes homes_;
  testutil::FakeClock clock_{StartTime()};
  std::string exe_;
  std::string work_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<codexWatcher> watcher_;
};

TEST_F(CodexWatcherTest, BaselineIsSilentThenPromptAndTaskCompleteAreReportedOnce) {
  Start();
  std::string today = Rollout("rollout-a", Meta("thread-a", work_) + UserItem("old prompt") + AgentMessage("old answer") +
                                               TokenCount(100, 10, 100, 10) + TaskComplete());
  Rollout("rollout-b", Meta("thread-b", work_) + UserItem("older"), "2026/12/18");
  Poll();
  EXPECT_TRUE(watcher_->initialized());
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(watcher_->files().size(), 2u);
  EXPECT_FALSE(SavedState("thread-a", today));

  // The prompt written as an item and as an event is one prompt.
  Append(today, UserItem("fix the bug") + UserEvent("fix the bug"));
  clock_.Advance(std::chrono::seconds(3));
  Poll();
  auto q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].HookEvent_, "prompt_submit");
  EXPECT_EQ(q[0].TurnID, "watch-turn-1");
  EXPECT_EQ(q[0].Status, "completed");
  EXPECT_EQ(q[0].SessionID, "thread-a");
  EXPECT_EQ(q[0].Prompt, "fix the bug");
  EXPECT_EQ(q[0].RawMeta["source"], "codex_watcher");
  EXPECT_EQ(q[0].RawMeta["transcript_path"], today);
  EXPECT_EQ(q[0].EventUID.substr(0, 3), "cw_");
  EXPECT_EQ(q[0].EventUID.size(), 27u);

  // Repeated snapshots add their per-call usage once; the turn's tokens are the difference of
  // the totals since the baseline.
  Append(today, FunctionCall("apply_patch", "src/a.cpp") + TokenCount(150, 20, 50, 10) + TokenCount(150, 20, 50, 10) +
                    AgentMessage("done") + TaskComplete());
  clock_.Advance(std::chrono::seconds(5));
  Poll();
  q = Queued();
  ASSERT_EQ(q.size(), 2u);
  const model::Event& turn = q[1];
  EXPECT_EQ(turn.HookEvent_, "turn_complete");
  EXPECT_EQ(turn.TurnID, "watch-turn-1");
  EXPECT_EQ(turn.ResponseSummary, "done");
  EXPECT_EQ(turn.DurationMs, 5000);
  EXPECT_EQ(turn.Tokens.InputTokens, 50);
  EXPECT_EQ(turn.Tokens.OutputTokens, 10);
  EXPECT_EQ(turn.ToolsUsed, std::vector<std::string>{"apply_patch"});
  EXPECT_EQ(turn.FilesTouched, std::vector<std::string>{"src/a.cpp"});
  EXPECT_NE(turn.EventUID, q[0].EventUID);
  auto st = SavedState("thread-a", today);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->TurnCount, 1);
  EXPECT_EQ(st->SyncedTurns, 1);
  ASSERT_TRUE(st->LastCodexTotal);
  EXPECT_EQ(st->LastCodexTotal->InputTokens, 150);

  // Nothing new: nothing more.
  Poll();
  EXPECT_EQ(Queued().size(), 2u);
}

TEST_F(CodexWatcherTest, ANewRolloutIsReadFromItsStartAndALaterAnswerKeepsTheTurnsID) {
  Start();
  Poll();  // baseline of an empty folder
  std::string path = Rollout("rollout-new", Meta("thread-n", work_) + UserItem("hello"));
  Poll();
  ASSERT_EQ(Queued().size(), 1u);
  EXPECT_EQ(Queued()[0].HookEvent_, "prompt_submit");

  // The answer alone, in a later poll, ends the turn at that poll's end.
  Append(path, AssistantItem("hi there"));
  Poll();
  auto q = Queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].HookEvent_, "turn_complete");
  EXPECT_EQ(q[1].ResponseSummary, "hi there");
  // Its turn-end record reports the same turn again under the same id.
  Append(path, TaskComplete());
  Poll();
  q = Queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[2].EventUID, q[1].EventUID);
}

TEST_F(CodexWatcherTest, AHalfWrittenLineWaitsForItsLineFeed) {
  Start();
  std::string path = Rollout("rollout-h", Meta("thread-h", work_));
  Poll();
  std::string line = UserItem("split prompt");
  Append(path, line.substr(0, 20));
  Poll();
  EXPECT_TRUE(Queued().empty());
  Append(path, line.substr(20));
  Poll();
  ASSERT_EQ(Queued().size(), 1u);
  EXPECT_EQ(Queued()[0].Prompt, "split prompt");
}

TEST_F(CodexWatcherTest, AFileTheHookCoveredIsSkippedAndItsOffsetAndTotalAdopted) {
  Start();
  std::string path = Rollout("rollout-s", Meta("thread-s", work_));
  Poll();
  // The Codex Stop hook reported a turn and saved the whole file.
  Append(path, UserItem("by hook") + AgentMessage("answer") + TokenCount(500, 50, 500, 50) + TaskComplete());
  auto size = platform::Stat(path)->size;
  state::SessionState saved;
  saved.TranscriptPath = path;
  saved.TranscriptOffset = size;
  saved.TurnCount = 1;
  saved.SyncedTurns = 1;
  saved.LastCodexTotal = model::TokenUsage{500, 50, 0, 0, 0, 550};
  ASSERT_TRUE(state::NewStore(*config::StateDir(homes_.data_home())).Save("codex", parser::StateKey("thread-s", path), saved));
  Poll();
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(watcher_->files().at(path).offset, size);

  Append(path, UserItem("second") + AgentMessage("second answer") + TokenCount(700, 80, 200, 30) + TaskComplete());
  Poll();
  auto q = Queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Prompt, "second");
  EXPECT_EQ(q[1].Tokens.InputTokens, 200);
  EXPECT_EQ(q[1].Tokens.OutputTokens, 30);
}

TEST_F(CodexWatcherTest, TheAssistantsWorkspaceGivesNoEventAndNoState) {
  for (bool blankHome : {false, true}) {
    SCOPED_TRACE(blankHome ? "blank data home" : "data home given");
    InstallHooks();
    // A blank data home is the default one, which the test's environment points at.
    MakeWatcher(blankHome ? "" : homes_.data_home());
    std::string ws = assistant::AssistantWorkspaceDir(homes_.data_home());
    std::string below = platform::JoinPath(ws, "chat-1");
    ASSERT_TRUE(platform::MkdirAll(below));
    std::string name = blankHome ? "rollout-ws2" : "rollout-ws1";
    std::string id = "thread-" + name;
    std::string path = Rollout(name, Meta(id, blankHome ? below : ws));
    Poll();
    Poll();  // the new file is read from its start
    Append(path, UserItem("assistant run") + AgentMessage("ok") + TaskComplete());
    Poll();
    EXPECT_TRUE(Queued().empty());
    EXPECT_FALSE(SavedState(id, path));
  }
  EXPECT_TRUE(isAssistantWorkspacePath(homes_.data_home(), assistant::AssistantWorkspaceDir(homes_.data_home())));
  EXPECT_FALSE(isAssistantWorkspacePath(homes_.data_home(), homes_.data_home()));
  EXPECT_FALSE(isAssistantWorkspacePath(homes_.data_home(), homes_.data_home() + "/assistant-workspace-2"));
  EXPECT_FALSE(isAssistantWorkspacePath("", "/x"));
}

TEST_F(CodexWatcherTest, WithoutTheHooksNothingHappensAndTheFirstPollAfterInstallIsTheBaseline) {
  MakeWatcher(homes_.data_home());
  std::string path = Rollout("rollout-i", Meta("thread-i", work_) + UserItem("before install"));
  Poll();
  EXPECT_FALSE(watcher_->initialized());
  InstallHooks();
  Poll();
  EXPECT_TRUE(watcher_->initialized());
  EXPECT_TRUE(Queued().empty());
  Append(path, UserItem("after install"));
  Poll();
  ASSERT_EQ(Queued().size(), 1u);
  EXPECT_EQ(Queued()[0].Prompt, "after install");
}

TEST_F(CodexWatcherTest, PausedOrManualReadsOnButReportsNothingOfThatTime) {
  for (std::string mode : {"paused", "manual"}) {
    SCOPED_TRACE(mode);
    Start();
    std::string path = Rollout("rollout-" + mode, Meta("thread-" + mode, work_));
    Poll();
    ASSERT_TRUE(policy::UpdatePolicy(homes_.data_home(), [&](policy::Policy& p) {
      if (mode == "paused") p.PausedUntil = "2026-12-19T11:00:00Z";
      else { p.FrontendEnabled = true; p.UploadMode = "manual"; }
    }));
    Append(path, UserItem("private") + AgentMessage("private answer"));
    Poll();
    ASSERT_TRUE(policy::UpdatePolicy(homes_.data_home(), [&](policy::Policy& p) {
      p.PausedUntil.clear();
      p.FrontendEnabled = false;
      p.UploadMode = "auto";
    }));
    Poll();
    Append(path, TaskComplete());
    Poll();
    EXPECT_TRUE(Queued().empty());
    EXPECT_FALSE(SavedState("thread-" + mode, path));
    // The offsets moved on: the next prompt is the file's second turn.
    Append(path, UserItem("public"));
    Poll();
    auto q = Queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].Prompt, "public");
    EXPECT_EQ(q[0].TurnID, "watch-turn-2");
    (void)platform::RemoveAll(queue::New(homes_.data_home())->Dir());
  }
}

TEST_F(CodexWatcherTest, DecisionsHoldStagesAndAsksDenyDropsButMovesTheState) {
  Start();
  std::string held = Rollout("rollout-held", Meta("thread-held", work_));
  std::string denied = Rollout("rollout-denied", Meta("thread-denied", work_));
  Poll();
  ASSERT_TRUE(policy::UpdatePolicy(homes_.data_home(), [&](policy::Policy& p) {
    p.FrontendEnabled = true;
    p.UploadMode = "ask";
    policy::SessionDecision d;
    d.SessionKey = "codex:thread-denied";
    d.AgentType = "codex";
    d.SessionID = "thread-denied";
    d.Decision = "deny";
    p.SessionDecisions[d.SessionKey] = d;
  }));
  Append(held, UserItem("hold me") + AgentMessage("held answer") + TaskComplete());
  Append(denied, UserItem("deny me") + AgentMessage("denied answer") + TaskComplete());
  Poll();
  EXPECT_TRUE(Queued().empty());
  auto pending = policy::ListPendingSessions(homes_.data_home());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].SessionKey, "codex:thread-held");
  EXPECT_EQ((*pending)[0].EventCount, 2);
  EXPECT_FALSE((*pending)[0].PromptedAt.empty());
  auto st = SavedState("thread-denied", denied);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->SyncedTurns, 0);
  EXPECT_EQ(st->TurnCount, 1);
}

TEST_F(CodexWatcherTest, ABrokenPolicyFileHoldsInsteadOfQueueing) {
  Start();
  std::string path = Rollout("rollout-c", Meta("thread-c", work_));
  Poll();
  ASSERT_TRUE(platform::WriteFile(*policy::PolicyPath(homes_.data_home()), "{broken"));
  Append(path, UserItem("careful"));
  Poll();
  EXPECT_TRUE(Queued().empty());
  auto pending = policy::ListPendingSessions(homes_.data_home());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 1u);
}

TEST_F(CodexWatcherTest, AllowedEventsAreFlushedToTheServer) {
  testutil::FakeServer fake;
  testutil::Reply ok;
  ok.Body = "{}";
  fake.Script("POST", testutil::FakeServer::kBatchPath, {ok});
  config::Config cfg;
  cfg.ServerURL = fake.URL();
  cfg.APIKey = "key";
  ASSERT_TRUE(config::Save(homes_.data_home(), cfg));
  Start();
  std::string path = Rollout("rollout-f", Meta("thread-f", work_));
  Poll();
  Append(path, UserItem("ship it") + AgentMessage("shipped") + TaskComplete());
  Poll();
  watcher_->waitFlushes();
  auto batches = fake.RequestsTo("POST", testutil::FakeServer::kBatchPath);
  std::vector<std::string> kinds;
  for (const auto& b : batches) {
    for (const auto& ev : testutil::FakeServer::BatchEvents(b)) kinds.push_back(ev["hook_event"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"prompt_submit", "turn_complete"}));
  EXPECT_TRUE(Queued().empty());
}

TEST_F(CodexWatcherTest, DayFoldersOfBothZonesAndThePolicysCodexFolder) {
  // 17:30 UTC is 01:30 of the next day in Shanghai.
  zone_.emplace(testutil::kZoneUTCPlus8);
  Time now = *ParseRFC3339("2026-12-19T17:30:00Z");
  std::string custom = homes_.user().Path("elsewhere/codex-data");
  ASSERT_TRUE(policy::UpdatePolicy(homes_.data_home(), [&](policy::Policy& p) {
    policy::UpsertAgentOverride(p, "codex", "", custom, false, "");
  }));
  std::string base = homes_.user().Path(".codex");
  auto touch = [](const std::string& p) {
    (void)platform::MkdirAll(platform::DirName(p));
    (void)platform::WriteFile(p, "");
  };
  for (const char* day : {"2026/12/20", "2026/12/19", "2026/12/18", "2026/12/17"}) touch(base + "/sessions/" + day + "/r.jsonl");
  touch(base + "/sessions/top.JSONL");
  touch(base + "/archived_sessions/2026/12/19/old.jsonl");
  touch(custom + "/sessions/2026/12/19/c.jsonl");
  MakeWatcher(homes_.data_home());
  auto pol = policy::LoadFrom(homes_.data_home()).policy;
  auto dirs = watcher_->codexConfigDirs(pol);
  ASSERT_EQ(dirs.size(), 2u);
  auto found = findRecentCodexRollouts(dirs, now);
  std::vector<std::string> want = {base + "/sessions/2026/12/18/r.jsonl", base + "/sessions/2026/12/19/r.jsonl",
                                   base + "/sessions/2026/12/20/r.jsonl", base + "/sessions/top.JSONL",
                                   custom + "/sessions/2026/12/19/c.jsonl"};
  want = testutil::Native(want);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
}

TEST(CodexLineReaderTest, WindowsLongLinesAndBaselines) {
  testutil::TempDir dir;
  // Complete lines only; a BOM and blank lines are dropped.
  std::string p = dir.Write("a.jsonl", "\xEF\xBB\xBF{\"a\":1}\n\n  {\"b\":2}  \n{\"c\":");
  auto r = readCompleteJSONLLinesFromOffset(p, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  EXPECT_EQ(r.end, 24);
  EXPECT_EQ(readCompleteJSONLLinesFromOffset(p, r.end).end, r.end);
  EXPECT_EQ(readCompleteJSONLLinesFromOffset(dir.Path("missing"), 5).end, 5);

  // A line longer than a window is passed over; the lines after it are read.
  std::string big(kCodexReadWindow + 100, 'x');
  std::string q = dir.Write("b.jsonl", big + "\n{\"after\":1}\n");
  bool skipping = false;
  int64_t off = 0;
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    auto rr = readCompleteJSONLLinesFromOffset(q, off, &skipping);
    for (auto& l : rr.lines) lines.push_back(l);
    off = rr.end;
  }
  EXPECT_EQ(lines, std::vector<std::string>{"{\"after\":1}"});
  EXPECT_EQ(off, static_cast<int64_t>(big.size() + 13));
  EXPECT_FALSE(skipping);
}

TEST_F(CodexWatcherTest, TheBaselineCoversARolloutLongerThanOneWindow) {
  Start();
  std::string filler = Line({{"type", "event_msg"}, {"payload", {{"type", "other"}, {"pad", std::string(4096, 'p')}}}});
  std::string content = Meta("thread-l", work_);
  while (static_cast<int64_t>(content.size()) < kCodexReadWindow + 4096) content += filler;
  content += UserItem("old prompt past the window") + AgentMessage("old") + TaskComplete();
  std::string path = Rollout("rollout-l", content);
  Poll();
  Poll();
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(watcher_->files().at(path).offset, static_cast<int64_t>(content.size()));
}

}  // namespace
}  // namespace tl::gui

// --- The watcher as the running server starts it ------------------------------------------------

namespace tl::gui {
namespace {

using gui::testing::ServerFixture;
using gui::testing::StreamReader;

class CodexWatcherServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone_.emplace(testutil::kZoneUTC);
    homes().env().Unset("CODEX_HOME");
    std::string exe = homes().user().Write("opt/trace-loom-gui", "#!/bin/sh\nexit 0\n");
    (void)platform::Chmod(exe, 0755);
    installer::InstallerOptions io;
    io.HomeDir = homes().user_home();
    io.BinaryPath = exe;
    io.Targets = {"codex"};
    ASSERT_FALSE(installer::Install(io).Err);
    // The first-run connection is done: only the watcher touches the Codex folder.
    ASSERT_TRUE(policy::UpdatePolicy(homes().data_home(), [](policy::Policy& p) { p.InitialConnectDone = true; }));
    work_ = homes().user().Path("work/proj");
    ASSERT_TRUE(platform::MkdirAll(work_));
    std::time_t secs = static_cast<std::time_t>(Unix(tl::Now()));
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    char day[16];
    std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
    rollout_ = homes().user().Write(std::string(".codex/sessions/") + day + "/rollout-live.jsonl", Meta("thread-live", work_));
  }
  void TearDown() override {
    zone_.reset();
  }
  testutil::TestHomes& homes() { return fx_.homes; }
  void StartServer() {
    auto st = fx_.server->Start(Context::Background());
    ASSERT_TRUE(st);
    // The first poll, at once, is the baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }

  std::optional<testutil::ScopedTimeZone> zone_;
  ServerFixture fx_{ServerOptions{}, /*start=*/false};
  std::string work_;
  std::string rollout_;
};

TEST_F(CodexWatcherServerTest, APromptAndTaskCompleteReachTheReportingServer) {
  testutil::FakeServer fake;
  testutil::Reply ok;
  ok.Body = "{}";
  fake.Script("POST", testutil::FakeServer::kBatchPath, {ok});
  config::Config cfg;
  cfg.ServerURL = fake.URL();
  cfg.APIKey = "key";
  ASSERT_TRUE(config::Save(homes().data_home(), cfg));
  StartServer();
  ASSERT_TRUE(platform::AppendFile(rollout_, UserItem("live prompt") + AgentMessage("live answer") + TaskComplete()));
  std::vector<std::string> kinds;
  for (int i = 0; i < 100 && kinds.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kinds.clear();
    for (const auto& b : fake.RequestsTo("POST", testutil::FakeServer::kBatchPath)) {
      for (const auto& ev : testutil::FakeServer::BatchEvents(b)) kinds.push_back(ev["hook_event"]);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"prompt_submit", "turn_complete"}));
}

TEST_F(CodexWatcherServerTest, AHeldPromptRaisesConsentOnTheEventStream) {
  ASSERT_TRUE(policy::UpdatePolicy(homes().data_home(), [](policy::Policy& p) {
    p.FrontendEnabled = true;
    p.UploadMode = "ask";
  }));
  StartServer();
  StreamReader stream(fx_.server->URL() + "/api/local/events?token=" + fx_.server->Token());
  ASSERT_TRUE(platform::AppendFile(rollout_, UserItem("may I")));
  EXPECT_TRUE(stream.WaitFor("consent_requested"));
  EXPECT_NE(stream.Data().find("codex:thread-live"), std::string::npos);
  auto pending = policy::ListPendingSessions(homes().data_home());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_FALSE((*pending)[0].PromptedAt.empty());
}

}  // namespace
}  // namespace tl::gui

namespace tl::gui {
namespace {

TEST_F(CodexWatcherTest, RepeatedSnapshotsCountOnceAndLaterTurnsTakeTheDifference) {
  Start();
  Poll();
  // A thread that starts now has no earlier total: its first turn is the per-call usage.
  std::string path = Rollout("rollout-t", Meta("thread-t", work_) + UserItem("one") + TokenCount(50, 10, 50, 10) +
                                              TokenCount(50, 10, 50, 10) + AgentMessage("a1") + TaskComplete());
  Poll();
  Append(path, UserItem("two") + TokenCount(80, 15, 30, 5) + AgentMessage("a2") + TaskComplete());
  Poll();
  std::vector<model::TokenUsage> turns;
  for (const auto& ev : Queued()) {
    if (ev.HookEvent_ == "turn_complete") turns.push_back(ev.Tokens);
  }
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].InputTokens, 50);
  EXPECT_EQ(turns[0].OutputTokens, 10);
  EXPECT_EQ(turns[1].InputTokens, 30);
  EXPECT_EQ(turns[1].OutputTokens, 5);
}

}  // namespace
}  // namespace tl::gui

namespace tl::gui {
namespace {

// The hook (its parser, on the shared state files) and the watcher read the same turns; each
// turn is reported by whichever reads it first, and the session's count is its turns.
TEST_F(CodexWatcherTest, HookAndWatcherReportEachTurnOnceInEitherOrder) {
  Start();
  std::string path = Rollout("rollout-x", Meta("thread-x", work_));
  Poll();  // the baseline
  // One hook call; true when the hook reports an event.
  auto hook = [&](const std::string& event, const std::string& turn, const std::string& prompt = "") {
    parser::ParseInput in;
    in.Agent = "codex";
    in.Event = event;
    Value p = {{"session_id", "thread-x"}, {"turn_id", turn}, {"transcript_path", path}, {"cwd", work_}};
    if (!prompt.empty()) p["prompt"] = prompt;
    in.Payload = json::Marshal(p);
    in.Store = state::NewStore(*config::StateDir(homes_.data_home()));
    in.Now = clock_.AsClock();
    in.UserHome = homes_.user_home();
    auto out = parser::Parse(in);
    return out.Result.Emit && out.Result.Event.has_value();
  };

  // The hook first: Codex runs the Stop hook before it writes the turn's last line.
  EXPECT_TRUE(hook("UserPromptSubmit", "t1", "check it"));
  Append(path, UserItem("check it") + TokenCount(100, 10, 100, 10) + AgentMessage("checked"));
  EXPECT_TRUE(hook("Stop", "t1"));
  Append(path, TaskComplete());
  Poll();
  EXPECT_TRUE(Queued().empty());

  // The watcher first: it reports the answered turn before the Stop hook comes. The same
  // prompt as turn 1 is a turn of its own.
  EXPECT_TRUE(hook("UserPromptSubmit", "t2", "check it"));
  Append(path, UserItem("check it") + TokenCount(150, 15, 50, 5) + AgentMessage("checked again"));
  Poll();
  auto q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].HookEvent_, "turn_complete");
  EXPECT_EQ(q[0].Tokens.InputTokens, 50);
  EXPECT_EQ(q[0].Tokens.OutputTokens, 5);
  EXPECT_FALSE(hook("Stop", "t2"));

  // A turn only the watcher sees (the hooks did not run) is counted once too.
  Append(path, TaskComplete() + UserItem("third") + AgentMessage("done") + TaskComplete());
  Poll();
  q = Queued();
  ASSERT_GE(q.size(), 3u);
  EXPECT_EQ(q.back().Prompt, "third");
  auto st = SavedState("thread-x", path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->TurnCount, 3);
  EXPECT_EQ(st->SyncedTurns, 3);
}

}  // namespace
}  // namespace tl::gui

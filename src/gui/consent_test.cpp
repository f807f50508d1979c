#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/config.h"
#include "gui/consent.h"
#include "gui/server.h"
#include "gui/test_support.h"
#include "i18n/i18n.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "policy/pending.h"
#include "policy/policy.h"
#include "queue/queue.h"
#include "testutil/fake_server.h"
#include "testutil/testutil.h"

namespace tl::gui {
namespace {

using ::testing::HasSubstr;
using testutil::FakeServer;

const Time kT0 = *ParseRFC3339("2024-06-01T10:00:00Z");
constexpr const char* kNotifyPath = "/api/local/notify/consent";

model::Event HeldEvent(const std::string& uid, const std::string& session, const std::string& workspace,
                       const std::string& prompt = "fix the login page") {
  return testing::HeldClaudeEvent(uid, session, std::string(model::HookPromptSubmit), workspace, prompt);
}

// Each test gets its own homes and leaves the swappable steps as it found them.
class ConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spawnPromptSessionFunc() = [this](const std::string& home, const std::string& key) -> Status {
      spawns_.emplace_back(home, key);
      return {};
    };
    // The hook's 80 ms is for an answering Control Center on the same machine; a test process
    // under load (or wine) may be slower, and the cases here are about what is sent.
    notifyConsentTimeout() = std::chrono::seconds(5);
  }
  void TearDown() override {
    spawnPromptSessionFunc() = nullptr;
    consentDialogFunc() = nullptr;
    notifyConsentTimeout() = kNotifyConsentTimeout;
    platform::SetConsentDialogRunner(nullptr);
  }

  const std::string& Home() { return homes_.data_home(); }
  void WriteGUIJSON(const std::string& url, const std::string& token = "tok-1") {
    ASSERT_TRUE(SaveGUIConfig(Home(), 4242, 0, url, token, "0.2.31", "2024-06-01T10:00:00Z"));
  }
  void Stage(const model::Event& e) {
    auto r = policy::StagePendingEvent(Home(), kT0, e);
    ASSERT_TRUE(r) << r.error().message();
  }
  void Configure(const std::string& serverURL) {
    config::Config cfg;
    cfg.ServerURL = serverURL;
    cfg.APIKey = "k-1";
    ASSERT_TRUE(config::Save(Home(), cfg));
  }
  void Answer(std::string word) {
    consentDialogFunc() = [this, word](const Context&, const policy::PendingSession& s,
                                       const policy::Policy& p) -> Result<std::string> {
      shown_.push_back(s);
      shownPolicy_ = p;
      return word;
    };
  }
  int Queued() {
    auto q = queue::New(Home());
    auto n = q ? q->Count() : Result<int>(-1);
    return n ? *n : -1;
  }

  testutil::TestHomes homes_;
  std::vector<std::pair<std::string, std::string>> spawns_;
  std::vector<policy::PendingSession> shown_;
  policy::Policy shownPolicy_;
};

// --- NotifyHookConsent ------------------------------------------------------------------------

TEST_F(ConsentTest, RunningControlCenterTakesTheRequest) {
  FakeServer gui;
  gui.Script("POST", kNotifyPath, {FakeServer::JSONReply(200, json::Value{{"ok", true}})});
  WriteGUIJSON(gui.URL() + "/");

  ASSERT_TRUE(NotifyHookConsent(Home(), "  claude-code:s1 ", "Fix “login”", "/work/app"));
  EXPECT_TRUE(spawns_.empty()) << "no prompt-session process when the Control Center answered";
  auto reqs = gui.RequestsTo("POST", kNotifyPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Local-Token"), "tok-1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(json::Parse(reqs[0].Body).value(),
            (json::Value{{"session_key", "claude-code:s1"}, {"title", "Fix “login”"}, {"project_path", "/work/app"}}));
}

TEST_F(ConsentTest, WithoutAnAnsweringControlCenterAPromptSessionStarts) {
  FakeServer gui;
  testutil::Reply refused;
  refused.Status = 401;
  gui.Script("POST", kNotifyPath, {refused});
  testutil::Reply moved;
  moved.Status = 302;
  moved.ExtraHeaders = {{"Location", "http://127.0.0.1:1/elsewhere"}};
  gui.Script("POST", "/moved" + std::string(kNotifyPath), {moved});

  struct Case {
    std::string name;
    std::function<void()> setup;
  };
  std::vector<Case> cases = {
      {"no gui.json", [] {}},
      {"nothing listens", [&] { WriteGUIJSON("http://127.0.0.1:1"); }},
      {"refused", [&] { WriteGUIJSON(gui.URL()); }},
      {"redirect is not followed", [&] { WriteGUIJSON(gui.URL() + "/moved"); }},
      {"no token", [&] { WriteGUIJSON(gui.URL(), "  "); }},
      {"not a loopback address", [&] { WriteGUIJSON("http://192.0.2.1:9"); }},
  };
  for (const auto& tc : cases) {
    spawns_.clear();
    (void)platform::RemoveFile(*GUIConfigPath(Home()));
    tc.setup();
    ASSERT_TRUE(NotifyHookConsent(Home(), " codex:s2 ", "t", "/p")) << tc.name;
    ASSERT_EQ(spawns_.size(), 1u) << tc.name;
    EXPECT_EQ(spawns_[0], (std::pair<std::string, std::string>{Home(), "codex:s2"})) << tc.name;
  }
  EXPECT_EQ(gui.RequestsTo("POST", kNotifyPath).size(), 1u) << "only the refused case reached the server";
}

TEST_F(ConsentTest, BlankKeyDoesNothingAndAFailedStartIsReturned) {
  FakeServer gui;
  WriteGUIJSON(gui.URL());
  ASSERT_TRUE(NotifyHookConsent(Home(), "   ", "t", "/p"));
  EXPECT_TRUE(spawns_.empty());
  EXPECT_TRUE(gui.Requests().empty());

  spawnPromptSessionFunc() = [](const std::string&, const std::string&) -> Status { return Fail(Error("no exec")); };
  (void)platform::RemoveFile(*GUIConfigPath(Home()));
  Status st = NotifyHookConsent(Home(), "codex:s3", "t", "/p");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no exec");
}

// --- The prompt-session start -------------------------------------------------------------------

TEST_F(ConsentTest, PromptSessionStartPrefersTheDesktopCopies) {
  testutil::TempDir bin;
  const std::string exe = platform::ExeSuffix();
  const std::string cli = bin.Write("app/trace-loom" + exe, "cli");
  const std::string stable = platform::JoinPath(platform::JoinPath(Home(), "bin"), "trace-loom-gui" + exe);

  // No console executable known: its default name.
  EXPECT_EQ(promptSessionStart("", Home(), "k").program, "trace-loom" + exe);
  // Neither desktop copy: the console executable itself.
  platform::StartSpec spec = promptSessionStart(cli, Home(), "codex:s1");
  EXPECT_EQ(spec.program, cli);
  EXPECT_EQ(spec.args, (std::vector<std::string>{"prompt-session", "--session-key", "codex:s1"}));
  EXPECT_EQ(spec.env, (std::map<std::string, std::string>{{"KESTREL_METRIC_HOME", Home()}}));

  // A folder of that name is no executable.
  ASSERT_TRUE(platform::MkdirAll(stable));
  EXPECT_EQ(promptSessionStart(cli, Home(), "k").program, cli);
  ASSERT_TRUE(platform::RemoveAll(stable));
  homes_.data().Write("bin/trace-loom-gui" + exe, "gui");
  EXPECT_EQ(promptSessionStart(cli, Home(), "k").program, stable);
  const std::string beside = bin.Write("app/trace-loom-gui" + exe, "gui");
  EXPECT_EQ(promptSessionStart(cli, Home(), "k").program, beside);

  // No data home given: the child inherits the environment unchanged.
  EXPECT_TRUE(promptSessionStart(cli, "  ", "k").env.empty());
}

TEST_F(ConsentTest, DefaultSpawnGoesThroughTheDetachedStarter) {
  testutil::RecordingStarter starter;
  homes_.data().Write("bin/trace-loom-gui" + platform::ExeSuffix(), "gui");
  ASSERT_TRUE(defaultSpawnPromptSession(Home(), "codex:s1", starter.AsStarter()));
  auto starts = starter.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, platform::JoinPath(platform::JoinPath(Home(), "bin"), "trace-loom-gui" + platform::ExeSuffix()));
  EXPECT_EQ(starts[0].args.back(), "codex:s1");
  EXPECT_EQ(starts[0].env.at("KESTREL_METRIC_HOME"), Home());
}

// --- RunPromptSession -------------------------------------------------------------------------

struct AnswerCase {
  std::string answer;
  bool resolved;
  std::string sessionDecision;  // "" when nothing is stored
  std::string ruleDecision;     // "" when no project rule is written
  int queued;
};

TEST_F(ConsentTest, EachAnswerIsAppliedAsTheDialogSaid) {
  // The environment could otherwise name a server and start an upload.
  homes_.env().Set("KESTREL_METRIC_SERVER_URL", "");
  std::vector<AnswerCase> cases = {
      {"allow_once", true, "allow", "", 2},
      {"allow_project", true, "allow", "allow", 2},
      {"skip_once", true, "deny", "", 0},
      {"deny_project", true, "deny", "deny", 0},
      {"later", false, "", "", 0},
      {"", false, "", "", 0},
      {"Allow_Once", false, "", "", 0},
  };
  int n = 0;
  for (const auto& tc : cases) {
    testutil::TestHomes homes;  // fresh stores per answer
    const std::string& home = homes.data_home();
    ASSERT_TRUE(policy::StagePendingEvent(home, kT0, HeldEvent("evt_a" + std::to_string(n), "s1", "/work/app")));
    ASSERT_TRUE(policy::StagePendingEvent(home, kT0, HeldEvent("evt_b" + std::to_string(n), "s1", "/work/app")));
    ++n;
    Answer(tc.answer);
    Status st = RunPromptSession(Context::Background(), home, " claude-code:s1 ");
    ASSERT_TRUE(st) << tc.answer << ": " << st.error().message();

    auto held = policy::GetPendingSession(home, "claude-code:s1");
    EXPECT_EQ(!held, tc.resolved) << tc.answer;
    policy::Policy p = policy::LoadFrom(home).policy;
    auto d = p.SessionDecisions.find("claude-code:s1");
    EXPECT_EQ(d == p.SessionDecisions.end() ? "" : d->second.Decision, tc.sessionDecision) << tc.answer;
    EXPECT_EQ(p.ProjectRules.empty() ? "" : p.ProjectRules[0].Decision, tc.ruleDecision) << tc.answer;
    auto q = queue::New(home);
    EXPECT_EQ(q->Count().value_or(-1), tc.queued) << tc.answer;
  }
}

TEST_F(ConsentTest, DenyingATemporarySessionRulesForAllTemporarySessions) {
  Stage(HeldEvent("evt_1", "s1", ""));
  Answer("deny_project");
  ASSERT_TRUE(RunPromptSession(Context::Background(), Home(), "claude-code:s1"));
  policy::Policy p = policy::LoadFrom(Home()).policy;
  ASSERT_EQ(p.ProjectRules.size(), 1u);
  EXPECT_EQ(p.ProjectRules[0].ProjectKey, policy::TemporaryRuleKey);
  EXPECT_EQ(p.ProjectRules[0].Decision, "deny");
}

TEST_F(ConsentTest, AllowUploadsWhatItQueued) {
  FakeServer reporting;
  Configure(reporting.URL());
  Stage(HeldEvent("evt_1", "s1", "/work/app"));
  Answer("allow_once");
  ASSERT_TRUE(RunPromptSession(Context::Background(), Home(), "claude-code:s1"));
  // The flush ran before RunPromptSession returned.
  auto batches = reporting.RequestsTo("POST", FakeServer::kBatchPath);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(FakeServer::BatchEvents(batches[0]).at(0)["event_uid"], "evt_1");
  EXPECT_EQ(Queued(), 0);

  // A refusing server leaves the events queued, and the answer still counts.
  testutil::Reply no;
  no.Status = 503;
  reporting.Script("POST", FakeServer::kBatchPath, {no});
  Stage(HeldEvent("evt_2", "s2", "/work/app"));
  ASSERT_TRUE(RunPromptSession(Context::Background(), Home(), "claude-code:s2"));
  EXPECT_EQ(Queued(), 1);
  EXPECT_FALSE(policy::GetPendingSession(Home(), "claude-code:s2"));
}

TEST_F(ConsentTest, RunPromptSessionErrors) {
  Answer("allow_once");
  Status blank = RunPromptSession(Context::Background(), Home(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "session_key is required");

  Status missing = RunPromptSession(Context::Background(), Home(), "codex:gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist)) << missing.error().message();
  EXPECT_TRUE(shown_.empty()) << "no dialog for a session that is not held";

  Stage(HeldEvent("evt_1", "s1", "/work/app"));
  consentDialogFunc() = [](const Context&, const policy::PendingSession&, const policy::Policy&) -> Result<std::string> {
    return Fail(Error("dialog broke"));
  };
  Status broke = RunPromptSession(Context::Background(), Home(), "claude-code:s1");
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().message(), "dialog broke");
  EXPECT_TRUE(policy::GetPendingSession(Home(), "claude-code:s1"));
}

TEST_F(ConsentTest, WithoutANativeDialogTheSessionStaysHeld) {
  Stage(HeldEvent("evt_1", "s1", "/work/app"));
  Status st = RunPromptSession(Context::Background(), Home(), "claude-code:s1");
#ifndef _WIN32
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(platform::ErrNoDialog));
#endif
  EXPECT_TRUE(policy::GetPendingSession(Home(), "claude-code:s1"));
  EXPECT_EQ(Queued(), 0);
}

// --- The dialog's texts -------------------------------------------------------------------------

policy::PendingSession Session(std::string key, std::string workspace, std::string name = "",
                               std::string latest = "", std::string first = "", std::string title = "") {
  policy::PendingSession s;
  s.AgentType = "codex";
  s.ProjectKey = std::move(key);
  s.WorkspacePath = std::move(workspace);
  s.ProjectName = std::move(name);
  s.LatestPrompt = std::move(latest);
  s.FirstPrompt = std::move(first);
  s.Title = std::move(title);
  return s;
}

TEST_F(ConsentTest, DialogTextsOfABoundProject) {
  auto restore = i18n::WithLang("en");
  policy::Policy p;
  p.DefaultAllowProjectBox = true;
  auto spec = consentDialogSpec(Session("github.com/acme/app", "C:\\work\\app", "", "  latest  ", "first"), p);
  EXPECT_EQ(spec.Title, "TraceLoom · Session Sync Consent");
  EXPECT_EQ(spec.Label, "Agent: codex\nProject: app (C:\\work\\app)");
  EXPECT_EQ(spec.Prompt, "latest");
  EXPECT_EQ(spec.CheckBoxText, "Always allow auto-sync for all sessions in this project folder");
  EXPECT_TRUE(spec.CheckBoxChecked);
  EXPECT_EQ(spec.SyncText, "Sync");
  EXPECT_EQ(spec.SkipText, "Skip Once");
  EXPECT_EQ(spec.IgnoreText, "Ignore");
  EXPECT_EQ(spec.LaterText, "Later");
  p.DefaultAllowProjectBox = false;
  EXPECT_FALSE(consentDialogSpec(Session("github.com/acme/app", "/w"), p).CheckBoxChecked);
  restore();

  auto zh = i18n::WithLang("zh-CN");
  spec = consentDialogSpec(Session("k", "", "", "", "", ""), policy::Policy{});
  EXPECT_EQ(spec.Title, "TraceLoom · 会话同步确认");
  EXPECT_EQ(spec.Label, "AI 工具: codex\n项目目录: k");
  EXPECT_EQ(spec.Prompt, "（无提示词预览内容）");
  EXPECT_EQ(spec.SyncText, "同步会话");
  zh();
}

TEST_F(ConsentTest, DialogTextsOfATemporarySession) {
  auto restore = i18n::WithLang("en");
  policy::Policy p;
  p.DefaultAllowProjectBox = true;
  for (const auto& s : {Session("", ""), Session("general:abc", "/tmp/x"), Session("GENERAL", "")}) {
    EXPECT_FALSE(isBoundDialogProject(s)) << s.ProjectKey;
    auto spec = consentDialogSpec(s, p);
    EXPECT_EQ(spec.Label, "Agent: codex\nProject: Unbound Folder (Temporary Session)");
    EXPECT_EQ(spec.CheckBoxText, "Always allow auto-sync for temporary sessions without a folder");
    EXPECT_FALSE(spec.CheckBoxChecked);
  }
  restore();
}

TEST_F(ConsentTest, ProjectTextAndPromptPreview) {
  auto restore = i18n::WithLang("en");
  struct Case {
    policy::PendingSession s;
    std::string project;
  };
  std::vector<Case> cases = {
      {Session("k", "/home/me/src/app/", "  Shop  "), "Shop (/home/me/src/app/)"},
      {Session("k", "/home/me/src/app"), "app (/home/me/src/app)"},
      {Session("k", "  "), "k (  )"},
      {Session("k", ""), "k"},
  };
  for (const auto& tc : cases) EXPECT_EQ(formatDialogProject(tc.s), tc.project);
  policy::PendingSession noName = Session("  ", "");
  noName.ProjectKey = "x";
  EXPECT_EQ(formatDialogProject(noName), "x");

  EXPECT_EQ(resolveDialogPrompt(Session("k", "", "", " ", "\tfirst\n")), "first");
  EXPECT_EQ(resolveDialogPrompt(Session("k", "", "", "", "", " title ")), "title");
  EXPECT_EQ(resolveDialogPrompt(Session("k", "", "", " ", " ", " ")), "(No prompt preview available)");

  // 300 characters of which the preview keeps the first 240, whole characters.
  std::string prompt;
  for (int i = 0; i < 300; ++i) prompt += (i % 2 ? "界" : "a");
  auto spec = consentDialogSpec(Session("k", "", "", prompt), policy::Policy{});
  EXPECT_EQ(str::RuneCount(spec.Prompt), 240u);
  EXPECT_TRUE(prompt.starts_with(spec.Prompt));
  restore();
}

TEST_F(ConsentTest, NamesWithLineBreaksStayOnTheirLabelLine) {
  auto restore = i18n::WithLang("en");
  auto spec = consentDialogSpec(Session("k", "/w/a$(x)`b\"c\r\nd\ne", "", "p"), policy::Policy{});
  // Shown as text (the dialog takes every text as data), only the line breaks are flattened.
  EXPECT_EQ(spec.Label, "Agent: codex\nProject: a$(x)`b\"c d e (/w/a$(x)`b\"c d e)");
  restore();
}

TEST_F(ConsentTest, ThePlatformDialogAnswersThroughItsTestLayer) {
  auto restore = i18n::WithLang("en");
  Stage(HeldEvent("evt_1", "s1", "/work/app", "ship it"));
  platform::ConsentDialogSpec seen;
  platform::SetConsentDialogRunner([&](const Context&, const platform::ConsentDialogSpec& spec) -> Result<std::string> {
    seen = spec;
    return std::string(" allow_project\r\n");
  });
  ASSERT_TRUE(RunPromptSession(Context::Background(), Home(), "claude-code:s1"));
  EXPECT_EQ(seen.Prompt, "ship it");
  EXPECT_EQ(seen.Label, "Agent: claude-code\nProject: app (/work/app)");
  EXPECT_TRUE(seen.CheckBoxChecked);
  EXPECT_EQ(policy::LoadFrom(Home()).policy.ProjectRules.at(0).Decision, "allow");

  // Anything but the four words is "later".
  Stage(HeldEvent("evt_2", "s2", "/work/app"));
  platform::SetConsentDialogRunner([](const Context&, const platform::ConsentDialogSpec&) -> Result<std::string> {
    return std::string("allow_once; deny_project");
  });
  ASSERT_TRUE(RunPromptSession(Context::Background(), Home(), "claude-code:s2"));
  EXPECT_TRUE(policy::GetPendingSession(Home(), "claude-code:s2"));
  restore();
}

}  // namespace
}  // namespace tl::gui

// The consent loop with the built program as the agents run it: a Claude Code hook in "ask"
// mode holds its event and hands it to whoever can ask the user. With a Control Center running
// (this test's own server, found through gui.json) the question arrives on its event stream and
// the answer given through the local API uploads the event; without one, the hook starts the
// desktop copy's prompt-session, whose dialog the test layer answers (the harness executable
// standing in for the desktop copy).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "config/config.h"
#include "gui/test_support.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "policy/pending.h"
#include "policy/policy.h"
#include "queue/queue.h"
#include "testutil/fake_server.h"

namespace tl::gui {
namespace {

using testing::Eventually;
using testing::ServerFixture;
using testing::StreamReader;
using testutil::FakeServer;

class ConsentLoopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::IsRegularFile(testutil::BinaryPath())) GTEST_SKIP() << "the built program is missing";
    const std::string& data = fx_.homes.data_home();
    config::Config cfg;
    cfg.ServerURL = reporting_.URL();
    cfg.APIKey = "k-123";
    ASSERT_TRUE(config::Save(data, cfg));
    policy::Policy p;
    p.FrontendEnabled = true;
    p.UploadMode = std::string(policy::ModeAsk);
    ASSERT_TRUE(policy::Save(data, p));

    // A clone of acme/app, so the session belongs to a project.
    fx_.homes.user().Write("src/app/.git/HEAD", "ref: refs/heads/main\n");
    fx_.homes.user().Write("src/app/.git/config",
                           "[remote \"origin\"]\n\turl = git@github.com:acme/app.git\n");
    workspace_ = fx_.homes.user().Path("src/app");
    transcript_ = fx_.homes.user().Write(
        ".claude/projects/app/s-100.jsonl",
        R"({"type":"user","message":{"role":"user","content":"add a test"}})" "\n");
  }

  // Runs the hook of the given program as Claude Code does for a submitted prompt.
  platform::RunResult Hook(const std::string& program, std::map<std::string, std::string> extraEnv = {}) {
    platform::RunSpec spec;
    spec.program = program;
    spec.args = {"hook", "--agent", "claude-code", "--event", "UserPromptSubmit"};
    spec.env = {{"KESTREL_METRIC_HOME", fx_.homes.data_home()}, {"HOME", fx_.homes.user_home()},
                {"USERPROFILE", fx_.homes.user_home()},
                {"LANG", ""}, {"LC_ALL", ""}, {"LANGUAGE", ""}, {"LC_MESSAGES", ""}, {"KESTREL_METRIC_LANG", "en"},
                {"TRACE_LOOM_INTERNAL", ""}, {"KESTREL_METRIC_SERVER_URL", ""}, {"KESTREL_METRIC_API_KEY", ""}};
    for (auto& [k, v] : extraEnv) spec.env[k] = v;
    spec.stdin_data = json::Marshal(json::Value{{"session_id", "s-100"},
                                                {"transcript_path", transcript_},
                                                {"cwd", workspace_},
                                                {"hook_event_name", "UserPromptSubmit"},
                                                {"prompt", "add a test"}});
    spec.timeout = std::chrono::seconds(60);
    auto r = platform::Run(spec);
    if (!r) return platform::RunResult{};
    // The C runtime's text streams end lines with "\r\n" on Windows; the reply line is compared.
    r->out = str::ReplaceAll(r->out, "\r\n", "\n");
    return *r;
  }

  std::vector<json::Value> Uploaded() {
    std::vector<json::Value> out;
    for (const auto& req : reporting_.RequestsTo("POST", FakeServer::kBatchPath)) {
      for (auto& e : FakeServer::BatchEvents(req)) out.push_back(e);
    }
    return out;
  }

  int Queued() {
    auto q = queue::New(fx_.homes.data_home());
    auto n = q ? q->Count() : Result<int>(-1);
    return n ? *n : -1;
  }

  FakeServer reporting_;
  ServerFixture fx_{ServerOptions{}, /*start=*/false};
  std::string workspace_;
  std::string transcript_;
};

TEST_F(ConsentLoopE2E, RunningControlCenterAsksAndItsAnswerUploads) {
  ASSERT_TRUE(fx_.server->Start(Context::Background()));
  StreamReader stream(fx_.server->URL() + "/api/local/events?token=" + fx_.server->Token());
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));

  auto r = Hook(testutil::BinaryPath());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  ASSERT_TRUE(stream.WaitFor("event: consent_requested\n")) << stream.Data();
  ASSERT_TRUE(stream.WaitFor(R"(data: {"session_key":"claude-code:s-100","title":"add a test","project_path":)" +
                             json::Marshal(workspace_) + "}\n\n"))
      << stream.Data();
  EXPECT_EQ(Queued(), 0);
  EXPECT_TRUE(Uploaded().empty()) << "nothing leaves before the user answers";

  auto client = fx_.Client();
  auto res = client->Post("/api/local/pending/resolve", fx_.TokenHeader(),
                          R"({"session_key":"claude-code:s-100","allow_session":true,"project_decision":"allow"})",
                          "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto reply = json::Parse(res->body).value();
  EXPECT_EQ(reply["enqueued_count"], 1);
  EXPECT_EQ(reply["pending_count"], 0);

  // The consent flush (20-second deadline) delivers the held prompt.
  ASSERT_TRUE(Eventually([&] { return !Uploaded().empty() && Queued() == 0; }));
  auto sent = Uploaded();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["prompt"], "add a test");
  EXPECT_EQ(sent[0]["session_id"], "s-100");
  EXPECT_EQ(reporting_.RequestsTo("POST", FakeServer::kBatchPath)[0].Header("Authorization"), "Bearer k-123");
  EXPECT_TRUE(stream.WaitFor("event: consent_resolved\n"));
}

TEST_F(ConsentLoopE2E, WithoutControlCenterThePromptSessionDialogAnswers) {
  // The console copy, and the harness where the hook looks for the desktop copy beside it.
  testutil::TempDir bin;
  const std::string cli = bin.Path("trace-loom" + platform::ExeSuffix());
  const std::string harness =
      platform::JoinPath(platform::DirName(testutil::BinaryPath()), "tl_gui_harness" + platform::ExeSuffix());
  ASSERT_TRUE(platform::IsRegularFile(harness)) << harness;
  std::error_code ec;
  std::filesystem::copy_file(testutil::BinaryPath(), cli, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::permissions(cli, std::filesystem::perms::owner_all, ec);
#ifdef _WIN32
  // Making a symbolic link needs a privilege there; a copy of the harness stands in as well.
  std::filesystem::copy_file(harness, bin.Path("trace-loom-gui" + platform::ExeSuffix()), ec);
#else
  std::filesystem::create_symlink(harness, bin.Path("trace-loom-gui" + platform::ExeSuffix()), ec);
#endif
  ASSERT_FALSE(ec) << ec.message();

  auto r = Hook(cli, {{"TL_HARNESS_DIALOG_ANSWER", "allow_once"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");

  // The prompt-session process shows the dialog, applies the answer and uploads.
  ASSERT_TRUE(Eventually([&] { return !Uploaded().empty() && Queued() == 0; }));
  EXPECT_EQ(Uploaded().at(0)["prompt"], "add a test");
  EXPECT_FALSE(policy::GetPendingSession(fx_.homes.data_home(), "claude-code:s-100"));
  policy::Policy p = policy::LoadFrom(fx_.homes.data_home()).policy;
  EXPECT_EQ(p.SessionDecisions.at("claude-code:s-100").Decision, "allow");
  EXPECT_TRUE(p.ProjectRules.empty()) << "allow_once writes no project rule";

  const std::string log = fx_.homes.data().Path("harness.jsonl");
  ASSERT_TRUE(Eventually([&] { return str::Contains(platform::ReadFile(log).value_or(""), "\"exit\""); }));
  std::vector<json::Value> lines;
  const std::string text = platform::ReadFile(log).value_or("");
  for (auto line : str::Split(text, "\n")) {
    if (str::TrimSpace(line).empty()) continue;
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    lines.push_back(*v);
  }
  ASSERT_EQ(lines.size(), 2u);
  const json::Value& dialog = lines[0]["dialog"];
  EXPECT_EQ(dialog["title"], "TraceLoom · Session Sync Consent");
  EXPECT_EQ(dialog["label"], "Agent: claude-code\nProject: app (" + workspace_ + ")");
  EXPECT_EQ(dialog["prompt"], "add a test");
  EXPECT_EQ(dialog["checked"], true);
  EXPECT_EQ(lines[1]["args"], json::Value::array({"prompt-session", "--session-key", "claude-code:s-100"}));
  EXPECT_EQ(lines[1]["exit"], 0);
}

}  // namespace
}  // namespace tl::gui

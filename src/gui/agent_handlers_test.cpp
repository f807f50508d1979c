#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/file_dialog.h"
#include "gui/test_support.h"
#include "i18n/i18n.h"
#include "installer/connect.h"
#include "installer/internal.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "policy/policy.h"

namespace tl::gui {
namespace {

using ::testing::HasSubstr;
using testing::BodyJSON;
using testing::MakeRequest;

// A server on its own homes (not started, so no first-run connection runs), with the hooks'
// executable a small stand-in and the registry a file of the test's.
class AgentRoutesTest : public ::testing::Test {
 protected:
  AgentRoutesTest() {
    restore_registry_ = platform::registry::UseStoreFile(tools_.Path("registry.json"));
    exe_ = tools_.Write("bin/trace-loom", "#!/bin/sh\nexit 0\n");
    (void)platform::Chmod(exe_, 0755);
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "CURSOR_CONFIG_DIR", "ANTIGRAVITY_CONFIG_DIR",
                          "GEMINI_CONFIG_DIR", "WORKBUDDY_CONFIG_DIR", "CODEBUDDY_CONFIG_DIR"}) {
      env_.Unset(v);
    }
    env_.Set("PATH", tools_.Path("no-tools"));
    // The deep scan walks the fixed drives: here one empty folder of the test's, never the
    // machine's own drives (whose homes hold agents of their own).
    saved_drives_ = installer::fixedDrivesFunc;
    EXPECT_TRUE(platform::MkdirAll(tools_.Path("drive")));
    installer::fixedDrivesFunc = [d = tools_.Path("drive")] { return std::vector<std::string>{d}; };
    ServerOptions o;
    o.Executable = exe_;
    fx_ = std::make_unique<testing::ServerFixture>(o, false);
    // After the server, which applies its own language setting.
    restore_lang_ = i18n::WithLang("en");
  }
  ~AgentRoutesTest() override {
    restore_lang_();
    fx_.reset();
    restore_registry_();
    installer::fixedDrivesFunc = saved_drives_;
  }

  Server& S() { return *fx_->server; }
  std::string H(const std::string& rel) { return platform::JoinPath(fx_->homes.user_home(), rel); }
  std::string W(const std::string& rel, const std::string& content = "{}") { return fx_->homes.user().Write(rel, content); }
  const std::string& Data() { return fx_->homes.data_home(); }
  policy::Policy Pol() { return policy::LoadFrom(Data()).policy; }

  Reply Post(Reply (Server::*h)(const Request&), const std::string& body) {
    return (S().*h)(MakeRequest("POST", "/", body));
  }
  static json::Value Card(const json::Value& reply, const std::string& target) {
    for (const auto& c : reply["hook_targets"]) {
      if (c["target"] == target) return c;
    }
    return nullptr;
  }

  testutil::TempDir tools_;
  testutil::ScopedEnv env_;
  std::string exe_;
  std::function<void()> restore_lang_, restore_registry_;
  std::function<std::vector<std::string>()> saved_drives_;
  std::unique_ptr<testing::ServerFixture> fx_;
};

TEST_F(AgentRoutesTest, InstallRequiresDetectionUnlessForced) {
  W(".claude/settings.json", R"({"theme":"dark"})");
  // No targets: all five in order; claude-code is connected, then codex stops the request.
  auto r = Post(&Server::handleHooksInstall, "");
  EXPECT_EQ(r.Status, 400);
  EXPECT_THAT(BodyJSON(r)["error"].get<std::string>(), HasSubstr("codex"));
  EXPECT_EQ(BodyJSON(r).size(), 1u);
  EXPECT_THAT(*platform::ReadFile(H(".claude/settings.json")), HasSubstr("hook --agent claude-code"));

  // force: an undetected agent at its default location.
  r = Post(&Server::handleHooksInstall, R"({"targets":["codex"],"force":true})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto v = BodyJSON(r);
  ASSERT_EQ(v["results"].size(), 1u);
  EXPECT_EQ(v["results"][0]["target"], "codex");
  EXPECT_EQ(v["results"][0]["status"], "installed");
  EXPECT_EQ(v["results"][0]["config_path"], H(".codex/hooks.json"));
  EXPECT_TRUE(platform::Exists(H(".codex/hooks.json")));
  EXPECT_EQ(Card(v, "codex")["installed"], true);

  // The same agent twice, in any case, is processed once.
  r = Post(&Server::handleHooksInstall, R"({"targets":["Claude-Code"," claude-code "]})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["results"].size(), 1u);

  for (const char* bad : {R"({"targets":["vim"]})", R"({"targets":"codex"})", "{"}) {
    EXPECT_EQ(Post(&Server::handleHooksInstall, bad).Status, 400) << bad;
  }
  EXPECT_EQ(S().handleHooksInstall(MakeRequest("GET", "/")).Status, 405);
}

TEST_F(AgentRoutesTest, DisconnectMarksDisabledAndConnectClearsIt) {
  W(".cursor/hooks.json", R"({"version":1})");
  ASSERT_EQ(Post(&Server::handleHooksInstall, R"({"targets":["cursor"]})").Status, 200);
  auto r = Post(&Server::handleHooksUninstall, R"({"targets":["cursor"]})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["results"][0]["status"], "uninstalled");
  EXPECT_EQ(Card(BodyJSON(r), "cursor")["disabled"], true);
  EXPECT_TRUE(Pol().IsAgentDisabled("cursor"));

  r = Post(&Server::handleHooksInstall, R"({"targets":["cursor"]})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_FALSE(Card(BodyJSON(r), "cursor").contains("disabled"));
  EXPECT_FALSE(Pol().IsAgentDisabled("cursor"));
}

TEST_F(AgentRoutesTest, DetectionStoresFindsButNeverTheUsersOwn) {
  ASSERT_TRUE(platform::MkdirAll(H("work/a/.codex/sessions")));
  W("work/b/.cursor/hooks.json");
  const std::string mine = W("mine/cursor-hooks.json");
  ASSERT_TRUE(policy::UpdatePolicy(Data(), [&](policy::Policy& p) {
    policy::UpsertAgentOverride(p, "cursor", "", mine, false, "2026-01-01T00:00:00Z");
  }));
  const std::string before = *platform::ReadFile(platform::JoinPath(Data(), "policy.json"));

  // A quick detection never writes the policy.
  auto r = Post(&Server::handleAgentsDetect, R"({"deep":false})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["deep"], false);
  EXPECT_EQ(BodyJSON(r)["detected_count"], 1);  // cursor, by the user's location
  EXPECT_EQ(*platform::ReadFile(platform::JoinPath(Data(), "policy.json")), before);

  r = Post(&Server::handleAgentsDetect, R"({"deep":true})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto v = BodyJSON(r);
  EXPECT_EQ(v["deep"], true);
  EXPECT_EQ(v["detected_count"], 2);
  EXPECT_EQ(Card(v, "codex")["detected"], true);
  auto p = Pol();
  ASSERT_EQ(p.AgentOverrides.count("codex"), 1u);
  EXPECT_TRUE(p.AgentOverrides.at("codex").AutoScan);
  EXPECT_EQ(policy::HostOverridePath(p.AgentOverrides.at("codex").ConfigPath), H("work/a/.codex/hooks.json"));
  EXPECT_FALSE(p.AgentOverrides.at("cursor").AutoScan);
  EXPECT_EQ(policy::HostOverridePath(p.AgentOverrides.at("cursor").ConfigPath), mine);
  EXPECT_EQ(p.AgentOverrides.at("cursor").UpdatedAt, "2026-01-01T00:00:00Z");
}

TEST_F(AgentRoutesTest, LocationsSaveResetAndConnect) {
  // A single valid agent is required.
  for (const char* body : {R"({"target":"all"})", R"({"target":"  "})", R"({})", R"({"target":"codex,cursor"})",
                           R"({"target":"vim"})"}) {
    auto r = Post(&Server::handleAgentsConfig, body);
    EXPECT_EQ(r.Status, 400) << body;
    EXPECT_EQ(BodyJSON(r)["error"], "Please specify a single valid AI tool target.") << body;
  }
  EXPECT_EQ(Post(&Server::handleAgentsConfig, R"({"target":"codex","app_path":"/nope/codex"})").Status, 400);

  // Saved on this host, it reads back in this host's form for detection and the hook command.
  const std::string dir = H("agents/my codex");
  ASSERT_TRUE(platform::MkdirAll(dir));
  auto body = json::Value::object();
  body["target"] = "codex";
  body["config_path"] = dir;
  auto r = Post(&Server::handleAgentsConfig, json::Marshal(body));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["policy"]["agent_overrides"]["codex"].is_object(), true);
  auto p = Pol();
  EXPECT_EQ(policy::HostOverridePath(p.AgentOverrides.at("codex").ConfigPath), platform::JoinPath(dir, "hooks.json"));
  EXPECT_EQ(installer::customAgentConfigDirFromPolicy("codex", p), dir);
  EXPECT_EQ(Card(BodyJSON(r), "codex")["custom_config_path"], platform::JoinPath(dir, "hooks.json"));
  EXPECT_EQ(Card(BodyJSON(r), "codex")["detected"], true);

  // reset with connect only removes the override.
  r = Post(&Server::handleAgentsConfig, R"({"target":"codex","reset":true,"connect":true})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(Pol().AgentOverrides.count("codex"), 0u);
  EXPECT_FALSE(platform::Exists(dir + "/hooks.json"));

  // connect where the agent still cannot be detected: 400, but the location and the switched-on
  // state are saved.
  ASSERT_TRUE(policy::UpdatePolicy(Data(), [](policy::Policy& q) { policy::SetAgentDisabled(q, "antigravity", true); }));
  ASSERT_TRUE(platform::MkdirAll(H("gem")));
  body = json::Value::object();
  body["target"] = "antigravity";
  body["config_path"] = H("gem/config/hooks.json");
  body["connect"] = true;
  r = Post(&Server::handleAgentsConfig, json::Marshal(body));
  EXPECT_EQ(r.Status, 400) << r.Body;
  EXPECT_THAT(BodyJSON(r)["error"].get<std::string>(), HasSubstr("antigravity"));
  p = Pol();
  EXPECT_EQ(p.AgentOverrides.count("antigravity"), 1u);
  EXPECT_FALSE(p.IsAgentDisabled("antigravity"));

  // connect where it is detected: the hooks are written.
  body = json::Value::object();
  body["target"] = "claude-code";
  body["config_path"] = W("cc/settings.json");
  body["connect"] = true;
  r = Post(&Server::handleAgentsConfig, json::Marshal(body));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(Card(BodyJSON(r), "claude-code")["installed"], true);
}

TEST_F(AgentRoutesTest, PickPath) {
  std::vector<std::pair<std::string, std::string>> asked;
  auto saved = SetPathPicker([&](const Context&, const std::string& kind, const std::string& title) -> Result<pickedPath> {
    asked.emplace_back(kind, title);
    if (kind == "app") return pickedPath{"", true};
    return pickedPath{"/picked/" + kind, false};
  });
  auto r = Post(&Server::handleAgentsPickPath, R"({"kind":" DIR ","title":"Codex · Pick"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(BodyJSON(r)["cancelled"], false);
  EXPECT_EQ(BodyJSON(r)["path"], "/picked/dir");
  r = Post(&Server::handleAgentsPickPath, R"({"kind":"app"})");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(BodyJSON(r)["cancelled"], true);
  EXPECT_EQ(BodyJSON(r)["path"], "");
  ASSERT_EQ(Post(&Server::handleAgentsPickPath, R"({"kind":"file","title":"  "})").Status, 200);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {"dir", "Codex · Pick"}, {"app", "Select AI Application"}, {"file", "Select Config File"}}));

  r = Post(&Server::handleAgentsPickPath, R"({"kind":"folder"})");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(BodyJSON(r)["error"], "unsupported picker kind \"folder\" (expected app|file|dir)");
  SetPathPicker(saved);

  // This host has no system dialog: the route says so.
  r = Post(&Server::handleAgentsPickPath, R"({"kind":"dir"})");
  EXPECT_EQ(r.Status, 400);
  EXPECT_THAT(BodyJSON(r)["error"].get<std::string>(), HasSubstr("failed to open system picker: "));
}

TEST(PathPickerTest, ReadsTheDialogsAnswer) {
  struct Case {
    const char* out;
    const char* path;
    bool cancelled;
  } cases[] = {
      {"OK:C:\\Users\\a\\dir\\\r\n", "C:\\Users\\a\\dir", false},
      {"OK:D:\\", "D:\\", false},
      {"  OK: C:\\a\\.\\b\\..\\c.json \n", "C:\\a\\c.json", false},
      {"OK:", "", true},
      {"OK:   ", "", true},
      {"CANCEL", "", true},
      {"", "", true},
      {"Exception: something", "", true},
  };
  for (const auto& c : cases) {
    auto got = readPathPickerOutput(c.out);
    EXPECT_EQ(got.path, c.path) << c.out;
    EXPECT_EQ(got.cancelled, c.cancelled) << c.out;
  }
  auto restore = i18n::WithLang("zh");
  auto r = pickLocalPath(Context::Background(), "Folder", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported picker kind \"Folder\" (expected app|file|dir)");
  EXPECT_THAT(pathPickerError("x", " y \n").message(), HasSubstr("打开系统选择器失败: x (y)"));
  restore();
}

// The run layer with a stand-in for PowerShell: its answer, its failure, and a dialog left open
// past the deadline, which ends the process.
TEST(PathPickerTest, RunLayer) {
  auto restore = i18n::WithLang("en");
  // The stand-in is the system's shell: /bin/sh here, cmd.exe (its line given as is) on Windows.
  platform::RunSpec spec;
#ifdef _WIN32
  spec.program = "cmd.exe";
  auto script = [&](const std::string& line) { spec.windows_command_line = "cmd.exe /d /c " + line; };
  script("echo OK:C:\\Tools\\Codex\\");
#else
  spec.program = "/bin/sh";
  auto script = [&](const std::string& line) { spec.args = {"-c", line}; };
  script("printf 'OK:C:\\\\Tools\\\\Codex\\\\\\r\\n'");
#endif
  auto r = runPathPickerProcess(Context::Background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, "C:\\Tools\\Codex");

#ifdef _WIN32
  script("echo Add-Type failed>&2& exit 3");
#else
  script("echo 'Add-Type failed' >&2; exit 3");
#endif
  r = runPathPickerProcess(Context::Background(), spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to open system picker: exit status 3 (Add-Type failed)");

#ifdef _WIN32
  script("ping -n 30 127.0.0.1 >nul& echo OK:/late");
#else
  script("sleep 30; echo OK:/late");
#endif
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  r = runPathPickerProcess(ctx, spec);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to open system picker: "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  spec.program = "/nonexistent/powershell.exe";
  r = runPathPickerProcess(Context::Background(), spec);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to open system picker: "));
  restore();
}

}  // namespace
}  // namespace tl::gui

// The assistant's status, settings and MCP sync routes over a real socket.
#include <gtest/gtest.h>

#include "assistant/store.h"
#include "config/config.h"
#include "gui/assistant_manager.h"
#include "gui/test_support.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "testutil/fake_agent.h"
#include "testutil/fake_server.h"

namespace tl::gui {
namespace {

using testing::ServerFixture;
using testutil::FakeAgent;

// Sends real requests to a running server and checks both the replies and what the store holds
// afterwards. The fixture gives each test its own server in English, a fake reporting server with
// two MCP tools, and a fake claude as the engine that can be found. Tests seed settings through
// Store(), call routes through Send() and read the store again to tell shown values from saved
// ones. Home() and UserHome() ask the server, so they work only while fx is set.
class SettingsFixture {
 public:
  // The environment is set before the server is made, so engines on the developer's own PATH
  // aren't picked up. The configuration and the fake claude come after it, because their
  // directories are known only from the server. Passing false saves no address or key, which
  // leaves MCP unconfigured.
  explicit SettingsFixture(bool withServer = true) {
    restoreLang = i18n::WithLang("en");
    ServerOptions options;
    options.Language = "en";
    env.Set("PATH", "/usr/bin:/bin");
    env.Unset("APPDATA");
    env.Unset("LOCALAPPDATA");
    fx = std::make_unique<ServerFixture>(options);
    if (withServer) {
      config::Config cfg;
      cfg.ServerURL = reporting.URL();
      cfg.APIKey = "key-123";
      EXPECT_TRUE(config::Save(Home(), cfg));
    }
    reporting.ServeMCP({"get_team_overview", "get_my_work"});
    // Placed under the server's user home, in a directory that the PATH above doesn't name.
    claude = std::make_unique<FakeAgent>(TL_FAKE_AGENT, UserHome() + "/.local/bin", "claude");
  }
  ~SettingsFixture() {
    // The server goes first, so it doesn't outlive the English setting it was started with.
    fx.reset();
    restoreLang();
  }
  std::string Home() const { return fx->server->assistant->dataHome(); }
  std::string UserHome() const { return fx->server->UserHome(); }
  assistant::Store& Store() { return *fx->server->assistant->store(); }
  // Sends with the local token. A method other than POST or PUT goes out as GET and its body is
  // dropped. Status 0 means no reply came at all; a reply that isn't JSON keeps its status and
  // gives a null value.
  std::pair<int, json::Value> Send(const std::string& method, const std::string& path, const std::string& body = "") {
    auto c = fx->Client();
    httplib::Result res = method == "POST"  ? c->Post(path, fx->TokenHeader(), body, "application/json")
                          : method == "PUT" ? c->Put(path, fx->TokenHeader(), body, "application/json")
                                            : c->Get(path, fx->TokenHeader());
    if (!res) return {0, json::Value()};
    auto v = json::Parse(res->body);
    return {res->status, v ? *v : json::Value()};
  }

  // Declared first and so destroyed last: the changed environment stays in place until the other
  // members are gone.
  testutil::ScopedEnv env;
  std::function<void()> restoreLang;
  testutil::FakeServer reporting;
  std::unique_ptr<ServerFixture> fx;
  std::unique_ptr<FakeAgent> claude;
};

TEST(AssistantStatus, ReplyAndConnectionTest) {
  SettingsFixture f;
  // Codex isn't installed in this fixture, so the stored choice can't be used and the status has
  // to show another engine.
  f.Store().UpdateSettings([](assistant::AssistantSettings& s) { s.DefaultEngine = "codex"; });
  struct Case {
    const char* query;
    bool tested;
  } cases[] = {{"", false}, {"?check_mcp=TRUE", true}, {"?check_mcp=1", true}, {"?check_mcp=yes", false},
               {"?check_mcp=2", false}};
  for (const auto& c : cases) {
    auto [s, r] = f.Send("GET", std::string("/api/local/assistant/status") + c.query);
    ASSERT_EQ(s, 200) << c.query;
    EXPECT_EQ(r["mcp"]["configured"], true);
    EXPECT_EQ(r["mcp"]["connected"], c.tested) << c.query;
    // The two tools are the ones the fixture's reporting server offers; 0 shows that no connection
    // test was made.
    EXPECT_EQ(r["mcp"]["tool_count"], c.tested ? 2 : 0) << c.query;
    EXPECT_EQ(r["config"]["default_engine"], "claude-code") << "shown, not stored";
    EXPECT_EQ(r["active_runs"], 0);
    ASSERT_TRUE(r["engines"].is_array());
    EXPECT_EQ(r["engines"][0]["id"], "claude-code");
    EXPECT_FALSE(std::string(r["default_daily_prompt"]).empty());
    EXPECT_FALSE(std::string(r["default_weekly_prompt"]).empty());
    EXPECT_GE(r["templates"].size(), 1u);
  }
  // Five status requests showed claude-code, and the stored choice is still codex.
  EXPECT_EQ(f.Store().LoadSettings().first.DefaultEngine, "codex");
  // A custom template follows the built-in ones.
  f.Store().UpdateSettings([](assistant::AssistantSettings& s) {
    s.CustomTemplates = {{"tpl_1", "Mine", "", "Do it", "custom", false, false}};
  });
  auto [s2, r2] = f.Send("GET", "/api/local/assistant/status");
  EXPECT_EQ(r2["templates"][r2["templates"].size() - 1]["id"], "tpl_1");
  // An unreadable settings file: the status falls back to the defaults, the settings route fails.
  ASSERT_TRUE(platform::WriteFile(f.Home() + "/assistant/config.json", "{broken"));
  auto [s3, r3] = f.Send("GET", "/api/local/assistant/status");
  EXPECT_EQ(s3, 200);
  // The time comes from the default settings, since the broken file can't supply one.
  EXPECT_EQ(r3["config"]["daily_report"]["time"], "18:00");
  auto [s4, r4] = f.Send("GET", "/api/local/assistant/config");
  EXPECT_EQ(s4, 500);
  EXPECT_TRUE(r4.contains("error"));
}

// Even with check_mcp=true no connection is tried without an address and key. The status still
// answers 200, while the sync refuses with 400.
TEST(AssistantStatus, NoServerAddressNoTest) {
  SettingsFixture f(false);
  auto [s, r] = f.Send("GET", "/api/local/assistant/status?check_mcp=true");
  ASSERT_EQ(s, 200);
  EXPECT_EQ(r["mcp"]["configured"], false);
  EXPECT_EQ(r["mcp"]["connected"], false);
  auto [ss, sr] = f.Send("POST", "/api/local/assistant/mcp/sync", "{}");
  EXPECT_EQ(ss, 400);
  EXPECT_EQ(sr["error"], "Please sign in or configure the server URL and API key in Settings first.");
}

// The cases share one store and run in order, so each check also depends on the patches before it:
// "foo" is expected to leave "antigravity" only because the "agy" case stored it. Moving or
// removing a case can break later ones.
TEST(AssistantSettings, PatchTable) {
  SettingsFixture f;
  // The seed gives the fields values that a patch must visibly keep or reset, such as WorkdaysOnly
  // true and the prompt "old".
  f.Store().UpdateSettings([](assistant::AssistantSettings& s) {
    s.DefaultEngine = "codex";
    s.DefaultPermission = "read-only";
    s.DailyReport.TimeOfDay = "19:15";
    s.DailyReport.WorkdaysOnly = true;
    s.DailyReport.Engine = "codex";
    s.DailyReport.Prompt = "old";
    s.DailyReport.LastRunPeriod = "2026-12-01";
    s.WeeklyReport.Weekday = 3;
    s.CustomTemplates = {{"tpl_keep", "Keep", "", "p", "custom", false, false}};
  });
  struct Case {
    const char* body;
    std::function<void(const assistant::AssistantSettings&)> check;
  } cases[] = {
      {R"({"default_engine":"agy"})", [](const auto& s) { EXPECT_EQ(s.DefaultEngine, "antigravity"); }},
      {R"({"default_engine":"foo"})", [](const auto& s) { EXPECT_EQ(s.DefaultEngine, "antigravity"); }},
      {R"({"default_engine":""})", [](const auto& s) { EXPECT_EQ(s.DefaultEngine, "antigravity"); }},
      {R"({"default_permission":" full"})", [](const auto& s) { EXPECT_EQ(s.DefaultPermission, "read-only"); }},
      {R"({"default_permission":"full"})", [](const auto& s) { EXPECT_EQ(s.DefaultPermission, "full"); }},
      {R"({"daily_report":{"enabled":true}})",
       [](const auto& s) {
         EXPECT_TRUE(s.DailyReport.Enabled);
         // The patch named just "enabled", so the seeded true, "codex" and "old" are reset, while
         // the time and the last-run key survive.
         EXPECT_FALSE(s.DailyReport.WorkdaysOnly);
         EXPECT_EQ(s.DailyReport.Engine, "");
         EXPECT_EQ(s.DailyReport.Prompt, "");
         EXPECT_EQ(s.DailyReport.TimeOfDay, "19:15");
         EXPECT_EQ(s.DailyReport.LastRunPeriod, "2026-12-01") << "last-run keys stay";
       }},
      {R"({"weekly_report":{"enabled":true,"weekday":7}})", [](const auto& s) { EXPECT_EQ(s.WeeklyReport.Weekday, 3); }},
      {R"({"weekly_report":{"enabled":true,"weekday":0,"time":" 08:00 "}})",
       [](const auto& s) {
         // 0 is the lowest accepted day and must not be taken for a missing one; the 7 in the case
         // before left the seeded 3.
         EXPECT_EQ(s.WeeklyReport.Weekday, 0);
         EXPECT_EQ(s.WeeklyReport.TimeOfDay, "08:00");
       }},
      {R"({"custom_templates":null})", [](const auto& s) { EXPECT_EQ(s.CustomTemplates.size(), 1u); }},
      {R"({"custom_templates":[{"name":"","prompt":"x"},{"name":" New ","prompt":" Ask "}]})",
       [](const auto& s) {
         // One template is left of three: the seeded one is replaced with the list, and the sent
         // one with the empty name is dropped.
         ASSERT_EQ(s.CustomTemplates.size(), 1u);
         const auto& t = s.CustomTemplates[0];
         EXPECT_EQ(t.Name, "New");
         EXPECT_EQ(t.Prompt, "Ask");
         EXPECT_EQ(t.Category, "custom");
         // Four characters for "tpl_" and sixteen for the generated part.
         ASSERT_EQ(t.ID.size(), 4u + 16u);
         EXPECT_TRUE(t.ID.starts_with("tpl_"));
         // The search starts at index 4, behind the prefix, so npos means the rest holds nothing
         // but lower-case hex digits.
         EXPECT_EQ(t.ID.find_first_not_of("0123456789abcdef", 4), std::string::npos);
       }},
      {R"({"custom_templates":[]})", [](const auto& s) { EXPECT_TRUE(s.CustomTemplates.empty()); }},
      {R"({"relay_auto_analyze_engine":"cursor"})", [](const auto& s) { EXPECT_EQ(s.RelayAutoAnalyzeEngine, "cursor"); }},
      {R"({"relay_auto_analyze_engine":"nope"})", [](const auto& s) { EXPECT_EQ(s.RelayAutoAnalyzeEngine, "cursor"); }},
      {R"({"relay_auto_analyze_engine":"  "})", [](const auto& s) { EXPECT_EQ(s.RelayAutoAnalyzeEngine, ""); }},
      {R"({"auto_sync_mcp":false})", [](const auto& s) { EXPECT_FALSE(s.AutoSyncMCP); }},
  };
  for (const auto& c : cases) {
    auto [st, r] = f.Send("PUT", "/api/local/assistant/config", c.body);
    ASSERT_EQ(st, 200) << c.body;
    EXPECT_EQ(r["ok"], true);
    // Read back from the store, so a case can't pass on a reply that was never saved.
    auto stored = f.Store().LoadSettings().first;
    // The checks are lambdas that don't know their case; the trace adds the request body to their
    // failure messages.
    SCOPED_TRACE(c.body);
    c.check(stored);
    // Ties the reply to the stored settings as a whole, including the fields this case didn't
    // touch.
    EXPECT_EQ(json::Marshal(r["config"]), json::Marshal(assistant::ToJSON(stored)));
  }
  auto [bs, br] = f.Send("POST", "/api/local/assistant/config", "{nope");
  EXPECT_EQ(bs, 400);
  EXPECT_EQ(br["error"], "invalid JSON body");
  auto [gs, gr] = f.Send("GET", "/api/local/assistant/config");
  EXPECT_EQ(gs, 200);
  // The value from the first case is still there after the broken body was refused.
  EXPECT_EQ(gr["default_engine"], "antigravity");
}

// The filter names an engine that isn't installed, so no sync is attempted. The request still
// succeeds, because "ok" follows the connection test, and the available claude is passed over by
// the filter.
TEST(AssistantSettings, MCPSyncWithNothingManaged) {
  SettingsFixture f;
  auto [s, r] = f.Send("POST", "/api/local/assistant/mcp/sync", R"({"engine":"cursor"})");
  ASSERT_EQ(s, 200);
  EXPECT_EQ(r["results"], json::Value::object()) << "cursor is not found: nothing tried";
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["mcp"]["tool_count"], 2);
  EXPECT_TRUE(r["engines"].is_array());
}

TEST(AssistantSettings, EngineLoginOpensTheTerminal) {
#ifdef _WIN32
  // The skip leaves the test here, before the fixture is built.
  GTEST_SKIP() << "the recording terminal is a POSIX shell script on the search path; Windows opens "
                  "Windows Terminal or cmd.exe in its place";
#endif
  SettingsFixture f;
  // A recording terminal program first on the search path.
  const std::string term = f.UserHome() + "/term";
  ASSERT_TRUE(platform::MkdirAll(term));
  const std::string record = f.UserHome() + "/term-args.txt";
  // The script writes its arguments to the record file, which shows how the terminal was called;
  // mode 0755 makes it executable.
  ASSERT_TRUE(platform::WriteFile(term + "/x-terminal-emulator", "#!/bin/sh\necho \"$@\" > '" + record + "'\n", 0755));
  // Changed after the server has started, so the test relies on the terminal being looked up at
  // the time of the request.
  f.env.Set("PATH", term + ":/usr/bin:/bin");
  auto [s, r] = f.Send("POST", "/api/local/assistant/engine/login", R"({"engine":"claude-code"})");
  ASSERT_EQ(s, 200) << json::Marshal(r);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["terminal"], "x-terminal-emulator");
  EXPECT_EQ(r["login_cmd"], "claude auth login");
  const std::string script = r["script_path"];
  // The script is created in the data home's tmp directory; the part after the engine's name
  // varies, so only the start and the end are checked.
  EXPECT_TRUE(script.starts_with(f.Home() + "/tmp/login-claude-code-")) << script;
  EXPECT_TRUE(script.ends_with(".sh"));
  EXPECT_EQ(r["message"], "Opened local terminal (x-terminal-emulator) to sign in to " + std::string(r["engine_name"]));
  // The terminal runs as its own process, so the reply can arrive before the record exists.
  ASSERT_TRUE(testing::Eventually([&] { return platform::Exists(record); }));
  // The shell creates the file before echo fills it, so its existence isn't enough: the content is
  // polled too. The arguments must be -e and the script from the reply.
  ASSERT_TRUE(testing::Eventually([&] {
    auto t = platform::ReadFile(record);
    return t && *t == "-e " + script + "\n";
  }));

  auto [bs, br] = f.Send("POST", "/api/local/assistant/engine/login", R"({"engine":" foo "})");
  EXPECT_EQ(bs, 400);
  EXPECT_EQ(br["error"], "Unsupported local tool: foo");
  // Codex is a known name but isn't installed here: also a 400, told apart from the unknown tool
  // by its "code".
  auto [ns, nr] = f.Send("POST", "/api/local/assistant/engine/login", R"({"engine":"codex"})");
  EXPECT_EQ(ns, 400);
  EXPECT_EQ(nr["code"], "engine_not_installed");
  auto [is, ir] = f.Send("POST", "/api/local/assistant/engine/login", "{x");
  EXPECT_EQ(is, 400);
  EXPECT_EQ(ir["error"], "invalid JSON body");
}

}  // namespace
}  // namespace tl::gui

#include "assistant/engines.h"

#include <gtest/gtest.h>

#include "assistant/host.h"
#include "i18n/i18n.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "testutil/fake_agent.h"
#include "testutil/testutil.h"

namespace tl::assistant {
namespace {

TEST(Engines, NormalizeEngineID) {
  struct Case {
    std::string in, want;
  } cases[] = {{"  Cursor-Agent ", "cursor"}, {"CLAUDE", "claude-code"}, {"Gemini", "gemini"}, {"", ""},
               {"agy", "antigravity"},       {"agent", "cursor"},       {"workbuddy-ai", "workbuddy"},
               {"codebuddy", "workbuddy"},   {"codex", "codex"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeEngineID(c.in), c.want) << c.in;
  EXPECT_EQ(EngineDisplayName("nosuch"), "nosuch");
  EXPECT_EQ(EngineDisplayName("workbuddy"), "WorkBuddy / CodeBuddy");
}

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    homes.env().Set("PATH", homes.user().Path("empty-path"));
    homes.env().Unset("APPDATA");
    homes.env().Unset("LOCALAPPDATA");
    restoreLang = i18n::WithLang("en");
  }
  void TearDown() override { restoreLang(); }
  testutil::TestHomes homes;
  std::function<void()> restoreLang;
};

TEST_F(DetectTest, NothingInstalledGivesFiveUnavailableEntriesInTableOrder) {
  auto engines = DetectEngines(homes.user_home(), {}, MCPConfig{});
  ASSERT_EQ(engines.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& e : engines) {
    ids.push_back(e.ID);
    EXPECT_FALSE(e.Available);
    EXPECT_FALSE(ToJSON(e).contains("binary_path"));
    EXPECT_FALSE(e.HookInstalled);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "antigravity", "cursor", "workbuddy"}));
  json::Value agy = ToJSON(engines[2]);
  EXPECT_FALSE(agy.contains("install_cmd"));
  EXPECT_EQ(agy["install_hint"], "Run \"Install 'agy' command in PATH\" inside Antigravity IDE");
  EXPECT_EQ(engines[3].InstallCmd, "irm 'https://cursor.com/install?win32=true' | iex");
  EXPECT_EQ(engines[3].InstallHint, engines[3].InstallCmd);
  EXPECT_EQ(engines[0].LoginSteps.size(), 3u);
  // Keys in their order.
  std::vector<std::string> keys;
  for (auto it = agy.begin(); it != agy.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "command", "available", "hook_installed", "mcp_mode",
                                            "mcp_configured", "install_hint", "install_url", "install_steps",
                                            "login_cmd", "login_steps", "supports_resume"}));
}

TEST_F(DetectTest, FindsToolsInInstallFoldersAndPicksTheDefault) {
  std::string bin = homes.user().Path(".local/bin");
  (void)platform::MkdirAll(bin);
  // A program is executable here, or has a program's extension on Windows; "claude" is neither.
  const std::string exe = platform::ExeSuffix();
  ASSERT_TRUE(platform::WriteFile(bin + "/codex" + exe, "#!/bin/sh\n", 0755));
  ASSERT_TRUE(platform::WriteFile(bin + "/claude", "#!/bin/sh\n", 0644));  // not executable: skipped
  ASSERT_TRUE(platform::WriteFile(bin + "/codebuddy" + exe, "#!/bin/sh\n", 0755));
  std::vector<installer::DoctorItem> items(2);
  items[0].Target = "workbuddy";
  items[0].Installed = true;
  items[1].Target = "codex";
  items[1].Installed = false;
  MCPConfig mcp;
  mcp.Configured = true;
  auto engines = DetectEngines(homes.user_home(), items, mcp);
  EXPECT_FALSE(engines[0].Available);
  EXPECT_EQ(engines[1].BinaryPath, testutil::Native(bin + "/codex" + exe));
  EXPECT_TRUE(engines[1].MCPConfigured) << "ephemeral engines follow the MCP record";
  EXPECT_FALSE(engines[3].MCPConfigured) << "managed engines read their own file";
  EXPECT_TRUE(engines[4].HookInstalled);

  EXPECT_EQ(PickDefaultEngine(engines, "codex"), "codex");
  EXPECT_EQ(PickDefaultEngine(engines, "claude-code"), "workbuddy") << "detected but unavailable: hook-installed first";
  EXPECT_EQ(PickDefaultEngine(engines, ""), "workbuddy");
  engines[4].HookInstalled = false;
  EXPECT_EQ(PickDefaultEngine(engines, ""), "codex");
  for (auto& e : engines) e.Available = false;
  EXPECT_EQ(PickDefaultEngine(engines, "codex"), "");
}

TEST_F(DetectTest, CommonBinDirsAndEnrichedPath) {
  EXPECT_TRUE(commonBinDirs("").empty());
  homes.env().Set("APPDATA", " /appdata ");
  EXPECT_EQ(commonBinDirs(""), std::vector<std::string>{testutil::Native("/appdata/npm")});
  homes.env().Unset("APPDATA");

  std::string u = homes.user_home();
  (void)platform::MkdirAll(u + "/.nvm/versions/node/v20.0.0");
  (void)platform::MkdirAll(u + "/.nvm/versions/node/v9.0.0");
  (void)platform::MkdirAll(u + "/.nvm/versions/node/other");
  auto dirs = commonBinDirs(u);
  std::vector<std::string> want = {u + "/.local/bin", u + "/.npm-global/bin", u + "/.nvm/current/bin",
                                   u + "/.nvm/versions/node/v9.0.0/bin", u + "/.nvm/versions/node/v20.0.0/bin",
                                   u + "/.volta/bin", u + "/.cargo/bin", u + "/.claude/local",
                                   u + "/.antigravity/antigravity/bin"};
  EXPECT_EQ(dirs, testutil::Native(want));

  if (host::PathListSeparator() == ':') {
    homes.env().Set("PATH", "/usr/bin:/usr/bin/:/opt/x/../bin::/Usr/bin");
    std::string p = EnrichedPATH("/tools/claude", "");
    EXPECT_EQ(p, "/tools:/usr/bin:/opt/bin:/Usr/bin") << "duplicates by cleaned path; letter case counts here";
  } else {
    homes.env().Set("PATH", R"(C:\bin;C:\bin\;"C:\a;b";C:\x\..\opt;;c:\BIN)");
    std::string p = EnrichedPATH(R"(C:\tools\claude.exe)", "");
    EXPECT_EQ(p, R"(C:\tools;C:\bin;"C:\a;b";C:\opt)")
        << "duplicates by cleaned path whatever the letter case; an entry holding the separator stays quoted";
  }
}

TEST_F(DetectTest, CursorAgentIsProbedOnceAndOnlyCursorsIsUsed) {
  testutil::FakeAgent cursor(TL_FAKE_AGENT, homes.user().Path(".local/bin"), "agent");
  cursor.SetScenario({{"help", {{"stdout", "Cursor Agent\nUsage: agent [options]"}, {"exit", 0}}}});
  EXPECT_EQ(FindEngineBinary("cursor", homes.user_home()), cursor.Path());
  EXPECT_EQ(FindEngineBinary("cursor", homes.user_home()), cursor.Path());
  EXPECT_EQ(cursor.Calls().size(), 1u) << "the probe's answer is kept for the process";

  testutil::TempDir other;
  testutil::FakeAgent foreign(TL_FAKE_AGENT, other.Path("bin"), "agent");
  foreign.SetScenario({{"help", {{"stdout", "some other agent"}, {"exit", 0}}}});
  EXPECT_FALSE(isCursorAgentBinary(foreign.Path()));
  EXPECT_FALSE(isCursorAgentBinary(foreign.Path()));
  EXPECT_EQ(foreign.Calls().size(), 1u);
  auto call = foreign.Calls()[0];
  EXPECT_EQ(call["args"], json::Value::array({"--help"}));
  EXPECT_EQ(call["env"]["TRACE_LOOM_INTERNAL"], "1");

  testutil::TempDir failing;
  testutil::FakeAgent bad(TL_FAKE_AGENT, failing.Path("bin"), "agent");
  bad.SetScenario({{"help", {{"stdout", "cursor"}, {"exit", 2}}}});
  EXPECT_FALSE(isCursorAgentBinary(bad.Path())) << "the probe must also exit 0";
  EXPECT_TRUE(isCursorAgentBinary("/Applications/Cursor.app/bin/agent"));
}

}  // namespace
}  // namespace tl::assistant

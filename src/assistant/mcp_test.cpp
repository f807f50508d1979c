#include "assistant/mcp.h"

#include <gtest/gtest.h>

#include <thread>

#include "assistant/host.h"
#include "assistant/runner.h"
#include "base/time.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "testutil/fake_agent.h"
#include "testutil/fake_server.h"
#include "testutil/testutil.h"

namespace tl::assistant {
namespace {

MCPConfig mcpFor(const std::string& url, const std::string& key) {
  config::Config cfg;
  cfg.ServerURL = url;
  cfg.APIKey = key;
  return BuildMCPConfig(cfg);
}

testutil::Reply R(int status, std::string body, std::string type = "application/json",
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0), testutil::HeaderList headers = {}) {
  testutil::Reply r;
  r.Status = status;
  r.Body = std::move(body);
  r.ContentType = std::move(type);
  r.Delay = delay;
  r.ExtraHeaders = std::move(headers);
  return r;
}

class MCPTest : public ::testing::Test {
 protected:
  void SetUp() override { restoreLang = i18n::WithLang("en"); }
  void TearDown() override { restoreLang(); }
  testutil::TestHomes homes;
  std::function<void()> restoreLang;
};

TEST_F(MCPTest, EndpointRecordAndManagedCheck) {
  auto m = mcpFor("  https://x.test// ", " ");
  EXPECT_EQ(m.ServerURL, "https://x.test");
  EXPECT_EQ(m.Endpoint, "https://x.test/mcp");
  EXPECT_TRUE(m.Configured) << "a blank key still configures the endpoint";
  EXPECT_EQ(m.APIKey, "");
  EXPECT_FALSE(mcpFor(" / ", "k").Configured);
  EXPECT_EQ(json::Marshal(ToJSON(m)), R"({"server_url":"https://x.test","endpoint":"https://x.test/mcp","configured":true})");

  struct Case {
    std::string content;
    bool want;
  } cases[] = {{R"({"mcpServers":{"traceloom":null}})", true}, {R"([1])", false}, {R"({"mcpServers":[]})", false},
               {"   ", false}, {R"({"mcpServers":{"other":{}}})", false}};
  for (const auto& c : cases) {
    std::string p = homes.user().Write(".cursor/mcp.json", c.content);
    EXPECT_EQ(fileHasMCPServer(p, "traceloom"), c.want) << c.content;
    EXPECT_EQ(CheckManagedMCPConfigured("cursor", homes.user_home()), c.want) << c.content;
  }
  EXPECT_FALSE(CheckManagedMCPConfigured("antigravity", ""));
  EXPECT_FALSE(CheckManagedMCPConfigured("antigravity", homes.user_home()));
  homes.user().Write(".gemini/mcp.json", R"({"mcpServers":{"traceloom":{}}})");
  EXPECT_TRUE(CheckManagedMCPConfigured("antigravity", homes.user_home()));
  EXPECT_FALSE(CheckManagedMCPConfigured("codex", homes.user_home()));
}

TEST_F(MCPTest, TemporaryFile) {
  // The file lives in the data home's private folder, never in the shared temporary one.
  const std::string shared = homes.user().Path("shared-tmp");
  (void)platform::MkdirAll(shared);
  homes.env().Set("TMPDIR", shared);
  const std::string dataHome = homes.data_home();
  auto f = WriteTempMCPConfigFile(mcpFor("http://s.test", "k1"), dataHome);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(platform::DirName(f->Path), MCPTempDir(dataHome));
  EXPECT_EQ(platform::DirName(f->Path), platform::JoinPath(platform::CleanPath(dataHome), "tmp"));
  EXPECT_TRUE(platform::BaseName(f->Path).starts_with("traceloom-mcp-"));
  EXPECT_TRUE(f->Path.ends_with(".json"));
  TL_EXPECT_MODE(f->Path, 0600);
  TL_EXPECT_MODE(platform::DirName(f->Path), 0700);
  EXPECT_EQ(*platform::ReadFile(f->Path),
            "{\n  \"mcpServers\": {\n    \"traceloom\": {\n      \"headers\": {\n        \"Authorization\": \"Bearer k1\"\n"
            "      },\n      \"type\": \"http\",\n      \"url\": \"http://s.test/mcp\"\n    }\n  }\n}");
  f->Cleanup();
  EXPECT_FALSE(platform::Exists(f->Path));
  auto blank = WriteTempMCPConfigFile(mcpFor("http://s.test", "k1"), " ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(platform::DirName(blank->Path), shared) << "a blank data home falls back to the system's folder";
  blank->Cleanup();
  EXPECT_EQ(TempMCPConfigContent(mcpFor("http://s.test", "")).find("headers"), std::string::npos);
  auto none = WriteTempMCPConfigFile(MCPConfig{}, dataHome);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "TraceLoom server URL is not configured");
}

TEST_F(MCPTest, StaleTemporaryFilesAreSwept) {
  const std::string shared = homes.user().Path("shared-tmp");
  (void)platform::MkdirAll(shared);
  homes.env().Set("TMPDIR", shared);
  const std::string dataHome = homes.data_home();
  const std::string own = MCPTempDir(dataHome);
  const Time old = Now() - std::chrono::hours(2);
  const Time recent = Now() - std::chrono::minutes(10);
  struct Case {
    std::string dir, name;
    Time mtime;
    bool swept;
  } cases[] = {
      {own, "traceloom-mcp-aaaaaaaaaaaa.json", old, true},
      {shared, "traceloom-mcp-bbbbbbbbbbbb.json", old, true},
      {own, "traceloom-mcp-cccccccccccc.json", recent, false},  // a run may still use it
      {own, "login-claude-1.sh", old, false},                  // not of this naming
      {shared, "traceloom-mcp-notes.txt", old, false},
  };
  for (const auto& c : cases) {
    const std::string p = platform::JoinPath(c.dir, c.name);
    ASSERT_TRUE(platform::WriteFile(p, "{}", 0600));
    ASSERT_TRUE(platform::SetModTime(p, c.mtime));
  }
  const std::string dirNamed = platform::JoinPath(own, "traceloom-mcp-dddddddddddd.json");
  ASSERT_TRUE(platform::MkdirAll(dirNamed));
  ASSERT_TRUE(platform::SetModTime(dirNamed, old));
  SweepStaleMCPConfigFiles(dataHome);
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Exists(platform::JoinPath(c.dir, c.name)), !c.swept) << c.name;
  }
  EXPECT_TRUE(platform::Exists(dirNamed)) << "a folder is never removed";
}

TEST_F(MCPTest, CursorFileMerges) {
  std::string path = homes.user().Path(".cursor/mcp.json");
  auto m = mcpFor("http://s.test", "k");
  ASSERT_TRUE(mergeCursorMCPConfig(path, m));
  EXPECT_EQ(*platform::ReadFile(path),
            "{\n  \"mcpServers\": {\n    \"traceloom\": {\n      \"headers\": {\n        \"Authorization\": \"Bearer k\"\n"
            "      },\n      \"url\": \"http://s.test/mcp\"\n    }\n  }\n}\n");
  TL_EXPECT_MODE(path, 0600);
  TL_EXPECT_MODE(platform::DirName(path), 0700);
  EXPECT_FALSE(platform::Exists(path + ".bak")) << "nothing to back up";

  std::string before = R"({"zeta":1.5,"mcpServers":{"a":{"url":"x"},"b":{"command":"y"},"traceloom":{"url":"old","extra":true}}})";
  homes.user().Write(".cursor/mcp.json", before);
  ASSERT_TRUE(mergeCursorMCPConfig(path, mcpFor("http://s.test", "")));
  auto after = *json::Parse(*platform::ReadFile(path));
  EXPECT_EQ(after["mcpServers"]["a"], json::Value({{"url", "x"}}));
  EXPECT_EQ(after["mcpServers"]["b"], json::Value({{"command", "y"}}));
  EXPECT_EQ(after["mcpServers"]["traceloom"], json::Value({{"url", "http://s.test/mcp"}})) << "replaced whole";
  EXPECT_EQ(after["zeta"], 1.5);
  EXPECT_EQ(*platform::ReadFile(path + ".bak"), before);

  homes.user().Write(".cursor/mcp.json", "{broken");
  auto bad = mergeCursorMCPConfig(path, m);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse " + path + ": ")) << bad.error().message();
  EXPECT_EQ(*platform::ReadFile(path), "{broken");
  EXPECT_EQ(*platform::ReadFile(path + ".bak"), before);

  for (std::string odd : {R"({"mcpServers":[1,2]})", "null"}) {
    homes.user().Write(".cursor/mcp.json", odd);
    ASSERT_TRUE(mergeCursorMCPConfig(path, m)) << odd;
    auto v = *json::Parse(*platform::ReadFile(path));
    EXPECT_EQ(v["mcpServers"].size(), 1u) << odd;
    EXPECT_TRUE(v["mcpServers"].contains("traceloom")) << odd;
  }

  homes.user().Write(".cursor/mcp.json", R"({"mcpServers":{"mine":{}}})");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(mergeCursorMCPConfig(path, mcpFor("http://s" + std::to_string(i) + ".test", "k"))); });
  }
  for (auto& t : threads) t.join();
  auto v = json::Parse(*platform::ReadFile(path));
  ASSERT_TRUE(v) << "eight merges at once leave valid JSON";
  EXPECT_TRUE((*v)["mcpServers"].contains("traceloom"));
  EXPECT_TRUE((*v)["mcpServers"].contains("mine"));
  auto leftovers = *platform::ReadDir(platform::DirName(path));
  for (const auto& e : leftovers) EXPECT_FALSE(e.name.ends_with(".tmp")) << e.name;
}

TEST_F(MCPTest, ManagedSyncCommands) {
  testutil::FakeAgent agy(TL_FAKE_AGENT, homes.user().Path("bin"), "agy");
  agy.SetScenario({{"mcp_add", {{"stdout", "added"}, {"exit", 0}}}});
  ASSERT_TRUE(SyncManagedMCP(Context::Background(), "antigravity", agy.Path(), homes.user_home(), mcpFor("http://s.test", "k")));
  ASSERT_TRUE(SyncManagedMCP(Context::Background(), "antigravity", agy.Path(), homes.user_home(), mcpFor("http://s.test", "")));
  auto calls = agy.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"], json::Value::array({"mcp", "add", "--type", "http", "--header", "Authorization: Bearer k",
                                                  "traceloom", "http://s.test/mcp"}));
  EXPECT_EQ(calls[1]["args"], json::Value::array({"mcp", "add", "--type", "http", "traceloom", "http://s.test/mcp"}));
  EXPECT_EQ(calls[0]["env"]["TRACE_LOOM_INTERNAL"], "1");
  EXPECT_TRUE(calls[0]["env"]["PATH"].get<std::string>().starts_with(testutil::Native(homes.user().Path("bin")) +
                                                                     host::PathListSeparator()));

  agy.SetScenario({{"mcp_add", {{"stdout", " boom \n"}, {"exit", 1}}}});
  auto failed = SyncManagedMCP(Context::Background(), "antigravity", agy.Path(), homes.user_home(), mcpFor("http://s.test", "k"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "agy mcp add failed: boom");
  agy.SetScenario({{"mcp_add", {{"exit", 3}}}});
  failed = SyncManagedMCP(Context::Background(), "antigravity", agy.Path(), homes.user_home(), mcpFor("http://s.test", "k"));
  EXPECT_EQ(failed.error().message(), "agy mcp add failed: exit status 3");

  homes.env().Set("PATH", homes.user().Path("nothing"));
  auto missing = SyncManagedMCP(Context::Background(), "antigravity", "", homes.user_home(), mcpFor("http://s.test", "k"));
  EXPECT_EQ(missing.error().message(), "agy command not found");
  EXPECT_EQ(SyncManagedMCP(Context::Background(), "cursor", "", "", mcpFor("http://s.test", "k")).error().message(),
            "unable to resolve home directory; cannot write ~/.cursor/mcp.json");
  EXPECT_EQ(SyncManagedMCP(Context::Background(), "cursor", "", homes.user_home(), MCPConfig{}).error().message(),
            "TraceLoom server URL is not configured; cannot write MCP config");
}

TEST_F(MCPTest, CursorRunsSyncOncePerEndpointAndKey) {
  testutil::FakeAgent cursor(TL_FAKE_AGENT, homes.user().Path("bin"), "cursor-agent");
  cursor.SetScenario({{"stdout", json::Value::array({testutil::FakeAgent::Line(R"({"type":"result","result":"ok"})")})}});
  Runner runner;
  RunRequest req;
  req.Engine = "cursor";
  req.BinaryPath = cursor.Path();
  req.Prompt = "hi";
  req.UserHome = homes.user_home();
  req.HomeDir = homes.data_home();
  req.AutoSyncMCP = true;
  req.MCP = mcpFor("http://s.test", "k");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(runner.Run(Context::Background(), req).Err);
  req.MCP = mcpFor("http://s.test", "k2");
  EXPECT_FALSE(runner.Run(Context::Background(), req).Err);
  int enables = 0;
  for (const auto& c : cursor.Calls()) {
    if (c["args"] == json::Value::array({"mcp", "enable", "traceloom"})) ++enables;
  }
  EXPECT_EQ(enables, 2) << "once per endpoint and key";
  EXPECT_TRUE(fileHasMCPServer(CursorMCPPath(homes.user_home()), "traceloom"));
  req.AutoSyncMCP = false;
  req.MCP = mcpFor("http://other.test", "k");
  cursor.ClearCalls();
  EXPECT_FALSE(runner.Run(Context::Background(), req).Err);
  EXPECT_EQ(cursor.Calls().size(), 1u) << "no sync without auto_sync_mcp";
}

class ConnectionTest : public MCPTest {
 protected:
  // The fake's /mcp: initialize answered with `initReply`, tools/list with `listReply`.
  void Serve(testutil::Reply initReply, testutil::Reply listReply) {
    server.Handle("POST", "/mcp", [=](const testutil::RecordedRequest& r) {
      auto v = json::Parse(r.Body);
      return v && json::GetString(*v, "method") == "initialize" ? initReply : listReply;
    });
  }
  MCPCheckResult Test(const std::string& key = "k") {
    return TestMCPConnection(Context::Background(), mcpFor(server.URL(), key));
  }
  testutil::FakeServer server;
};

TEST_F(ConnectionTest, SessionIdAndPlainJSON) {
  testutil::Reply init = R(200, "{}", "application/json", std::chrono::milliseconds(0), {{"Mcp-Session-Id", " sess-1 "}});
  Serve(init, R(200, R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a"},{"name":""},{"name":"b"}]}})"));
  auto r = Test();
  EXPECT_TRUE(r.Connected);
  EXPECT_EQ(r.ToolCount, 2);
  EXPECT_EQ(r.Tools, (std::vector<std::string>{"a", "b"}));
  auto reqs = server.RequestsTo("POST", "/mcp");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].HasHeader("Mcp-Session-Id"));
  EXPECT_EQ(reqs[1].Header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(reqs[0].Body,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"trace-loom-desktop","version":"1.0.0"},"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(reqs[1].Body, R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");

  server.ClearRequests();
  Serve(R(200, "{}"), R(200, ""));
  auto empty = Test("");
  EXPECT_TRUE(empty.Connected);
  EXPECT_EQ(empty.ToolCount, 0);
  reqs = server.RequestsTo("POST", "/mcp");
  EXPECT_FALSE(reqs[1].HasHeader("Mcp-Session-Id"));
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

TEST_F(ConnectionTest, AgainstTheServedEndpoint) {
  server.ServeMCP({"list_projects", "search_work_logs"}, "s-7", true);
  auto r = Test();
  EXPECT_TRUE(r.Connected) << r.Error;
  EXPECT_EQ(r.Tools, (std::vector<std::string>{"list_projects", "search_work_logs"}));
  EXPECT_EQ(server.RequestsTo("POST", "/mcp").at(1).Header("Mcp-Session-Id"), "s-7");
  EXPECT_EQ(json::Marshal(ToJSON(r)),
            R"({"configured":true,"endpoint":")" + server.URL() +
                R"(/mcp","connected":true,"tool_count":2,"tools":["list_projects","search_work_logs"]})");
}

TEST_F(ConnectionTest, EventStreamErrorsAndStatus) {
  Serve(R(200, "{}"), R(200, "event: message\ndata: {\"result\":{\"tools\":[{\"name\":\"x\"}]}}\ndata: [DONE]\n", "text/event-stream"));
  EXPECT_EQ(Test().Tools, std::vector<std::string>{"x"});
  Serve(R(200, "{}"), R(200, R"({"result":{"tools":[{"name":"y"}]}})", "text/event-stream"));
  EXPECT_EQ(Test().Tools, std::vector<std::string>{"y"}) << "no data lines: the body as it is";
  Serve(R(200, "{}"), R(200, R"({"error":{"code":-32601,"message":"no such method"}})"));
  auto rpc = Test();
  EXPECT_FALSE(rpc.Connected);
  EXPECT_EQ(rpc.Error, "no such method");
  Serve(R(401, std::string(300, 'u')), R(200, "{}"));
  auto denied = Test();
  EXPECT_FALSE(denied.Connected);
  EXPECT_EQ(denied.Error, "MCP HTTP 401: " + std::string(240, 'u'));
  auto unconfigured = TestMCPConnection(Context::Background(), MCPConfig{});
  EXPECT_EQ(unconfigured.Error, "Server URL is not configured");
  EXPECT_EQ(extractJSONFromMCPResponse("", "data: 1\ndata: 2\n"), "2");
}

TEST_F(ConnectionTest, SlowAnswerEndsAfterEightSeconds) {
  Serve(R(200, "{}", "application/json", std::chrono::milliseconds(9500)), R(200, "{}"));
  auto start = std::chrono::steady_clock::now();
  auto r = Test();
  EXPECT_FALSE(r.Connected);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9400)) << r.Error;
}

}  // namespace
}  // namespace tl::assistant

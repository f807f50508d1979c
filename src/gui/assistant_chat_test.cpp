// The chat road end to end: the local API over a real socket, the fake agent tools, the event
// stream and the stored chats.
#include <gtest/gtest.h>

#include <thread>

#include "assistant/host.h"
#include "assistant/mcp.h"
#include "assistant/store.h"
#include "base/strings.h"
#include "config/config.h"
#include "gui/assistant_chat.h"
#include "gui/assistant_manager.h"
#include "gui/assistant_test_support.h"
#include "gui/test_support.h"
#include "i18n/i18n.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "testutil/fake_agent.h"
#include "testutil/fake_server.h"
#include "testutil/testutil.h"

namespace tl::gui {
namespace {

using testing::BodyJSON;
using testing::Eventually;
using testing::MakeRequest;
using testing::ServerFixture;
using testing::StreamReader;
using testutil::FakeAgent;

bool Ends(int pid) {
  return Eventually([&] { return testutil::ProcessEnded(pid); });
}

class ChatFixture : public testing::AssistantFixture {
 public:
  explicit ChatFixture(ServerOptions options = {}) : AssistantFixture(std::move(options), "sess-42") {}

  std::pair<int, json::Value> Post(const std::string& path, const json::Value& body) {
    return AssistantFixture::Post(path, json::Marshal(body));
  }
  json::Value ChatFile(const std::string& id) {
    auto text = platform::ReadFile(Home() + "/assistant/chats/" + id + ".json");
    auto v = text ? json::Parse(*text) : Result<json::Value>(json::Value());
    return v ? *v : json::Value();
  }
  // Waits for the n-th done event and returns it.
  json::Value Done(int n = 1) { return NthEvent("assistant_chat_done", n); }
};

TEST(AssistantChat, TheChatRoad) {
  ChatFixture f;
  auto [status, reply] = f.Post("/api/local/assistant/chat/send", {{"prompt", "Summarise today"}, {"engine", "claude-code"}});
  ASSERT_EQ(status, 200) << json::Marshal(reply);
  EXPECT_EQ(reply["ok"], true);
  std::string chatID = reply["chat_id"], msgID = reply["message_id"];
  EXPECT_TRUE(std::string(reply["run_id"]).starts_with("run_"));
  auto msgs = reply["chat"]["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "user");
  EXPECT_EQ(msgs[0]["content"], "Summarise today");
  EXPECT_EQ(msgs[1]["id"], msgID);
  EXPECT_EQ(msgs[1]["status"], "streaming");
  EXPECT_EQ(reply["chat"]["title"], "Summarise today");

  json::Value done = f.Done();
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["content"], "Hello");
  EXPECT_EQ(done["external_session_id"], "sess-42");
  EXPECT_EQ(done["error"], "");
  EXPECT_EQ(done["auth_required"], false);
  EXPECT_TRUE(done["duration_ms"].is_number_integer());
  EXPECT_FALSE(done.contains("auth_hint"));
  std::vector<std::string> deltas;
  bool runningTool = false;
  for (const auto& e : f.Named("assistant_chat_delta")) {
    if (!e["delta"].get<std::string>().empty()) deltas.push_back(e["delta"]);
    if (e["tool_event"].is_object() && e["tool_event"]["status"] == "running") runningTool = true;
    EXPECT_EQ(e["message_id"], msgID);
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"He", "llo"}));
  EXPECT_TRUE(runningTool);
  ASSERT_TRUE(Eventually([&] { return !f.Named("desktop_notification").empty(); }));
  auto note = f.Named("desktop_notification")[0];
  EXPECT_EQ(note["subtitle"], "Summarise today · Response Ready");
  EXPECT_EQ(note["body"], "Hello");
  EXPECT_EQ(note["tab"], "assistant");
  EXPECT_EQ(note["subtab"], "chat");
  EXPECT_EQ(note["chat_id"], chatID);

  auto stored = f.ChatFile(chatID);
  EXPECT_EQ(stored["external_session_id"], "sess-42");
  EXPECT_EQ(stored["messages"][1]["content"], "Hello");
  EXPECT_EQ(stored["messages"][1]["status"], "done");
  EXPECT_EQ(stored["messages"][1]["tool_calls"],
            json::Value::array({{{"name", "get_team_overview"}, {"status", "done"}}}));

  auto calls = f.claude->Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto args = calls[0]["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 12u);
  std::string mcpPath = args[5];
  std::vector<std::string> want = {"-p", "--output-format", "stream-json", "--verbose", "--mcp-config", mcpPath,
                                   "--permission-mode", "bypassPermissions", "--disallowedTools",
                                   "Edit,Write,NotebookEdit,Bash", "--"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 11), want);
  EXPECT_TRUE(args[11].starts_with("You are the built-in AI collaboration assistant in TraceLoom Desktop.\n"));
  EXPECT_TRUE(args[11].ends_with("\n[User Question]\nSummarise today"));
  config::Config cfg = config::LoadFrom(f.Home()).config;
  EXPECT_EQ(calls[0]["mcp_config"], assistant::TempMCPConfigContent(assistant::BuildMCPConfig(cfg)));
  EXPECT_NE(calls[0]["mcp_config"].get<std::string>().find("\"Authorization\": \"Bearer key-123\""), std::string::npos);
  if (testutil::kPosixModes) {
    EXPECT_EQ(calls[0]["mcp_config_mode"], 0600);
  }
  EXPECT_FALSE(platform::Exists(mcpPath)) << "the MCP file is gone after the run";
  EXPECT_EQ(calls[0]["env"]["TRACE_LOOM_INTERNAL"], "1");
  EXPECT_EQ(calls[0]["env"]["NO_COLOR"], "1");
  EXPECT_TRUE(calls[0]["env"]["PATH"].get<std::string>().starts_with(testutil::Native(f.UserHome() + "/.local/bin") +
                                                                     assistant::host::PathListSeparator()));
  std::string ws = testutil::Native(f.Home() + "/assistant-workspace");
  EXPECT_EQ(calls[0]["cwd"], ws);
  TL_EXPECT_MODE(ws, 0700);

  // The engine's own session carries the context from here on.
  auto [s2, r2] = f.Post("/api/local/assistant/chat/send", {{"prompt", "And tomorrow?"}, {"chat_id", chatID}});
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(r2["chat_id"], chatID);
  f.Done(2);
  calls = f.claude->Calls();
  ASSERT_EQ(calls.size(), 2u);
  args = calls[1]["args"].get<std::vector<std::string>>();
  EXPECT_EQ(args[6], "--resume");
  EXPECT_EQ(args[7], "sess-42");
  EXPECT_EQ(args.back(), "And tomorrow?");

  // Another engine: its session is cleared, so the prompt carries preamble and summary again.
  FakeAgent codex(TL_FAKE_AGENT, f.UserHome() + "/.local/bin", "codex");
  codex.SetScenario({{"stdout", json::Value::array({FakeAgent::Line(R"({"type":"thread.started","thread_id":"th-1"})"),
                                                   FakeAgent::Line(R"({"type":"item.completed","item":{"type":"agent_message","text":"Codex says hi"}})"),
                                                   FakeAgent::Line(R"({"type":"turn.completed"})")})}});
  auto [s3, r3] = f.Post("/api/local/assistant/chat/send", {{"prompt", "Switch"}, {"chat_id", chatID}, {"engine", "codex"}});
  ASSERT_EQ(s3, 200);
  EXPECT_FALSE(r3["chat"].contains("external_session_id"));
  EXPECT_EQ(f.Done(3)["content"], "Codex says hi");
  auto cc = codex.Calls();
  ASSERT_EQ(cc.size(), 1u);
  std::string endpoint = f.reporting.URL() + "/mcp";
  EXPECT_EQ(cc[0]["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "-s", "read-only", "-C", ws, "-c",
                                      "mcp_servers.traceloom.url=\"" + endpoint + "\"", "-c",
                                      "mcp_servers.traceloom.bearer_token_env_var=\"TRACELOOM_MCP_TOKEN\"", "-"}));
  std::string in = cc[0]["stdin"];
  EXPECT_TRUE(in.starts_with("You are the built-in AI collaboration assistant"));
  EXPECT_NE(in.find("\n[Previous Conversation Summary]\nUser: Summarise today\nAssistant: Hello\nUser: And tomorrow?\nAssistant: Hello\n"),
            std::string::npos)
      << in;
  EXPECT_TRUE(in.ends_with("\n[User Question]\nSwitch"));
  EXPECT_EQ(cc[0]["env"]["TRACELOOM_MCP_TOKEN"], "key-123");
  EXPECT_EQ(f.ChatFile(chatID)["external_session_id"], "th-1");
}

TEST(AssistantChat, AbortEndsTheRunAndItsProcesses) {
  ChatFixture f;
  f.claude->SetScenario({{"hang", true}, {"grandchild", true},
                         {"stdout", json::Value::array({FakeAgent::Line(R"({"type":"assistant","message":{"content":"partial"}})")})}});
  auto [status, reply] = f.Post("/api/local/assistant/chat/send", {{"prompt", "long job"}});
  ASSERT_EQ(status, 200) << json::Marshal(reply);
  ASSERT_TRUE(f.events->WaitFor("event: assistant_chat_delta\n"));
  auto [as, ar] = f.Post("/api/local/assistant/chat/abort", {{"run_id", reply["run_id"]}});
  EXPECT_EQ(as, 200);
  EXPECT_EQ(ar["aborted"], true);
  json::Value done = f.Done();
  EXPECT_EQ(done["status"], "aborted");
  EXPECT_EQ(done["error"], "");
  EXPECT_EQ(done["content"], "partial");
  auto call = f.claude->Calls().at(0);
  EXPECT_TRUE(Ends(call["pid"].get<int>()));
  EXPECT_TRUE(Ends(call["grandchild_pid"].get<int>()));
  EXPECT_EQ(f.ChatFile(reply["chat_id"])["messages"][1]["status"], "aborted");
  EXPECT_TRUE(Eventually([&] { return f.S().assistant->activeRunCount() == 0; }));
  auto [as2, ar2] = f.Post("/api/local/assistant/chat/abort", {{"run_id", reply["run_id"]}});
  EXPECT_EQ(ar2["aborted"], false);
  EXPECT_TRUE(f.Named("desktop_notification").empty()) << "an aborted run raises no notification";
  auto [bs, br] = f.Post("/api/local/assistant/chat/abort", {{"run_id", "  "}});
  EXPECT_EQ(bs, 400);
  EXPECT_EQ(br["error"], "run_id is required");
}

// The server's shutdown cancels the runs and returns only once each has ended: its engine and
// what that started are gone, its MCP file is removed and its outcome stored.
TEST(AssistantChat, ShutdownWaitsForTheRunsItCancels) {
  ChatFixture f;
  f.claude->SetScenario({{"hang", true}, {"grandchild", true},
                         {"stdout", json::Value::array({FakeAgent::Line(R"({"type":"assistant","message":{"content":"partial"}})")})}});
  auto [status, reply] = f.Post("/api/local/assistant/chat/send", {{"prompt", "long job"}});
  ASSERT_EQ(status, 200) << json::Marshal(reply);
  ASSERT_TRUE(f.events->WaitFor("event: assistant_chat_delta\n"));
  auto [rs, rr] = f.Post("/api/local/assistant/reports/generate", json::Value::object());
  ASSERT_EQ(rs, 200) << json::Marshal(rr);
  const std::string reportID = rr["report"]["id"];
  ASSERT_TRUE(Eventually([&] { return f.claude->Calls().size() == 2; }));
  auto calls = f.claude->Calls();

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  (void)f.S().Shutdown(ctx);
  cancel();
  // Checked at once: nothing of the runs may be left for later.
  for (const auto& call : calls) {
    EXPECT_TRUE(testutil::ProcessEnded(call["pid"].get<int>()));
    EXPECT_TRUE(Ends(call["grandchild_pid"].get<int>()));
    ASSERT_TRUE(call.contains("mcp_config_path")) << json::Marshal(call);
    EXPECT_FALSE(platform::Exists(call["mcp_config_path"].get<std::string>()));
  }
  EXPECT_EQ(f.ChatFile(reply["chat_id"])["messages"][1]["status"], "aborted");
  auto report = f.S().assistant->store()->GetReport(reportID);
  ASSERT_TRUE(report);
  EXPECT_NE(report->Status, "running");
  EXPECT_EQ(f.S().assistant->activeRunCount(), 0);
}

TEST(AssistantChat, DeletedWhileStreamingIsNotWrittenBack) {
  ChatFixture f;
  json::Value slow = FakeAgent::ClaudeHelloStream("s");
  slow[0]["delay_ms"] = 600;
  f.claude->SetScenario({{"stdout", slow}});
  auto [status, reply] = f.Post("/api/local/assistant/chat/send", {{"prompt", "x"}});
  ASSERT_EQ(status, 200);
  std::string id = reply["chat_id"];
  auto del = f.S().handleAssistantChats(MakeRequest("DELETE", "/api/local/assistant/chats?id=" + id));
  EXPECT_EQ(del.Status, 200);
  EXPECT_EQ(f.Done()["status"], "done");
  EXPECT_TRUE(Eventually([&] { return !f.Named("desktop_notification").empty(); }));
  EXPECT_EQ(f.Named("desktop_notification")[0]["subtitle"], "AI Assistant Chat · Response Ready");
  EXPECT_FALSE(platform::Exists(f.Home() + "/assistant/chats/" + id + ".json"));
}

TEST(AssistantChat, TwoSendsToOneChatKeepBothAnswers) {
  ChatFixture f;
  json::Value slow = FakeAgent::ClaudeHelloStream("s");
  slow[0]["delay_ms"] = 300;
  f.claude->SetScenario({{"stdout", slow}});
  auto [s1, r1] = f.Post("/api/local/assistant/chat/send", {{"prompt", "one"}});
  ASSERT_EQ(s1, 200);
  auto [s2, r2] = f.Post("/api/local/assistant/chat/send", {{"prompt", "two"}, {"chat_id", r1["chat_id"]}});
  ASSERT_EQ(s2, 200);
  f.Done(2);
  auto msgs = f.ChatFile(r1["chat_id"])["messages"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1]["status"], "done");
  EXPECT_EQ(msgs[3]["status"], "done");
  EXPECT_EQ(msgs[3]["content"], "Hello");
}

TEST(AssistantChat, SignInFailure) {
  ChatFixture f;
  f.claude->SetScenario({{"stderr", "Open https://x.test/login.\n"},
                         {"stdout", json::Value::array({FakeAgent::Line(R"({"type":"result","result":"Please run /login"})")})}});
  auto [status, reply] = f.Post("/api/local/assistant/chat/send", {{"prompt", "hi"}});
  ASSERT_EQ(status, 200);
  json::Value done = f.Done();
  EXPECT_EQ(done["status"], "error");
  EXPECT_EQ(done["error"], "Please run /login");
  EXPECT_EQ(done["auth_required"], true);
  EXPECT_EQ(done["auth_hint"]["login_cmd"], "claude auth login");
  EXPECT_EQ(done["auth_hint"]["login_url"], "https://x.test/login");
  EXPECT_EQ(done["auth_hint"]["engine"], "claude-code");
  ASSERT_TRUE(Eventually([&] { return !f.Named("desktop_notification").empty(); }));
  EXPECT_EQ(f.Named("desktop_notification")[0]["subtitle"], "hi · Request Failed");
  auto msg = f.ChatFile(reply["chat_id"])["messages"][1];
  EXPECT_EQ(msg["auth_required"], true);
  EXPECT_EQ(msg["status"], "error");
}

TEST(AssistantChat, EngineNotInstalledAndValidation) {
  ChatFixture f;
  auto [s, r] = f.Post("/api/local/assistant/chat/send", {{"prompt", "hi"}, {"engine", "codex"}});
  EXPECT_EQ(s, 400);
  EXPECT_EQ(r["code"], "engine_not_installed");
  EXPECT_EQ(r["error"], "Local Codex CLI tool is not installed or unavailable (Install hint: npm install -g @openai/codex).");
  EXPECT_EQ(r["engine"]["id"], "codex");
  EXPECT_FALSE(r["engine"].contains("binary_path"));
  auto [s2, r2] = f.Post("/api/local/assistant/chat/send", {{"prompt", "hi"}, {"engine", "nosuch"}});
  EXPECT_EQ(s2, 400);
  EXPECT_FALSE(r2.contains("engine"));
  EXPECT_EQ(r2["error"], "Local nosuch CLI tool is not installed or unavailable.");
  auto [s3, r3] = f.Post("/api/local/assistant/chat/send", {{"prompt", "  "}});
  EXPECT_EQ(s3, 400);
  EXPECT_EQ(r3["error"], "Please enter a message.");
  EXPECT_EQ(f.S().handleAssistantChatSend(MakeRequest("POST", "/x", "{bad")).Status, 400);
  EXPECT_EQ(f.S().handleAssistantChatSend(MakeRequest("GET", "/x")).Status, 405);
  EXPECT_TRUE(f.S().assistant->store()->ListChats()->empty()) << "nothing is stored for a refused send";

  // List, create, detail.
  auto created = BodyJSON(f.S().handleAssistantChats(MakeRequest("POST", "/x", R"({"title":"  ","permission_mode":" full "})")));
  EXPECT_EQ(created["chat"]["title"], "New Chat");
  EXPECT_EQ(created["chat"]["engine"], "claude-code") << "the first available engine";
  EXPECT_EQ(created["chat"]["permission_mode"], "full");
  std::string id = created["chat"]["id"];
  auto detail = f.S().handleAssistantChatDetail(MakeRequest("GET", "/x?id=" + id));
  EXPECT_EQ(detail.Status, 200);
  EXPECT_EQ(f.S().handleAssistantChatDetail(MakeRequest("GET", "/x?id=chat_none")).Status, 404);
  EXPECT_EQ(f.S().handleAssistantChatDetail(MakeRequest("GET", "/x")).Status, 400);
  EXPECT_EQ(BodyJSON(f.S().handleAssistantChats(MakeRequest("GET", "/x")))["chats"].size(), 1u);
  EXPECT_EQ(f.S().handleAssistantChats(MakeRequest("PUT", "/x")).Status, 405);
}

TEST(AssistantChat, NoStoreMeansEveryRouteFails) {
  testutil::TestHomes homes;
  homes.env().Unset("KESTREL_METRIC_HOME");
  homes.env().Unset(testutil::kHomeVar);
  ServerOptions o;
  o.UserHome = homes.user_home();
  o.SkipPersist = true;
  auto s = Server::NewServer(o);
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)->assistant->store(), nullptr);
  using Handler = Reply (Server::*)(const Request&);
  for (Handler h : std::vector<Handler>{&Server::handleAssistantChats, &Server::handleAssistantChatDetail,
                                        &Server::handleAssistantChatSend, &Server::handleAssistantChatAbort}) {
    Reply r = ((**s).*h)(MakeRequest("POST", "/x", R"({"prompt":"hi"})"));
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(BodyJSON(r)["error"], "assistant store unavailable");
  }
}

TEST(AssistantChat, BlankDataHomeIsResolvedForTheWorkingFolder) {
  testutil::TestHomes homes;
  homes.env().Unset("KESTREL_METRIC_HOME");
  homes.env().Set(testutil::kHomeVar, homes.user_home());
  homes.env().Set("PATH", homes.user().Path("no-tools"));
  auto restore = i18n::WithLang("en");
  ServerOptions o;
  o.UserHome = homes.user_home();
  o.SkipPersist = true;
  o.Language = "en";
  auto s = Server::NewServer(o);
  ASSERT_TRUE(s);
  FakeAgent claude(TL_FAKE_AGENT, homes.user_home() + "/.local/bin", "claude");
  claude.SetScenario({{"stdout", FakeAgent::ClaudeHelloStream("x")}});
  Reply r = (*s)->handleAssistantChatSend(MakeRequest("POST", "/x", R"({"prompt":"hi"})"));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_TRUE(Eventually([&] { return (*s)->assistant->activeRunCount() == 0 && !claude.Calls().empty(); }));
  std::string want = testutil::Native(homes.user_home() + "/.kestrel-metric/assistant-workspace");
  EXPECT_EQ(claude.Calls().at(0)["cwd"], want);
  EXPECT_EQ(BodyJSON(r)["chat"]["workspace_path"], want);
  restore();
}

TEST(AssistantChat, InterruptedAnswersFailWhenTheServerStarts) {
  testutil::TestHomes homes;
  auto store = *assistant::Store::NewStore(homes.data_home());
  assistant::ChatSession c;
  c.ID = "chat_old";
  assistant::ChatMessage m;
  m.ID = "m";
  m.Role = "assistant";
  m.Status = "streaming";
  c.Messages = {m};
  ASSERT_TRUE(store->SaveChat(c));
  auto restore = i18n::WithLang("en");
  ServerOptions o;
  o.HomeDir = homes.data_home();
  o.UserHome = homes.user_home();
  o.Language = "en";
  {
    ServerOptions skip = o;
    skip.SkipPersist = true;
    ServerFixture quiet(skip);
    EXPECT_EQ(store->GetChat("chat_old")->Messages[0].Status, "streaming") << "a server that keeps nothing changes nothing";
  }
  ServerFixture f(o);
  auto got = *store->GetChat("chat_old");
  EXPECT_EQ(got.Messages[0].Status, "error");
  EXPECT_EQ(got.Messages[0].Error, "Reply interrupted: the program exited while answering");
  restore();
}

TEST(AssistantManager, RegistryAndShutdown) {
  ServerFixture f({}, false);
  auto& m = *f.server->assistant;
  int cancelled = 0;
  for (std::string id : {"run_a", "run_b", "run_c"}) m.registerRun(id, [&] { ++cancelled; });
  m.registerRun("run_a", [&] { cancelled += 10; });
  EXPECT_EQ(m.activeRunCount(), 3);
  EXPECT_TRUE(m.abortRun("run_a"));
  EXPECT_TRUE(m.abortRun("run_a")) << "the entry stays until the run unregisters";
  EXPECT_EQ(cancelled, 20);
  EXPECT_FALSE(m.abortRun("run_none"));
  m.shutdown();
  EXPECT_EQ(cancelled, 32);
  EXPECT_EQ(m.activeRunCount(), 0);
  m.shutdown();
  EXPECT_EQ(cancelled, 32);
}

TEST(AssistantManager, EngineNotInstalledMessagesAndToolMerge) {
  auto restore = i18n::WithLang("en");
  assistant::EngineInfo info;
  info.ID = "codex";
  info.InstallHint = "npm i";
  EXPECT_EQ(newEngineNotInstalledError("", true, info).Message,
            "No local AI CLI tool found (claude / codex / agy / cursor-agent / codebuddy).");
  EXPECT_EQ(newEngineNotInstalledError("codex", true, info).Message,
            "Local Codex CLI tool is not installed or unavailable (Install hint: npm i).");
  EXPECT_EQ(newEngineNotInstalledError("codex", false, info).Message, "Local Codex CLI tool is not installed or unavailable.");
  EXPECT_FALSE(BodyJSON(writeEngineNotInstalledError(newEngineNotInstalledError("", false, info))).contains("engine"));

  using T = assistant::ToolEvent;
  auto list = appendOrUpdateTool({T{"read_file", "", "running", ""}}, T{"read_file", "", "done", ""});
  EXPECT_EQ(list, (std::vector<T>{{"read_file", "", "done", ""}}));
  list = appendOrUpdateTool(list, T{"read_file", "", "running", ""});
  EXPECT_EQ(list.size(), 2u);
  std::vector<T> three = {{"a", "", "done", ""}, {"b", "", "running", ""}, {"c", "", "running", ""}};
  three = appendOrUpdateTool(three, T{"", "", "error", ""});
  EXPECT_EQ(three[1].Status, "running");
  EXPECT_EQ(three[2].Status, "error");
  std::vector<T> idle = {{"a", "", "done", ""}};
  EXPECT_EQ(appendOrUpdateTool(idle, T{"", "", "error", ""}), idle);
  EXPECT_EQ(appendOrUpdateTool(idle, T{"z", "srv", "done", "s"}).size(), 2u);
  restore();
}

TEST(AssistantChatPrompt, TitlesAndSummary) {
  auto restore = i18n::WithLang("en");
  EXPECT_EQ(truncateTitle("  a   b\tc ", 26), "a b c");
  EXPECT_EQ(truncateTitle(std::string(26, 'x'), 26), std::string(26, 'x'));
  EXPECT_EQ(truncateTitle(std::string(27, 'x'), 26), std::string(26, 'x') + "...");

  assistant::ChatSession chat;
  for (int i = 1; i <= 10; ++i) {
    assistant::ChatMessage m;
    m.Role = i % 2 ? "user" : "assistant";
    m.Content = "m" + std::to_string(i);
    chat.Messages.push_back(m);
  }
  chat.Messages.push_back({});  // the new question and its placeholder
  chat.Messages.push_back({});
  assistant::RoleContext rc;
  std::string p = buildEffectiveChatPrompt(&chat, "Q", "full", rc, assistant::MCPConfig{});
  EXPECT_NE(p.find("[Previous Conversation Summary]\nUser: m5\nAssistant: m6\nUser: m7\nAssistant: m8\nUser: m9\nAssistant: m10\n\n[User Question]\nQ"),
            std::string::npos)
      << p;
  chat.ExternalSessionID = " s ";
  EXPECT_EQ(buildEffectiveChatPrompt(&chat, "Q", "full", rc, assistant::MCPConfig{}), "Q");
  // An engine that cannot resume (WorkBuddy) still reports a session id: its follow-up needs
  // the preamble and the history all the same.
  EXPECT_EQ(buildEffectiveChatPrompt(&chat, "Q", "full", rc, assistant::MCPConfig{}, /*engineResumes=*/false),
            p);
  restore();
}

}  // namespace
}  // namespace tl::gui

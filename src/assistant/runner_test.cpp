#include "assistant/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "assistant/host.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "testutil/fake_agent.h"
#include "testutil/testutil.h"

namespace tl::assistant {
namespace {

using testutil::FakeAgent;

// Processes killed by the run are reaped by whoever adopted them, a moment later.
bool Ends(int pid) {
  // Polls up to 200 times with 10 ms between, so about two seconds at most; the check after the
  // loop also covers a process that ended during the last sleep.
  for (int i = 0; i < 200 && !testutil::ProcessEnded(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return testutil::ProcessEnded(pid);
}

MCPConfig mcpFor(const std::string& url, const std::string& key) {
  config::Config cfg;
  cfg.ServerURL = url;
  cfg.APIKey = key;
  return BuildMCPConfig(cfg);
}

class RunnerTest : public ::testing::Test {
 protected:
  // WithLang hands back the function that restores the former language; TearDown has to call it,
  // or English would leak into later tests.
  void SetUp() override { restoreLang = i18n::WithLang("en"); }
  void TearDown() override { restoreLang(); }
  // Leaves Permission empty, MCP unconfigured and OnEvent unset. A test that needs one of these
  // sets it on the returned copy.
  RunRequest Request(const std::string& engine, const std::string& binary) {
    RunRequest r;
    r.Engine = engine;
    r.BinaryPath = binary;
    r.Prompt = "P";
    r.UserHome = homes.user_home();
    r.HomeDir = homes.data_home();
    return r;
  }
  testutil::TestHomes homes;
  std::function<void()> restoreLang;
  Runner runner;
};

// Each row pins one engine's exact argument order. A scheduled run overrides "full": the second
// row gets the read-only tool list plus WebFetch and WebSearch. An empty permission gives the same
// list as "read-only". Resuming codex drops "-s" and "-C", and workbuddy gets no resume argument
// even when a session is given. "claude" and "agy" are accepted beside "claude-code" and
// "antigravity".
TEST_F(RunnerTest, ArgumentListsOfTheFiveEngines) {
  std::string ws = AssistantWorkspaceDir(homes.data_home());
  struct Case {
    std::string engine, permission, session;
    bool scheduled, mcp;
    std::vector<std::string> want;
  } cases[] = {
      {"claude-code", "read-only", "", false, true,
       {"-p", "--output-format", "stream-json", "--verbose", "--mcp-config", "<mcp>", "--permission-mode",
        "bypassPermissions", "--disallowedTools", "Edit,Write,NotebookEdit,Bash", "--", "P"}},
      {"claude", "full", "s1", true, true,
       {"-p", "--output-format", "stream-json", "--verbose", "--mcp-config", "<mcp>", "--strict-mcp-config", "--resume",
        "s1", "--permission-mode", "bypassPermissions", "--disallowedTools",
        "Edit,Write,NotebookEdit,Bash,WebFetch,WebSearch", "--", "P"}},
      {"claude-code", "full", "", false, false,
       {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "bypassPermissions", "--", "P"}},
      {"claude-code", "", "", false, false,
       {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "bypassPermissions",
        "--disallowedTools", "Edit,Write,NotebookEdit,Bash", "--", "P"}},
      {"codex", "full", "", false, true,
       {"exec", "--json", "--skip-git-repo-check", "-s", "workspace-write", "-C", ws, "-c",
        "mcp_servers.traceloom.url=\"http://s.test/mcp\"", "-c",
        "mcp_servers.traceloom.bearer_token_env_var=\"TRACELOOM_MCP_TOKEN\"", "-"}},
      {"codex", "full", "s1", true, true,
       {"exec", "resume", "s1", "--json", "--skip-git-repo-check", "-c", "mcp_servers.traceloom.url=\"http://s.test/mcp\"",
        "-c", "mcp_servers.traceloom.bearer_token_env_var=\"TRACELOOM_MCP_TOKEN\"", "-"}},
      {"codex", "full", "", true, false,
       {"exec", "--json", "--skip-git-repo-check", "-s", "read-only", "-C", ws, "--ephemeral", "-"}},
      {"cursor", "read-only", "s1", false, true,
       {"-p", "--output-format", "stream-json", "--stream-partial-output", "--force", "--resume", "s1", "--mode", "ask", "P"}},
      {"cursor", "full", "", false, false, {"-p", "--output-format", "stream-json", "--stream-partial-output", "--force", "P"}},
      {"workbuddy", "read-only", "s1", false, true,
       {"-p", "--output-format", "stream-json", "-y", "--mcp-config", "<mcp>", "--strict-mcp-config", "P"}},
      {"workbuddy", "full", "s1", false, true, {"-p", "--output-format", "stream-json", "-y", "--mcp-config", "<mcp>", "P"}},
      {"antigravity", "read-only", "s1", false, false,
       {"--output-format", "stream-json", "--dangerously-skip-permissions", "--resume", "s1", "--mode", "plan", "-p=P"}},
      {"agy", "full", "", false, true, {"--output-format", "stream-json", "--dangerously-skip-permissions", "--mode", "auto", "-p=P"}},
  };
  for (const auto& c : cases) {
    // The path is only used to prepare the command; what matters is its folder, which must lead
    // PATH further down.
    RunRequest r = Request(c.engine, "/opt/tools/tool");
    r.Permission = c.permission;
    r.ExternalSessionID = c.session;
    r.IsScheduled = c.scheduled;
    if (c.mcp) r.MCP = mcpFor("http://s.test", "key1");
    auto pc = runner.PrepareCommand(Context::Background(), r);
    ASSERT_TRUE(pc) << c.engine << ": " << pc.error().message();
    std::vector<std::string> args = pc->args;
    // The path after "--mcp-config" differs between runs, so it is replaced by the table's
    // placeholder before comparing. The bound i + 1 keeps the access to the following argument
    // inside the list, and the file is looked for before cleanup runs.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--mcp-config") {
        EXPECT_TRUE(platform::Exists(args[i + 1]));
        args[i + 1] = "<mcp>";
      }
    }
    EXPECT_EQ(args, c.want) << c.engine << " " << c.permission << " " << c.session;
    // Normalizing first lets an alias in the table be judged by the engine it stands for.
    bool codex = NormalizeEngineID(c.engine) == "codex";
    // Codex reads the prompt from standard input, which its final "-" argument announces; for the
    // other engines the prompt is among the arguments and standard input stays empty.
    EXPECT_EQ(pc->stdinText, codex ? "P" : "") << c.engine;
    auto env = environMap(pc->env);
    EXPECT_EQ(env["TRACE_LOOM_INTERNAL"], "1");
    EXPECT_EQ(env["NO_COLOR"], "1");
    EXPECT_TRUE(env["PATH"].starts_with(testutil::Native("/opt/tools") + host::PathListSeparator())) << env["PATH"];
    // The token travels in the environment, and codex's arguments only name the variable, so the
    // key does not appear on its command line. Engines given an MCP file must not receive the
    // variable.
    EXPECT_EQ(env.count("TRACELOOM_MCP_TOKEN"), codex && c.mcp ? 1u : 0u);
    EXPECT_EQ(pc->dir, ws);
    // Whoever prepares a command owns its cleanup and must call it, even when the command is never
    // started.
    pc->cleanup();
  }
  EXPECT_TRUE(platform::IsDir(ws));
}

TEST_F(RunnerTest, PreparationFailures) {
  RunRequest r = Request("claude-code", "/opt/tools/claude");
  // Configured without an endpoint has to be an error; otherwise the tool would start without the
  // server the user set up.
  r.MCP.Configured = true;  // but no endpoint
  EXPECT_EQ(runner.PrepareCommand(Context::Background(), r).error().message(), "TraceLoom server URL is not configured");
  EXPECT_EQ(runner.PrepareCommand(Context::Background(), Request("Foo", "/x")).error().message(),
            "unsupported local engine: Foo");
  // An empty BinaryPath makes preparation search, and PATH now names a folder where no codex is
  // found.
  homes.env().Set("PATH", homes.user().Path("none"));
  EXPECT_EQ(runner.PrepareCommand(Context::Background(), Request("codex", "")).error().message(),
            "local Codex CLI command not found");

  // With both spellings present, the child must get a single "PATH". Two entries would leave it to
  // the child which one counts.
  homes.env().Set("Path", "/windows/style");
  auto pc = runner.PrepareCommand(Context::Background(), Request("codex", "/opt/codex"));
  ASSERT_TRUE(pc);
  auto env = environMap(pc->env);
  EXPECT_EQ(env.count("Path"), 0u) << "one search-path variable only";
  EXPECT_EQ(env.count("PATH"), 1u);
}

TEST(BatchLaunch, NpmShimsResolveAndOthersAreGuarded) {
  auto restore = i18n::WithLang("en");
  const std::string shim =
      "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\nEXIT /b\r\n:start\r\nSETLOCAL\r\nCALL :find_dp0\r\n"
      "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  "
      "\"%dp0%\\node_modules\\@anthropic-ai\\claude-code\\cli.js\" %*\r\n";
  EXPECT_EQ(npmShimScript(shim), "node_modules\\@anthropic-ai\\claude-code\\cli.js");
  EXPECT_EQ(npmShimScript("@echo off\r\nclaude.exe %*"), "");

  // Stands in for the file system by matching the end of the path, case-sensitively; other paths
  // count as unreadable.
  auto files = [&](const std::string& p) -> std::optional<std::string> {
    if (p.ends_with("claude.cmd")) return shim;
    if (p.ends_with("tool.bat")) return std::string("@echo off\r\nreal.exe %*");
    return std::nullopt;
  };
  auto node = [](const std::string& dir) { return dir + "\\node.exe"; };
  // Holds a quote, "&", "%", "!" and a line break at once. The interpreter route would refuse this
  // text, so its arrival unchanged shows that node is started directly.
  std::vector<std::string> args = {"-p", "say \"hi\" & 100% done!\nnext"};
  auto l = resolveBatchLaunch("C:\\npm\\claude.cmd", args, "Claude Code", files, node);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->How, BatchLaunch::Kind::Node);
  EXPECT_EQ(l->Program, "C:\\npm\\node.exe");
  std::vector<std::string> want = {"C:\\npm\\node_modules\\@anthropic-ai\\claude-code\\cli.js", "-p", args[1]};
  EXPECT_EQ(l->Args, want) << "quotes, & and % arrive unchanged";

  // The shim resolves but no node is found, so the launch falls back to the interpreter, which
  // these plain arguments permit.
  auto noNode = resolveBatchLaunch("C:\\npm\\claude.cmd", {"-p", "x"}, "Claude Code", files,
                                   [](const std::string&) { return std::string(); });
  ASSERT_TRUE(noNode);
  EXPECT_EQ(noNode->How, BatchLaunch::Kind::Interpreter);

  auto plain = resolveBatchLaunch("C:\\bin\\tool.bat", {"-p", "safe text"}, "Codex", files, node);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->How, BatchLaunch::Kind::Interpreter);
  // With /s, cmd.exe strips the first and last quote of the text after /c. The extra outer pair is
  // there to be stripped, leaving the quotes around the path and each argument intact.
  EXPECT_EQ(plain->Args.back(), "\"\"C:\\bin\\tool.bat\" \"-p\" \"safe text\"\"");
  EXPECT_EQ(plain->CommandLine, "cmd.exe /d /s /c \"\"C:\\bin\\tool.bat\" \"-p\" \"safe text\"\"");
  // One argument for each refused character. The upper-case ".BAT" also shows that the extension
  // is matched without regard to case; the reader above finds no text for that spelling, so an
  // unreadable script is guarded in the same way.
  for (std::string bad : {"100%", "wow!", "a\"b", "a\rb", "a\nb"}) {
    auto refused = resolveBatchLaunch("C:\\bin\\tool.BAT", {"-p", bad}, "Codex", files, node);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "cannot pass the prompt safely to Codex installed as a batch script");
  }
  // No batch extension, so even the awkward arguments pass through untouched.
  auto direct = resolveBatchLaunch("/usr/bin/claude", args, "Claude Code", files, node);
  EXPECT_EQ(direct->How, BatchLaunch::Kind::Direct);
  EXPECT_EQ(direct->Args, args);
}

TEST(OutputSinks, LinesAndTail) {
  std::vector<std::string> lines;
  // A limit of 8 makes the long-line path reachable. "b" waits until "c\n" completes "bc", the
  // second line break gives an empty line, and the flush hands over "tail" without its carriage
  // return. Writes after closing are ignored.
  lineCallbackWriter w([&](std::string_view l) { lines.emplace_back(l); }, 8);
  w.Write("a\r\nb");
  w.Write("c\n\n");
  w.Write("0123456789");  // longer than the limit: handed over whole
  w.Write("tail\r");
  w.CloseAndFlush(true);
  w.Write("dropped\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", "", "0123456789", "tail"}));
  // Closing with false discards the unfinished line, so the count stays at five.
  lineCallbackWriter quiet([&](std::string_view l) { lines.emplace_back(l); });
  quiet.Write("partial");
  quiet.CloseAndFlush(false);
  EXPECT_EQ(lines.size(), 5u);

  boundedBuffer b;
  // 8000 + 500 bytes exceed the limit by 308, so the oldest 308 are dropped and all 500 of the
  // newer ones remain at the end.
  b.Write(std::string(8000, 'a'));
  b.Write(std::string(500, 'b'));
  std::string s = b.String();
  EXPECT_EQ(s.size(), 8192u);
  EXPECT_EQ(s.substr(8192 - 500), std::string(500, 'b'));
  // Write reports the full 10000 bytes as taken although only 8192 are kept, so a caller does not
  // mistake the trimming for a short write.
  EXPECT_EQ(b.Write(std::string(10000, 'c')), 10000u);
  EXPECT_EQ(b.String(), std::string(8192, 'c'));
}

// Runs a real child process. The tool is placed under a folder of homes, which is ready by then
// because the base class is constructed first. Recorded calls pile up across runs in one test,
// which is why tests read the last one.
class FakeRunTest : public RunnerTest {
 protected:
  FakeRunTest() : tool(TL_FAKE_AGENT, homes.user().Path("tools"), "claude") {}
  RunOutcome RunWith(const json::Value& scenario, const Context& ctx = Context::Background(),
                     std::function<void(const StreamEvent&)> onEvent = nullptr) {
    tool.SetScenario(scenario);
    RunRequest r = Request("claude-code", tool.Path());
    r.OnEvent = std::move(onEvent);
    return runner.Run(ctx, r);
  }
  FakeAgent tool;
};

TEST_F(FakeRunTest, OutputAndExitCases) {
  // 20000 bytes of error output go well past the kept tail. A runner that stopped reading at the
  // limit could leave the tool stuck on a full pipe, and the answer would never come.
  auto big = RunWith({{"stderr_bytes", 20000}, {"stdout", json::Value::array({FakeAgent::Line("still here")})}});
  EXPECT_FALSE(big.Err);
  EXPECT_EQ(big.Result.Stderr, std::string(8192, 'e'));
  EXPECT_EQ(big.Result.Text, "still here") << "the tool was not blocked by its error output";

  json::Value crlf = json::Value::array();
  crlf.push_back({{"line", R"({"type":"assistant","message":{"content":"Hi"}})"}, {"crlf", true}});
  // The result event repeats the answer already streamed, and the text must still be a single
  // "Hi".
  crlf.push_back({{"line", R"({"type":"result","result":"Hi","session_id":"s9"})"}, {"crlf", true}});
  auto c = RunWith({{"stdout", crlf}});
  EXPECT_FALSE(c.Err);
  EXPECT_EQ(c.Result.Text, "Hi");
  EXPECT_EQ(c.Result.SessionID, "s9");

  // 70000 bytes beyond the 4194304-byte line limit: each "x" must survive, with one line break
  // where the pieces meet.
  auto huge = RunWith({{"stdout", json::Value::array({{{"repeat_bytes", 4194304 + 70000}}})}});
  EXPECT_FALSE(huge.Err);
  EXPECT_EQ(std::count(huge.Result.Text.begin(), huge.Result.Text.end(), 'x'), 4194304 + 70000);
  EXPECT_EQ(std::count(huge.Result.Text.begin(), huge.Result.Text.end(), '\n'), 1) << "cut into two pieces";

  auto failed = RunWith({{"stderr", "bad thing\n"}, {"exit", 1}});
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->message(), "Claude Code exited abnormally (exit status 1): bad thing");
  // Without error output the status follows the colon directly, with no empty tail after it.
  auto quiet = RunWith({{"exit", 1}});
  EXPECT_EQ(quiet.Err->message(), "Claude Code exited abnormally: exit status 1");

  auto empty = RunWith(json::Value::object());
  EXPECT_FALSE(empty.Err);
  EXPECT_EQ(empty.Result.Text, "");

  json::Value mixed = json::Value::array({FakeAgent::Line(R"({"type":"error","message":"minor"})"),
                                          FakeAgent::Line(R"({"type":"assistant","message":{"content":"answer"}})")});
  EXPECT_FALSE(RunWith({{"stdout", mixed}}).Err) << "an error event beside answer text, exit 0, succeeds";
  // The same kind of event with no answer text fails the run, and its own message becomes the
  // error.
  auto onlyErr = RunWith({{"stdout", json::Value::array({FakeAgent::Line(R"({"type":"error","message":"quota"})")})}});
  EXPECT_EQ(onlyErr.Err->message(), "quota");

  auto call = tool.Calls().back();
  EXPECT_EQ(call["cwd"], AssistantWorkspaceDir(homes.data_home()));
  EXPECT_EQ(call["env"]["NO_COLOR"], "1");
  EXPECT_EQ(call["stdin"], "");
}

TEST_F(FakeRunTest, PromptsArriveAsWritten) {
  // What a command line's quoting must carry: spaces, quotes, backslashes (a trailing one too),
  // the interpreter's metacharacters, line breaks and text outside ASCII.
  const std::string prompts[] = {
      "plain",
      "two words",
      R"(say "hi" to \"them\")",
      R"(C:\dir with space\)",
      R"(C:\a\\b\\)",
      "100% & | ^ < > ! done",
      "line one\nline two\r\n\ttabbed",
      "-- --flag",
      "今日的工作 · über",
      "",
  };
  tool.SetScenario(json::Value::object());
  for (const auto& prompt : prompts) {
    RunRequest r = Request("claude-code", tool.Path());
    r.Prompt = prompt;
    auto out = runner.Run(Context::Background(), r);
    EXPECT_FALSE(out.Err) << prompt;
    auto args = tool.Calls().back()["args"].get<std::vector<std::string>>();
    ASSERT_GE(args.size(), 2u);
    // The "--" before the prompt keeps text such as "-- --flag" from being read as options. An
    // empty prompt must still arrive as an argument of its own, or "--" would be last.
    EXPECT_EQ(args[args.size() - 2], "--");
    EXPECT_EQ(args.back(), prompt);
  }
}

TEST_F(FakeRunTest, DeadlineCancellationAndLeftoverOutput) {
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto late = RunWith({{"hang", true}}, dctx);
  dcancel();
  ASSERT_TRUE(late.Err);
  EXPECT_EQ(late.Err->message(), "execution timed out: context deadline exceeded");

  auto [cctx, cancel] = Context::WithCancel(Context::Background());
  // The callback cancels as soon as text arrives, so the run is ended from inside its own event
  // delivery. The text received so far must still be returned, and the grandchild must die along
  // with the tool.
  auto aborted = RunWith({{"hang", true}, {"grandchild", true}, {"stdout", json::Value::array({FakeAgent::Line("partial")})}},
                         cctx, [c = cancel](const StreamEvent& e) {
                           if (!e.DeltaText.empty()) c();
                         });
  ASSERT_TRUE(aborted.Err);
  EXPECT_TRUE(aborted.Err->Is(ErrCanceled));
  EXPECT_EQ(aborted.Err->message(), "context canceled") << "the cancellation itself, not wrapped";
  EXPECT_EQ(aborted.Result.Text, "partial");
  auto call = tool.Calls().back();
  EXPECT_TRUE(Ends(call["pid"].get<int>()));
  EXPECT_TRUE(Ends(call["grandchild_pid"].get<int>()));

  // The tool exits by itself, but its grandchild keeps the output pipe open. The run waits two
  // seconds for the pipe, then reports an error instead of hanging, and the grandchild is killed.
  auto leftover = RunWith({{"grandchild", true}, {"stdout", json::Value::array({FakeAgent::Line("done")})}});
  ASSERT_TRUE(leftover.Err);
  EXPECT_EQ(leftover.Err->message(), "Claude Code exited abnormally: exec: WaitDelay expired before I/O complete");
  EXPECT_GE(leftover.Result.DurationMs, 2000);
  EXPECT_TRUE(Ends(tool.Calls().back()["grandchild_pid"].get<int>()));

  auto [done, doneCancel] = Context::WithCancel(Context::Background());
  doneCancel();
  // Earlier calls are cleared so that an empty list proves the tool was not started under an
  // already cancelled context.
  tool.ClearCalls();
  auto never = RunWith(json::Value::object(), done);
  EXPECT_TRUE(never.Err->Is(ErrCanceled));
  EXPECT_TRUE(tool.Calls().empty());
}

}  // namespace
}  // namespace tl::assistant

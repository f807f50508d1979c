#include "assistant/login_terminal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::assistant {
namespace {

std::vector<std::string> crlfLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    auto end = s.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(s.substr(start) + "<no CRLF>");
      break;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

TEST(LoginScript, WindowsScriptTable) {
  auto restore = i18n::WithLang("en");
  struct Case {
    const char* engine;
    const char* exe;
    const char* path;
    std::string cmdLine;   // line 11
    bool fallback;
  } cases[] = {
      {"claude-code", R"(C:\Tools\claude.cmd)", R"(C:\Tools;C:\A&B|C)", R"(call "C:\Tools\claude.cmd" auth login)", true},
      {"claude-code", R"(C:\TOOLS\CLAUDE.CMD)", R"(C:\x)", R"(call "C:\TOOLS\CLAUDE.CMD" auth login)", true},
      {"codex", R"(C:\100%\co"dex.exe)", R"(C:\x)", R"("C:\100%%\codex.exe" login)", true},
      {"cursor", R"(C:\c\cursor-agent.exe)", R"(C:\x)", R"("C:\c\cursor-agent.exe" login)", false},
      {"workbuddy", R"(C:\w\codebuddy.bat)", R"(C:\x)", R"(call "C:\w\codebuddy.bat")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    const std::string script = BuildWindowsLoginScript(c.engine, c.exe, c.path);
    ASSERT_TRUE(script.ends_with("\r\n"));
    auto lines = crlfLines(script);
    for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << "every line ends in CR LF";
    EXPECT_EQ(lines[0], "@echo off");
    EXPECT_EQ(lines[2], "title TraceLoom - " + EngineDisplayName(c.engine) + " Sign-In Guide");
    EXPECT_EQ(lines[4], "set TRACE_LOOM_INTERNAL=");
    EXPECT_EQ(lines[10], c.cmdLine);
    EXPECT_EQ(lines[11], "set \"RC=%ERRORLEVEL%\"");
    EXPECT_EQ(lines[12] == "if not \"%RC%\"==\"0\" (", c.fallback);
    if (c.fallback) {
      const auto q = c.cmdLine.substr(0, c.cmdLine.rfind('"') + 1);
      EXPECT_EQ(lines[15], "  " + q) << "the fallback calls the same path without arguments";
    }
    EXPECT_EQ(lines.back(), "pause");
    EXPECT_EQ(script.find("登录"), std::string::npos) << "English texts in English";
  }
  auto first = crlfLines(BuildWindowsLoginScript("claude-code", "c.exe", R"(C:\A&B|C)"));
  EXPECT_EQ(first[3], R"(set "PATH=C:\A B C")");
  EXPECT_EQ(first[7], "echo  Running: claude auth login");
  EXPECT_EQ(batchSafeText("a&b|c<d>e^f\"g%h\r\n"), "a b c d e fg%%h");
  EXPECT_EQ(batchSafeToken("a&\"%"), "a&%%");
}

void ageFile(const std::string& path, std::chrono::seconds age) {
  struct utimbuf t;
  t.actime = t.modtime = std::time(nullptr) - age.count();
  ASSERT_EQ(::utime(path.c_str(), &t), 0);
}

// What a launch writes and starts on this host: a shell script in a terminal emulator here, a
// batch script in a new Windows Terminal tab (else Command Prompt) on Windows.
struct HostLaunch {
  const char* exe;       // the agent's executable in the fixture
  const char* terminal;  // the terminal program the fixture puts on PATH
  const char* name;      // the terminal the result names
  const char* ext;       // the script's extension
};
#ifdef _WIN32
constexpr HostLaunch kHost{"claude.exe", "wt.exe", "Windows Terminal", ".cmd"};
std::vector<std::string> terminalArgs(const std::string& script) { return {"new-tab", "cmd.exe", "/K", script}; }
#else
constexpr HostLaunch kHost{"claude", "xterm", "xterm", ".sh"};
std::vector<std::string> terminalArgs(const std::string& script) { return {"-e", script}; }
#endif

TEST(LoginScript, LaunchWritesTheScriptCleansOldOnesAndStartsTheTerminal) {
  auto restore = i18n::WithLang("en");
  testutil::TestHomes homes;
  const std::string bin = homes.user().Path("bin");
  ASSERT_TRUE(platform::MkdirAll(bin));
  const std::string exe = platform::JoinPath(bin, kHost.exe);
  ASSERT_TRUE(platform::WriteFile(exe, "#!/bin/sh\n", 0755));
  const std::string term = homes.user().Path("term");
  ASSERT_TRUE(platform::MkdirAll(term));
  ASSERT_TRUE(platform::WriteFile(platform::JoinPath(term, kHost.terminal), "#!/bin/sh\n", 0755));
  homes.env().Set("PATH", term);

  const std::string tmp = platform::JoinPath(homes.data_home(), "tmp");
  ASSERT_TRUE(platform::MkdirAll(tmp + "/login-x"));
  ASSERT_TRUE(platform::WriteFile(tmp + "/login-old.sh", "x"));
  ASSERT_TRUE(platform::WriteFile(tmp + "/login-recent.sh", "x"));
  ASSERT_TRUE(platform::WriteFile(tmp + "/other-old.sh", "x"));
  ageFile(tmp + "/login-old.sh", std::chrono::hours(2));
  ageFile(tmp + "/login-recent.sh", std::chrono::minutes(10));
  ageFile(tmp + "/other-old.sh", std::chrono::hours(2));

  testutil::RecordingStarter starter;
  auto r = LaunchEngineLoginTerminal(Context::Background(), {"claude-code", exe, homes.user_home(), homes.data_home()},
                                     starter.AsStarter());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Engine, "claude-code");
  EXPECT_EQ(r->LoginCmd, "claude auth login");
  EXPECT_EQ(r->Terminal, kHost.name);
  EXPECT_TRUE(r->ScriptPath.starts_with(platform::JoinPath(tmp, "login-claude-code-"))) << r->ScriptPath;
  EXPECT_TRUE(r->ScriptPath.ends_with(kHost.ext));
  TL_EXPECT_MODE(r->ScriptPath, 0700);
  auto starts = starter.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, platform::JoinPath(term, kHost.terminal));
  EXPECT_EQ(starts[0].args, terminalArgs(r->ScriptPath));
  EXPECT_FALSE(platform::Exists(tmp + "/login-old.sh"));
  EXPECT_TRUE(platform::Exists(tmp + "/login-recent.sh"));
  EXPECT_TRUE(platform::IsDir(tmp + "/login-x"));
  EXPECT_TRUE(platform::Exists(tmp + "/other-old.sh"));

  auto script = *platform::ReadFile(r->ScriptPath);
#ifdef _WIN32
  EXPECT_NE(script.find("\r\nset TRACE_LOOM_INTERNAL=\r\n"), std::string::npos);
  EXPECT_NE(script.find("\r\n\"" + exe + "\" auth login\r\n"), std::string::npos);
  EXPECT_NE(script.find("\r\n  \"" + exe + "\"\r\n"), std::string::npos) << "the fallback block";

  // Neither terminal starts: the message names the sign-in command.
  homes.env().Set("PATH", bin);
  testutil::RecordingStarter refusing;
  refusing.FailWith("no console");
  auto none = LaunchEngineLoginTerminal(Context::Background(), {"claude-code", exe, homes.user_home(), homes.data_home()},
                                        refusing.AsStarter());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "cannot open Windows terminal automatically; please open a terminal manually and run: claude auth login");
  ASSERT_EQ(refusing.Starts().size(), 1u) << "no wt.exe on PATH: Command Prompt only";
  EXPECT_EQ(refusing.Starts()[0].program, "cmd.exe");
#else
  EXPECT_EQ(script.find('\r'), std::string::npos);
  EXPECT_NE(script.find("unset TRACE_LOOM_INTERNAL\n"), std::string::npos);
  EXPECT_NE(script.find("\n'" + exe + "' 'auth' 'login'\n"), std::string::npos);
  EXPECT_NE(script.find("\n  '" + exe + "'\n"), std::string::npos) << "the fallback block";

  // No terminal program: the message names the sign-in command.
  homes.env().Set("PATH", bin);
  auto none = LaunchEngineLoginTerminal(Context::Background(), {"claude-code", exe, homes.user_home(), homes.data_home()},
                                        starter.AsStarter());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "cannot open a terminal automatically; please open a terminal manually and run: claude auth login");
#endif
  auto bad = LaunchEngineLoginTerminal(Context::Background(), {"foo", exe, homes.user_home(), homes.data_home()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported local engine: foo");
  auto missing = LaunchEngineLoginTerminal(Context::Background(),
                                           {"codex", bin + "/nope", homes.user_home(), homes.data_home()});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("CLI executable not found"), std::string::npos);
}

}  // namespace
}  // namespace tl::assistant

// The engine sign-in terminal: a generated script runs the engine's sign-in command in a
// terminal window of its own, falls back to the tool's interactive mode where the engine asks
// for that, and tells the user what to do next. On Windows a batch script in Windows Terminal
// or a new console; elsewhere a POSIX shell script in the first terminal emulator found.
#pragma once

#include <string>
#include <string_view>

#include "assistant/engines.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/process.h"

namespace tl::assistant {

struct TerminalLoginRequest {
  std::string Engine;
  std::string BinaryPath;  // empty: search
  std::string UserHome;
  std::string HomeDir;     // the data home
};

struct TerminalLoginResult {
  std::string Engine;      // "engine"
  std::string EngineName;  // "engine_name"
  std::string LoginCmd;    // "login_cmd"
  std::string Terminal;    // "terminal"
  std::string ScriptPath;  // "script_path"
};
json::Value ToJSON(const TerminalLoginResult& r);

// `start` null means the process layer's detached start.
Result<TerminalLoginResult> LaunchEngineLoginTerminal(const Context& ctx, const TerminalLoginRequest& req,
                                                      const platform::DetachedStarter& start = nullptr);
std::string BuildWindowsLoginScript(std::string_view engine, std::string_view executable, std::string_view searchPath);
// The shell form of the same steps and texts (LF endings, every token single-quoted).
std::string BuildPosixLoginScript(std::string_view engine, std::string_view executable, std::string_view searchPath);
std::string batchSafeToken(std::string_view text);
std::string batchSafeText(std::string_view text);
std::string resolveLoginTmpDir(const std::string& homeDir);
void cleanupStaleLoginScripts(const std::string& dir);
Result<std::string> openTerminalWithScript(const std::string& scriptPath, const std::string& loginCmd,
                                           const platform::DetachedStarter& start);

}  // namespace tl::assistant

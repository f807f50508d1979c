// Engine runs: one engine's tool started with one prompt, its standard output streamed through
// the stream parser to the caller as events, the end of its error output kept, and the answer,
// session id, tool calls and duration returned. The caller's context bounds a run; when it
// ends, the tool's whole process tree is killed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/engines.h"
#include "assistant/mcp.h"
#include "assistant/stream.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace tl::assistant {

struct RunRequest {
  EngineID Engine;
  std::string BinaryPath;  // empty: search
  std::string Prompt;
  std::string ExternalSessionID;  // the tool's session to resume; empty: a new one
  PermissionMode Permission;      // empty counts as read-only
  bool IsScheduled = false;       // report runs: always read-only and more restricted
  std::string WorkspaceDir;       // empty: the assistant workspace of HomeDir
  std::string UserHome;
  std::string HomeDir;
  MCPConfig MCP;
  bool AutoSyncMCP = false;
  // Called for every parsed stream event, on the task that reads the tool's output.
  std::function<void(const StreamEvent&)> OnEvent;
};

struct RunResult {
  std::string Text;       // trimmed
  std::string SessionID;  // the last one the tool reported
  std::vector<ToolEvent> ToolEvents;
  int64_t DurationMs = 0;
  std::string Stderr;  // the last 8192 bytes of error output, trimmed
};

// A run's result and, when it failed, why. A cancelled context gives ErrCanceled itself.
struct RunOutcome {
  RunResult Result;
  std::optional<Error> Err;
};

struct preparedCommand {
  std::string binary;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value"
  std::string dir;
  std::string stdinText;
  std::function<void()> cleanup;
  std::string commandLine;  // Windows: the verbatim command line, when not empty
};

// Starts and waits for a prepared process; replaceable so tests can stand in for the system.
using ExecFunc = std::function<Result<platform::RunResult>(const Context&, const platform::RunSpec&)>;

class Runner {
 public:
  ExecFunc ExecFactory;  // empty: platform::Run

  RunOutcome Run(const Context& ctx, const RunRequest& req);
  Result<preparedCommand> PrepareCommand(const Context& ctx, const RunRequest& req);

 private:
  void ensureManagedMCPSynced(const Context& ctx, const std::string& engine, const std::string& executable,
                              const std::string& userHome, const MCPConfig& mcp);
  std::mutex mcpMu;
  std::map<EngineID, std::string> syncedEngine;
};

// "assistant-workspace" in the cleaned data home; empty for a blank one.
std::string AssistantWorkspaceDir(const std::string& homeDir);
std::map<std::string, std::string> environMap(const std::vector<std::string>& entries);
std::vector<std::string> flattenEnvMap(const std::map<std::string, std::string>& m);
// The shared settings of every child process of the assistant: its own process group killed
// whole when the context ends, and a 2-second wait for its output pipes after it exits.
void configureNoWindowCmd(platform::RunSpec& spec);

// Receives output bytes and hands complete lines to a callback; a pending line longer than
// maxLine is handed over in pieces.
class lineCallbackWriter {
 public:
  static constexpr size_t kMaxLine = size_t{4} << 20;
  explicit lineCallbackWriter(std::function<void(std::string_view)> onLine, size_t maxLine = kMaxLine)
      : onLine_(std::move(onLine)), maxLine_(maxLine) {}
  size_t Write(std::string_view data);
  void CloseAndFlush(bool deliver);

 private:
  std::mutex mu_;
  std::string pending_;
  std::function<void(std::string_view)> onLine_;
  size_t maxLine_;
  bool closed_ = false;
};

// Keeps the last 8192 bytes written.
class boundedBuffer {
 public:
  static constexpr size_t kLimit = 8192;
  size_t Write(std::string_view data);
  std::string String();

 private:
  std::mutex mu_;
  std::string buf_;
};

// How a tool installed as a Windows batch script (.cmd, .bat) is started without handing the
// prompt to the command interpreter's expansion.
struct BatchLaunch {
  enum class Kind { Direct, Node, Interpreter };
  Kind How = Kind::Direct;
  std::string Program;
  std::vector<std::string> Args;
  // For the interpreter: the whole command line as it must reach it.
  std::string CommandLine;
};
// The script below node_modules that an npm shim's text starts with node; empty when the
// text is not such a shim. The path is relative to the shim's folder, with backslashes.
std::string npmShimScript(std::string_view shimText);
// The launch of `binary` with `args`: unchanged when it is no batch script; node and the
// shim's script when the shim resolves; the interpreter with every argument in double quotes
// when no argument holds "%", "!", a double quote, CR or LF; else the error naming the tool.
// `readFile` and `findNode` (the node beside the shim, else on the search path; empty: none)
// are the file system's.
Result<BatchLaunch> resolveBatchLaunch(const std::string& binary, const std::vector<std::string>& args,
                                       const std::string& displayName,
                                       const std::function<std::optional<std::string>(const std::string&)>& readFile,
                                       const std::function<std::string(const std::string& shimDir)>& findNode);

}  // namespace tl::assistant

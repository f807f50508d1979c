// The reporting server's MCP endpoint as the engines see it, and how it is handed to them:
// a temporary configuration file or command-line overrides for the engines that take it per
// run ("ephemeral"), the tool's own configuration for the others ("managed"), and the
// connection test over JSON-RPC.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "platform/http_client.h"

namespace tl::assistant {

// The name of the program's MCP server in every engine's configuration.
inline constexpr const char* kMCPServerName = "traceloom";

struct MCPConfig {
  std::string ServerURL;  // "server_url": trimmed, trailing "/" removed
  std::string Endpoint;   // "endpoint": ServerURL + "/mcp"
  std::string APIKey;     // never written to JSON
  bool Configured = false;  // "configured": a server address is set (also without a key)
};
json::Value ToJSON(const MCPConfig& c);

MCPConfig BuildMCPConfig(const config::Config& cfg);
// Whether a managed engine's own configuration already names the program's server.
bool CheckManagedMCPConfigured(const std::string& engine, const std::string& userHome);
bool fileHasMCPServer(const std::string& path, const std::string& server);
// ~/.cursor/mcp.json
std::string CursorMCPPath(const std::string& userHome);

struct MCPCheckResult {
  bool Configured = false;  // "configured"
  std::string Endpoint;     // "endpoint"
  bool Connected = false;   // "connected"
  int ToolCount = 0;        // "tool_count"
  std::vector<std::string> Tools;  // "tools", left out when empty
  std::string Error;        // "error", left out when empty
};
json::Value ToJSON(const MCPCheckResult& r);

// The temporary file of one run: its path and the function that removes it.
struct TempMCPFile {
  std::string Path;
  std::function<void()> Cleanup;
};
// The file is made in the data home's private folder (see MCPTempDir); a blank data home
// falls back to the system's temporary folder.
Result<TempMCPFile> WriteTempMCPConfigFile(const MCPConfig& mcp, const std::string& homeDir);
// The folder of a run's temporary MCP files: "tmp" in the data home, made with mode 0700 (only
// the user reaches the bearer key inside); the system's temporary folder for a blank data home
// or when the folder cannot be made.
std::string MCPTempDir(const std::string& homeDir);
// Removes the temporary MCP files ("traceloom-mcp-*.json") older than an hour from the data
// home's folder and the system's temporary folder: a run that never cleaned up (a crash, a
// kill) would otherwise leave its key there for good. No run lasts that long.
void SweepStaleMCPConfigFiles(const std::string& homeDir);
// The temporary file's content (two-space indent, sorted members, no final newline).
std::string TempMCPConfigContent(const MCPConfig& mcp);

// Writes the server into a managed engine's own configuration (cursor, antigravity); nothing
// to do for the others.
Status SyncManagedMCP(const Context& ctx, const std::string& engine, const std::string& toolPath,
                      const std::string& userHome, const MCPConfig& mcp);
// Merges the server into Cursor's mcp.json, keeping everything else of the user's. Merges of
// one process never interleave.
Status mergeCursorMCPConfig(const std::string& path, const MCPConfig& mcp);

MCPCheckResult TestMCPConnection(const Context& ctx, const MCPConfig& mcp);
// One JSON-RPC POST; returns the session id to use next. `target` may be null.
Result<std::string> callMCPJSONRPC(const Context& ctx, const platform::HttpClient& client, const std::string& sessionID,
                                   const json::Value& body, json::Value* target, const MCPConfig& mcp);
// The JSON of an answer that may come as an event stream.
std::string extractJSONFromMCPResponse(const std::string& contentType, const std::string& body);

// The environment of a helper command of a tool (mcp enable/add, the Cursor probe): this
// process's, then TRACE_LOOM_INTERNAL=1 and PATH enriched for the tool.
std::map<std::string, std::string> toolRunEnv(const std::string& toolPath, const std::string& userHome);

}  // namespace tl::assistant

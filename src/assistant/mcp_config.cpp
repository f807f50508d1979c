// The MCP endpoint record and the check whether a managed engine's configuration names it.
#include "assistant/engines.h"
#include "assistant/mcp.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tl::assistant {

json::Value ToJSON(const MCPConfig& c) {
  json::Value v = json::Value::object();
  v["server_url"] = c.ServerURL;
  v["endpoint"] = c.Endpoint;
  v["configured"] = c.Configured;
  return v;
}

MCPConfig BuildMCPConfig(const config::Config& cfg) {
  MCPConfig m;
  std::string url(str::TrimRight(str::TrimSpace(cfg.ServerURL), "/"));
  if (url.empty()) return m;
  m.ServerURL = url;
  m.Endpoint = url + "/mcp";
  m.APIKey = std::string(str::TrimSpace(cfg.APIKey));
  m.Configured = true;
  return m;
}

std::string CursorMCPPath(const std::string& userHome) {
  return platform::JoinPath(platform::JoinPath(userHome, ".cursor"), "mcp.json");
}

bool fileHasMCPServer(const std::string& path, const std::string& server) {
  auto text = platform::ReadFile(path);
  if (!text || str::TrimSpace(*text).empty()) return false;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return false;
  auto it = v->find("mcpServers");
  if (it == v->end() || !it->is_object()) return false;
  return it->contains(server);
}

bool CheckManagedMCPConfigured(const std::string& engine, const std::string& userHome) {
  if (str::TrimSpace(userHome).empty()) return false;
  if (engine == "cursor") return fileHasMCPServer(CursorMCPPath(userHome), kMCPServerName);
  if (engine == "antigravity") {
    std::string gemini = platform::JoinPath(userHome, ".gemini");
    for (const auto& p : {platform::JoinPath(platform::JoinPath(gemini, "antigravity"), "mcp_config.json"),
                          platform::JoinPath(platform::JoinPath(gemini, "config"), "mcp_config.json"),
                          platform::JoinPath(gemini, "mcp.json")}) {
      if (fileHasMCPServer(p, kMCPServerName)) return true;
    }
  }
  return false;
}

std::map<std::string, std::string> toolRunEnv(const std::string& toolPath, const std::string& userHome) {
  return {{"PATH", EnrichedPATH(toolPath, userHome)}, {"TRACE_LOOM_INTERNAL", std::string(1, '1')}};
}

}  // namespace tl::assistant

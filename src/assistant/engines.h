// The five engines (the agents' own command-line tools), the search for their executables and
// the detection record the Control Center shows. Detection never fails: a tool that is not
// found is reported unavailable, with install and sign-in help from the table.
#pragma once

#include <string>
#include <vector>

#include "assistant/mcp.h"
#include "base/json.h"
#include "installer/installer.h"

namespace tl::assistant {

using EngineID = std::string;
using PermissionMode = std::string;
inline constexpr const char* kPermissionReadOnly = "read-only";
inline constexpr const char* kPermissionFull = "full";

// The engine order: it decides every choice of the first available engine, and is not the
// installer's agent order.
std::vector<EngineID> EngineOrder();

struct EngineInfo {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Command;      // "command"
  std::string BinaryPath;   // "binary_path", left out when empty
  bool Available = false;   // "available"
  bool HookInstalled = false;  // "hook_installed"
  std::string MCPMode;      // "mcp_mode": "ephemeral" or "managed"
  bool MCPConfigured = false;  // "mcp_configured"
  std::string InstallHint;  // "install_hint", left out when empty
  std::string InstallCmd;   // "install_cmd", left out when empty
  std::string InstallURL;   // "install_url", left out when empty
  std::vector<std::string> InstallSteps;  // "install_steps", left out when empty
  std::string LoginCmd;     // "login_cmd", left out when empty
  std::vector<std::string> LoginSteps;    // "login_steps", left out when empty
  bool SupportsResume = false;  // "supports_resume"
};
json::Value ToJSON(const EngineInfo& e);

EngineID NormalizeEngineID(std::string_view text);
bool IsValidEngine(std::string_view id);
std::string EngineDisplayName(std::string_view id);
// "ephemeral" or "managed"; empty for an unknown id.
std::string EngineMCPMode(std::string_view id);

struct EngineLogin {
  std::string Command;
  std::vector<std::string> Args;
  bool InteractiveFallback = false;
  std::vector<std::string> Steps;  // in the current language
  bool Found = false;
};
EngineLogin EngineLoginSpec(std::string_view engine);

using DetectFunc = std::function<std::vector<EngineInfo>(const std::string& userHome,
                                                         const std::vector<installer::DoctorItem>& items,
                                                         const MCPConfig& mcp)>;
std::vector<EngineInfo> DetectEngines(const std::string& userHome, const std::vector<installer::DoctorItem>& items,
                                      const MCPConfig& mcp);
EngineID PickDefaultEngine(const std::vector<EngineInfo>& engines, std::string_view configured);
// The entry of exactly this id; null when none.
const EngineInfo* findEngineInfo(const std::vector<EngineInfo>& engines, std::string_view id);

std::string FindEngineBinary(std::string_view engine, const std::string& userHome);
std::vector<std::string> candidateBinaryNames(std::string_view engine);
std::string lookupExecutable(const std::string& name, const std::vector<std::string>& folders);
bool isRegularFile(const std::string& path);
// Whether an executable named "agent" is Cursor's; a probe runs at most once per path.
bool isCursorAgentBinary(const std::string& path);
std::vector<std::string> commonBinDirs(const std::string& userHome);
std::string EnrichedPATH(const std::string& executable, const std::string& userHome);

}  // namespace tl::assistant

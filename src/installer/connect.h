// The glue between the installer engine and its callers (the Control Center, the commands, the
// hook command): options built from the policy's agent locations, the agents' connection cards,
// the choice of the hook executable, hook repair and the first-run connection. The functions
// that the Control Center's server calls as its own take the server's user home and data home
// as arguments here, so none of them needs the server itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "installer/installer.h"
#include "policy/policy.h"

namespace tl::installer {

// One agent as the local API shows it (the `hook_targets` lists).
struct hookTargetDTO {
  std::string Target;                    // "target"
  std::string ConfigPath;                // "config_path"
  std::vector<std::string> ConfigPaths;  // "config_paths", left out when empty
  std::string AppPath;                   // "app_path", left out when empty
  std::string Variant;                   // "variant", left out when empty
  bool Detected = false;                 // "detected"
  bool IsCustom = false;                 // "is_custom", left out when false
  std::string CustomAppPath;             // "custom_app_path", left out when empty
  std::string CustomConfigPath;          // "custom_config_path", left out when empty
  bool Installed = false;                // "installed"
  bool Disabled = false;                 // "disabled", left out when false
  std::string Detail;                    // "detail"
  std::string Warning;                   // "warning", left out when empty
  bool operator==(const hookTargetDTO&) const = default;
};
json::Value ToJSON(const hookTargetDTO& d);

// The policy's agent locations as installer overrides; scanned ones are not the user's own.
std::map<Target, TargetOverride> policyOverridesToInstaller(const policy::Policy& p);
// Detection may read the account's environment, registry and system folders only for the
// account's own home folder (or a blank one).
bool shouldEnableSystemDiscovery(std::string_view user_home);
// The options every caller detects with: the user home, the policy's locations, the discovery
// switch. An unreadable policy counts as the defaults.
InstallerOptions installerOptions(const std::string& user_home, const std::string& data_home,
                                  const std::vector<Target>& targets);

// The diagnosis as connection cards; never fails (an empty input gives an empty list).
std::vector<hookTargetDTO> doctorItemsToDTOs(const std::vector<DoctorItem>& items);
// Cards for all five agents, with `disabled` from the policy; empty when Doctor fails.
std::vector<hookTargetDTO> doctorDTOs(const std::string& user_home, const std::string& data_home);

// The executable hooks should run: the console build beside a desktop build, else this one.
Result<std::string> resolveCLIBinaryPath();
// The same for a given running executable (the desktop server's own, or a test's stand-in).
std::string resolveCLIBinaryPathFrom(const std::string& exe);
bool isTestBuildBinary(std::string_view path);
// Whether the path is one of the program's managed copies (data home bin, ~/.local/bin).
bool isManagedStableBinaryPath(std::string_view path);

// Reconnects every connected agent whose hooks name a missing, temporary or managed executable
// with the current stable copy. Reports nothing; every failing step is skipped.
void healAndSyncHooks(const std::string& user_home, const std::string& data_home);
void healAndSyncHooksWithSource(const std::string& user_home, const std::string& data_home,
                                const std::string& source);

// Switches agents off or on in the policy's `disabled_agents`; an unreadable policy is left alone.
void updateAgentDisabledState(const std::string& data_home, const std::vector<Target>& targets, bool disabled);

// Repairs hooks, then connects every detected agent that is neither connected nor switched off.
// Returns the connected agents (already connected first), or nullopt when Doctor fails.
std::optional<std::vector<Target>> autoConnectDetectedAgents(const std::string& user_home,
                                                             const std::string& data_home);
// The same with the program's path given (the desktop server's own, or a test's stand-in).
std::optional<std::vector<Target>> autoConnectDetectedAgentsWithSource(const std::string& user_home,
                                                                       const std::string& data_home,
                                                                       const std::string& source);

}  // namespace tl::installer

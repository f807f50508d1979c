// The installer's glue functions bound to this server's homes, so handlers call them alike.
#include "gui/server.h"

namespace tl::gui {

installer::InstallerOptions Server::installerOptions(const std::vector<installer::Target>& targets) const {
  return installer::installerOptions(userHome, homeDir, targets);
}

std::vector<installer::hookTargetDTO> Server::doctorDTOs() const {
  return installer::doctorDTOs(userHome, homeDir);
}

void Server::updateAgentDisabledState(const std::vector<installer::Target>& targets, bool disabled) const {
  installer::updateAgentDisabledState(homeDir, targets, disabled);
}

std::optional<std::vector<installer::Target>> Server::autoConnectDetectedAgents() const {
  if (!executable.empty()) return installer::autoConnectDetectedAgentsWithSource(userHome, homeDir, executable);
  return installer::autoConnectDetectedAgents(userHome, homeDir);
}

void Server::healHooks() const {
  if (!executable.empty()) {
    installer::healAndSyncHooksWithSource(userHome, homeDir, executable);
  } else {
    installer::healAndSyncHooks(userHome, homeDir);
  }
}

}  // namespace tl::gui

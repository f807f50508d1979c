// The desktop runner's side of the server: /api/local/autostart and /api/local/quit, and the
// first-run connection of the agents found on the machine.
#include <thread>

#include "gui/server.h"
#include "policy/policy.h"

namespace tl::gui {

void Server::registerDesktopRoutes(Router& mux) {
  mux.Handle("/api/local/autostart", [this](const Request& r) { return handleAutoStart(r); });
  mux.Handle("/api/local/quit", [this](const Request& r) { return handleQuit(r); });
}

Reply Server::handleQuit(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  if (onQuit) {
    // The reply goes out first: the stop begins a moment later, on a task of its own.
    std::thread([fn = onQuit] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      fn();
    }).detach();
  }
  json::Value v = json::Value::object();
  v["ok"] = true;
  return writeJSON(200, v);
}

std::vector<installer::Target> Server::ensureInitialAutoConnect() {
  // Held to the end: a second caller waits, then finds the flag set.
  std::lock_guard lock(initialConnectMu);
  auto loaded = policy::LoadFrom(homeDir);
  if (loaded.error || loaded.policy.InitialConnectDone) return {};
  std::vector<installer::Target> connected = autoConnectDetectedAgents().value_or(std::vector<installer::Target>{});
  // Set whether or not an agent was connected: the first-run connection happens once.
  (void)policy::UpdatePolicy(homeDir, [](policy::Policy& p) { p.InitialConnectDone = true; });
  if (!connected.empty()) notifyStateChanged();
  return connected;
}

}  // namespace tl::gui

// The desktop application: one desktop process per data home, the hand-over of a second start to
// the running one, the link scheme, the tray and the orderly stop. RunDesktop is what the
// program runs when started without a command.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tray/tray.h"

namespace tl::gui {

class Server;

struct RunDesktopOptions {
  std::string HomeDir;    // empty: the default data home
  std::string UserHome;   // empty: the account's home folder
  int Port = 0;           // 0: any free port
  bool Headless = false;  // the server alone: no tray, no message loop
  bool Silent = false;    // start in the tray when the user is set up
  bool Open = false;      // open the main window at start
  std::string Tab;
  std::string Version;          // empty: "0.2.31"
  std::string InitialDeepLink;  // a traceloom:// link to handle once started
  std::function<Status(const std::string& url)> OpenBrowser;
  std::ostream* Out = nullptr;  // receives the one start-up line when given
  std::string Language;

  // Seams of the embedding program and of tests; each has the real behaviour as its default.
  // The executable registered for launch at login and the link scheme (empty: this one).
  std::string Executable;
  // The tray controller (default: tray::New).
  std::function<std::shared_ptr<tray::Controller>(const std::string& url, const std::string& token,
                                                  tray::Callbacks callbacks)>
      NewTray;
  // Whether the sign-in status is connected, for the --silent window rule (default: the
  // server's checkRemoteAuthStatus of the effective configuration).
  std::function<bool(Server& server)> SignedIn;
  // Handles the link given at start, on a task of its own (default: processDeepLink).
  std::function<void(Server& server, const Context& ctx, const std::string& link)> ProcessDeepLink;
  // Called once the server has started, before the window rule (tests reach the server here).
  std::function<void(Server& server)> OnStarted;
};

// Runs until the user quits, /api/local/quit, or an interrupt or terminate signal.
Status RunDesktop(const Context& ctx, const RunDesktopOptions& options);
// Hands a link to the running instance of the data home; true when it took it.
bool ForwardDeepLink(const std::string& home, const std::string& link);

// --- Single-instance hand-off (loopback only: callers read gui.json through FindLocalInstance) --

struct DaemonProbe {
  bool found = false;
  std::string version;  // trimmed; empty when the reply had none
};
DaemonProbe probeLocalDaemon(const std::string& baseURL, const std::string& token);
bool postLocalDaemonJSON(const std::string& baseURL, const std::string& token, const std::string& path,
                         const std::map<std::string, std::string>& fields, std::chrono::milliseconds timeout);
bool requestLocalDaemonDeepLink(const std::string& baseURL, const std::string& token, const std::string& link);
bool requestLocalDaemonOpenWindow(const std::string& baseURL, const std::string& token, const std::string& tab);
Status requestLocalDaemonQuit(const std::string& baseURL, const std::string& token);

// --- The traceloom scheme ------------------------------------------------------------------------

// Registers the scheme for the current user with the executable path; a blank command writes
// nothing. The first failing write is returned and the later ones are skipped.
Status registerDeepLinkProtocol(std::string_view command);
// Writes a REG_SZ value under HKEY_CURRENT_USER, creating the key; an empty name is the default.
Status setHKCUDefaultString(std::string_view keyPath, std::string_view valueName, std::string_view text);

}  // namespace tl::gui

// The tray controller: everything the desktop process puts on the screen (the notification-area
// icon, its menu and balloons, the browser app windows) is reached through one interface, fed
// with one State and calling back through one Callbacks record. The Control Center server and
// the desktop runner code against this header only.
//
// On Windows the controller is the real tray. Elsewhere New gives a HeadlessController: it
// records what it is asked to show and runs its loop until Quit or the context ends, so the
// desktop process and its tests behave the same without a notification area.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tl::tray {

// What the tray shows.
struct State {
  int PendingCount = 0;    // held sessions waiting for consent
  int QueueCount = 0;      // events in the upload queue
  std::string UploadMode;  // "ask", "auto" or "manual"; empty counts as "ask"
  bool Paused = false;     // uploads are paused now
  bool ServerOnline = false;  // server address and API key are both set (no connection is tried)
  std::string Language;    // the current language
  bool operator==(const State&) const = default;
};

// The tray's actions. Each may be absent; the controller then does nothing for it. The
// controller calls them on a task of their own, never on the tray thread, so a callback may
// block or call back into the controller.
struct Callbacks {
  std::function<void(const std::string& tab)> OnOpenMain;            // "" for the default tab
  std::function<void(const std::string& sessionKey)> OnOpenConsent;
  std::function<void()> OnQuit;
};

class Controller {
 public:
  virtual ~Controller() = default;
  // Shows a Control Center page in a browser app window: with popup, the small consent window;
  // otherwise the main window (focused when open, else launched and tracked).
  virtual Status OpenAppWindow(const std::string& url, int width, int height, bool popup) = 0;
  // Announces one held session: remembers its key for balloon clicks and brings up the consent
  // window.
  virtual void PopupConsent(const std::string& sessionKey, const std::string& title,
                            const std::string& projectPath) = 0;
  // Runs the tray on the calling thread until the user quits or ctx ends; no error after a
  // normal end.
  virtual Status Run(const Context& ctx) = 0;
  // Records the state and asks the tray to redraw; never waits for the tray thread. Callable
  // from any task, also before Run.
  virtual void UpdateState(const State& state) = 0;
};

// The platform's controller (a HeadlessController where there is no tray). A fresh controller
// serves OpenAppWindow without Run.
std::shared_ptr<Controller> New(const std::string& localURL, const std::string& localToken, Callbacks callbacks);

// A controller without a screen: it keeps the last state, the windows and consent popups it was
// asked for, and runs until Quit. Quit, ClickOpenMain and ClickOpenConsent play the menu items.
class HeadlessController : public Controller {
 public:
  struct Window {
    std::string url;
    int width = 0;
    int height = 0;
    bool popup = false;
  };
  struct Consent {
    std::string sessionKey;
    std::string title;
    std::string projectPath;
  };
  // When set, OpenAppWindow hands the window to it (for example a browser launcher) and
  // returns its error; the window is recorded either way.
  using WindowOpener = std::function<Status(const Window&)>;

  HeadlessController(std::string localURL, std::string localToken, Callbacks callbacks,
                     WindowOpener opener = nullptr);

  Status OpenAppWindow(const std::string& url, int width, int height, bool popup) override;
  void PopupConsent(const std::string& sessionKey, const std::string& title,
                    const std::string& projectPath) override;
  Status Run(const Context& ctx) override;
  void UpdateState(const State& state) override;

  // The quit menu item: ends Run and calls OnQuit on a task of its own.
  void Quit();
  // The menu items that open the main window and a balloon's consent view.
  void ClickOpenMain(const std::string& tab);
  void ClickOpenConsent(const std::string& sessionKey);

  State LastState() const;
  int StateUpdates() const;
  std::vector<Window> Windows() const;
  std::vector<Consent> Consents() const;
  bool Running() const;
  const std::string& LocalURL() const { return localURL_; }
  const std::string& LocalToken() const { return localToken_; }

 private:
  const std::string localURL_;
  const std::string localToken_;
  const Callbacks callbacks_;
  const WindowOpener opener_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_;
  int stateUpdates_ = 0;
  std::vector<Window> windows_;
  std::vector<Consent> consents_;
  bool running_ = false;
  bool quit_ = false;
};

}  // namespace tl::tray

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
#include <cstdint>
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
  // The consent window's address for a held session (the server's, with a one-time launch code
  // rather than the token); unset: built from the token.
  std::function<std::string(const std::string& sessionKey)> ConsentURL;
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
// serves OpenAppWindow without Run. Given a folder, the headless controller writes what it shows
// to tray_state.json and tray_icon.png there (the Win32 tray ignores it).
std::shared_ptr<Controller> New(const std::string& localURL, const std::string& localToken, Callbacks callbacks,
                                const std::string& stateFolder = "");

class AppWindows;
struct balloonPayload;

// A controller without a notification area. It computes what the Win32 tray would show (the
// tooltip and the icon's pixels), records balloons, the latest consent key and every menu
// shown, and takes the Win32 tray's three posted requests (redraw, balloon, close) on its own
// loop, the one thread that touches its shown state. Tests click through Click, DoubleClick,
// BalloonClick and ChooseMenu. Without app windows (SetAppWindows) OpenAppWindow and
// PopupConsent are only recorded.
class HeadlessController : public Controller, public std::enable_shared_from_this<HeadlessController> {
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
  struct Balloon {
    std::string title;
    std::string body;
  };
  // When set, OpenAppWindow hands the window to it (for example a browser launcher) and
  // returns its error; the window is recorded either way.
  using WindowOpener = std::function<Status(const Window&)>;

  HeadlessController(std::string localURL, std::string localToken, Callbacks callbacks,
                     WindowOpener opener = nullptr);
  ~HeadlessController() override;

  // The app-window work of the real controller (browser launches, placement, balloons).
  void SetAppWindows(std::shared_ptr<AppWindows> windows);
  // Where tray_state.json and tray_icon.png are written on every change ("" for nowhere).
  void SetStateFolder(std::string folder);

  Status OpenAppWindow(const std::string& url, int width, int height, bool popup) override;
  void PopupConsent(const std::string& sessionKey, const std::string& title,
                    const std::string& projectPath) override;
  Status Run(const Context& ctx) override;
  void UpdateState(const State& state) override;

  // The icon's events and the menu, as the shell delivers them.
  void Click();          // single left click: shows the menu
  void DoubleClick();    // opens the main window on the default tab
  void BalloonClick();   // the latest consent view, else the main window on "overview"
  void ChooseMenu(int id);  // 1001 open, 1010 quit
  // The quit menu item: ends Run and calls OnQuit on a task of its own.
  void Quit();
  // Callbacks played directly (the open-main and consent actions).
  void ClickOpenMain(const std::string& tab);
  void ClickOpenConsent(const std::string& sessionKey);

  State LastState() const;
  int StateUpdates() const;
  std::vector<Window> Windows() const;
  std::vector<Consent> Consents() const;
  bool Running() const;
  // What the tray shows: the tooltip (cut to 127 UTF-16 units) and 32 × 32 icon pixels, as of
  // the last redraw on the loop; empty before the first.
  std::string Tooltip() const;
  std::vector<uint32_t> IconPixels() const;
  int Redraws() const;
  std::vector<Balloon> Balloons() const;
  std::string LastConsentKey() const;
  // Each menu shown, as its item texts.
  std::vector<std::vector<std::string>> Menus() const;
  const std::string& LocalURL() const { return localURL_; }
  const std::string& LocalToken() const { return localToken_; }

 private:
  enum class Post { Redraw, Balloon, Close };
  void post(Post p);
  void event(uint32_t code);
  void redrawLocked();
  void writeFilesLocked() const;

  const std::string localURL_;
  const std::string localToken_;
  const Callbacks callbacks_;
  const WindowOpener opener_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<AppWindows> appWindows_;
  std::string stateFolder_;
  State state_;
  int stateUpdates_ = 0;
  std::vector<Window> windows_;
  std::vector<Consent> consents_;
  std::vector<Post> posted_;
  bool running_ = false;
  bool stopped_ = false;
  std::string tooltip_;
  std::vector<uint32_t> pixels_;
  int redraws_ = 0;
  std::vector<Balloon> balloons_;
  std::string lastConsentKey_;
  std::vector<std::vector<std::string>> menus_;
};

}  // namespace tl::tray

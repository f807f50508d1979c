// The Control Center's browser app windows: the main window (focused when open, else launched at
// the remembered or a fitting geometry, placed once the browser has made it, and tracked so its
// geometry is saved to window_state.json) and the consent popup snapped to the bottom-right of
// the work area. The rules are portable; the window calls go through WindowSystem (user32 on
// Windows, nothing found elsewhere, a scripted fake in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "tray/menu.h"

namespace tl::tray {

struct WindowBounds {
  int X = 0;       // "x"
  int Y = 0;       // "y"
  int Width = 0;   // "width"
  int Height = 0;  // "height"
  bool Maximized = false;  // "maximized", left out when false
  bool operator==(const WindowBounds&) const = default;
};

struct WindowRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool usable() const { return Left < Right && Top < Bottom; }
  bool operator==(const WindowRect&) const = default;
};

inline constexpr std::string_view kMainTitleEN = "TraceLoom Desktop · Auto Sync & Smart Workspace";
inline constexpr std::string_view kMainTitleZH = "TraceLoom 桌面端 · 无感同步与智能协作";
inline constexpr std::string_view kConsentTitleEN = "TraceLoom · Session Sync Consent";
inline constexpr std::string_view kConsentTitleZH = "TraceLoom · 会话同步确认";

bool isConsentWindowTitle(std::string_view title);
bool isMainWindowTitle(std::string_view title);

// The trimmed URL, or why it cannot be opened: blank, not parsed, not http(s), or holding a
// blank, quote or control character.
Result<std::string> validateAppURL(std::string_view text);
// base (trailing "/" removed) + "/?" + the non-empty parameters in key order (session_key,
// token, view), query-escaped, + "#" + fragment when given (one leading "#" removed).
std::string buildAppURL(std::string_view base, std::string_view token, std::string_view fragment,
                        std::string_view view, std::string_view sessionKey);

WindowBounds defaultMainWindowBounds(const WindowRect& area, int dpi, int width, int height);
// (bounds, accepted)
std::pair<WindowBounds, bool> sanitizeSavedWindowBounds(const WindowBounds& b, const WindowRect& area, int dpi);

// window_state.json in KESTREL_METRIC_HOME (trimmed) when set, else ~/.kestrel-metric; "" when
// neither gives a folder.
std::string windowStatePath();
std::optional<WindowBounds> loadWindowBounds(const std::string& path);
Status saveWindowBounds(const std::string& path, const WindowBounds& b);
std::string windowBoundsJSON(const WindowBounds& b);

// The window calls app-window work needs. Handles are opaque; 0 is none.
class WindowSystem {
 public:
  using Handle = uintptr_t;
  enum class Show { Restore, Show, Maximize };
  virtual ~WindowSystem() = default;
  // The first visible window with a main-window title other than `exclude`.
  virtual Handle FindMainWindow(Handle exclude) = 0;
  virtual Handle FindConsentWindow() = 0;
  virtual bool IsWindow(Handle h) = 0;
  virtual bool IsIconic(Handle h) = 0;
  virtual bool IsZoomed(Handle h) = 0;
  virtual std::optional<WindowRect> GetWindowRect(Handle h) = 0;
  virtual std::string WindowTitle(Handle h) = 0;
  virtual void ShowWindow(Handle h, Show how) = 0;
  // Brings the window to the top and the foreground (any process may take it).
  virtual void BringToFront(Handle h) = 0;
  // Moves and sizes the window; topmost without activation for the consent popup.
  virtual bool SetWindowPos(Handle h, int x, int y, int w, int height, bool topmostNoActivate) = 0;
  // nullopt when there is no usable work area.
  virtual std::optional<WindowRect> PrimaryWorkArea() = 0;
  virtual std::optional<WindowRect> MonitorWorkAreaForPoint(int x, int y) = 0;
  virtual int PrimaryMonitorDPI() = 0;
  virtual int WindowDPI(Handle h) = 0;
};

// A window system in which no window is ever found (hosts without one).
std::shared_ptr<WindowSystem> NoWindowSystem();

struct AppWindowOptions {
  std::string localURL;    // the Control Center's base address
  std::string localToken;
  // The consent window's address (Callbacks::ConsentURL); unset: built from the token.
  std::function<std::string(const std::string& sessionKey)> consentURL;
  std::shared_ptr<WindowSystem> windows;  // NoWindowSystem() when empty
  // The app browser's path, "" for none (default: platform::FindAppBrowser).
  std::function<std::string()> findBrowser;
  // Starts the browser; a task waits for it (default: platform::StartDetached).
  std::function<Status(const platform::StartSpec&)> start;
  // The system URL opener of the fallback (default: platform::OpenURL).
  std::function<Status(const std::string& url)> openURL;
  // The current language for the balloon ("en" or other; default: i18n::Current).
  std::function<std::string()> language;
  std::function<std::chrono::steady_clock::time_point()> now;  // default: steady clock
  std::string statePath;  // window_state.json; default: windowStatePath()
  // Pauses of the placement, tracking and snap tasks; tests shorten them.
  struct Timings {
    std::chrono::milliseconds launchDebounce{800};
    int placementPolls = 75;
    std::chrono::milliseconds placementPoll{60};
    std::chrono::milliseconds placementSettle{220};
    std::chrono::milliseconds placementBeforeTracking{250};
    std::chrono::milliseconds trackerTick{500};
    std::chrono::milliseconds saveAfterUnchanged{1000};
    int snapPolls = 45;
    std::chrono::milliseconds snapPoll{60};
    std::chrono::milliseconds snapAgain{150};
  } timings;
};

// OpenAppWindow and PopupConsent of both controllers, with their bookkeeping. The tasks it
// starts hold it alive and end at their next poll once Stop is called.
class AppWindows : public std::enable_shared_from_this<AppWindows> {
 public:
  using Handle = WindowSystem::Handle;
  static std::shared_ptr<AppWindows> Create(AppWindowOptions options);

  Status OpenAppWindow(const std::string& url, int width, int height, bool popup);
  // postBalloon asks the tray thread to show the pending balloon; called only while the tray
  // window exists, the controller runs and no app browser is found.
  void PopupConsent(const std::string& sessionKey, const std::string& title, const std::string& projectPath,
                    const std::function<void()>& postBalloon);

  // The tray window (left out of searches); 0 while there is none.
  void SetTrayWindow(Handle h);
  void Stop();
  bool Stopped() const;
  std::optional<balloonPayload> TakePendingBalloon();
  std::string LastConsentKey() const;
  std::optional<WindowBounds> LastMainBounds() const;

  // (bounds, remembered)
  std::pair<WindowBounds, bool> resolveMainWindowBounds(int width, int height);
  void ensureTrackingMainWindow(Handle h);
  bool snapConsentHWNDToBottomRight(Handle h);
  void focusExistingMainWindow(Handle h);
  void applyMainWindowBounds(Handle h, const WindowBounds& b);

 private:
  explicit AppWindows(AppWindowOptions options);
  Status launch(const std::vector<std::string>& args);
  Status openDefaultBrowser(const std::string& url);
  void placementTask(uint64_t seq, WindowBounds bounds, bool remembered, int width, int height);
  void trackerTask(Handle h);
  void snapTask();

  AppWindowOptions o_;
  mutable std::mutex mu_;
  Handle trayWindow_ = 0;
  bool stopped_ = false;
  std::optional<balloonPayload> pendingBalloon_;
  std::string lastConsentKey_;
  std::optional<WindowBounds> lastMainBounds_;
  Handle trackedMainHWND_ = 0;
  std::optional<std::chrono::steady_clock::time_point> mainLaunchAt_;
  uint64_t mainLaunchSeq_ = 0;
};

}  // namespace tl::tray

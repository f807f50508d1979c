// What the tray shows and how it answers clicks, written once for the Win32 tray and the
// headless stand-in: the tooltip, the two-item menu, and the dispatch of icon events and menu
// commands to the Callbacks (each on a task of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/tray.h"

namespace tl::tray {

inline constexpr int kMenuOpenMain = 1001;
inline constexpr int kMenuQuit = 1010;

// Notification-icon events, as the shell names them in the low word of lParam.
inline constexpr uint32_t kEventContextMenu = 0x007B;   // WM_CONTEXTMENU
inline constexpr uint32_t kEventLeftUp = 0x0202;        // WM_LBUTTONUP
inline constexpr uint32_t kEventLeftDouble = 0x0203;    // WM_LBUTTONDBLCLK
inline constexpr uint32_t kEventRightUp = 0x0205;       // WM_RBUTTONUP
inline constexpr uint32_t kEventBalloonClick = 0x0405;  // NIN_BALLOONUSERCLICK

// Tooltip and balloon field lengths, in UTF-16 units without the final zero.
inline constexpr size_t kTooltipUnits = 127;
inline constexpr size_t kBalloonTitleUnits = 63;
inline constexpr size_t kBalloonBodyUnits = 255;

// The language (normalised; the current one when empty) is exactly "en".
bool isEnglishState(std::string_view language);
// "KestrelMetric (Online) · Mode:auto · Pending:2 · Queue:5" or its Chinese form, uncut.
std::string formatTrayTooltip(const State& state);
// The text cut to at most `units` UTF-16 units, never inside a character.
std::string cutToUTF16Units(std::string_view text, size_t units);

struct MenuItem {
  int id = 0;
  std::string text;
};
// The context menu: "Open Control Center" (1001) and "Quit" (1010), in the state's language.
std::vector<MenuItem> trayMenuItems(const State& state);

struct balloonPayload {
  std::string title;
  std::string body;
};

// The click and command dispatch. Callbacks run on new tasks; absent ones do nothing.
class TrayDispatch {
 public:
  enum class Action { None, ShowMenu, CloseTray };

  // allowForeground lets any process take the foreground before a window is opened (Windows).
  explicit TrayDispatch(Callbacks callbacks, std::function<void()> allowForeground = nullptr);

  // An icon event; lastConsentKey is the latest consent request's session key.
  Action OnIconEvent(uint32_t event, const std::string& lastConsentKey) const;
  // A menu command.
  Action OnCommand(int id) const;

  void invokeOpenMain(const std::string& tab) const;
  void invokeOpenConsent(const std::string& sessionKey) const;
  void invokeQuit() const;

 private:
  Callbacks cb_;
  std::function<void()> allowForeground_;
};

}  // namespace tl::tray

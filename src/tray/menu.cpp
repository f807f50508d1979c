/*
 * Supplies the tray's texts and decides what an icon event or menu command does. The texts depend
 * on State alone, apart from the current language when State names none. TrayDispatch starts the
 * callbacks on threads of their own and tells its caller, through Action, whether to show the menu
 * or close the tray.
 */
#include "tray/menu.h"

#include <thread>

#include "i18n/i18n.h"

namespace tl::tray {

bool isEnglishState(std::string_view language) {
  std::string lang = i18n::Normalize(language);
  if (lang.empty()) lang = i18n::Current();
  return lang == "en";
}

// In English, an empty upload mode with two pending and nothing queued ends the text in "·
// Mode:ask · Pending:2"; counts of zero are left out.
std::string formatTrayTooltip(const State& s) {
  const bool en = isEnglishState(s.Language);
  const char* status = s.Paused ? (en ? "Paused" : "已暂停") : s.ServerOnline ? (en ? "Online" : "在线")
                                                                              : (en ? "Offline" : "离线");
  const std::string mode = s.UploadMode.empty() ? "ask" : s.UploadMode;
  std::string out = std::string("KestrelMetric (") + status + ") · " + (en ? "Mode:" : "策略:") + mode;
  if (s.PendingCount > 0) out += std::string(en ? " · Pending:" : " · 待确认:") + std::to_string(s.PendingCount);
  if (s.QueueCount > 0) out += std::string(en ? " · Queue:" : " · 队列:") + std::to_string(s.QueueCount);
  return out;
}

// In well-formed UTF-8 the cut falls between characters: "a" plus an emoji needs 3 units, so a
// limit of 2 leaves "a". A byte that begins no whole sequence counts as one unit.
std::string cutToUTF16Units(std::string_view text, size_t units) {
  size_t used = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = 1;
    size_t need = len == 4 ? 2 : 1;  // a character past the basic plane is a surrogate pair
    if (used + need > units) break;
    used += need;
    i += len;
  }
  return std::string(text.substr(0, i));
}

std::vector<MenuItem> trayMenuItems(const State& state) {
  const bool en = isEnglishState(state.Language);
  return {{kMenuOpenMain, en ? "Open Control Center" : "打开控制台"}, {kMenuQuit, en ? "Quit" : "退出"}};
}

TrayDispatch::TrayDispatch(Callbacks callbacks, std::function<void()> allowForeground)
    : cb_(std::move(callbacks)), allowForeground_(std::move(allowForeground)) {}

TrayDispatch::Action TrayDispatch::OnIconEvent(uint32_t event, const std::string& lastConsentKey) const {
  switch (event) {
    case kEventContextMenu:
    case kEventLeftUp:
    case kEventRightUp:
      // A single click opens the menu, never the window.
      return Action::ShowMenu;
    case kEventLeftDouble:
      // Runs on the calling thread before the callback is started, so it is done by the time the
      // callback can open a window.
      if (allowForeground_) allowForeground_();
      invokeOpenMain("");
      return Action::None;
    case kEventBalloonClick:
      if (!lastConsentKey.empty()) {
        invokeOpenConsent(lastConsentKey);
      } else {
        invokeOpenMain("overview");
      }
      return Action::None;
    default:
      return Action::None;
  }
}

TrayDispatch::Action TrayDispatch::OnCommand(int id) const {
  if (id == kMenuOpenMain) {
    if (allowForeground_) allowForeground_();
    invokeOpenMain("");
    return Action::None;
  }
  if (id == kMenuQuit) {
    invokeQuit();
    return Action::CloseTray;
  }
  return Action::None;
}

// The thread copies the callback and its argument because it may outlive this object and the
// caller's string. An unset callback is skipped.
void TrayDispatch::invokeOpenMain(const std::string& tab) const {
  if (cb_.OnOpenMain) std::thread([fn = cb_.OnOpenMain, tab] { fn(tab); }).detach();
}

void TrayDispatch::invokeOpenConsent(const std::string& sessionKey) const {
  if (cb_.OnOpenConsent) std::thread([fn = cb_.OnOpenConsent, sessionKey] { fn(sessionKey); }).detach();
}

void TrayDispatch::invokeQuit() const {
  if (cb_.OnQuit) std::thread([fn = cb_.OnQuit] { fn(); }).detach();
}

}  // namespace tl::tray

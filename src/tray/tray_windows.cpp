// The Win32 tray: a hidden window owning the notification-area icon, its menu and balloons,
// run on the thread that calls Run. Other tasks only post it three messages (redraw, balloon,
// close); callbacks run on tasks of their own (TrayDispatch).
#include "tray/win32_windows.h"  // windows.h first: shellapi.h needs it

#include <shellapi.h>

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/strings.h"
#include "tray/menu.h"

namespace tl::tray {
namespace {

// Private messages start at WM_APP, clear of the system's own. The shell sends the first for icon
// events; the other three are posted by this code.
constexpr UINT kMsgNotify = WM_APP + 1;
constexpr UINT kMsgRedraw = WM_APP + 2;
constexpr UINT kMsgBalloon = WM_APP + 3;
constexpr UINT kMsgClose = WM_APP + 4;
constexpr UINT_PTR kRetryTimer = 1;
// At one try every 2000 ms, 15 retries cover about 30 seconds.
constexpr int kMaxRetries = 15;
constexpr wchar_t kClassName[] = L"KestrelMetricTrayWindowClass";
constexpr wchar_t kWindowName[] = L"TraceLoomTray";

class windowsController;

// The window registry: which controller a window belongs to, and the one being created.
std::shared_mutex gRegistryMu;
std::map<HWND, windowsController*> gRegistry;
// CreateWindowExW sends messages before it returns the handle, so the window procedure finds the
// controller here until the map has it. There is one slot, so gCreateMu admits one creation at a
// time.
windowsController* gCreating = nullptr;
std::mutex gCreateMu;
// The message the shell broadcasts when the taskbar is created anew; 0 until registered.
UINT gTaskbarCreated = 0;
std::once_flag gTaskbarOnce;

LRESULT CALLBACK winWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Run's thread owns the window and icon; other threads store data under mu_ and post a message.
// mu_ is released before each window or shell call, because such a call can deliver a message back
// into handle, which takes the same non-recursive lock.
class windowsController final : public Controller {
 public:
  windowsController(std::string url, std::string token, Callbacks cb)
      : localURL_(std::string(str::TrimRight(str::TrimSpace(url), "/"))),
        localToken_(std::string(str::TrimSpace(token))),
        consentURL_(cb.ConsentURL),
        dispatch_(std::move(cb), [] { AllowSetForegroundWindow(ASFW_ANY); }) {
    AppWindowOptions o;
    o.localURL = localURL_;
    o.localToken = localToken_;
    o.consentURL = consentURL_;
    o.windows = win32::User32WindowSystem();
    windows_ = AppWindows::Create(std::move(o));
  }

  Status OpenAppWindow(const std::string& url, int width, int height, bool popup) override {
    win32::ensureDPIAwareness();
    return windows_->OpenAppWindow(url, width, height, popup);
  }

  void PopupConsent(const std::string& sessionKey, const std::string& title,
                    const std::string& projectPath) override {
    win32::ensureDPIAwareness();
    // The message carries no text; the tray thread fetches the balloon from windows_ when it
    // handles the message.
    windows_->PopupConsent(sessionKey, title, projectPath, [this] {
      HWND h = window();
      if (h != nullptr) PostMessageW(h, kMsgBalloon, 0, 0);
    });
  }

  void UpdateState(const State& state) override {
    HWND h;
    bool stopped;
    {
      std::lock_guard lock(mu_);
      // Stored before posting, so a queued redraw draws the newest state: after two quick updates
      // both redraws may show the second. Before Run there is no window and the state simply
      // waits.
      state_ = state;
      h = hwnd_;
      stopped = stopped_;
    }
    if (h != nullptr && !stopped) PostMessageW(h, kMsgRedraw, 0, 0);
  }

  Status Run(const Context& ctx) override {
    win32::ensureDPIAwareness();
    // Every window call of the tray happens on this thread (the caller's, which the desktop
    // runner gives to the tray for its whole life).
    HINSTANCE module = GetModuleHandleW(nullptr);
    std::call_once(gTaskbarOnce, [] { gTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated"); });
    HICON classIcon = LoadIconW(module, MAKEINTRESOURCEW(1));
    if (classIcon == nullptr) classIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(WNDCLASSEXW);
    wc.lpfnWndProc = winWndProc;
    wc.hInstance = module;
    wc.hIcon = classIcon;
    wc.hIconSm = classIcon;
    wc.lpszClassName = kClassName;
    (void)RegisterClassExW(&wc);  // a class left from an earlier run is reused

    HWND h = nullptr;
    DWORD createErr = 0;
    {
      std::lock_guard create(gCreateMu);
      {
        // Held only for the assignment: winWndProc takes this lock for messages sent during
        // CreateWindowExW and would deadlock if it were still held.
        std::unique_lock reg(gRegistryMu);
        gCreating = this;
      }
      // Created without WS_VISIBLE, so it stays hidden, and as a top-level window rather than a
      // message-only one, so it receives the TaskbarCreated broadcast.
      h = CreateWindowExW(0, kClassName, kWindowName, 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
      createErr = GetLastError();
      std::unique_lock reg(gRegistryMu);
      gCreating = nullptr;
      if (h != nullptr) gRegistry[h] = this;
    }
    if (h == nullptr) return Fail(Errorf("CreateWindowExW failed: winapi error #{}", createErr));

    State first;
    {
      std::lock_guard lock(mu_);
      hwnd_ = h;
      peIcon_ = classIcon;
      iconAdded_ = false;
      stopped_ = false;
      retryCount_ = 0;
      // Copied under the same lock that publishes hwnd_: an earlier UpdateState is in this copy, a
      // later one sees the window and posts a redraw, so neither is lost.
      first = state_;
    }
    windows_->SetTrayWindow(reinterpret_cast<WindowSystem::Handle>(h));
    auto [icon, owned] = createOrFallbackIcon(first);
    {
      std::lock_guard lock(mu_);
      hIcon_ = icon;
      ownsIcon_ = owned;
    }
    // The taskbar may not be there yet, for example during logon, so a failed add is tried again
    // from the timer.
    if (!addOrModifyTrayIcon(NIM_ADD, icon, first)) SetTimer(h, kRetryTimer, 2000, nullptr);

    // The context watcher: the end of ctx closes the tray window.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Posts instead of destroying the window, since DestroyWindow works only on the thread that
    // created it. The 100 ms wait bounds how long the join below can take when the tray ends by
    // the menu.
    std::thread watcher([ctx, h, done] {
      while (!done->load()) {
        if (ctx.WaitFor(std::chrono::milliseconds(100))) {
          PostMessageW(h, kMsgClose, 0, 0);
          return;
        }
      }
    });

    MSG msg{};
    // GetMessageW gives 0 for WM_QUIT and -1 on error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    done->store(true);
    watcher.join();
    cleanupTrayIcon(h);
    {
      std::unique_lock reg(gRegistryMu);
      gRegistry.erase(h);
    }
    return {};
  }

  LRESULT handle(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Compared before the switch because the number is known only at run time. A new taskbar lacks
    // the icon although iconAdded_ is still true, so this asks for NIM_ADD outright.
    if (gTaskbarCreated != 0 && msg == gTaskbarCreated) {
      State st;
      HICON icon;
      {
        std::lock_guard lock(mu_);
        st = state_;
        icon = hIcon_;
      }
      (void)addOrModifyTrayIcon(NIM_ADD, icon, st);
      return 0;
    }
    switch (msg) {
      case WM_DESTROY:
        KillTimer(h, kRetryTimer);
        PostQuitMessage(0);
        return 0;
      case WM_COMMAND:
        handleCommand(LOWORD(wParam));
        return 0;
      case WM_TIMER: {
        if (wParam != kRetryTimer) return DefWindowProcW(h, msg, wParam, lParam);
        State st;
        HICON icon;
        int tries;
        {
          std::lock_guard lock(mu_);
          st = state_;
          icon = hIcon_;
          tries = ++retryCount_;
        }
        if (addOrModifyTrayIcon(NIM_ADD, icon, st) || tries >= kMaxRetries) KillTimer(h, kRetryTimer);
        return 0;
      }
      case kMsgNotify: {
        TrayDispatch::Action a = dispatch_.OnIconEvent(LOWORD(lParam), windows_->LastConsentKey());
        if (a == TrayDispatch::Action::ShowMenu) showContextMenu(h);
        return 0;
      }
      case kMsgRedraw: {
        State st;
        HICON old;
        bool oldOwned;
        {
          std::lock_guard lock(mu_);
          st = state_;
          old = hIcon_;
          oldOwned = ownsIcon_;
        }
        auto [icon, owned] = createOrFallbackIcon(st);
        {
          std::lock_guard lock(mu_);
          hIcon_ = icon;
          ownsIcon_ = owned;
        }
        (void)addOrModifyTrayIcon(NIM_MODIFY, icon, st);
        // Destroyed only after the shell has been given the new icon, and only if it was drawn
        // here; the fallback from LoadIconW is shared and must not be destroyed.
        if (oldOwned && old != nullptr && old != icon) DestroyIcon(old);
        return 0;
      }
      case kMsgBalloon:
        if (auto b = windows_->TakePendingBalloon()) showBalloon(b->title, b->body);
        return 0;
      case kMsgClose:
        DestroyWindow(h);
        return 0;
      default:
        return DefWindowProcW(h, msg, wParam, lParam);
    }
  }

 private:
  HWND window() {
    std::lock_guard lock(mu_);
    return stopped_ ? nullptr : hwnd_;
  }

  // The flag tells the caller whether the icon needs DestroyIcon later.
  std::pair<HICON, bool> createOrFallbackIcon(const State& st) {
    if (HICON drawn = win32::createTrayIcon(st)) return {drawn, true};
    std::lock_guard lock(mu_);
    return {peIcon_, false};
  }

  void fill(NOTIFYICONDATAW& nid, HWND h) {
    nid = NOTIFYICONDATAW{};
    nid.cbSize = sizeof(NOTIFYICONDATAW);
    nid.hWnd = h;
    // The shell knows the icon by window and uID, so add, modify and delete all use 1.
    nid.uID = 1;
    nid.uCallbackMessage = kMsgNotify;
  }

  bool addOrModifyTrayIcon(DWORD op, HICON icon, const State& st) {
    HWND h;
    bool added;
    {
      std::lock_guard lock(mu_);
      h = hwnd_;
      added = iconAdded_;
    }
    if (h == nullptr) return false;
    // A redraw can arrive while the first add is still being retried; there is nothing to modify
    // yet, so it becomes an add.
    if (op == NIM_MODIFY && !added) op = NIM_ADD;
    NOTIFYICONDATAW nid;
    fill(nid, h);
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.hIcon = icon;
    win32::copyUTF16(nid.szTip, 128, formatTrayTooltip(st));
    BOOL ok = Shell_NotifyIconW(op, &nid);
    // A failed modify can mean the shell no longer has the icon, so one add is tried in its place.
    if (!ok && op == NIM_MODIFY) {
      op = NIM_ADD;
      ok = Shell_NotifyIconW(op, &nid);
    }
    if (ok && op == NIM_ADD) {
      std::lock_guard lock(mu_);
      iconAdded_ = true;
    }
    return ok != FALSE;
  }

  void showBalloon(const std::string& title, const std::string& body) {
    HWND h;
    HICON icon;
    State st;
    {
      std::lock_guard lock(mu_);
      h = hwnd_;
      icon = hIcon_;
      st = state_;
    }
    if (h == nullptr) return;
    NOTIFYICONDATAW nid;
    fill(nid, h);
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
    nid.hIcon = icon;
    win32::copyUTF16(nid.szTip, 128, formatTrayTooltip(st));
    win32::copyUTF16(nid.szInfoTitle, 64, title);
    win32::copyUTF16(nid.szInfo, 256, body);
    nid.uTimeout = 8000;
    nid.dwInfoFlags = NIIF_INFO;
    (void)Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void cleanupTrayIcon(HWND h) {
    HICON icon;
    bool owned;
    {
      std::lock_guard lock(mu_);
      // Makes UpdateState and window() stop posting; hwnd_ keeps its old value, which could later
      // name another window.
      stopped_ = true;
      iconAdded_ = false;
      icon = hIcon_;
      owned = ownsIcon_;
      hIcon_ = nullptr;
      ownsIcon_ = false;
    }
    windows_->Stop();
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(NOTIFYICONDATAW);
    nid.hWnd = h;
    nid.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    if (owned && icon != nullptr) DestroyIcon(icon);
  }

  static void appendMenuString(HMENU menu, UINT flags, UINT_PTR id, const std::string& text) {
    // A C string ends at its first zero, so text with one inside would show cut short; the item is
    // left out instead.
    if (text.find('\0') != std::string::npos) return;
    std::wstring w = win32::Widen(text);
    AppendMenuW(menu, flags, id, w.c_str());
  }

  void showContextMenu(HWND h) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    State st;
    {
      std::lock_guard lock(mu_);
      st = state_;
    }
    for (const MenuItem& item : trayMenuItems(st)) {
      appendMenuString(menu, MF_STRING, static_cast<UINT_PTR>(item.id), item.text);
    }
    POINT pt{};
    GetCursorPos(&pt);
    // Without the foreground, the menu would stay open when the user clicks elsewhere; the WM_NULL
    // posted afterwards belongs to the same well-known arrangement.
    SetForegroundWindow(h);
    // Blocks until the menu closes; without TPM_RETURNCMD the choice arrives as WM_COMMAND and
    // goes to handleCommand.
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, h, nullptr);
    PostMessageW(h, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void handleCommand(int id) {
    if (dispatch_.OnCommand(id) == TrayDispatch::Action::CloseTray) {
      HWND h;
      {
        std::lock_guard lock(mu_);
        h = hwnd_;
      }
      // Takes the same way out as the end of the context: kMsgClose, then WM_DESTROY, then the end
      // of the loop.
      if (h != nullptr) PostMessageW(h, kMsgClose, 0, 0);
    }
  }

  const std::string localURL_;
  const std::string localToken_;
  // Declared before dispatch_ because members are initialised in this order and dispatch_ moves
  // from the same Callbacks.
  const std::function<std::string(const std::string&)> consentURL_;
  const TrayDispatch dispatch_;
  std::shared_ptr<AppWindows> windows_;

  std::mutex mu_;
  State state_;
  HWND hwnd_ = nullptr;
  HICON hIcon_ = nullptr;
  bool ownsIcon_ = false;
  HICON peIcon_ = nullptr;
  bool iconAdded_ = false;
  int retryCount_ = 0;
  bool stopped_ = false;
};

LRESULT CALLBACK winWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  windowsController* c = nullptr;
  {
    // The lock covers the lookup alone: handle can cause nested messages that come back here on
    // the same thread, and Run needs the exclusive lock to erase the entry.
    std::shared_lock reg(gRegistryMu);
    auto it = gRegistry.find(hwnd);
    c = it != gRegistry.end() ? it->second : gCreating;
  }
  if (c == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
  return c->handle(hwnd, msg, wParam, lParam);
}

}  // namespace

std::shared_ptr<Controller> New(const std::string& localURL, const std::string& localToken, Callbacks callbacks,
                                const std::string&) {
  return std::make_shared<windowsController>(localURL, localToken, std::move(callbacks));
}

}  // namespace tl::tray

// The window calls of app-window work over user32: window searches by title, placement,
// work areas and DPI, plus the text and DPI helpers of the tray's Win32 sources.
#include <mutex>

#include "tray/win32_windows.h"

namespace tl::tray::win32 {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

void copyUTF16(wchar_t* field, size_t units, std::string_view text) {
  std::wstring w = Widen(text);
  size_t n = std::min(w.size(), units - 1);
  // Never end on the first half of a surrogate pair.
  if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  for (size_t i = 0; i < n; ++i) field[i] = w[i];
  field[n] = L'\0';
}

void ensureDPIAwareness() {
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return;
    using SetContext = BOOL(WINAPI*)(HANDLE);
    if (auto fn = reinterpret_cast<SetContext>(
            reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
      if (fn(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) return;  // per-monitor aware v2
    }
    using SetAware = BOOL(WINAPI*)();
    if (auto fn = reinterpret_cast<SetAware>(reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDPIAware")))) {
      fn();
    }
  });
}

namespace {

template <typename F>
F user32Proc(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

int validDPI(UINT dpi) { return dpi >= 96 && dpi <= 480 ? static_cast<int>(dpi) : 0; }

// The text of the window as read into a 256-unit buffer.
std::string windowTitleText(HWND h) {
  wchar_t buf[256] = {};
  int n = GetWindowTextW(h, buf, 256);
  return n > 0 ? Narrow(std::wstring_view(buf, static_cast<size_t>(n))) : std::string();
}

// The enumeration callbacks report through these, one search at a time.
struct Search {
  std::mutex mu;
  HWND found = nullptr;
  HWND exclude = nullptr;
};
Search gMainSearch;
Search gConsentSearch;

BOOL CALLBACK mainCallback(HWND h, LPARAM) {
  if (h == nullptr || h == gMainSearch.exclude) return TRUE;
  if (!IsWindowVisible(h)) return TRUE;
  if (isMainWindowTitle(windowTitleText(h))) {
    gMainSearch.found = h;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK consentCallback(HWND h, LPARAM) {
  if (!IsWindowVisible(h)) return TRUE;
  std::string title = windowTitleText(h);
  if (title.empty()) return TRUE;
  if (isConsentWindowTitle(title)) {
    gConsentSearch.found = h;
    return FALSE;
  }
  return TRUE;
}

HWND hwnd(WindowSystem::Handle h) { return reinterpret_cast<HWND>(h); }
WindowSystem::Handle handle(HWND h) { return reinterpret_cast<WindowSystem::Handle>(h); }

std::optional<WindowRect> usable(const RECT& r) {
  WindowRect w{r.left, r.top, r.right, r.bottom};
  if (!w.usable()) return std::nullopt;
  return w;
}

class User32 final : public WindowSystem {
 public:
  Handle FindMainWindow(Handle exclude) override {
    std::lock_guard lock(gMainSearch.mu);
    gMainSearch.found = nullptr;
    gMainSearch.exclude = hwnd(exclude);
    EnumWindows(mainCallback, 0);
    return handle(gMainSearch.found);
  }
  Handle FindConsentWindow() override {
    std::lock_guard lock(gConsentSearch.mu);
    gConsentSearch.found = nullptr;
    EnumWindows(consentCallback, 0);
    return handle(gConsentSearch.found);
  }
  bool IsWindow(Handle h) override { return ::IsWindow(hwnd(h)) != FALSE; }
  bool IsIconic(Handle h) override { return ::IsIconic(hwnd(h)) != FALSE; }
  bool IsZoomed(Handle h) override { return ::IsZoomed(hwnd(h)) != FALSE; }
  std::optional<WindowRect> GetWindowRect(Handle h) override {
    RECT r{};
    if (!::GetWindowRect(hwnd(h), &r)) return std::nullopt;
    return WindowRect{r.left, r.top, r.right, r.bottom};
  }
  std::string WindowTitle(Handle h) override { return windowTitleText(hwnd(h)); }
  void ShowWindow(Handle h, Show how) override {
    int cmd = how == Show::Restore ? SW_RESTORE : how == Show::Maximize ? SW_MAXIMIZE : SW_SHOW;
    ::ShowWindow(hwnd(h), cmd);
  }
  void BringToFront(Handle h) override {
    AllowSetForegroundWindow(ASFW_ANY);
    ::BringWindowToTop(hwnd(h));
    ::SetForegroundWindow(hwnd(h));
  }
  bool SetWindowPos(Handle h, int x, int y, int w, int height, bool topmostNoActivate) override {
    if (topmostNoActivate) {
      return ::SetWindowPos(hwnd(h), HWND_TOPMOST, x, y, w, height, SWP_NOACTIVATE | SWP_SHOWWINDOW) != FALSE;
    }
    return ::SetWindowPos(hwnd(h), HWND_TOP, x, y, w, height, SWP_NOZORDER | SWP_SHOWWINDOW) != FALSE;
  }
  std::optional<WindowRect> PrimaryWorkArea() override {
    RECT r{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return std::nullopt;
    return usable(r);
  }
  std::optional<WindowRect> MonitorWorkAreaForPoint(int x, int y) override {
    using FromPoint = HMONITOR(WINAPI*)(POINT, DWORD);
    using GetInfo = BOOL(WINAPI*)(HMONITOR, LPMONITORINFO);
    auto fromPoint = user32Proc<FromPoint>("MonitorFromPoint");
    auto getInfo = user32Proc<GetInfo>("GetMonitorInfoW");
    if (fromPoint && getInfo) {
      HMONITOR mon = fromPoint(POINT{x, y}, MONITOR_DEFAULTTONEAREST);
      MONITORINFO mi{};
      mi.cbSize = sizeof(MONITORINFO);
      if (mon != nullptr && getInfo(mon, &mi)) {
        if (auto area = usable(mi.rcWork)) return area;
      }
    }
    return PrimaryWorkArea();
  }
  int PrimaryMonitorDPI() override {
    using ForSystem = UINT(WINAPI*)();
    if (auto fn = user32Proc<ForSystem>("GetDpiForSystem")) {
      if (int d = validDPI(fn())) return d;
    }
    return 96;
  }
  int WindowDPI(Handle h) override {
    using ForWindow = UINT(WINAPI*)(HWND);
    if (h != 0) {
      if (auto fn = user32Proc<ForWindow>("GetDpiForWindow")) {
        if (int d = validDPI(fn(hwnd(h)))) return d;
      }
    }
    return PrimaryMonitorDPI();
  }
};

}  // namespace

std::shared_ptr<WindowSystem> User32WindowSystem() { return std::make_shared<User32>(); }

}  // namespace tl::tray::win32

/*
 * Opens the app windows in a browser's app mode, puts them in place and remembers where the main
 * one stood. OpenAppWindow checks the URL, focuses a main window that is already open or launches
 * one, and hands the launched one to a detached placement task, which in turn starts the tracker
 * that saves its geometry. PopupConsent records the balloon, then moves an open popup or launches
 * a new one and polls until it can be snapped. The tasks and the callers share the fields guarded
 * by mu_, while the slow window, browser and file calls run outside that lock. Window geometry is
 * held in physical pixels and scaled to 96 DPI only for the browser's command line.
 */
#include "tray/window_bounds.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "i18n/i18n.h"
#include "platform/browser.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/url_opener.h"

namespace tl::tray {
namespace {

// Sizes and margins are given at 96 DPI and scaled by dpi / 96 where they are used, so at 144 DPI
// the 1120 wide default becomes 1680 pixels.
constexpr int kDefaultWidth = 1120;
constexpr int kDefaultHeight = 760;
constexpr int kPopupWidth = 380;
constexpr int kPopupHeight = 244;
constexpr int kMinWidth = 560;
constexpr int kMinHeight = 420;
constexpr int kPopupMargin = 16;
constexpr int kMainMargin = 24;

// An out-of-range DPI becomes 96 instead of the nearest limit: 1000 gives 96, not 480. The result
// is never 0, so callers may divide by it.
int sanitizeDPI(int dpi) { return dpi < 96 || dpi > 480 ? 96 : dpi; }

// With these answers a main window request always goes on to a launch, positions fall back to
// 80,80 and a DPI of 96 leaves sizes unscaled. The polling tasks simply run out of polls.
class NoWindows final : public WindowSystem {
 public:
  Handle FindMainWindow(Handle) override { return 0; }
  Handle FindConsentWindow() override { return 0; }
  bool IsWindow(Handle) override { return false; }
  bool IsIconic(Handle) override { return false; }
  bool IsZoomed(Handle) override { return false; }
  std::optional<WindowRect> GetWindowRect(Handle) override { return std::nullopt; }
  std::string WindowTitle(Handle) override { return ""; }
  void ShowWindow(Handle, Show) override {}
  void BringToFront(Handle) override {}
  bool SetWindowPos(Handle, int, int, int, int, bool) override { return false; }
  std::optional<WindowRect> PrimaryWorkArea() override { return std::nullopt; }
  std::optional<WindowRect> MonitorWorkAreaForPoint(int, int) override { return std::nullopt; }
  int PrimaryMonitorDPI() override { return 96; }
  int WindowDPI(Handle) override { return 96; }
};

}  // namespace

bool isConsentWindowTitle(std::string_view t) {
  return t.find(kConsentTitleZH) != std::string_view::npos || t.find(kConsentTitleEN) != std::string_view::npos;
}

bool isMainWindowTitle(std::string_view t) {
  // The consent check comes first because a title can hold both texts, and a popup taken for the
  // main window would be focused, resized and tracked in its place.
  if (isConsentWindowTitle(t)) return false;
  return t.find("TraceLoom Desktop") != std::string_view::npos || t.find("TraceLoom 桌面端") != std::string_view::npos;
}

Result<std::string> validateAppURL(std::string_view text) {
  std::string_view url = str::TrimSpace(text);
  if (url.empty()) return Fail(Error("url must not be empty"));
  // The scheme as a URL parser reads it: letters first, then letters, digits, "+", "-", ".".
  std::string scheme;
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    std::string_view s = url.substr(0, colon);
    bool ok = std::all_of(s.begin(), s.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (ok) scheme = str::ToLowerASCII(s);
  }
  if (scheme != "http" && scheme != "https") return Fail(Errorf("unsupported url scheme \"{}\"", scheme));
  // What reaches a browser's command line, or the system opener, is a plain URL only.
  if (auto st = platform::CheckOpenableURL(url); !st) return Fail(st.error());
  return std::string(url);
}

// Escapes the query values and the fragment but takes the base as it is. A base that is blank or
// only slashes gives "", which PopupConsent reads as nothing to open.
std::string buildAppURL(std::string_view base, std::string_view token, std::string_view fragment,
                        std::string_view view, std::string_view sessionKey) {
  std::string b(str::TrimSpace(base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.empty()) return "";
  std::string out = b + "/";
  // The list is already in key order, and the loop keeps that order while leaving out empty
  // values.
  std::vector<std::pair<std::string_view, std::string_view>> params = {
      {"session_key", sessionKey}, {"token", token}, {"view", view}};
  std::string query;
  for (auto [k, v] : params) {
    if (v.empty()) continue;
    if (!query.empty()) query += '&';
    query += std::string(k) + "=" + platform::QueryEscape(v);
  }
  if (!query.empty()) out += "?" + query;
  std::string_view f = fragment;
  if (f.starts_with("#")) f.remove_prefix(1);
  if (!f.empty()) out += "#" + url::FragmentEscape(f);
  return out;
}

// Scales the wanted size to the DPI, fits it into the work area less its margins and centres it.
// For 1120 x 760 at 144 DPI in 1920 x 1040, the size grows to 1680 x 1140, the height is cut to
// 968 and the corner lands at 120,36.
WindowBounds defaultMainWindowBounds(const WindowRect& area, int dpi, int width, int height) {
  dpi = sanitizeDPI(dpi);
  if (width < 1) width = kDefaultWidth;
  if (height < 1) height = kDefaultHeight;
  int w = width * dpi / 96, h = height * dpi / 96;
  int aw = area.Right - area.Left, ah = area.Bottom - area.Top;
  // Without a work area there is nothing to fit or centre in, so the scaled size is used at a
  // fixed corner.
  if (aw <= 0 || ah <= 0) return WindowBounds{80, 80, w, h, false};
  int m = 2 * (kMainMargin * dpi / 96);
  int uw = aw - m;
  // On a very small area the margins are dropped once they would take more than half of it: 90
  // pixels less 48 leaves 42, below 45, so the full 90 is used.
  if (uw < 1 || uw < aw / 2) uw = aw;
  int uh = ah - m;
  if (uh < 1 || uh < ah / 2) uh = ah;
  w = std::max(1, std::min(w, uw));
  h = std::max(1, std::min(h, uh));
  // Keeps a window that was asked for as landscape from ending up square or upright on a landscape
  // screen, by cutting its height to 3:4 of the width: 800 x 800 becomes 800 x 600.
  if (ah < aw && width >= height && h >= w) h = std::max(1, std::min(uh, w * 3 / 4));
  return WindowBounds{area.Left + (aw - w) / 2, area.Top + (ah - h) / 2, w, h, false};
}

// Refuses a saved geometry that is too small and otherwise shrinks and shifts it until it lies
// inside the work area. The Maximized flag passes through untouched.
std::pair<WindowBounds, bool> sanitizeSavedWindowBounds(const WindowBounds& b, const WindowRect& area, int dpi) {
  dpi = sanitizeDPI(dpi);
  int minW = kMinWidth * dpi / 96, minH = kMinHeight * dpi / 96;
  if (area.usable()) {
    int aw = area.Right - area.Left, ah = area.Bottom - area.Top;
    // The minimum is capped at the area, so on a screen narrower than the minimum a window that
    // fills it is still accepted.
    if (b.Width < std::min(aw, minW) || b.Height < std::min(ah, minH)) return {b, false};
    WindowBounds out = b;
    out.Width = std::min(b.Width, aw);
    out.Height = std::min(b.Height, ah);
    // The size must be cut before this step: with a width no larger than the area, Right - Width
    // is never left of Left and the clamp has a valid range. A 2500 wide window at x 1800 is first
    // cut to 1920 and then moves to 0.
    out.X = std::min(std::max(b.X, area.Left), area.Right - out.Width);
    out.Y = std::min(std::max(b.Y, area.Top), area.Bottom - out.Height);
    return {out, true};
  }
  // With no usable area only the size can be judged, so the position is returned as saved, even a
  // negative one.
  if (b.Width >= minW && b.Height >= minH) return {b, true};
  return {b, false};
}

std::string windowStatePath() {
  std::string home(str::TrimSpace(platform::Getenv("KESTREL_METRIC_HOME")));
  if (!home.empty()) return platform::JoinPath(home, "window_state.json");
  auto user = platform::UserHomeDir();
  if (!user || str::TrimSpace(*user).empty()) return "";
  return platform::JoinPath(platform::JoinPath(*user, ".kestrel-metric"), "window_state.json");
}

std::string windowBoundsJSON(const WindowBounds& b) {
  json::Value v = json::Value::object();
  v["x"] = b.X;
  v["y"] = b.Y;
  v["width"] = b.Width;
  v["height"] = b.Height;
  if (b.Maximized) v["maximized"] = true;
  return json::MarshalIndent(v) + "\n";
}

// Reads the geometry back, or gives nullopt for a blank path, an unreadable file, text that is not
// a JSON object or a size that is not positive. Callers treat these cases alike, as nothing
// remembered.
std::optional<WindowBounds> loadWindowBounds(const std::string& path) {
  if (str::TrimSpace(path).empty()) return std::nullopt;
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  WindowBounds b;
  try {
    // A missing or null key leaves the field at its default. For x and y that means 0, while a
    // missing width or height stays 0 and is refused after the block.
    auto num = [&](const char* k, int& out) {
      if (v->contains(k) && !(*v)[k].is_null()) out = (*v)[k].get<int>();
    };
    num("x", b.X);
    num("y", b.Y);
    num("width", b.Width);
    num("height", b.Height);
    if (v->contains("maximized") && !(*v)["maximized"].is_null()) b.Maximized = (*v)["maximized"].get<bool>();
  } catch (...) {
    return std::nullopt;
  }
  if (b.Width <= 0 || b.Height <= 0) return std::nullopt;
  return b;
}

Status saveWindowBounds(const std::string& path, const WindowBounds& b) {
  if (str::TrimSpace(path).empty()) return Fail(Error("window state path is empty"));
  std::string dir = platform::DirName(path);
  // Has to be asked before MkdirAll, since afterwards the folder exists either way and a data home
  // with a stricter mode would be opened to 0755.
  const bool existed = platform::IsDir(dir);
  if (auto st = platform::MkdirAll(dir); !st) return st;
  // A folder made here is 0755; an existing one (the data home) keeps its own mode.
  if (!existed) (void)platform::Chmod(dir, 0755);
  return platform::WriteFileAtomic(path, windowBoundsJSON(b), {.make_folder = false});
}

std::shared_ptr<WindowSystem> NoWindowSystem() { return std::make_shared<NoWindows>(); }

// --- AppWindows ---------------------------------------------------------------------------------

std::shared_ptr<AppWindows> AppWindows::Create(AppWindowOptions options) {
  // The constructor is private, so make_shared cannot be used. Objects must be owned by a
  // shared_ptr because the tasks are started through shared_from_this.
  return std::shared_ptr<AppWindows>(new AppWindows(std::move(options)));
}

// Fills each unset option except consentURL with its default, so the other methods can call them
// without checking. PopupConsent tests consentURL itself.
AppWindows::AppWindows(AppWindowOptions o) : o_(std::move(o)) {
  o_.localURL = std::string(str::TrimSpace(o_.localURL));
  while (!o_.localURL.empty() && o_.localURL.back() == '/') o_.localURL.pop_back();
  o_.localToken = std::string(str::TrimSpace(o_.localToken));
  if (!o_.windows) o_.windows = NoWindowSystem();
  if (!o_.findBrowser) o_.findBrowser = [] { return platform::FindAppBrowser(); };
  if (!o_.start) o_.start = [](const platform::StartSpec& s) { return platform::StartDetached(s); };
  if (!o_.openURL) o_.openURL = [](const std::string& url) { return platform::OpenURL(url); };
  if (!o_.language) o_.language = [] { return i18n::Current(); };
  if (!o_.now) o_.now = [] { return std::chrono::steady_clock::now(); };
  if (o_.statePath.empty()) o_.statePath = windowStatePath();
}

void AppWindows::SetTrayWindow(Handle h) {
  std::lock_guard lock(mu_);
  trayWindow_ = h;
}

void AppWindows::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

bool AppWindows::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::optional<balloonPayload> AppWindows::TakePendingBalloon() {
  std::lock_guard lock(mu_);
  auto b = std::move(pendingBalloon_);
  // Moving from an optional leaves it engaged, so without the reset a second call would return an
  // emptied balloon instead of none.
  pendingBalloon_.reset();
  return b;
}

std::string AppWindows::LastConsentKey() const {
  std::lock_guard lock(mu_);
  return lastConsentKey_;
}

std::optional<WindowBounds> AppWindows::LastMainBounds() const {
  std::lock_guard lock(mu_);
  return lastMainBounds_;
}

// An empty browser path is reported as a failure, and OpenAppWindow answers a failed launch by
// falling back to the system opener.
Status AppWindows::launch(const std::vector<std::string>& args) {
  std::string browser = o_.findBrowser();
  if (browser.empty()) return Fail(Error("no app browser"));
  platform::StartSpec spec;
  spec.program = browser;
  spec.args = args;
  return o_.start(spec);
}

Status AppWindows::openDefaultBrowser(const std::string& url) { return o_.openURL(url); }

Status AppWindows::OpenAppWindow(const std::string& rawURL, int width, int height, bool popup) {
  auto url = validateAppURL(rawURL);
  if (!url) return Fail(url.error());
  if (width <= 0) width = kDefaultWidth;
  if (height <= 0) height = kDefaultHeight;
  WindowSystem& ws = *o_.windows;

  if (popup) {
    if (!o_.findBrowser().empty()) {
      int dpi = sanitizeDPI(ws.PrimaryMonitorDPI());
      int margin = kPopupMargin * dpi / 96;
      // The browser takes size and position in units of 96 DPI, while the work area is in pixels.
      // The corner is therefore found in pixels and then divided back: at 144 DPI on a 1920 wide
      // area, 1920 - 570 - 24 = 1326 pixels becomes 884. The size is passed unscaled.
      int x = 80, y = 80;
      if (auto area = ws.PrimaryWorkArea(); area && area->usable()) {
        x = std::max(area->Right - width * dpi / 96 - margin, area->Left);
        y = std::max(area->Bottom - height * dpi / 96 - margin, area->Top);
      }
      x = x * 96 / dpi;
      y = y * 96 / dpi;
      if (launch({"--app=" + *url, fmt::format("--window-size={},{}", width, height),
                  fmt::format("--window-position={},{}", x, y), "--new-window"})) {
        return {};
      }
    }
    return openDefaultBrowser(*url);
  }

  Handle tray;
  {
    // The handle is copied under the lock and the search runs without it, so a slow window
    // enumeration does not hold up the other threads.
    std::lock_guard lock(mu_);
    tray = trayWindow_;
  }
  if (Handle existing = ws.FindMainWindow(tray)) {
    focusExistingMainWindow(existing);
    ensureTrackingMainWindow(existing);
    return {};
  }
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    auto now = o_.now();
    // A launched window takes a while to appear, and until then the search above finds nothing. A
    // request inside the debounce time is dropped as a success and does not move mainLaunchAt_, so
    // the time counts from the last accepted launch.
    if (mainLaunchAt_ && now - *mainLaunchAt_ < o_.timings.launchDebounce) return {};
    mainLaunchAt_ = now;
    seq = ++mainLaunchSeq_;
  }
  auto [bounds, remembered] = resolveMainWindowBounds(width, height);
  if (!o_.findBrowser().empty()) {
    int dpi = sanitizeDPI(ws.PrimaryMonitorDPI());
    if (launch({"--app=" + *url,
                fmt::format("--window-size={},{}", bounds.Width * 96 / dpi, bounds.Height * 96 / dpi),
                fmt::format("--window-position={},{}", bounds.X * 96 / dpi, bounds.Y * 96 / dpi), "--new-window"})) {
      // The task holds a shared_ptr to this object, which keeps it alive although the thread is
      // detached. The sequence number lets a later launch retire this task.
      std::thread([self = shared_from_this(), seq, bounds, remembered, width, height] {
        self->placementTask(seq, bounds, remembered, width, height);
      }).detach();
      return {};
    }
  }
  return openDefaultBrowser(*url);
}

// Waits for the launched window, moves it to its geometry, corrects it once and then starts
// tracking. It gives up after placementPolls rounds, about 4.5 seconds with the default timings.
void AppWindows::placementTask(uint64_t seq, WindowBounds bounds, bool remembered, int width, int height) {
  WindowSystem& ws = *o_.windows;
  for (int poll = 0; poll < o_.timings.placementPolls; ++poll) {
    Handle tray;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || mainLaunchSeq_ != seq) return;
      tray = trayWindow_;
    }
    Handle h = ws.FindMainWindow(tray);
    std::this_thread::sleep_for(o_.timings.placementPoll);
    if (!h) continue;
    WindowBounds target = bounds;
    // A geometry that was not remembered is worked out again with the DPI of the window itself and
    // the work area under its planned centre, since the launch had only the primary monitor's
    // values.
    if (!remembered) {
      auto area = ws.MonitorWorkAreaForPoint(bounds.X + bounds.Width / 2, bounds.Y + bounds.Height / 2);
      target = defaultMainWindowBounds(area.value_or(WindowRect{}), ws.WindowDPI(h), width, height);
    }
    applyMainWindowBounds(h, target);
    std::this_thread::sleep_for(o_.timings.placementSettle);
    if (!target.Maximized) {
      if (auto r = ws.GetWindowRect(h)) {
        // A browser may set its own size after the first move, so the geometry is applied once
        // more when either side is off by more than 20 pixels.
        if (std::abs((r->Right - r->Left) - target.Width) > 20 || std::abs((r->Bottom - r->Top) - target.Height) > 20) {
          applyMainWindowBounds(h, target);
        }
      }
    }
    // Tracking starts last, so that sizes seen during placement are not recorded as the user's
    // choice.
    std::this_thread::sleep_for(o_.timings.placementBeforeTracking);
    ensureTrackingMainWindow(h);
    return;
  }
}

void AppWindows::ensureTrackingMainWindow(Handle h) {
  if (!h) return;
  {
    std::lock_guard lock(mu_);
    // Checking and claiming the handle under one lock keeps two callers from starting two trackers
    // for the same window.
    if (stopped_ || trackedMainHWND_ == h) return;
    trackedMainHWND_ = h;
  }
  std::thread([self = shared_from_this(), h] { self->trackerTask(h); }).detach();
}

// Samples the window at each tick until it closes, loses its main title or Stop is called. The
// first usable sample counts as a change, so it is saved too once it has stood still.
void AppWindows::trackerTask(Handle h) {
  WindowSystem& ws = *o_.windows;
  std::optional<WindowBounds> latest;
  bool changed = false;
  auto changedAt = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(o_.timings.trackerTick);
    bool stopped = Stopped();
    if (stopped || !ws.IsWindow(h) || !isMainWindowTitle(ws.WindowTitle(h))) {
      // A change still waiting for its quiet period is written now, otherwise a move just before
      // closing would be lost.
      if (latest && changed) (void)saveWindowBounds(o_.statePath, *latest);
      std::lock_guard lock(mu_);
      // Cleared only if it still names this window, because a tracker for a newer window may have
      // claimed the field in the meantime.
      if (trackedMainHWND_ == h) trackedMainHWND_ = 0;
      return;
    }
    if (ws.IsIconic(h)) continue;
    WindowBounds obs;
    if (ws.IsZoomed(h)) {
      // The rectangle of a maximised window is the screen's, so the last normal geometry is kept
      // and only flagged. Restoring the window in a later run then has a sensible size to return
      // to.
      obs = latest ? *latest : resolveMainWindowBounds(kDefaultWidth, kDefaultHeight).first;
      obs.Maximized = true;
    } else {
      auto r = ws.GetWindowRect(h);
      if (!r) continue;
      int dpi = sanitizeDPI(ws.WindowDPI(h));
      int w = r->Right - r->Left, hgt = r->Bottom - r->Top;
      if (w < kMinWidth * dpi / 96 || hgt < kMinHeight * dpi / 96) continue;
      obs = WindowBounds{r->Left, r->Top, w, hgt, false};
    }
    if (!latest || !(obs == *latest)) {
      latest = obs;
      {
        std::lock_guard lock(mu_);
        lastMainBounds_ = obs;
      }
      changed = true;
      changedAt = std::chrono::steady_clock::now();
    } else if (changed && std::chrono::steady_clock::now() - changedAt >= o_.timings.saveAfterUnchanged) {
      (void)saveWindowBounds(o_.statePath, *latest);
      changed = false;
    }
  }
}

// Prefers the geometry seen in this run, then the saved file, and falls back to a fitted default
// on the primary monitor. The centre of the candidate picks the monitor whose area it must fit.
std::pair<WindowBounds, bool> AppWindows::resolveMainWindowBounds(int width, int height) {
  WindowSystem& ws = *o_.windows;
  std::optional<WindowBounds> candidate = LastMainBounds();
  if (!candidate) candidate = loadWindowBounds(o_.statePath);
  int dpi = ws.PrimaryMonitorDPI();
  if (candidate) {
    auto area = ws.MonitorWorkAreaForPoint(candidate->X + candidate->Width / 2, candidate->Y + candidate->Height / 2);
    auto [b, ok] = sanitizeSavedWindowBounds(*candidate, area.value_or(WindowRect{}), dpi);
    if (ok) return {b, true};
  }
  auto primary = ws.PrimaryWorkArea();
  return {defaultMainWindowBounds(primary.value_or(WindowRect{}), dpi, width, height), false};
}

void AppWindows::focusExistingMainWindow(Handle h) {
  if (!h) return;
  WindowSystem& ws = *o_.windows;
  ws.ShowWindow(h, ws.IsIconic(h) ? WindowSystem::Show::Restore : WindowSystem::Show::Show);
  ws.BringToFront(h);
}

void AppWindows::applyMainWindowBounds(Handle h, const WindowBounds& b) {
  if (!h) return;
  WindowSystem& ws = *o_.windows;
  // Minimised or unwanted maximised state is left first, so that the position below applies to a
  // normal window. Maximising comes after the move, which makes the wanted geometry the one to
  // restore to.
  if (ws.IsIconic(h) || (ws.IsZoomed(h) && !b.Maximized)) ws.ShowWindow(h, WindowSystem::Show::Restore);
  ws.SetWindowPos(h, b.X, b.Y, b.Width, b.Height, false);
  if (b.Maximized) ws.ShowWindow(h, WindowSystem::Show::Maximize);
  ws.BringToFront(h);
}

bool AppWindows::snapConsentHWNDToBottomRight(Handle h) {
  WindowSystem& ws = *o_.windows;
  if (!h) return false;
  auto area = ws.PrimaryWorkArea();
  if (!area || !area->usable()) return false;
  int dpi = sanitizeDPI(ws.WindowDPI(h));
  int margin = kPopupMargin * dpi / 96, w = kPopupWidth * dpi / 96, hgt = kPopupHeight * dpi / 96;
  int x = std::max(area->Right - w - margin, area->Left);
  int y = std::max(area->Bottom - hgt - margin, area->Top);
  return ws.SetWindowPos(h, x, y, w, hgt, true);
}

void AppWindows::PopupConsent(const std::string& sessionKey, const std::string& rawTitle,
                              const std::string& projectPath, const std::function<void()>& postBalloon) {
  const bool en = o_.language() == "en";
  std::string title(str::TrimSpace(rawTitle));
  std::string body = title;
  if (!projectPath.empty()) {
    // Backslashes are turned into slashes first so that the last part is found in Windows paths on
    // any platform: "C:\work\app" gives "app".
    std::string last = platform::BaseName(str::ReplaceAll(projectPath, "\\", "/"));
    body = title.empty() ? last : title + " · " + last;
  }
  if (body.empty()) {
    body = en ? "New local AI session waiting for upload consent" : "检测到新的本地 AI 会话，点击确认是否同步";
  }
  Handle tray;
  bool stopped;
  {
    std::lock_guard lock(mu_);
    // Key and balloon are stored before the search for an open popup, so a repeated request
    // replaces them even when it only moves the window.
    lastConsentKey_ = sessionKey;
    pendingBalloon_ = balloonPayload{en ? std::string(kConsentTitleEN) : std::string(kConsentTitleZH), body};
    tray = trayWindow_;
    stopped = stopped_;
  }
  WindowSystem& ws = *o_.windows;
  if (Handle open = ws.FindConsentWindow()) {
    (void)snapConsentHWNDToBottomRight(open);
    return;
  }
  // Called after mu_ is released, since a callback that takes the balloon at once would lock the
  // same mutex again.
  if (tray != 0 && !stopped && o_.findBrowser().empty() && postBalloon) postBalloon();
  std::string url = o_.consentURL ? o_.consentURL(sessionKey)
                                  : buildAppURL(o_.localURL, o_.localToken, "", "consent", sessionKey);
  if (url.empty()) return;
  (void)OpenAppWindow(url, kPopupWidth, kPopupHeight, true);
  std::thread([self = shared_from_this()] { self->snapTask(); }).detach();
}

void AppWindows::snapTask() {
  WindowSystem& ws = *o_.windows;
  for (int i = 0; i < o_.timings.snapPolls; ++i) {
    if (Handle h = ws.FindConsentWindow()) {
      (void)snapConsentHWNDToBottomRight(h);
      // The popup is snapped a second time after a short pause, which puts it back if the browser
      // has moved or sized it since.
      std::this_thread::sleep_for(o_.timings.snapAgain);
      (void)snapConsentHWNDToBottomRight(h);
      return;
    }
    std::this_thread::sleep_for(o_.timings.snapPoll);
  }
}

}  // namespace tl::tray

// The headless tray: what the Win32 tray would show, recorded, with the same posted requests on
// a loop of its own, and written to tray_state.json and tray_icon.png for reviewers and tests.
#include <thread>

#include "base/json.h"
#include "platform/fs.h"
#include "tray/icon.h"
#include "tray/menu.h"
#include "tray/tray.h"
#include "tray/window_bounds.h"

namespace tl::tray {

HeadlessController::HeadlessController(std::string localURL, std::string localToken, Callbacks callbacks,
                                       WindowOpener opener)
    : localURL_(std::move(localURL)),
      localToken_(std::move(localToken)),
      callbacks_(std::move(callbacks)),
      opener_(std::move(opener)) {}

HeadlessController::~HeadlessController() = default;

// Run calls SetTrayWindow(1) only on the object present when it starts, so one given later misses
// that call; the later steps of the loop use whichever object is current.
void HeadlessController::SetAppWindows(std::shared_ptr<AppWindows> windows) {
  std::lock_guard lock(mu_);
  appWindows_ = std::move(windows);
}

// Writes nothing itself: the files appear at the next redraw, consent, recorded balloon or menu,
// or at the end of Run. An empty folder turns writing off.
void HeadlessController::SetStateFolder(std::string folder) {
  std::lock_guard lock(mu_);
  stateFolder_ = std::move(folder);
}

// Each request is recorded first, even if opening then fails. The opener given at construction
// wins, then appWindows_; with neither, a default Status is returned.
Status HeadlessController::OpenAppWindow(const std::string& url, int width, int height, bool popup) {
  Window w{url, width, height, popup};
  std::shared_ptr<AppWindows> aw;
  {
    std::lock_guard lock(mu_);
    windows_.push_back(w);
    aw = appWindows_;
  }
  cv_.notify_all();
  if (opener_) return opener_(w);
  if (aw) return aw->OpenAppWindow(url, width, height, popup);
  return {};
}

// The key becomes the one a later BalloonClick opens, and the files are written at once, even
// before Run has begun.
void HeadlessController::PopupConsent(const std::string& sessionKey, const std::string& title,
                                      const std::string& projectPath) {
  std::shared_ptr<AppWindows> aw;
  {
    std::lock_guard lock(mu_);
    consents_.push_back(Consent{sessionKey, title, projectPath});
    lastConsentKey_ = sessionKey;
    aw = appWindows_;
    writeFilesLocked();
  }
  cv_.notify_all();
  // The callback ends in post, which takes mu_, so this call is made only after the block above
  // has released it.
  if (aw) aw->PopupConsent(sessionKey, title, projectPath, [this] { post(Post::Balloon); });
}

// Requests outside Run are dropped, not kept: a state set earlier is still drawn by Run's first
// redraw, but a Close posted before Run does not stop it.
void HeadlessController::post(Post p) {
  {
    std::lock_guard lock(mu_);
    if (!running_ || stopped_) return;
    posted_.push_back(p);
  }
  cv_.notify_all();
}

// Holds mu_ except while waiting, so calls from other threads get in during the wait. A second Run
// starts with no requests but keeps the earlier balloons, menus and counts.
Status HeadlessController::Run(const Context& ctx) {
  std::unique_lock lock(mu_);
  running_ = true;
  stopped_ = false;
  posted_.clear();
  if (appWindows_) appWindows_->SetTrayWindow(1);
  redrawLocked();  // the state given before Run is what first shows
  bool close = false;
  // Contexts have no wake-up hook, so the loop also looks at ctx in short steps.
  while (!close && !ctx.Done()) {
    // The wait ends early on a request; otherwise it times out with an empty batch and ctx is
    // checked again, so cancelling is noticed after about 50 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !posted_.empty(); });
    std::vector<Post> batch;
    batch.swap(posted_);
    // The whole batch is handled even after a Close in it. Requests are not merged: three quick
    // UpdateState calls give three redraws, each drawing the state held by then.
    for (Post p : batch) {
      if (p == Post::Redraw) {
        redrawLocked();
      } else if (p == Post::Balloon) {
        auto b = appWindows_ ? appWindows_->TakePendingBalloon() : std::nullopt;
        if (b) {
          balloons_.push_back(Balloon{cutToUTF16Units(b->title, kBalloonTitleUnits),
                                      cutToUTF16Units(b->body, kBalloonBodyUnits)});
          writeFilesLocked();
        }
      } else {
        close = true;
      }
    }
  }
  // Set before the last write, so that tray_state.json ends with running false.
  running_ = false;
  stopped_ = true;
  if (appWindows_) {
    appWindows_->SetTrayWindow(0);
    appWindows_->Stop();
  }
  writeFilesLocked();
  return {};
}

// Needs mu_ held. Keeps the tooltip, pixels and files in step with one state_. The pixels have the
// default side kTrayIconSize, which writeFilesLocked relies on when it encodes them.
void HeadlessController::redrawLocked() {
  tooltip_ = cutToUTF16Units(formatTrayTooltip(state_), kTooltipUnits);
  pixels_ = renderTrayPixels(state_);
  ++redraws_;
  writeFilesLocked();
}

// Needs mu_ held. Each call rewrites the files whole; a failed write is ignored and the tray goes
// on.
void HeadlessController::writeFilesLocked() const {
  if (stateFolder_.empty()) return;
  json::Value st = json::Value::object();
  st["pending_count"] = state_.PendingCount;
  st["queue_count"] = state_.QueueCount;
  st["upload_mode"] = state_.UploadMode;
  st["paused"] = state_.Paused;
  st["server_online"] = state_.ServerOnline;
  st["language"] = state_.Language;
  json::Value balloons = json::Value::array();
  for (const auto& b : balloons_) balloons.push_back({{"title", b.title}, {"body", b.body}});
  json::Value menus = json::Value::array();
  for (const auto& m : menus_) menus.push_back(m);
  json::Value v = json::Value::object();
  v["running"] = running_;
  v["tooltip"] = tooltip_;
  v["state"] = st;
  v["balloons"] = balloons;
  v["last_consent_key"] = lastConsentKey_;
  v["menus"] = menus;
  (void)platform::MkdirAll(stateFolder_);
  (void)platform::WriteFileAtomic(platform::JoinPath(stateFolder_, "tray_state.json"), json::MarshalIndent(v) + "\n");
  // There are no pixels before the first redraw, so a consent shown before Run writes only the
  // JSON.
  if (!pixels_.empty()) {
    std::string png = EncodeIconPNG(pixels_, kTrayIconSize);
    if (!png.empty()) (void)platform::WriteFileAtomic(platform::JoinPath(stateFolder_, "tray_icon.png"), png);
  }
}

void HeadlessController::UpdateState(const State& state) {
  {
    std::lock_guard lock(mu_);
    state_ = state;
    ++stateUpdates_;
  }
  post(Post::Redraw);
}

void HeadlessController::event(uint32_t code) {
  std::string key = LastConsentKey();
  TrayDispatch d(callbacks_);
  if (d.OnIconEvent(code, key) == TrayDispatch::Action::ShowMenu) {
    std::lock_guard lock(mu_);
    std::vector<std::string> texts;
    for (const auto& item : trayMenuItems(state_)) texts.push_back(item.text);
    menus_.push_back(std::move(texts));
    writeFilesLocked();
  }
}

void HeadlessController::Click() { event(kEventLeftUp); }
void HeadlessController::DoubleClick() { event(kEventLeftDouble); }
void HeadlessController::BalloonClick() { event(kEventBalloonClick); }

// Quitting starts OnQuit on a thread of its own and also posts Close, so Run may end before the
// callback does.
void HeadlessController::ChooseMenu(int id) {
  if (TrayDispatch(callbacks_).OnCommand(id) == TrayDispatch::Action::CloseTray) post(Post::Close);
}

void HeadlessController::Quit() { ChooseMenu(kMenuQuit); }

void HeadlessController::ClickOpenMain(const std::string& tab) { TrayDispatch(callbacks_).invokeOpenMain(tab); }

void HeadlessController::ClickOpenConsent(const std::string& sessionKey) {
  TrayDispatch(callbacks_).invokeOpenConsent(sessionKey);
}

// The getters return copies made under mu_, so a caller may read while Run works on another
// thread.
State HeadlessController::LastState() const {
  std::lock_guard lock(mu_);
  return state_;
}

int HeadlessController::StateUpdates() const {
  std::lock_guard lock(mu_);
  return stateUpdates_;
}

std::vector<HeadlessController::Window> HeadlessController::Windows() const {
  std::lock_guard lock(mu_);
  return windows_;
}

std::vector<HeadlessController::Consent> HeadlessController::Consents() const {
  std::lock_guard lock(mu_);
  return consents_;
}

bool HeadlessController::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string HeadlessController::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

std::vector<uint32_t> HeadlessController::IconPixels() const {
  std::lock_guard lock(mu_);
  return pixels_;
}

int HeadlessController::Redraws() const {
  std::lock_guard lock(mu_);
  return redraws_;
}

std::vector<HeadlessController::Balloon> HeadlessController::Balloons() const {
  std::lock_guard lock(mu_);
  return balloons_;
}

std::string HeadlessController::LastConsentKey() const {
  std::lock_guard lock(mu_);
  return lastConsentKey_;
}

std::vector<std::vector<std::string>> HeadlessController::Menus() const {
  std::lock_guard lock(mu_);
  return menus_;
}

}  // namespace tl::tray

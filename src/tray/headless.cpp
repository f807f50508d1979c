#include <thread>

#include "tray/tray.h"

namespace tl::tray {
namespace {

// Callbacks run on a task of their own, never on the caller's (the tray's) thread.
template <typename F, typename... Args>
void onNewTask(const F& fn, Args... args) {
  if (!fn) return;
  std::thread([fn, args...] { fn(args...); }).detach();
}

}  // namespace

HeadlessController::HeadlessController(std::string localURL, std::string localToken, Callbacks callbacks,
                                       WindowOpener opener)
    : localURL_(std::move(localURL)),
      localToken_(std::move(localToken)),
      callbacks_(std::move(callbacks)),
      opener_(std::move(opener)) {}

Status HeadlessController::OpenAppWindow(const std::string& url, int width, int height, bool popup) {
  Window w{url, width, height, popup};
  {
    std::lock_guard lock(mu_);
    windows_.push_back(w);
  }
  cv_.notify_all();
  if (opener_) return opener_(w);
  return {};
}

void HeadlessController::PopupConsent(const std::string& sessionKey, const std::string& title,
                                      const std::string& projectPath) {
  {
    std::lock_guard lock(mu_);
    consents_.push_back(Consent{sessionKey, title, projectPath});
  }
  cv_.notify_all();
}

Status HeadlessController::Run(const Context& ctx) {
  std::unique_lock lock(mu_);
  running_ = true;
  // Contexts have no wake-up hook, so the loop looks at ctx in short steps.
  while (!quit_ && !ctx.Done()) {
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  running_ = false;
  quit_ = false;  // a later Run starts afresh
  return {};
}

void HeadlessController::UpdateState(const State& state) {
  std::lock_guard lock(mu_);
  state_ = state;
  ++stateUpdates_;
}

void HeadlessController::Quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  onNewTask(callbacks_.OnQuit);
}

void HeadlessController::ClickOpenMain(const std::string& tab) { onNewTask(callbacks_.OnOpenMain, tab); }

void HeadlessController::ClickOpenConsent(const std::string& sessionKey) {
  onNewTask(callbacks_.OnOpenConsent, sessionKey);
}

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

}  // namespace tl::tray

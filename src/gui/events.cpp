// The event stream (/api/local/events), Broadcast, desktop notifications, the tray's state and
// raising the main window.
#include <thread>

#include "base/strings.h"
#include "config/config.h"
#include "gui/server.h"
#include "i18n/i18n.h"
#include "policy/pending.h"
#include "policy/policy.h"
#include "queue/queue.h"

namespace tl::gui {

bool sseClient::offer(sseMessage msg) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= kQueueSize) return false;
    queue_.push_back(std::move(msg));
  }
  cv_.notify_one();
  return true;
}

std::optional<sseMessage> sseClient::next(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return closed_ || !queue_.empty(); });
  // A closed queue still hands out what it held, as a closed channel does.
  if (queue_.empty()) return std::nullopt;
  sseMessage msg = std::move(queue_.front());
  queue_.erase(queue_.begin());
  return msg;
}

void sseClient::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool sseClient::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void Server::SetEventStreamKeepAlive(std::chrono::milliseconds every) {
  std::lock_guard lock(sseMu);
  sseKeepAlive = every;
}

int Server::sseClientCount() {
  std::lock_guard lock(sseMu);
  return static_cast<int>(sseClients.size());
}

Reply Server::handleSSE(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  bool nativeNotify = req.QueryValue("native_notify") == "1";
  Reply r;
  r.SetHeader("Content-Type", "text/event-stream");
  r.SetHeader("Cache-Control", "no-cache");
  r.SetHeader("Connection", "keep-alive");
  // The stream holds only a weak reference: a page left open must not keep a shut-down server.
  r.Stream = [weak = weak_from_this(), nativeNotify](StreamWriter& w) {
    auto client = std::make_shared<sseClient>();
    client->nativeNotify = nativeNotify;
    std::chrono::milliseconds keepAlive{};
    {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->sseMu);
      client->id = ++self->sseNextID;
      self->sseClients[client->id] = client;
      keepAlive = self->sseKeepAlive;
    }
    w.Write(": connected\n\n");
    using SteadyClock = std::chrono::steady_clock;
    auto nextPing = SteadyClock::now() + keepAlive;
    // The queue is polled in short steps so that a page that went away is noticed soon.
    constexpr auto kStep = std::chrono::milliseconds(250);
    for (;;) {
      auto untilPing = std::chrono::duration_cast<std::chrono::milliseconds>(nextPing - SteadyClock::now());
      auto wait = std::clamp(untilPing, std::chrono::milliseconds(0), std::chrono::milliseconds(kStep));
      if (auto msg = client->next(wait)) {
        w.Write(fmt::format("event: {}\ndata: {}\n\n", msg->Event, msg->Data));
        continue;
      }
      if (client->closed()) break;
      // A connection that failed or whose peer left is the end of the request.
      if (!w.Alive()) break;
      if (SteadyClock::now() >= nextPing) {
        w.Write(": ping\n\n");
        nextPing = SteadyClock::now() + keepAlive;
      }
    }
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->sseMu);
      auto it = self->sseClients.find(client->id);
      // Shutdown may have removed and closed it already; a queue is closed once.
      if (it != self->sseClients.end() && it->second == client) {
        self->sseClients.erase(it);
        client->close();
      }
    }
  };
  return r;
}

void Server::Broadcast(std::string_view event, const json::Value& payload) {
  std::string data = payload.is_null() ? std::string("{}") : json::Marshal(payload);
  std::lock_guard lock(sseMu);
  for (auto& [id, client] : sseClients) {
    // A full queue drops the message for that page only; it keeps later ones.
    (void)client->offer(sseMessage{std::string(event), data});
  }
}

bool Server::hasNativeNotifyClient() {
  std::lock_guard lock(sseMu);
  for (const auto& [id, client] : sseClients) {
    if (client->nativeNotify) return true;
  }
  return false;
}

void Server::sendDesktopNotification(const std::string& title, const std::string& subtitle, const std::string& body,
                                     const std::string& tab, const std::map<std::string, std::string>& extras) {
  auto pol = policy::LoadFrom(homeDir);
  // A policy that cannot be read counts as notifications on.
  if (!pol.error && !pol.policy.NotificationsEnabled) return;
  std::map<std::string, std::string> fields{{"title", title}, {"subtitle", subtitle}, {"body", body}, {"tab", tab}};
  for (const auto& [k, v] : extras) {
    if (!str::TrimSpace(v).empty()) fields[k] = v;
  }
  json::Value payload = json::Value::object();
  for (const auto& [k, v] : fields) payload[k] = v;
  Broadcast("desktop_notification", payload);
  if (hasNativeNotifyClient()) return;  // an open page shows it itself
  DesktopNotifier fn;
  {
    std::lock_guard lock(notifierMu);
    fn = notifier;
  }
  if (fn) fn(title, subtitle, body);
}

void Server::notifyStateChanged() {
  SyncTrayState();
  json::Value payload = json::Value::object();
  payload["ts"] = FormatRFC3339(now());
  Broadcast("state_changed", payload);
}

void Server::SyncTrayState() {
  auto controller = trayController();
  if (!controller) return;
  // Each store is used as far as it could be read: the tray shows what is known.
  config::Config cfg = config::LoadFrom(homeDir).config;
  policy::Policy pol = policy::LoadFrom(homeDir).policy;
  tray::State st;
  if (auto pending = policy::ListPendingSessions(homeDir)) st.PendingCount = static_cast<int>(pending->size());
  if (auto q = queue::New(homeDir)) {
    if (auto n = q->Count()) st.QueueCount = *n;
  }
  st.UploadMode = pol.UploadMode;
  st.Paused = policy::IsPaused(now(), pol);
  st.ServerOnline = !str::TrimSpace(cfg.ServerURL).empty() && !str::TrimSpace(cfg.APIKey).empty();
  st.Language = i18n::Current();
  controller->UpdateState(st);
}

void Server::bringMainWindowToFront(std::string_view tab) {
  std::string_view t = str::TrimSpace(tab);
  if (t.starts_with("#")) t.remove_prefix(1);
  json::Value payload = json::Value::object();
  payload["tab"] = std::string(t);
  Broadcast("open_window", payload);
  auto controller = trayController();
  if (!controller) return;
  std::thread([controller, url = AppURL(t)] {
    (void)controller->OpenAppWindow(url, kMainWindowWidth, kMainWindowHeight, false);
  }).detach();
}

Reply Server::handleWindowOpen(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string tab;
  if (!decodeJSONBody(req, {{"tab", &tab}})) return writeError(400, "invalid JSON body");
  bringMainWindowToFront(tab);
  json::Value v = json::Value::object();
  v["ok"] = true;
  return writeJSON(200, v);
}

}  // namespace tl::gui

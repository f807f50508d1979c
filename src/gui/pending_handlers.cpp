// The pending consent area of the local API: held sessions listed and shown, the user's answer
// applied, a consent popup closed without answer, and other processes' requests to ask the user
// (triggerLocalConsent is the one place where the desktop process starts asking).
#include <thread>

#include "base/strings.h"
#include "config/config.h"
#include "gui/consent.h"
#include "gui/server.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "policy/pending.h"
#include "policy/policy.h"
#include "queue/queue.h"
#include "uploader/uploader.h"

namespace tl::gui {
namespace {

json::Value pendingList(const std::vector<policy::PendingSession>& sessions) {
  json::Value list = json::Value::array();
  for (const auto& s : sessions) list.push_back(policy::ToJSON(s));
  return list;
}

bool validProjectDecision(const std::string& d) {
  // Compared as sent: " allow" is no decision the policy knows.
  return d.empty() || d == policy::RuleAsk || d == policy::RuleAllow || d == policy::RuleDeny;
}

}  // namespace

void Server::registerPendingRoutes(Router& mux) {
  mux.Handle("/api/local/pending", [this](const Request& r) { return handlePendingList(r); });
  mux.Handle("/api/local/pending/detail", [this](const Request& r) { return handlePendingDetail(r); });
  mux.Handle("/api/local/pending/resolve", [this](const Request& r) { return handlePendingResolve(r); });
  mux.Handle("/api/local/pending/dismiss", [this](const Request& r) { return handlePendingDismiss(r); });
  mux.Handle("/api/local/notify/consent", [this](const Request& r) { return handleNotifyConsent(r); });
}

Reply Server::handlePendingList(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  auto sessions = policy::ListPendingSessions(homeDir);
  if (!sessions) return writeError(500, sessions.error().message());
  json::Value v = json::Value::object();
  v["pending"] = pendingList(*sessions);
  return writeJSON(200, v);
}

Reply Server::handlePendingDetail(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  std::string key(str::TrimSpace(req.QueryValue("session_key")));
  if (key.empty()) return writeError(400, "session_key is required");
  auto held = policy::GetPendingSession(homeDir, key);
  if (!held) return writeError(404, held.error().message());

  // Either store may be unreadable: the page then shows the defaults.
  policy::Policy pol = policy::LoadFrom(homeDir).policy;
  auto cfg = config::LoadFileFrom(homeDir);
  std::string language = cfg.error ? std::string() : cfg.config.Language;

  json::Value v = json::Value::object();
  v["session"] = policy::ToJSON(held->session);
  if (held->events.empty()) {
    v["events"] = nullptr;
  } else {
    json::Value events = json::Value::array();
    for (const auto& e : held->events) events.push_back(model::ToJSON(e));
    v["events"] = std::move(events);
  }
  v["policy"] = policy::ToJSON(pol);
  v["language"] = language;
  v["resolved_language"] = i18n::Current();
  return writeJSON(200, v);
}

Reply Server::handlePendingResolve(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string sessionKey, projectDecision;
  bool allowSession = false;
  if (!decodeJSONBody(req, {{"session_key", &sessionKey},
                            {"allow_session", &allowSession},
                            {"project_decision", &projectDecision}})) {
    return writeError(400, "invalid JSON body");
  }
  std::string key(str::TrimSpace(sessionKey));
  if (key.empty()) return writeError(400, "session_key is required");
  if (!validProjectDecision(projectDecision)) return writeError(400, "invalid project_decision");

  auto q = queue::New(homeDir);
  if (!q) return writeError(500, q.error().message());
  const Time at = clockNow();
  policy::ResolveResult resolved;
  {
    // The Codex watcher stages held events in this process: never beside a resolution.
    std::lock_guard stageLock(pendingStageMu);
    resolved = policy::ResolvePendingSession(homeDir, key, allowSession, projectDecision, &*q, at);
  }
  if (resolved.error) {
    // The held session is gone (answered elsewhere, or never held).
    if (resolved.error->Is(platform::ErrNotExist)) return writeError(404, resolved.error->message());
    return writeError(500, resolved.error->message());
  }

  if (allowSession && resolved.enqueued > 0) {
    // The upload runs on its own under a fresh 20-second deadline: it does not depend on this
    // request, and shutdown does not wait for it (a busy or failed flush leaves the events
    // queued for the next one).
    std::thread([weak = weak_from_this(), home = homeDir, queue = *q] {
      auto loaded = config::LoadFrom(home);
      if (loaded.error || str::TrimSpace(loaded.config.ServerURL).empty()) return;
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kConsentFlushTimeout);
      (void)uploader::FlushQueue(ctx, queue, uploader::NewClient(loaded.config));
      cancel();
      if (auto self = weak.lock()) self->notifyStateChanged();
    }).detach();
  }

  auto remaining = policy::ListPendingSessions(homeDir);
  const int pendingCount = remaining ? static_cast<int>(remaining->size()) : 0;
  policy::Policy pol = policy::LoadFrom(homeDir).policy;

  json::Value event = json::Value::object();
  event["session_key"] = key;
  event["allow_session"] = allowSession;
  event["project_decision"] = projectDecision;
  Broadcast("consent_resolved", event);
  notifyStateChanged();

  json::Value v = json::Value::object();
  v["ok"] = true;
  v["enqueued_count"] = resolved.enqueued;
  v["pending_count"] = pendingCount;
  v["policy"] = policy::ToJSON(pol);
  return writeJSON(200, v);
}

Reply Server::handlePendingDismiss(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string sessionKey;
  if (!decodeJSONBody(req, {{"session_key", &sessionKey}})) return writeError(400, "invalid JSON body");
  json::Value event = json::Value::object();
  event["session_key"] = std::string(str::TrimSpace(sessionKey));
  Broadcast("consent_dismissed", event);
  json::Value v = json::Value::object();
  v["ok"] = true;
  return writeJSON(200, v);
}

Reply Server::handleNotifyConsent(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string sessionKey, title, projectPath;
  if (!decodeJSONBody(req, {{"session_key", &sessionKey}, {"title", &title}, {"project_path", &projectPath}})) {
    return writeError(400, "invalid JSON body");
  }
  if (str::TrimSpace(sessionKey).empty()) return writeError(400, "session_key is required");
  triggerLocalConsent(sessionKey, title, projectPath);
  json::Value v = json::Value::object();
  v["ok"] = true;
  return writeJSON(200, v);
}

void Server::triggerLocalConsent(const std::string& sessionKey, const std::string& title,
                                 const std::string& projectPath) {
  json::Value event = json::Value::object();
  event["session_key"] = sessionKey;
  event["title"] = title;
  event["project_path"] = projectPath;
  Broadcast("consent_requested", event);
  notifyStateChanged();
  // A slow popup must never hold the request (or the watcher) that asked for it.
  if (auto controller = trayController()) {
    std::thread([controller, sessionKey, title, projectPath] {
      controller->PopupConsent(sessionKey, title, projectPath);
    }).detach();
  }
}

}  // namespace tl::gui

// The queue and redaction area of the local API: upload the queue now, empty it, and try the
// redaction rules on a text. The local session scan's routes join this area once the scanner
// offers them.
#include "config/config.h"
#include "gui/server.h"
#include "policy/policy.h"
#include "queue/queue.h"
#include "redact/redact.h"
#include "uploader/uploader.h"

namespace tl::gui {
namespace {

constexpr std::chrono::seconds kQueueFlushDeadline{30};

}  // namespace

void Server::registerQueueRoutes(Router& mux) {
  mux.Handle("/api/local/queue/flush", [this](const Request& r) { return handleQueueFlush(r); });
  mux.Handle("/api/local/queue/clear", [this](const Request& r) { return handleQueueClear(r); });
  mux.Handle("/api/local/queue/sessions", [this](const Request& r) { return handleQueueSessions(r); });
  mux.Handle("/api/local/redact/preview", [this](const Request& r) { return handleRedactPreview(r); });
}

Reply Server::handleQueueFlush(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  const config::Config cfg = config::LoadFrom(homeDir).config;  // a load failure is ignored
  auto q = queue::New(homeDir);
  if (!q) return writeError(500, q.error().message());
  auto [ctx, cancel] = Context::WithTimeout(req.Ctx, kQueueFlushDeadline);
  const uploader::FlushResult res = uploader::FlushQueue(ctx, *q, uploader::NewClient(cfg));
  cancel();
  notifyStateChanged();
  if (res.Err) {
    // Only the uploader's own error: the reporting-server client's of the same text is another.
    if (res.Err->Is(uploader::ErrServerURLNotConfigured)) return writeError(400, res.Err->message());
    return writeError(502, res.Err->message());
  }
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["flushed"] = res.Sent;
  v["remaining"] = res.Remaining;
  v["locked_by_other"] = res.Busy;
  return writeJSON(200, v);
}

// What still waits for upload, by the scan's session key, so that the page tells a session whose
// events are queued from one the server has. Read on each call: the queue drains as it uploads.
Reply Server::handleQueueSessions(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  auto q = queue::New(homeDir);
  if (!q) return writeError(500, q.error().message());
  auto counts = q->CountBySession();
  if (!counts) return writeError(500, counts.error().message());
  json::Value sessions = json::Value::object();
  int64_t total = 0;
  for (const auto& [key, n] : *counts) {
    sessions[policy::SessionKey(key.first, key.second)] = n;
    total += n;
  }
  json::Value v = json::Value::object();
  v["sessions"] = std::move(sessions);
  v["total"] = total;
  return writeJSON(200, v);
}

Reply Server::handleQueueClear(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  auto q = queue::New(homeDir);
  if (!q) return writeError(500, q.error().message());
  // Under the flush lock, as an upload: every event reported cleared is one no upload still
  // holds, so none of them reaches the server afterwards.
  auto lock = q->TryLock();
  if (!lock) return writeError(500, lock.error().message());
  if (!lock->Acquired()) return writeError(409, "upload in progress; try again when it has finished");
  auto items = q->List();
  if (!items) return writeError(500, items.error().message());
  std::vector<std::string> paths;
  paths.reserve(items->size());
  for (const auto& item : *items) paths.push_back(item.Path);
  if (Status st = q->Remove(paths); !st) return writeError(500, st.error().message());
  lock->Unlock();
  notifyStateChanged();
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["cleared"] = items->size();
  return writeJSON(200, v);
}

Reply Server::handleRedactPreview(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string text;
  json::Value terms;  // null: absent or null
  if (!decodeJSONBody(req, {{"text", &text}, {"custom_terms", &terms}})) return writeError(400, "invalid JSON body");
  std::vector<std::string> use;
  if (!terms.is_null()) {
    // A given list, even an empty one, replaces the policy's terms.
    if (!terms.is_array()) return writeError(400, "invalid JSON body");
    for (const auto& t : terms) {
      if (t.is_null()) continue;
      if (!t.is_string()) return writeError(400, "invalid JSON body");
      use.push_back(t.get<std::string>());
    }
  } else {
    use = policy::LoadFrom(homeDir).policy.CustomRedactTerms;  // a read failure: the defaults, none
  }
  const std::string redacted = redact::TextWithTerms(text, use);
  json::Value v = json::Value::object();
  v["redacted_text"] = redacted;
  v["text"] = redacted;
  return writeJSON(200, v);
}

}  // namespace tl::gui

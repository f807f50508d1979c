// The first sync: once an account is configured, the last 30 days of local agent sessions are
// back-filled into the queue and uploaded, so the reporting server is not empty on day one.
// It runs from the first-run task of Start and after a completed sign-in; the configuration's
// initial_sync_at mark keeps it from running again once it succeeded.
#include <chrono>
#include <thread>

#include "base/strings.h"
#include "config/config.h"
#include "gui/server.h"
#include "policy/policy.h"
#include "model/event.h"
#include "queue/queue.h"
#include "sync/scan.h"
#include "uploader/uploader.h"

namespace tl::gui {
namespace {

// The upload part of the first sync; the back-fill is bounded only by the run's context.
constexpr auto kInitialFlushLimit = std::chrono::seconds(120);

std::string withoutTrailingSlash(std::string_view s) { return std::string(str::TrimRight(s, "/")); }

// Whether the configuration names an account and has no first-sync mark yet.
bool initialSyncDue(const config::LoadResult& loaded) {
  if (loaded.error) return false;
  const config::Config& c = loaded.config;
  return !str::TrimSpace(c.APIKey).empty() && !str::TrimSpace(c.ServerURL).empty() &&
         str::TrimSpace(c.InitialSyncAt).empty();
}

initialSyncStatus runningStatus() {
  initialSyncStatus s;
  s.Running = true;
  s.Days = kInitialSyncDays;
  return s;
}

}  // namespace

json::Value ToJSON(const initialSyncStatus& s) {
  json::Value v = json::Value::object();
  v["running"] = s.Running;
  v["completed"] = s.Completed;
  if (s.Days != 0) v["days"] = s.Days;
  if (s.SessionsSynced != 0) v["sessions_synced"] = s.SessionsSynced;
  if (s.EventsQueued != 0) v["events_queued"] = s.EventsQueued;
  if (s.EventsUploaded != 0) v["events_uploaded"] = s.EventsUploaded;
  if (s.RemainingQueue != 0) v["remaining_queue"] = s.RemainingQueue;
  if (!s.Error.empty()) v["error"] = s.Error;
  if (!s.CompletedAt.empty()) v["completed_at"] = s.CompletedAt;
  return v;
}

Status Server::saveConfigFile(const config::Config& cfg) {
  std::lock_guard lock(configMu);
  return config::Save(homeDir, cfg);
}

void Server::setInitialBackfill(initialBackfillFunc fn) {
  std::lock_guard lock(initialSyncMu);
  initialBackfill = std::move(fn);
}

initialSyncStatus Server::getInitialSyncStatus() {
  std::lock_guard lock(initialSyncMu);
  return initialSync;
}

void Server::triggerInitialSyncAsync(const Context& ctx) {
  if (ctx.Done()) return;
  if (!initialSyncDue(config::LoadFrom(homeDir))) return;
  bgWG.Add();
  std::thread([self = shared_from_this(), ctx] {
    (void)self->runInitialSyncIfNeeded(ctx);
    self->bgWG.Done();
  }).detach();
}

std::pair<initialSyncStatus, bool> Server::runInitialSyncIfNeeded(const Context& ctx) {
  if (ctx.Done()) return {getInitialSyncStatus(), false};
  const config::LoadResult loaded = config::LoadFrom(homeDir);
  if (!initialSyncDue(loaded)) return {getInitialSyncStatus(), false};
  const config::Config cfg = loaded.config;

  // A policy that cannot be read gives the defaults, whose front end is off.
  auto polLoad = policy::LoadFrom(homeDir);
  const policy::Policy pol = polLoad.error ? policy::Policy{} : polLoad.policy;
  if (pol.FrontendEnabled && (pol.UploadMode == policy::ModeManual || policy::IsPaused(now(), pol))) {
    return {getInitialSyncStatus(), false};
  }

  initialBackfillFunc backfillFn;
  {
    std::lock_guard lock(initialSyncMu);
    // A build without a back-fill starts no run, so no mark claims a sync that never happened.
    if (!initialBackfill || initialSync.Running) return {initialSync, false};
    backfillFn = initialBackfill;
    initialSync = runningStatus();
  }
  json::Value started = json::Value::object();
  started["days"] = kInitialSyncDays;
  Broadcast("initial_sync_started", started);

  initialBackfillRequest req;
  req.HomeDir = homeDir;
  req.UserHome = userHome;
  req.Config = cfg;
  req.Days = kInitialSyncDays;
  req.Now = now;
  req.AllowedOnly = pol.FrontendEnabled && pol.UploadMode != policy::ModeAuto;
  const initialBackfillResult backfill = backfillFn(ctx, req);

  int uploaded = 0;
  int remaining = 0;
  std::string flushError;
  if (!backfill.Err && backfill.EventsQueued > 0) {
    auto q = queue::New(homeDir);
    if (!q) {
      flushError = q.error().message();
    } else {
      auto [fctx, cancel] = Context::WithTimeout(ctx, kInitialFlushLimit);
      // A flush that finds another upload holding the lock sends nothing and is no error: the
      // queued events go with that upload or the next one.
      uploader::FlushResult fr = uploader::FlushQueue(fctx, *q, uploader::NewClient(cfg));
      cancel();
      uploaded = fr.Sent;
      remaining = fr.Remaining;
      if (fr.Err && !fr.Busy) flushError = fr.Err->message();
    }
  }

  if (!backfill.Err && !ctx.Done()) {
    // The mark is only earned for the account and server the run started with: a sign-in to
    // another one during the run leaves it for that account's own first sync.
    std::lock_guard lock(configMu);
    const config::LoadResult again = config::LoadFrom(homeDir);
    if (!again.error && again.config.APIKey == cfg.APIKey &&
        withoutTrailingSlash(again.config.ServerURL) == withoutTrailingSlash(cfg.ServerURL)) {
      // The file's own record with only the mark changed: a key or address given by the
      // environment never ends up written into config.json.
      const config::LoadResult file = config::LoadFileFrom(homeDir);
      if (!file.error) {
        config::Config mark = file.config;
        mark.InitialSyncAt = FormatRFC3339(now());
        (void)config::Save(homeDir, mark);
      }
    }
  }

  initialSyncStatus result;
  result.Completed = !backfill.Err;
  result.Days = kInitialSyncDays;
  result.SessionsSynced = backfill.SessionsScanned;
  result.EventsQueued = backfill.EventsQueued;
  result.EventsUploaded = uploaded;
  result.RemainingQueue = remaining;
  result.Error = backfill.Err ? backfill.Err->message() : flushError;
  result.CompletedAt = FormatRFC3339(now());
  {
    std::lock_guard lock(initialSyncMu);
    initialSync = result;
  }
  Broadcast("initial_sync_done", ToJSON(result));
  notifyStateChanged();
  return {result, true};
}

namespace {

// The back-fill of the first sync. In mode "auto" (or with the front end off) every eligible
// session of the window is queued. Otherwise only the sessions the consent policy already
// allows, by a stored "allow" decision or an "allow" project rule: those the hook would have
// uploaded too. The rest stay for the consent flow and the Sessions tab, and a session held
// for consent right now is never uploaded behind the user's back.
initialBackfillResult localSessionBackfill(const Context&, const initialBackfillRequest& req) {
  sync::SyncAllOptions all;
  all.HomeDir = req.HomeDir;
  all.UserHome = req.UserHome;
  all.Config = req.Config;
  all.Days = req.Days;
  all.Now = req.Now;
  initialBackfillResult out;
  auto finish = [&out](const std::pair<sync::Summary, std::optional<Error>>& r) {
    out.SessionsScanned = r.first.SessionsScanned;
    out.EventsQueued = r.first.EventsQueued;
    out.Err = r.second;
    return out;
  };
  if (!req.AllowedOnly) return finish(sync::SyncAllLocalSessions(all));

  auto loaded = policy::LoadFrom(req.HomeDir);
  if (loaded.error) {
    out.Err = loaded.error;
    return out;
  }
  sync::ScanOptions scan = all;
  for (const auto& a : model::AllAgents()) {
    if (!loaded.policy.IsAgentDisabled(a)) scan.Targets.push_back(a);
  }
  if (scan.Targets.empty()) return out;
  auto scanned = sync::ScanLocalSessions(scan);
  if (!scanned) {
    out.Err = scanned.error();
    return out;
  }
  sync::SelectiveSyncOptions chosen;
  static_cast<sync::ScanOptions&>(chosen) = scan;
  for (const auto& item : scanned->Sessions) {
    if (item.PolicyDecision == policy::RuleAllow && item.TurnCount > 0 && item.SyncStatus != "synced") {
      chosen.SessionKeys.push_back(item.SessionKey);
    }
  }
  if (chosen.SessionKeys.empty()) return out;
  return finish(sync::SyncSelectedSessions(chosen));
}

}  // namespace

initialBackfillFunc defaultInitialBackfill() { return localSessionBackfill; }

}  // namespace tl::gui

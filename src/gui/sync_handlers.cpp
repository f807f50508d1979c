// The local session routes of the API: scan a window of days, preview one session as it would
// be uploaded, and back-fill chosen sessions into the queue and upload them. The page starts
// the same scan from several places at once, so identical scans that overlap share one run.
#include <thread>

#include "base/strings.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "gui/server.h"
#include "installer/installer.h"
#include "installer/targets.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "policy/policy.h"
#include "queue/queue.h"
#include "uploader/uploader.h"

namespace tl::gui {
namespace {

constexpr int kPreviewDays = 3650;  // a ten-year window: the scanner narrows it to the keys
constexpr std::chrono::seconds kSyncFlushDeadline{30};
constexpr std::chrono::milliseconds kScanMemoryQuiet{3000};

// Custom terms of a body member: null or absent means the policy's, a list (even empty) itself.
Result<sync::CustomTermList> termsOf(const json::Value& v) {
  if (v.is_null()) return sync::CustomTermList{};
  if (!v.is_array()) return Fail(Error("custom_terms is not a list"));
  std::vector<std::string> out;
  for (const auto& t : v) {
    if (t.is_null()) continue;
    if (!t.is_string()) return Fail(Error("custom_terms holds a non-text"));
    out.push_back(t.get<std::string>());
  }
  return sync::CustomTermList{std::move(out)};
}

// An offset member of the body: nullopt when absent or null; an error when not an integer.
Result<std::optional<int64_t>> offsetOf(const json::Value& v) {
  if (v.is_null()) return std::optional<int64_t>{};
  if (!v.is_number_integer()) return Fail(Error("offset is not an integer"));
  return std::optional<int64_t>{v.get<int64_t>()};
}

}  // namespace

std::string scanSingleflightKey(const sync::ScanOptions& o) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", str::TrimSpace(o.StartDate), str::TrimSpace(o.EndDate), o.Days,
                     o.TzOffsetMin, str::Join(o.Targets, ","), o.SkipLocalScan ? "true" : "false",
                     str::TrimSpace(o.Query), str::TrimSpace(o.Project));
}

void Server::registerSyncRoutes(Router& mux) {
  mux.Handle("/api/local/sync/scan", [this](const Request& r) { return handleSyncScan(r); });
  mux.Handle("/api/local/sync/preview", [this](const Request& r) { return handleSyncPreview(r); });
  mux.Handle("/api/local/sync/run", [this](const Request& r) { return handleSyncRun(r); });
}

void Server::SetScanFunc(std::function<Result<sync::ScanResult>(const sync::ScanOptions&)> scan) {
  std::lock_guard lk(scanInflightMu);
  scanFunc = std::move(scan);
}

template <typename T>
Result<T> Server::shareScan(const Context& ctx, const std::string& key, Result<T> inflightScan::*slot,
                            const std::function<Result<T>()>& run) {
  std::shared_ptr<inflightScan> entry;
  bool first = false;
  {
    std::lock_guard lk(scanInflightMu);
    auto it = scanInflight.find(key);
    if (it != scanInflight.end()) {
      entry = it->second;
      ++entry->waiters;
    } else {
      entry = std::make_shared<inflightScan>();
      scanInflight.emplace(key, entry);
      first = true;
    }
  }
  if (!first) {
    std::unique_lock lk(entry->mu);
    while (!entry->done) {
      if (ctx.Done()) return Fail(ctx.Err().value_or(Error("context canceled")));
      entry->cv.wait_for(lk, std::chrono::milliseconds(20));
    }
    return (*entry).*slot;
  }
  // The scan runs to its end even when its first caller has gone: others may wait on it.
  Result<T> res = run();
  int waiters = 0;
  {
    // Once the entry is out of the map no caller can join it, so the count is final.
    std::lock_guard lk(scanInflightMu);
    scanInflight.erase(key);
    waiters = entry->waiters;
  }
  {
    // Callers that waited for the scan share its answer.
    std::lock_guard lk(entry->mu);
    if (waiters > 0) (*entry).*slot = res;
    entry->done = true;
  }
  entry->cv.notify_all();
  return res;
}

std::function<Result<sync::ScanResult>(const sync::ScanOptions&)> Server::currentScanFunc() {
  std::lock_guard lk(scanInflightMu);
  return scanFunc;
}

Result<sync::ScanResult> Server::runScanSingleflight(const Context& ctx, const sync::ScanOptions& opts) {
  std::function<Result<sync::ScanResult>()> run = [this, &opts]() -> Result<sync::ScanResult> {
    auto scan = currentScanFunc();
    return scan ? scan(opts) : sync::ScanLocalSessions(opts);
  };
  return shareScan(ctx, scanSingleflightKey(opts), &inflightScan::res, run);
}

Result<sync::ScanAnswerPtr> Server::runScanTextSingleflight(const Context& ctx, const sync::ScanOptions& opts) {
  std::function<Result<sync::ScanAnswerPtr>()> run = [this, &opts]() -> Result<sync::ScanAnswerPtr> {
    auto scan = currentScanFunc();
    if (!scan) return sync::ScanLocalSessionsAnswer(opts);
    auto r = scan(opts);
    if (!r) return Fail(r.error());
    std::string text;
    sync::AppendScanResultJSON(text, *r);
    return std::make_shared<const sync::ScanAnswer>(std::move(text));
  };
  return shareScan(ctx, "text|" + scanSingleflightKey(opts), &inflightScan::text, run);
}

Reply Server::handleSyncScan(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  int64_t days = 0;
  std::string start, end, query, project;
  json::Value tzOffset, tzOffsetMin;
  std::vector<std::string> targets;
  if (!decodeJSONBody(req, {{"days", &days},
                            {"start_date", &start},
                            {"end_date", &end},
                            {"tz_offset", &tzOffset},
                            {"tz_offset_min", &tzOffsetMin},
                            {"targets", &targets},
                            {"query", &query},
                            {"project", &project}})) {
    return writeError(400, "invalid JSON body");
  }
  auto fromMin = offsetOf(tzOffsetMin);
  auto fromOffset = offsetOf(tzOffset);
  if (!fromMin || !fromOffset) return writeError(400, "invalid JSON body");
  int64_t offset = 0;
  if (*fromMin) {
    offset = **fromMin;
  } else if (*fromOffset) {
    offset = **fromOffset;
  } else if (auto q = parseQueryTzOffset(req)) {
    offset = *q;
  }

  const policy::Policy pol = policy::LoadFrom(homeDir).policy;  // a read failure: the defaults
  std::vector<std::string> scanTargets;
  bool skip = false;
  if (!targets.empty()) {
    auto parsed = installer::ParseTargets(str::Join(targets, ","));
    if (!parsed) return writeError(400, parsed.error().message());
    scanTargets = *parsed;
  } else {
    installer::InstallerOptions io = installerOptions(installer::AllTargets());
    io.SkipAppDiscovery = true;
    if (auto items = installer::Doctor(io)) {
      bool anyDisabled = false;
      for (const auto& item : *items) {
        if (pol.IsAgentDisabled(item.Target)) {
          anyDisabled = true;
          continue;
        }
        if (item.Installed) scanTargets.push_back(item.Target);
      }
      skip = scanTargets.empty() && anyDisabled;
    }
  }

  sync::ScanOptions opts;
  opts.HomeDir = homeDir;
  opts.UserHome = userHome;
  opts.Config = config::LoadFrom(homeDir).config;  // a load failure is ignored
  opts.Days = static_cast<int>(std::clamp<int64_t>(days, INT32_MIN, INT32_MAX));
  opts.StartDate = start;
  opts.EndDate = end;
  opts.TzOffsetMin = static_cast<int>(std::clamp<int64_t>(offset, INT32_MIN, INT32_MAX));
  opts.Targets = scanTargets;
  opts.SkipLocalScan = skip;
  opts.Query = query;
  opts.Project = project;
  opts.Now = now;

  // The memory the scan's tasks freed goes back a few seconds after the reply is gone (sent, or
  // dropped), unless another scan comes first: the caller does not wait for it, and the page's
  // scans close behind each other do not fault the same pages in again.
  std::shared_ptr<void> releaseAfter(nullptr, [](void*) { sync::ReleaseScanMemoryAfter(kScanMemoryQuiet); });
  auto res = runScanTextSingleflight(req.Ctx, opts);
  if (!res) {
    // The caller has gone: whatever is answered reaches nobody.
    if (req.Ctx.Done()) return Reply{503, {}, "", nullptr};
    return writeError(400, res.error().message());
  }
  Reply reply;
  reply.Status = 200;
  reply.SetHeader("Content-Type", "application/json; charset=utf-8");
  reply.SetHeader("Cache-Control", "no-store");
  // Written out from its pieces, with the closing newline: the answer is never copied whole.
  sync::ScanAnswerPtr answer = std::move(*res);
  reply.StreamLength = static_cast<int64_t>(answer->Size()) + 1;
  reply.Stream = [answer, releaseAfter](StreamWriter& w) {
    if (answer->WriteTo([&w](std::string_view piece) { return w.Write(piece); })) w.Write("\n");
  };
  return reply;
}

Reply Server::handleSyncPreview(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string key;
  json::Value terms;
  if (!decodeJSONBody(req, {{"session_key", &key}, {"custom_terms", &terms}})) {
    return writeError(400, "invalid JSON body");
  }
  auto custom = termsOf(terms);
  if (!custom) return writeError(400, "invalid JSON body");
  if (str::TrimSpace(key).empty()) return writeError(400, "session_key is required");
  sync::ScanOptions opts;
  opts.HomeDir = homeDir;
  opts.UserHome = userHome;
  opts.Config = config::LoadFrom(homeDir).config;
  opts.Days = kPreviewDays;
  opts.Now = now;
  auto preview = sync::PreviewLocalSession(key, *custom, opts);
  if (!preview) {
    if (preview.error().Is(platform::ErrNotExist)) return writeError(404, preview.error().message());
    return writeError(400, preview.error().message());
  }
  return writeJSON(200, sync::ToJSON(*preview));
}

Reply Server::handleSyncRun(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::vector<std::string> keys;
  json::Value flush, terms;
  if (!decodeJSONBody(req, {{"session_keys", &keys}, {"flush", &flush}, {"custom_terms", &terms}})) {
    return writeError(400, "invalid JSON body");
  }
  auto custom = termsOf(terms);
  if (!custom || !(flush.is_null() || flush.is_boolean())) return writeError(400, "invalid JSON body");
  if (keys.empty()) return writeError(400, "session_keys must not be empty");
  const config::Config cfg = config::LoadFrom(homeDir).config;

  sync::SelectiveSyncOptions opts;
  opts.HomeDir = homeDir;
  opts.UserHome = userHome;
  opts.Config = cfg;
  opts.Days = kPreviewDays;
  opts.Now = now;
  opts.SessionKeys = keys;
  opts.CustomTerms = *custom;
  auto [summary, err] = sync::SyncSelectedSessions(opts);
  if (err && err->Is(sync::ErrNothingQueued)) {
    // Events were due and none reached the queue (a queue folder that cannot be written): a
    // failure, in the page's own words, not a sync of nothing.
    std::string msg = i18n::Pickf("无法将事件加入上传队列：{}", "Could not add the events to the upload queue: {}",
                                  err->message());
    notifyStateChanged();
    json::Value v = json::Value::object();
    v["ok"] = false;
    v["error"] = msg;
    v["scanned_sessions"] = summary.SessionsScanned;
    v["parsed_events"] = summary.TurnsParsed;
    v["enqueued_events"] = 0;
    v["flushed_events"] = 0;
    v["remaining_queue"] = 0;
    // The tab reads this member for the run's failure.
    v["flush_error"] = msg;
    v["summary"] = sync::ToJSON(summary);
    return writeJSON(200, v);
  }
  if (err) return writeError(500, err->message());

  int flushed = 0, remaining = 0;
  std::string flushError;
  const bool wantFlush = flush.is_null() || flush.get<bool>();
  if (wantFlush && summary.EventsQueued > 0 && !str::TrimSpace(cfg.ServerURL).empty()) {
    if (auto q = queue::New(homeDir)) {
      auto [ctx, cancel] = Context::WithTimeout(req.Ctx, kSyncFlushDeadline);
      const uploader::FlushResult res = uploader::FlushQueue(ctx, *q, uploader::NewClient(cfg));
      cancel();
      flushed = res.Sent;
      remaining = res.Remaining;
      if (res.Err) flushError = res.Err->message();
    }
  }
  notifyStateChanged();
  json::Value v = json::Value::object();
  v["ok"] = flushError.empty();
  v["scanned_sessions"] = summary.SessionsScanned;
  v["parsed_events"] = summary.TurnsParsed;
  v["enqueued_events"] = summary.EventsQueued;
  v["flushed_events"] = flushed;
  v["remaining_queue"] = remaining;
  v["flush_error"] = flushError;
  v["summary"] = sync::ToJSON(summary);
  return writeJSON(200, v);
}

}  // namespace tl::gui

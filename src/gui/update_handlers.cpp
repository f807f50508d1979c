// The self-update routes: check (with the matching release note), apply (the one background
// job, its progress broadcast as "app_update_progress"), and open-download.
#include <thread>

#include "base/strings.h"
#include "config/config.h"
#include "gui/server.h"
#include "gui/update_manager.h"
#include "i18n/i18n.h"
#include "platform/url_opener.h"

namespace tl::gui {

json::Value ToJSON(const releaseNoteItem& n) {
  json::Value v = json::Value::object();
  v["version"] = n.version;
  v["date"] = n.date;
  v["tag"] = n.tag;
  v["summary"] = n.summary;
  if (n.highlights) {
    json::Value list = json::Value::array();
    for (const auto& h : *n.highlights) {
      json::Value item = json::Value::object();
      item["type"] = h.type;
      item["text"] = h.text;
      list.push_back(item);
    }
    v["highlights"] = list;
  } else {
    v["highlights"] = nullptr;
  }
  return v;
}

updateManager::Snapshot updateManager::snapshot() {
  std::lock_guard lock(mu);
  return Snapshot{inProgress, progress, lastCheck};
}

void updateManager::setProgress(const updater::UpdateProgress& p) {
  std::lock_guard lock(mu);
  progress = p;
}

std::shared_ptr<updateManager> newUpdateManager(Server* srv) {
  auto m = std::make_shared<updateManager>();
  m->srv = srv;
  return m;
}

std::string normalizeReleaseVersion(std::string_view v) {
  std::string s = str::ToLower(str::TrimSpace(v));
  if (s.starts_with("v")) s.erase(0, 1);
  return s;
}

std::optional<releaseNoteItem> fetchMatchingReleaseNote(const Context& ctx, updater::HttpClientPtr client,
                                                        std::string_view serverURL, std::string_view version) {
  const std::string base(str::TrimRight(str::TrimSpace(serverURL), "/"));
  const std::string want = normalizeReleaseVersion(version);
  if (base.empty() || want.empty()) return std::nullopt;
  if (!client) {
    platform::HttpClientOptions o;
    o.Timeout = std::chrono::seconds(3);
    client = std::make_shared<platform::HttpClient>(o);
  }
  auto [c, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(3));
  platform::HttpRequest req;
  req.URL = base + "/api/release-notes";
  req.Headers = {{"Accept", "application/json"}};
  req.MaxBody = size_t{4} << 20;
  auto resp = client->Do(c, req);
  cancel();
  if (!resp || resp->Status != 200 || resp->Truncated) return std::nullopt;
  auto doc = json::Parse(resp->Body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* releases = json::Find(*doc, "releases");
  if (!releases || !releases->is_array()) return std::nullopt;
  for (const auto& item : *releases) {
    if (!item.is_object()) continue;
    releaseNoteItem n{json::GetString(item, "version"), json::GetString(item, "date"), json::GetString(item, "tag"),
                      json::GetString(item, "summary"), std::nullopt};
    if (const json::Value* hl = json::Find(item, "highlights"); hl && hl->is_array()) {
      std::vector<releaseNoteHighlight> list;
      for (const auto& h : *hl) list.push_back({json::GetString(h, "type"), json::GetString(h, "text")});
      n.highlights = std::move(list);
    }
    if (normalizeReleaseVersion(n.version) == want || normalizeReleaseVersion(n.tag) == want) return n;
  }
  return std::nullopt;
}

void Server::registerUpdateRoutes(Router& mux) {
  updater = newUpdateManager(this);
  mux.Handle("/api/local/update/check", [this](const Request& r) { return handleUpdateCheck(r); });
  mux.Handle("/api/local/update/apply", [this](const Request& r) { return handleUpdateApply(r); });
  mux.Handle("/api/local/update/open-download", [this](const Request& r) { return handleUpdateOpenDownload(r); });
}

std::string Server::updateServerURL() const {
  auto loaded = config::LoadFrom(homeDir);
  std::string url(str::TrimSpace(loaded.config.ServerURL));
  if (url.empty()) url = std::string(str::TrimSpace(config::DefaultServerURL()));
  return url;
}

Reply Server::handleUpdateCheck(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  if (!updater) return writeError(500, "updater unavailable");
  const std::string server = updateServerURL();
  // Nothing to ask yet: a plain reason rather than a failed fetch of a relative address.
  if (server.empty()) {
    return writeError(409, i18n::Pick("尚未设置服务端地址，设置后即可检查更新",
                                      "No server URL is set; set one to check for updates."));
  }
  updater::HttpClientPtr client = updater->httpClient;
  auto checked = updater->check(req.Ctx, server, version, client);
  if (checked.error) return writeError(502, checked.error->message());
  const auto& r = checked.result;
  std::string noteVersion = r.HasUpdate && !str::TrimSpace(r.RemoteVersion).empty() ? r.RemoteVersion : r.CurrentVersion;
  auto note = fetchMatchingReleaseNote(req.Ctx, client, server, noteVersion);
  bool running = false;
  updater::UpdateProgress progress;
  {
    std::lock_guard lock(updater->mu);
    updater->lastCheck = r;
    running = updater->inProgress;
    progress = updater->progress;
  }
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["check"] = updater::ToJSON(r);
  v["in_progress"] = running;
  v["progress"] = updater::ToJSON(progress);
  if (note) v["release_notes"] = ToJSON(*note);
  return writeJSON(200, v);
}

Reply Server::handleUpdateApply(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  if (!updater) return writeError(500, "updater unavailable");
  bool force = false;
  (void)decodeJSONBody(req, {{"force", &force}});
  std::shared_ptr<updateManager> m = updater;
  updater::HttpClientPtr client;
  {
    std::lock_guard lock(m->mu);
    if (m->inProgress) {
      json::Value v = json::Value::object();
      v["ok"] = true;
      v["started"] = false;
      v["in_progress"] = true;
      v["progress"] = updater::ToJSON(m->progress);
      return writeJSON(200, v);
    }
    m->inProgress = true;
    m->progress = updater::UpdateProgress{"checking", 0, 0, 0, i18n::Pick("正在准备更新...", "Preparing update..."),
                                          "", "", false};
    client = m->httpClient;
  }
  const std::string server = updateServerURL();
  // The job outlives neither the manager nor its server by reference: it holds the manager and
  // only a weak reference to the server, whose shutdown it must not delay.
  std::weak_ptr<Server> weak = weak_from_this();
  updater::DesktopUpdateOptions opts;
  opts.ServerURL = server;
  opts.CurrentVersion = version;
  opts.UserHome = userHome;
  opts.HomeDir = homeDir;
  opts.Force = force;
  opts.HTTPClient = client;
  opts.OnProgress = [m, weak](const updater::UpdateProgress& p) {
    m->setProgress(p);
    // A failure is announced once, when the job has ended (below), with its final record.
    if (p.Status == "error") return;
    if (auto s = weak.lock()) s->Broadcast("app_update_progress", updater::ToJSON(p));
  };
  std::function<void()> quit = onQuit;
  std::thread([m, weak, opts = std::move(opts), quit, home = homeDir, tok = token] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(360));
    updater::updateOutcome out;
    try {
      out = m->apply(ctx, opts);
    } catch (const std::exception& e) {
      out.error = Error(e.what());
    }
    cancel();
    std::optional<updater::UpdateProgress> failed;
    {
      std::lock_guard lock(m->mu);
      m->inProgress = false;
      if (!str::TrimSpace(out.result.Check.Platform).empty()) m->lastCheck = out.result.Check;
      if (out.error) {
        m->progress = updater::UpdateProgress{"error", 0, 0, 0, out.error->message(), out.result.Check.RemoteVersion,
                                              out.error->message(), false};
        failed = m->progress;
      }
    }
    if (failed) {
      if (auto s = weak.lock()) s->Broadcast("app_update_progress", updater::ToJSON(*failed));
      return;
    }
    if (out.result.RelaunchScheduled && !out.result.ManualRequired && quit) {
      // The new build starts in a moment and hands itself over to any running instance of its
      // version that gui.json names; this one is going, so it stops naming itself now rather
      // than when its quit gets round to it (on a busy machine that can be after the new start,
      // which would then hand over to a dying process and leave no app running).
      RemoveGUIConfig(home, tok);
      std::this_thread::sleep_for(m->quitDelay);
      quit();
    }
  }).detach();
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["started"] = true;
  v["in_progress"] = true;
  return writeJSON(200, v);
}

Reply Server::handleUpdateOpenDownload(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string url;
  (void)decodeJSONBody(req, {{"url", &url}});
  url = std::string(str::TrimSpace(url));
  if (url.empty() && updater) {
    if (auto snap = updater->snapshot(); snap.lastCheck) url = snap.lastCheck->DownloadURL;
  }
  if (url.empty()) url = std::string(str::TrimRight(updateServerURL(), "/"));
  // The scheme as a URL parser reads it: letters, digits, "+", "-", "." before the first ":".
  std::string scheme;
  if (size_t colon = url.find(':'); colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    std::string_view cand(url.data(), colon);
    if (cand.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == std::string_view::npos) {
      scheme = str::ToLowerASCII(cand);
    }
  }
  if (scheme != "http" && scheme != "https") {
    return writeError(400, fmt::format("unsupported url scheme {}", str::Quote(scheme)));
  }
  // The opener hands the text to the system; only a plain absolute http(s) URL goes there.
  if (auto st = platform::CheckOpenableURL(url); !st) return writeError(400, st.error().message());
  Status opened = openBrowser ? openBrowser(url) : platform::OpenURL(url);
  if (!opened) return writeError(500, opened.error().message());
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["url"] = url;
  return writeJSON(200, v);
}

}  // namespace tl::gui

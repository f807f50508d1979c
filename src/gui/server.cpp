// The Server record and its lifecycle: NewServer, Start, Shutdown and the addresses it hands out.
#include "gui/server.h"

#include "base/strings.h"
#include "base/url.h"
#include "config/config.h"
#include "gui/assistant_manager.h"
#include "gui/embedded_web.h"
#include "gui/process_id.h"
#include "gui/server_http.h"
#include "i18n/i18n.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "assistant/notify.h"
#include "platform/notify.h"

namespace tl::gui {
namespace {

// The port of a listen address "host:port"; only loopback hosts are accepted, because the
// server is reachable by every local process and must never be by another machine.
Result<int> listenPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("listen tcp {}: missing port in address", addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view portText = addr.substr(colon + 1);
  if (!host.empty() && !isLoopbackHost(host)) {
    return Fail(Errorf("listen tcp {}: the Control Center listens on 127.0.0.1 only", addr));
  }
  int64_t port = 0;
  if (portText.empty()) return 0;
  if (!str::ParseInt64(portText, port) || port < 0 || port > 65535) {
    return Fail(Errorf("listen tcp {}: invalid port", addr));
  }
  return static_cast<int>(port);
}

// The assistant's desktop notifier (a balloon on Windows, the platform notifier elsewhere).
void defaultNotifier(const std::string& title, const std::string& subtitle, const std::string& body) {
  assistant::NotifyDesktop(title, subtitle, body);
}

}  // namespace

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

bool WaitGroup::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (count_ > 0) {
    if (ctx.Done()) return false;
    // Contexts have no wake-up hook; a short step bounds how late the deadline is seen.
    auto step = std::min<Context::Clock::duration>(ctx.Remaining(), std::chrono::milliseconds(20));
    cv_.wait_for(lock, step);
  }
  return true;
}

Server::Server(const ServerOptions& o) {
  token = std::string(str::TrimSpace(o.Token));
  if (token.empty()) token = generateLocalToken();
  addr = std::string(str::TrimSpace(o.Addr));
  if (addr.empty()) addr = kDefaultAddr;
  userHome = std::string(str::TrimSpace(o.UserHome));
  if (userHome.empty()) {
    if (auto h = platform::UserHomeDir()) userHome = *h;
  }
  version = std::string(str::TrimSpace(o.Version));
  if (version.empty()) version = kDefaultVersion;
  homeDir = std::string(str::TrimSpace(o.HomeDir));
  tray = o.Tray;
  autoStartCommand = std::string(str::TrimSpace(o.AutoStartCommand));
  autoStartArgs = o.AutoStartArgs;
  openBrowser = o.OpenBrowser;
  onQuit = o.OnQuit;
  now = o.Now ? o.Now : Clock([] { return tl::Now(); });
  skipPersist = o.SkipPersist;
  ingestKeyPrefix = o.IngestKeyPrefix ? *o.IngestKeyPrefix : DefaultIngestKeyPrefix();
  executable = std::string(str::TrimSpace(o.Executable));
  notifier = defaultNotifier;
}

Result<std::shared_ptr<Server>> Server::NewServer(const ServerOptions& options) {
  if (web::Files().empty()) return Fail(Error("the compiled-in web files are missing"));
  std::shared_ptr<Server> s(new Server(options));
  std::string_view lang = str::TrimSpace(options.Language);
  if (!lang.empty()) {
    i18n::SetPreference(lang);
  } else {
    config::SyncFromConfig(s->homeDir);
  }
  s->assistant = std::make_shared<assistantManager>(s.get());
  s->buildMux();
  return s;
}

Server::~Server() {
  bool wasStarted = false;
  {
    std::lock_guard lock(mu);
    wasStarted = started;
  }
  if (wasStarted) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
    (void)Shutdown(ctx);
    cancel();
  }
  std::vector<std::thread> own;
  {
    std::lock_guard lock(threadsMu);
    own.swap(threads);
  }
  // The last reference may drop on one of our own threads or on a worker of the HTTP server;
  // joining there would wait for itself, so such threads are left to end on their own.
  bool mayJoin = !OnHTTPWorker();
  for (auto& t : own) {
    if (!t.joinable()) continue;
    if (mayJoin && t.get_id() != std::this_thread::get_id()) {
      t.join();
    } else {
      t.detach();
    }
  }
}

std::string Server::URL() const {
  std::lock_guard lock(mu);
  return baseURL;
}

int Server::Port() const {
  std::lock_guard lock(mu);
  return port;
}

std::string Server::AppURL(std::string_view tab) const {
  std::string base = URL();
  if (base.empty()) return "";
  std::string out = base + "/?" + std::string(kLaunchQuery) + "=" + newLaunchCode();
  std::string_view t = str::TrimSpace(tab);
  if (t.starts_with("#")) t.remove_prefix(1);
  // Percent-encoded: the address reaches a browser's command line and the system URL opener,
  // which read it as raw text. Every tab name the page knows is unchanged by it.
  if (!t.empty()) out += "#" + url::FragmentEscape(t);
  return out;
}

std::string Server::ConsentURL(std::string_view sessionKey) const {
  std::string base = URL();
  if (base.empty()) return "";
  return base + "/?" + std::string(kLaunchQuery) + "=" + newLaunchCode() + "&view=consent&session_key=" +
         platform::QueryEscape(sessionKey);
}

void Server::SetTray(std::shared_ptr<tray::Controller> controller) {
  std::lock_guard lock(mu);
  tray = std::move(controller);
}

std::shared_ptr<tray::Controller> Server::trayController() const {
  std::lock_guard lock(mu);
  return tray;
}

Context Server::lifecycleContext() const {
  std::lock_guard lock(mu);
  return lifecycleCtx;
}

void Server::SetDesktopNotifier(DesktopNotifier fn) {
  std::lock_guard lock(notifierMu);
  notifier = std::move(fn);
}

Status Server::Start(const Context& ctx) {
  auto wantPort = listenPort(addr);
  if (!wantPort) return Fail(wantPort.error());
  auto host = std::make_shared<HTTPHost>(weak_from_this());
  auto bound = host->Listen(*wantPort);
  if (!bound) return Fail(bound.error());

  // Background work and request contexts end with the given context, or at Shutdown, whichever
  // comes first: nothing the server started outlives it.
  auto [life, cancel] = Context::WithCancel(ctx);
  std::string url = fmt::format("http://127.0.0.1:{}", *bound);
  {
    std::lock_guard lock(mu);
    lifecycleCtx = life;
    lifecycleCancel = cancel;
    httpSrv = host;
    port = *bound;
    baseURL = url;
    started = true;
  }

  if (!skipPersist) {
    // Without gui.json other processes cannot find this server; it still runs.
    (void)SaveGUIConfig(homeDir, CurrentProcessID(), *bound, url, token, version, FormatRFC3339(now()));
  }

  std::lock_guard lock(threadsMu);
  threads.emplace_back([host] { host->Serve(); });
  // When the context ends, the server shuts itself down.
  threads.emplace_back([weak = weak_from_this(), life = life] {
    while (!life.WaitFor(std::chrono::hours(1))) {
    }
    if (auto self = weak.lock()) {
      auto [sctx, scancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
      (void)self->Shutdown(sctx);
      scancel();
    }
  });
  if (!skipPersist) startBackgroundTasks(life);
  SyncTrayState();
  return {};
}

void Server::startBackgroundTasks(const Context& ctx) {
  // Each background area starts its task here with ctx (the first-run connection and initial
  // sync counted in bgWG, the Codex watcher, the relay poller and the assistant's scheduler).
  // Called by Start with threadsMu held.
  // The first-run task: connect the detected agents once (the initial sync joins this task).
  bgWG.Add();
  threads.emplace_back([self = shared_from_this(), ctx] {
    (void)self->ensureInitialAutoConnect();
    // Then the first sync of 30 days, when an account is configured and it has not run yet.
    (void)self->runInitialSyncIfNeeded(ctx);
    self->bgWG.Done();
  });
  startCodexWatcher(ctx);
  startRelayPoller(ctx);
  // No run exists yet: answers an earlier process left "streaming" never finish.
  if (assistant) {
    assistant->failInterruptedAnswers();
    // Nor can a temporary MCP file of an hour ago belong to a run of this process.
    assistant::SweepStaleMCPConfigFiles(assistant->dataHome());
    assistant->failInterruptedReports();
    assistant->startScheduler(ctx);
  }
}

void Server::startRunTask(std::function<void()> task) {
  bgWG.Add();
  std::thread([self = shared_from_this(), task = std::move(task)] {
    struct Done {
      Server* s;
      ~Done() { s->bgWG.Done(); }
    } done{self.get()};
    task();
  }).detach();
}

Status Server::Shutdown(const Context& ctx) {
  // Close every event stream first, so no stream holds the HTTP server open.
  {
    std::lock_guard lock(sseMu);
    for (auto& [id, client] : sseClients) client->close();
    sseClients.clear();
  }
  std::shared_ptr<HTTPHost> host;
  Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    host = std::move(httpSrv);
    httpSrv = nullptr;
    cancel = lifecycleCancel;
  }
  if (cancel) cancel();
  if (assistant) assistant->shutdown();
  if (!skipPersist) {
    // Only while gui.json still names this instance: a newer one may have taken it over.
    RemoveGUIConfig(homeDir, token);
  }
  std::optional<Error> err;
  if (host) {
    host->Stop();
    if (!host->WaitStopped(ctx)) err = ctx.Err().value_or(Error(ErrDeadlineExceeded));
  }
  // A run a request registered while the server was stopping is cancelled too; then every
  // run's task is waited for, so no engine outlives the process.
  if (assistant) assistant->shutdown();
  (void)bgWG.Wait(ctx);
  if (err) return Fail(*err);
  return {};
}

}  // namespace tl::gui

// The desktop runner and the client side of the single-instance hand-off.
#include "gui/desktop.h"

#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/config.h"
#include "gui/server.h"
#include "installer/connect.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "policy/policy.h"

namespace tl::gui {
namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(350);
constexpr size_t kProbeMaxBody = 64 << 10;
constexpr auto kDeepLinkTimeout = std::chrono::seconds(5);
constexpr auto kOpenWindowTimeout = std::chrono::seconds(1);
constexpr int kThreadHeaps = 8;
constexpr auto kQuitTimeout = std::chrono::milliseconds(500);
constexpr auto kOldInstanceWait = std::chrono::milliseconds(2500);
constexpr auto kShutdownTimeout = std::chrono::seconds(3);

std::string trimBase(const std::string& base) { return std::string(str::TrimRight(str::TrimSpace(base), "/")); }

Result<platform::HttpResponse> send(const std::string& method, const std::string& baseURL, const std::string& token,
                                    const std::string& path, const std::string& body,
                                    std::chrono::milliseconds timeout) {
  platform::HttpClientOptions opts;
  opts.Timeout = timeout;
  platform::HttpClient client(opts);
  platform::HttpRequest req;
  req.Method = method;
  req.URL = trimBase(baseURL) + path;
  req.Headers = {{std::string(kTokenHeader), token}};
  if (method == "POST") {
    req.Headers.emplace_back("Content-Type", "application/json");
    req.Body = body;
  }
  req.Timeout = timeout;
  req.MaxBody = kProbeMaxBody;
  req.FollowRedirects = false;
  return client.Do(Context::Background(), req);
}

// The page of the instance gui.json names: its url, the token and the tab.
std::string instanceAppURL(const LocalInstance& inst, std::string_view tab) {
  std::string out = inst.URL + "/?token=" + platform::QueryEscape(inst.Token);
  std::string_view t = str::TrimSpace(tab);
  if (t.starts_with("#")) t.remove_prefix(1);
  if (!t.empty()) out += "#" + url::FragmentEscape(t);
  return out;
}

// The data home as the tray's state folder: the option, else the default data home.
std::string resolvedDataHome(const std::string& home) {
  auto h = config::ResolveHome(home);
  return h ? *h : std::string(str::TrimSpace(home));
}

}  // namespace

DaemonProbe probeLocalDaemon(const std::string& baseURL, const std::string& token) {
  for (const char* path : {"/api/local/ping", "/api/local/status"}) {
    auto res = send("GET", baseURL, token, path, "", kProbeTimeout);
    if (!res) return {};
    if (res->Status == 200) {
      DaemonProbe p;
      p.found = true;
      if (auto v = json::Parse(res->Body); v && v->is_object()) {
        if (auto it = v->find("version"); it != v->end() && it->is_string()) {
          p.version = std::string(str::TrimSpace(it->get<std::string>()));
        }
      }
      return p;
    }
    if (res->Status != 404) return {};
  }
  return {};
}

bool postLocalDaemonJSON(const std::string& baseURL, const std::string& token, const std::string& path,
                         const std::map<std::string, std::string>& fields, std::chrono::milliseconds timeout) {
  json::Value body = json::Value::object();
  for (const auto& [k, v] : fields) body[k] = v;
  auto res = send("POST", baseURL, token, path, json::Marshal(body), timeout);
  return res && res->Status >= 200 && res->Status <= 299;
}

bool requestLocalDaemonDeepLink(const std::string& baseURL, const std::string& token, const std::string& link) {
  return postLocalDaemonJSON(baseURL, token, "/api/local/deeplink", {{"url", std::string(str::TrimSpace(link))}},
                             kDeepLinkTimeout);
}

bool requestLocalDaemonOpenWindow(const std::string& baseURL, const std::string& token, const std::string& tab) {
  return postLocalDaemonJSON(baseURL, token, "/api/local/window/open", {{"tab", std::string(str::TrimSpace(tab))}},
                             kOpenWindowTimeout);
}

Status requestLocalDaemonQuit(const std::string& baseURL, const std::string& token) {
  auto res = send("POST", baseURL, token, "/api/local/quit", "{}", kQuitTimeout);
  if (!res) return Fail(res.error());
  return {};
}

bool ForwardDeepLink(const std::string& home, const std::string& link) {
  if (str::TrimSpace(link).empty()) return false;
  // Loopback only: a gui.json naming another host counts as no running instance.
  auto inst = FindLocalInstance(home);
  if (!inst) return false;
  if (!probeLocalDaemon(inst->URL, inst->Token).found) return false;
  return requestLocalDaemonDeepLink(inst->URL, inst->Token, link);
}

namespace {

using TrayFactory = std::function<std::shared_ptr<tray::Controller>(const std::string&, const std::string&,
                                                                    tray::Callbacks)>;

std::shared_ptr<tray::Controller> makeTray(const RunDesktopOptions& o, const std::string& url,
                                           const std::string& token, tray::Callbacks cb,
                                           const std::string& stateFolder) {
  if (o.NewTray) return o.NewTray(url, token, std::move(cb));
  return tray::New(url, token, std::move(cb), stateFolder);
}

// Hands the start to a running instance of the same version; true when this start ends here.
bool handOver(const RunDesktopOptions& o, const std::string& version) {
  auto inst = FindLocalInstance(o.HomeDir);
  if (!inst) return false;
  DaemonProbe probe = probeLocalDaemon(inst->URL, inst->Token);
  if (!probe.found) return false;
  if (probe.version == version) {
    std::string link(str::TrimSpace(o.InitialDeepLink));
    if (!link.empty() && requestLocalDaemonDeepLink(inst->URL, inst->Token, link)) return true;
    if (o.Open || !o.Silent) {
      if (!requestLocalDaemonOpenWindow(inst->URL, inst->Token, o.Tab)) {
        auto t = makeTray(o, inst->URL, inst->Token, tray::Callbacks{}, "");
        (void)t->OpenAppWindow(instanceAppURL(*inst, o.Tab), kMainWindowWidth, kMainWindowHeight, false);
      }
    }
    return true;
  }
  // Another version (or none reported): ask it to go and give it a moment.
  (void)requestLocalDaemonQuit(inst->URL, inst->Token);
  auto until = std::chrono::steady_clock::now() + kOldInstanceWait;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!probeLocalDaemon(inst->URL, inst->Token).found) break;
  }
  return false;
}

// The default handling of a link given at start: the server's own deep-link processing.
void processStartLink(Server& server, const Context& ctx, const std::string& link) {
  (void)server.processDeepLink(ctx, link);
}

// The default sign-in answer of the window rule: the cached status of the effective
// configuration, no forced refresh.
bool signedIn(Server& server, const Context& ctx) {
  return server.checkRemoteAuthStatus(ctx, false, config::LoadFrom(server.HomeDir()).config).connected;
}

}  // namespace

Status RunDesktop(const Context& parent, const RunDesktopOptions& o) {
  // Before any thread: the scans' workers then share a few heaps, which go back to the system
  // after a scan, and lose no speed (as many as the scan's parse workers and a few more).
  platform::LimitThreadHeaps(kThreadHeaps);
  // The Sessions tab scans the same home again and again: its walks look again only at the
  // folders the system told of.
  sync::WatchFolderChanges(true);

  // 1. Interrupt and terminate end the desktop context.
  auto [desktopCtx, stopSignals] = platform::WithInterruptSignals(parent);
  struct SignalGuard {
    std::function<void()> stop;
    ~SignalGuard() { stop(); }
  } signalGuard{stopSignals};

  // 2. Homes and version.
  std::string userHome(str::TrimSpace(o.UserHome));
  if (userHome.empty()) {
    if (auto h = platform::UserHomeDir()) userHome = *h;
  }
  std::string version(str::TrimSpace(o.Version));
  if (version.empty()) version = kDefaultVersion;

  // 3. One desktop process per data home.
  if (handOver(o, version)) return {};

  // 4. Policy: created or cleaned.
  if (auto p = policy::EnsureFrontendInitialized(o.HomeDir); !p) return Fail(p.error());
  (void)policy::SanitizeAndSave(o.HomeDir);

  // 5. Stale hooks repaired, nothing newly connected.
  std::string exe(str::TrimSpace(o.Executable));
  if (exe.empty()) {
    installer::healAndSyncHooks(userHome, o.HomeDir);
  } else if (!installer::isTestBuildBinary(exe)) {
    installer::healAndSyncHooksWithSource(userHome, o.HomeDir, exe);
  }

  // 6. The cancel function is the server's onQuit and the tray's quit.
  auto [runCtx, runCancel] = Context::WithCancel(desktopCtx);

  // 7. The server.
  ServerOptions so;
  so.HomeDir = o.HomeDir;
  so.UserHome = userHome;
  so.Addr = fmt::format("127.0.0.1:{}", o.Port);
  so.Version = version;
  so.OpenBrowser = o.OpenBrowser;
  so.OnQuit = runCancel;
  so.Language = o.Language;
  so.Executable = exe;
  auto made = Server::NewServer(so);
  if (!made) return Fail(made.error());
  std::shared_ptr<Server> server = *made;

  // 8. Launch at login and the link scheme, never for a test build; failures are ignored.
  if (auto path = server->executablePath(); path && !str::TrimSpace(*path).empty() &&
                                            !installer::isTestBuildBinary(*path)) {
    server->ensureDefaultAutoStart();
    (void)registerDeepLinkProtocol(server->resolveAutoStartCommand().first);
  }

  // 9. Listen, write gui.json, start the background work.
  if (auto st = server->Start(runCtx); !st) return st;

  // 10. A link given at start, on a task of its own.
  std::string link(str::TrimSpace(o.InitialDeepLink));
  if (!link.empty()) {
    auto process = o.ProcessDeepLink ? o.ProcessDeepLink : processStartLink;
    std::thread([process, server, ctx = runCtx, link] { process(*server, ctx, link); }).detach();
  }

  // 11. The start-up line.
  if (o.Out) *o.Out << fmt::format("TraceLoom GUI listening at {}\n", server->AppURL(o.Tab)) << std::flush;
  if (o.OnStarted) o.OnStarted(*server);

  // 12. Headless: the server alone until the context ends.
  if (o.Headless) {
    if (o.Open) {
      std::string url = server->AppURL(o.Tab);
      if (o.OpenBrowser) {
        (void)o.OpenBrowser(url);
      } else {
        auto t = makeTray(o, server->URL(), server->Token(), tray::Callbacks{}, "");
        (void)t->OpenAppWindow(url, kMainWindowWidth, kMainWindowHeight, false);
      }
    }
    while (!runCtx.WaitFor(std::chrono::hours(1))) {
    }
    auto [sctx, scancel] = Context::WithTimeout(Context::Background(), kShutdownTimeout);
    auto st = server->Shutdown(sctx);
    scancel();
    return st;
  }

  // 13. The tray.
  tray::Callbacks cb;
  std::weak_ptr<Server> weak = server;
  cb.OnOpenMain = [weak](const std::string& tab) {
    auto s = weak.lock();
    if (!s) return;
    json::Value payload = json::Value::object();
    payload["tab"] = tab;
    s->Broadcast("open_window", payload);
    if (auto t = s->trayController()) (void)t->OpenAppWindow(s->AppURL(tab), kMainWindowWidth, kMainWindowHeight, false);
  };
  cb.OnOpenConsent = [weak](const std::string& sessionKey) {
    auto s = weak.lock();
    if (!s) return;
    if (auto t = s->trayController()) {
      (void)t->OpenAppWindow(s->ConsentURL(sessionKey), kConsentWindowWidth, kConsentWindowHeight, true);
    }
  };
  cb.OnQuit = runCancel;
  cb.ConsentURL = [weak](const std::string& sessionKey) {
    auto s = weak.lock();
    return s ? s->ConsentURL(sessionKey) : std::string();
  };
  auto controller = makeTray(o, server->URL(), server->Token(), cb, resolvedDataHome(o.HomeDir));
  server->SetTray(controller);
  server->SyncTrayState();

  // 14. The window rule: --silent alone stays in the tray only for a user who is set up.
  bool open = o.Open || !o.Silent;
  if (!open) {
    bool isSignedIn = o.SignedIn ? o.SignedIn(*server) : signedIn(*server, runCtx);
    bool anyInstalled = false;
    if (isSignedIn) {
      for (const auto& d : server->doctorDTOs()) anyInstalled = anyInstalled || d.Installed;
    }
    open = !(isSignedIn && anyInstalled);
  }

  // 15. The main window, on a task of its own.
  if (open) {
    std::thread([controller, url = server->AppURL(o.Tab)] {
      (void)controller->OpenAppWindow(url, kMainWindowWidth, kMainWindowHeight, false);
    }).detach();
  }

  // 16. The tray's loop on this thread.
  Status ran = controller->Run(runCtx);

  // 17. The orderly stop.
  runCancel();
  auto [sctx, scancel] = Context::WithTimeout(Context::Background(), kShutdownTimeout);
  (void)server->Shutdown(sctx);
  scancel();
  return ran;
}

}  // namespace tl::gui

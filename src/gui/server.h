// The Control Center server: the desktop process's loopback HTTP server and everything that
// lives as long as it does (local token, event-stream clients, tray controller, background
// work). Every handler of the local API is a method of Server; each handler area registers its
// routes through one register*Routes method that buildMux calls (server_routes.cpp).
//
// Other processes of the same user find the running server through gui.json in the data home;
// it holds the local token, so readers only ever send that token to a loopback address (see
// FindLocalInstance).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "authcli/authcli.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "gui/relay_poller.h"
#include "gui/router.h"
#include "installer/connect.h"
#include "relay/analysis_plan.h"
#include "remote/remote.h"
#include "sync/scan.h"
#include "tray/tray.h"

namespace tl::gui {

inline constexpr std::string_view kDefaultVersion = "0.2.31";
inline constexpr std::string_view kDefaultAddr = "127.0.0.1:0";
inline constexpr std::string_view kTokenHeader = "X-Local-Token";
inline constexpr std::string_view kTokenCookie = "km_local_token";
inline constexpr std::string_view kTokenQuery = "token";
// The query parameter of a one-time launch code (below).
inline constexpr std::string_view kLaunchQuery = "launch";
// Main and consent window sizes handed to the tray controller.
inline constexpr int kMainWindowWidth = 1120;
inline constexpr int kMainWindowHeight = 760;
inline constexpr int kConsentWindowWidth = 380;
inline constexpr int kConsentWindowHeight = 244;

// --- gui.json ---------------------------------------------------------------------------------

// The discovery file of the running desktop process. Holds the local token: mode 0600.
struct GUIConfig {
  int64_t PID = 0;        // "pid"
  int Port = 0;           // "port"
  std::string URL;        // "url": "http://127.0.0.1:<port>", no trailing slash
  std::string Token;      // "token"
  std::string Version;    // "version", left out when empty
  std::string StartedAt;  // "started_at": RFC 3339 UTC, whole seconds
};
json::Value ToJSON(const GUIConfig& c);
// Unknown keys are ignored; a member of the wrong kind or a non-object is an error.
Result<GUIConfig> GUIConfigFromJSON(const json::Value& v);

// "gui.json" in the data home (a blank home: the default data home).
Result<std::string> GUIConfigPath(const std::string& home);
// A missing file, a read error or bad JSON is the error.
Result<GUIConfig> LoadGUIConfig(const std::string& home);
Status SaveGUIConfig(const std::string& home, int64_t pid, int port, const std::string& url,
                     const std::string& token, const std::string& version, const std::string& startedAt);
// Removes gui.json; with a non-empty token only while the file holds exactly that token.
void RemoveGUIConfig(const std::string& home, const std::string& token);

// The running instance as gui.json names it, fit to receive the local token: the URL trimmed
// and without trailing "/", the token trimmed, both non-empty, and the URL's host 127.0.0.1,
// ::1 or localhost. Anything else (no file, bad JSON, another host) is "no running instance":
// the token and held prompt titles never leave the machine because gui.json was tampered with.
struct LocalInstance {
  std::string URL;
  std::string Token;
  std::string Version;
};
std::optional<LocalInstance> FindLocalInstance(const std::string& home);
// Whether the URL is http(s) on 127.0.0.1, ::1 or localhost.
bool IsLoopbackURL(std::string_view url);

// --- Security helpers -------------------------------------------------------------------------

// Host text with or without a port: localhost (any case), 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);
// 64 lower-case hex characters from the cryptographic random source.
std::string generateLocalToken();

// The time-zone offset of a request's query in minutes: tz_offset, else tz_offset_min (trimmed);
// none when blank or not an integer (a non-blank invalid tz_offset gives none at once).
std::optional<int64_t> parseQueryTzOffset(const Request& req);
// Redaction terms trimmed, blanks and exact repeats dropped, first-seen order kept.
std::vector<std::string> cleanTerms(const std::vector<std::string>& terms);
// The text that names one scan among those running at the same time.
std::string scanSingleflightKey(const sync::ScanOptions& opts);
// --- Initial sync (initial_sync.cpp) ------------------------------------------------------------

// The last (or running) first sync of 30 days of local sessions. Its JSON keeps this member
// order; "running" and "completed" are always present, the rest only when not zero or empty.
struct initialSyncStatus {
  bool Running = false;        // "running"
  bool Completed = false;      // "completed": the back-fill ended without an error
  int Days = 0;                // "days"
  int SessionsSynced = 0;      // "sessions_synced"
  int EventsQueued = 0;        // "events_queued"
  int EventsUploaded = 0;      // "events_uploaded"
  int RemainingQueue = 0;      // "remaining_queue"
  std::string Error;           // "error": the back-fill's error text, else the flush's
  std::string CompletedAt;     // "completed_at": RFC 3339 UTC, whole seconds
};
json::Value ToJSON(const initialSyncStatus& s);

inline constexpr int kInitialSyncDays = 30;

// What the first sync asks of the back-fill of local sessions.
struct initialBackfillRequest {
  std::string HomeDir;
  std::string UserHome;
  config::Config Config;  // the effective configuration the run started with
  int Days = kInitialSyncDays;
  Clock Now;
  // Queue only sessions the consent policy already allows (a stored "allow" decision or an
  // "allow" project rule): set when the front end is on and the mode is not "auto", so the
  // first sync never uploads what the user would have been asked about.
  bool AllowedOnly = false;
};
struct initialBackfillResult {
  int SessionsScanned = 0;
  int EventsQueued = 0;
  std::optional<tl::Error> Err;
};
// The back-fill the first sync runs; tests put a stand-in in its place.
using initialBackfillFunc = std::function<initialBackfillResult(const Context&, const initialBackfillRequest&)>;
// The back-fill of the local sessions (sync); an empty function starts no first sync at all.
initialBackfillFunc defaultInitialBackfill();

// --- Relay artifacts (artifact_handlers.cpp) ---------------------------------------------------

// An upload stopped by the 50 MiB limit.
inline constexpr ErrorCode errArtifactTooLarge{"artifact exceeds 50MB limit"};
// The file name of a download's disposition: the upstream name without control characters,
// quotes, backslashes or folders, else "artifact".
std::string cleanDownloadFileName(std::string_view upstream);
// "attachment" (or "inline") with the cleaned name, and filename* for a name beyond ASCII.
std::string downloadDisposition(bool inlineView, std::string_view fileName);
// The upstream type unless it is missing, holds a line break, or is one a browser would run
// (HTML, XHTML, SVG, any XML or JavaScript type): then "application/octet-stream".
std::string downloadContentType(std::string_view upstream);

// --- Server -----------------------------------------------------------------------------------

struct ServerOptions {
  std::string HomeDir;
  std::string UserHome;
  std::string Addr;     // "127.0.0.1:0" when empty; only loopback hosts are accepted
  std::string Token;    // a new one when empty
  std::string Version;  // "0.2.31" when empty
  std::shared_ptr<tray::Controller> Tray;
  std::string AutoStartCommand;
  std::vector<std::string> AutoStartArgs;
  std::function<Status(const std::string& url)> OpenBrowser;
  std::function<void()> OnQuit;
  Clock Now;  // UTC clock when empty
  bool SkipPersist = false;
  std::string Language;
  // The program's own path for launch at login, the link scheme and the first-run hooks; empty:
  // the running executable. Tests name a small stand-in so no test binary is copied.
  std::string Executable;

  // --- Sign-in and status -------------------------------------------------------------------
  // The 7-character start of the reporting service's ingestion keys; nullopt: the build
  // setting TL_INGEST_KEY_PREFIX. An empty prefix matches no key.
  std::optional<std::string> IngestKeyPrefix;
};
// The build setting TL_INGEST_KEY_PREFIX (empty unless set).
std::string DefaultIngestKeyPrefix();

// Counts background work that Shutdown waits for.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  // Waits until the count is zero or ctx ends; true when it reached zero.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

struct sseMessage {
  std::string Event;
  std::string Data;
};

// One connected event-stream page. Its queue holds 32 messages; a full queue drops messages for
// this client only.
struct sseClient {
  static constexpr size_t kQueueSize = 32;
  int64_t id = 0;
  bool nativeNotify = false;
  // Offers a message without waiting; false when the queue is full or closed.
  bool offer(sseMessage msg);
  // Waits up to `d` for a message; nullopt on time-out or once closed (see closed()).
  std::optional<sseMessage> next(std::chrono::milliseconds d);
  void close();
  bool closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sseMessage> queue_;  // FIFO, at most kQueueSize
  bool closed_ = false;
};

// Shows a desktop notification (title, subtitle, body); the platform's notifier by default.
using DesktopNotifier = std::function<void(const std::string& title, const std::string& subtitle,
                                           const std::string& body)>;

class HTTPHost;  // the HTTP server and its threads (server_http.cpp)
class assistantManager;   // gui/assistant_manager.h
struct assistantChatRun;  // gui/assistant_chat.h
struct updateManager;  // the self-update job and its state (update_manager.h)
class codexWatcher;    // gui/codex_watcher.h
// gui/relay_analysis.h
struct relayAnalyzeEngineChoice;
struct relayAnalysisRun;
struct relayArtifactAnalysisResult;
struct relayAnalyzeArtifactsRequest;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Fails only when the compiled-in web files are missing.
  static Result<std::shared_ptr<Server>> NewServer(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>", empty before Start.
  std::string URL() const;
  // The Control Center page with a fresh launch code, and "#tab" when the tab (one leading "#"
  // removed) is not empty; empty before Start.
  //
  // A window is started with its address on a browser's command line, which any local user can
  // read: the address carries a one-time launch code instead of the token. Loading the page
  // with it, once and within a few minutes, leaves the token's cookie in the browser, through
  // which the page's requests and its event stream are let in.
  std::string AppURL(std::string_view tab) const;
  // The consent view of one held session, with a fresh launch code; empty before Start.
  std::string ConsentURL(std::string_view sessionKey) const;
  const std::string& Token() const { return token; }
  int Port() const;
  const std::string& HomeDir() const { return homeDir; }
  const std::string& UserHome() const { return userHome; }
  const std::string& Version() const { return version; }
  void SetTray(std::shared_ptr<tray::Controller> controller);
  // The security check around the route table. Called with a Request it answers as the HTTP
  // server would (without reading a socket), so tests can drive the whole API directly.
  HandlerFunc Handler();

  // Listens, writes gui.json, starts serving and the background work. Called once.
  Status Start(const Context& ctx);
  // Ends event streams, removes gui.json (only while it holds this token), stops the HTTP
  // server within ctx and waits for background work until ctx ends. Safe to call twice and
  // from two tasks at once; the second call returns no error.
  Status Shutdown(const Context& ctx);

  // Raises an event on every connected event stream. payload may be null (sent as {}).
  void Broadcast(std::string_view event, const json::Value& payload = nullptr);
  void SyncTrayState();
  // Replaces the operating-system notifier (nullptr: none).
  void SetDesktopNotifier(DesktopNotifier notifier);

  // --- Internals shared by the handler areas of this package ---------------------------------
  // (Public so that handler files and tests reach them without friend lists; nothing outside
  // gui calls them.)

  // SyncTrayState, then "state_changed" with the server clock's time.
  void notifyStateChanged();
  // "desktop_notification" to the pages; the OS notifier unless a page shows notifications.
  void sendDesktopNotification(const std::string& title, const std::string& subtitle, const std::string& body,
                               const std::string& tab, const std::map<std::string, std::string>& extras = {});
  bool hasNativeNotifyClient();
  // "open_window" to the pages and the main window raised through the tray.
  void bringMainWindowToFront(std::string_view tab);
  Context lifecycleContext() const;
  // (token valid, token came by the address: the query parameter or a launch code)
  std::pair<bool, bool> isAuthenticated(const Request& req) const;
  // A new launch code, kept for a few minutes; at most a few are kept at once.
  std::string newLaunchCode() const;
  // Whether the code is a kept one; it is used up either way.
  bool takeLaunchCode(std::string_view code) const;
  bool validToken(std::string_view presented) const;
  // The security check: a rejection, or nullopt when the request may go on.
  std::optional<Reply> securityCheck(const Request& req, bool* setCookie) const;
  Reply withSecurity(const Request& req) const;
  // The route table's answer to a request that passed securityCheck, with the cookie when the
  // check said so. The check is made once: a launch code is used up by it.
  Reply serveChecked(const Request& req, bool setCookie) const;
  const Router& mux() const { return mux_; }
  std::shared_ptr<tray::Controller> trayController() const;
  Time clockNow() const { return now(); }
  int sseClientCount();
  // How often an idle event stream writes ": ping" (25 s; tests shorten it).
  void SetEventStreamKeepAlive(std::chrono::milliseconds every);

  // Handlers (one area per file).
  Reply handleStatic(const Request& req);      // "/" and every unregistered path
  Reply handlePing(const Request& req);        // /api/local/ping
  Reply handleSSE(const Request& req);         // /api/local/events
  Reply handleWindowOpen(const Request& req);  // /api/local/window/open
  // Pending consent area (pending_handlers.cpp).
  Reply handlePendingList(const Request& req);
  Reply handlePendingDetail(const Request& req);
  Reply handlePendingResolve(const Request& req);
  Reply handlePendingDismiss(const Request& req);
  Reply handleNotifyConsent(const Request& req);
  void triggerLocalConsent(const std::string& sessionKey, const std::string& title, const std::string& projectPath);

  // The installer glue over this server's user home and data home (installer_glue.cpp).
  installer::InstallerOptions installerOptions(const std::vector<installer::Target>& targets) const;
  std::vector<installer::hookTargetDTO> doctorDTOs() const;
  void updateAgentDisabledState(const std::vector<installer::Target>& targets, bool disabled) const;
  std::optional<std::vector<installer::Target>> autoConnectDetectedAgents() const;

  // --- Sign-in, status and account (status_handlers.cpp, auth_handlers.cpp, deeplink_handlers.cpp, account_handlers.cpp) ---

  // What a sign-in step answers: the status with its reply, or with {"error": Error} when
  // Error is set.
  struct authOutcome {
    int Status = 200;
    json::Value Body = json::Value::object();
    std::optional<std::string> Error;
  };
  Reply handleStatus(const Request& req);         // /api/local/status
  Reply handleLanguage(const Request& req);       // /api/local/language
  Reply handleAuthLoginStart(const Request& req); // /api/local/auth/login/start
  Reply handleAuthExchange(const Request& req);   // /api/local/auth/exchange
  Reply handleDeepLink(const Request& req);       // /api/local/deeplink
  Reply handleDeepLinkConfirm(const Request& req);  // /api/local/deeplink/confirm
  Reply handleAuthConfig(const Request& req);     // /api/local/auth/config
  Reply handleAuthLogout(const Request& req);     // /api/local/auth/logout
  // (connected, identity, error text) of the configured key, cached for 30 s unless forced.
  struct remoteAuthStatus {
    bool connected = false;
    std::optional<remote::AuthMeResponse> authMe;
    std::string authError;
  };
  remoteAuthStatus checkRemoteAuthStatus(const Context& ctx, bool force, const config::Config& cfg);
  void invalidateAuthCache();
  // A link of the traceloom scheme: a sign-in link, else the main window opened on a tab.
  // Called by handleDeepLink and by the desktop runner for a link on its command line.
  authOutcome processDeepLink(const Context& ctx, std::string_view link);
  authOutcome redeemAuthCode(const Context& ctx, std::string_view code, std::string_view serverURL);
  // Stores a completed sign-in and connects the detected agents; returns their identifiers.
  Result<std::vector<std::string>> completeAuthConfig(const authcli::LoginResult& result);
  void cancelPendingLogin();
  bool wasRecentlyAuthenticated(std::string_view serverURL, std::chrono::nanoseconds window);
  // Whether a browser sign-in is running (for tests and the runner).
  bool loginRunning() const;
  // Launch at login (autostart_handlers.cpp): the command registered, the first-start default,
  // and /api/local/autostart.
  std::pair<std::string, std::vector<std::string>> resolveAutoStartCommand() const;
  void ensureDefaultAutoStart();
  Reply handleAutoStart(const Request& req);
  // The desktop runner's side of the server (desktop_handlers.cpp): /api/local/quit and the
  // first-run connection of the detected agents.
  Reply handleQuit(const Request& req);
  std::vector<installer::Target> ensureInitialAutoConnect();
  // The running executable as this server sees it (the Executable option when given).
  Result<std::string> executablePath() const;
  // --- Initial sync (initial_sync.cpp) -------------------------------------------------------
  // A copy of the status, read under initialSyncMu.
  initialSyncStatus getInitialSyncStatus();
  // Runs the first sync unless it is not due (no account, already marked, manual or paused
  // with the front end on) or one is running; returns the status and whether this call ran it.
  std::pair<initialSyncStatus, bool> runInitialSyncIfNeeded(const Context& ctx);
  // Starts runInitialSyncIfNeeded on a task counted in bgWG when the configuration calls for it.
  void triggerInitialSyncAsync(const Context& ctx);
  // config::Save under configMu. Every save of config.json in this process goes through it, so
  // none lands between the first sync's check of the account and its own save of the mark (which
  // would otherwise bring a signed-out key back).
  Status saveConfigFile(const config::Config& cfg);
  // Replaces the back-fill of the first sync (defaultInitialBackfill until then); for tests.
  void setInitialBackfill(initialBackfillFunc fn);
  // --- AI assistant (assistant_manager.cpp, assistant_chat_handlers.cpp) --------------------
  // The assistant manager, built with the server and never absent.
  std::shared_ptr<assistantManager> assistant;
  void registerAssistantRoutes(Router& mux);
  Reply handleAssistantChats(const Request& req);       // /api/local/assistant/chats
  Reply handleAssistantChatDetail(const Request& req);  // /api/local/assistant/chats/detail
  Reply handleAssistantChatSend(const Request& req);    // /api/local/assistant/chat/send
  Reply handleAssistantChatAbort(const Request& req);   // /api/local/assistant/chat/abort
  // Reports (assistant_report_handlers.cpp).
  Reply handleAssistantReports(const Request& req);         // /api/local/assistant/reports
  Reply handleAssistantReportDetail(const Request& req);    // /api/local/assistant/reports/detail
  Reply handleAssistantReportExport(const Request& req);    // /api/local/assistant/reports/export
  Reply handleAssistantReportGenerate(const Request& req);  // /api/local/assistant/reports/generate
  // Status and settings (assistant_settings_handlers.cpp).
  Reply handleAssistantStatus(const Request& req);   // /api/local/assistant/status
  Reply handleAssistantConfig(const Request& req);   // /api/local/assistant/config
  Reply handleAssistantMCPSync(const Request& req);  // /api/local/assistant/mcp/sync
  Reply handleAssistantEngineLogin(const Request& req);  // /api/local/assistant/engine/login
  // The task of one chat run, from the engine's start to the stored answer and its events.
  void runAssistantChat(const assistantChatRun& run);

  // --- Self-update (update_handlers.cpp) ------------------------------------------------------
  // The one update job of this process, its last progress and the last check; made by
  // registerUpdateRoutes and never replaced. Tests swap its apply function.
  std::shared_ptr<updateManager> updater;
  void registerUpdateRoutes(Router& mux);
  Reply handleUpdateCheck(const Request& req);         // /api/local/update/check
  Reply handleUpdateApply(const Request& req);         // /api/local/update/apply
  Reply handleUpdateOpenDownload(const Request& req);  // /api/local/update/open-download
  // The configured server address (a load error ignored), else the built-in default.
  std::string updateServerURL() const;
  // --- end of self-update ---------------------------------------------------------------------
  // --- Hook and agent routes (agent_handlers.cpp) ---------------------------------------------
  void registerAgentRoutes(Router& mux);
  Reply handleHooksInstall(const Request& req);    // /api/local/hooks/install
  Reply handleHooksUninstall(const Request& req);  // /api/local/hooks/uninstall
  Reply handleAgentsDetect(const Request& req);    // /api/local/agents/detect
  Reply handleAgentsConfig(const Request& req);    // /api/local/agents/config
  Reply handleAgentsPickPath(const Request& req);  // /api/local/agents/pick-path
  // The hook executable the routes install: the console build, as a stable copy unless a test build.
  Result<std::string> hookExecutable() const;
  // Stores the deep scan's finds as scanned locations, never over the user's own.
  void storeScannedLocations(const std::map<installer::Target, installer::TargetOverride>& found);
  // --- end of hook and agent routes -----------------------------------------------------------

  // --- Uploaded sessions, policy, queue and redaction (remote_session_handlers.cpp,
  // policy_handlers.cpp, queue_handlers.cpp) ---------------------------------------------------
  // The reporting-server client of the stored configuration; ErrRemoteServerURLNotConfigured
  // without a server address, the load failure when the configuration does not read.
  Result<remote::Client> remoteClient() const;
  Reply handleRemoteOverview(const Request& req);       // /api/local/remote/overview
  Reply handleRemoteSessions(const Request& req);       // /api/local/remote/sessions
  Reply handleRemoteSessionDetail(const Request& req);  // /api/local/remote/sessions/detail
  Reply handleRemoteBatchDelete(const Request& req);    // /api/local/remote/sessions/batch-delete
  // The local session keys of server session ids: policy decisions naming the id, the agents
  // the server's detail names (when a client is given), else the id under all five agents.
  std::set<std::string> collectDeletedSessionKeys(const Context& ctx, const remote::Client* client,
                                                  const std::vector<std::string>& sessionIDs) const;
  // Marks the sessions deleted on the server: a "deny" decision with deleted_remote, and a
  // synced-turn count of 0 where state was recorded. Failures are not reported.
  void markRemoteSessionsDeleted(const std::set<std::string>& keys) const;
  Reply handlePolicy(const Request& req);          // /api/local/policy
  Reply handlePolicyPause(const Request& req);     // /api/local/policy/pause
  Reply handlePolicyResume(const Request& req);    // /api/local/policy/resume
  Reply handleProjectRule(const Request& req);     // /api/local/policy/project-rule
  Reply handleQueueFlush(const Request& req);      // /api/local/queue/flush
  Reply handleQueueClear(const Request& req);      // /api/local/queue/clear
  Reply handleQueueSessions(const Request& req);   // /api/local/queue/sessions
  Reply handleRedactPreview(const Request& req);   // /api/local/redact/preview
  // The local scan, preview and selective sync (sync_handlers.cpp).
  Reply handleSyncScan(const Request& req);     // /api/local/sync/scan
  Reply handleSyncPreview(const Request& req);  // /api/local/sync/preview
  Reply handleSyncRun(const Request& req);      // /api/local/sync/run
  // Identical scans that overlap in time share one run; the caller's context only ends its
  // own wait. The scan itself is ScanLocalSessions unless a test replaced it (SetScanFunc).
  Result<sync::ScanResult> runScanSingleflight(const Context& ctx, const sync::ScanOptions& opts);
  // The same for the Sessions tab's answer (sync::ScanLocalSessionsAnswer, or the test's scan
  // written out).
  Result<sync::ScanAnswerPtr> runScanTextSingleflight(const Context& ctx, const sync::ScanOptions& opts);
  void SetScanFunc(std::function<Result<sync::ScanResult>(const sync::ScanOptions&)> scan);
  // The test's scan, if one was set (empty: the real one).
  std::function<Result<sync::ScanResult>(const sync::ScanOptions&)> currentScanFunc();
  struct inflightScan {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int waiters = 0;  // guarded by scanInflightMu: callers that joined the running scan
    Result<sync::ScanResult> res = sync::ScanResult{};
    Result<sync::ScanAnswerPtr> text = sync::ScanAnswerPtr{};
  };
  template <typename T>
  Result<T> shareScan(const Context& ctx, const std::string& key, Result<T> inflightScan::*slot,
                      const std::function<Result<T>()>& run);
  std::mutex scanInflightMu;
  std::map<std::string, std::shared_ptr<inflightScan>> scanInflight;  // guarded by scanInflightMu
  std::function<Result<sync::ScanResult>(const sync::ScanOptions&)> scanFunc;  // guarded by scanInflightMu
  // --- Relays, share links and artifacts (relay_handlers.cpp, artifact_handlers.cpp) -----------
  void registerRelayRoutes(Router& mux);
  Reply handleRemoteColleagues(const Request& req);   // /api/local/remote/colleagues
  Reply handleRemoteShares(const Request& req);       // /api/local/remote/shares
  Reply handleRemoteShareDetail(const Request& req);  // /api/local/remote/shares/detail
  Reply handleRemoteShareAck(const Request& req);     // /api/local/remote/shares/ack
  Reply handleRemoteShareLinks(const Request& req);   // /api/local/remote/share-links
  void registerArtifactRoutes(Router& mux);
  Reply handleRemoteShareArtifacts(const Request& req);             // /api/local/remote/shares/artifacts
  Reply handleRemoteShareLinkArtifacts(const Request& req);         // /api/local/remote/share-links/artifacts
  Reply handleRemoteShareArtifactFromPath(const Request& req);      // .../shares/artifacts/from-path
  Reply handleRemoteShareLinkArtifactFromPath(const Request& req);  // .../share-links/artifacts/from-path
  Reply handleRemoteShareArtifactDownload(const Request& req);      // .../shares/artifacts/download
  Reply handleLocalSessionArtifacts(const Request& req);            // /api/local/sessions/artifacts
  using artifactUploadFunc =
      std::function<Result<remote::UploadShareArtifactResult>(const std::string& ownerID, const remote::ArtifactUpload&)>;
  using artifactDeleteFunc = std::function<Status(const std::string& ownerID, const std::string& artifactID)>;
  Reply handleArtifactUploadAndDelete(const Request& req, std::string_view idParam, const artifactUploadFunc& upload,
                                      const artifactDeleteFunc& del);
  Reply rawArtifactUpload(const Request& req, std::string_view idParam, const artifactUploadFunc& upload,
                          const std::function<Reply(const remote::UploadShareArtifactResult&)>& ok);
  Reply artifactFromPath(const Request& req, std::string_view idParam, bool detailed);
  // 201 with ok, the artifact and, when the server sent one, the recipient's MCP prompt.
  static Reply artifactUploadReply(const remote::UploadShareArtifactResult& r, std::string_view serverURL);
  // The data home the artifact checks protect: the assistant's resolved one, else the server's.
  std::string artifactDataHome() const;
  // --- end of relays, share links and artifacts -----------------------------------------------
  // --- Codex session watcher (codex_watcher.cpp) ----------------------------------------------
  // Made by startCodexWatcher; null until then (and under SkipPersist).
  std::shared_ptr<codexWatcher> codexWatch;
  // Makes the watcher and runs it as a task of its own until ctx ends.
  void startCodexWatcher(const Context& ctx);
  // Serialises staging a held event with resolving held sessions inside this process.
  std::mutex pendingStageMu;
  // --- end of Codex session watcher -----------------------------------------------------------
  // --- Received-relay poller (relay_poller.cpp) -----------------------------------------------
  // Starts the poller's task (a pass at once, then one per interval) until ctx ends; not counted
  // in bgWG. Start calls it unless SkipPersist.
  void startRelayPoller(const Context& ctx);
  // One pass: list the received box, seed or notify (see relay_poller.h). Nothing without a state.
  void pollRelayOnce(const Context& ctx, relayPollState* st);
  // Tests shorten the interval and the listing deadline.
  void setRelayPollerTiming(relayPollerTiming timing);
  relayPollerTiming currentRelayPollerTiming() const;
  mutable std::mutex relayPollTimingMu;
  relayPollerTiming relayPollTiming;  // guarded by relayPollTimingMu
  // --- end of received-relay poller ----------------------------------------------------------
  // --- Relay artifact analysis and automatic upload (relay_analysis_handlers.cpp) ------------
  void registerRelayAnalysisRoutes(Router& mux);
  Reply handleRelayAnalyzeArtifacts(const Request& req);          // /api/local/relay/analyze-artifacts
  Reply handleRelayAnalyzeArtifactsAbort(const Request& req);     // /api/local/relay/analyze-artifacts/abort
  Reply handleRemoteShareAutoArtifacts(const Request& req);       // /api/local/remote/shares/auto-artifacts
  Reply handleRemoteShareAutoArtifactsAbort(const Request& req);  // /api/local/remote/shares/auto-artifacts/abort
  Reply handleRelayAnalysisAbortCommon(const Request& req);
  // The configuration, MCP endpoint, settings and engine of an analysis, or why no engine runs.
  relayAnalyzeEngineChoice resolveRelayAnalyzeEngine(const Context& ctx, std::string_view requested);
  // A new job id of the prefix, with a 180-second context of the manager's base context,
  // registered for abort and shutdown.
  relayAnalysisRun registerRelayAnalysisRun(std::string_view prefix);
  void runRelayAnalyzeArtifactsJob(relayAnalysisRun run, std::optional<remote::Client> client,
                                   relayAnalyzeArtifactsRequest body, relayAnalyzeEngineChoice choice);
  void runRelayAutoArtifactsJob(relayAnalysisRun run, remote::Client client, relay::relayAutoArtifactsRequest body,
                                relayAnalyzeEngineChoice choice);
  // The pipeline both jobs run; `candidatesOnly` (the unattended upload) refuses files that
  // discovery did not offer.
  relayArtifactAnalysisResult executeRelayArtifactAnalysis(
      const Context& ctx, const remote::Client* client,
      const std::function<void(const std::string&, const std::string&, const json::Value&)>& progress,
      const relay::relayAutoArtifactsRequest& req, const relayAnalyzeEngineChoice& choice, bool candidatesOnly);
  // --- end of relay artifact analysis ---------------------------------------------------------
  // Starts an engine run's task (chat, report, relay job) counted in the background work that
  // Shutdown waits for: the run is cancelled there and must have killed its engine, removed its
  // temporary files and stored its outcome before the process may end.
  void startRunTask(std::function<void()> task);

 private:
  explicit Server(const ServerOptions& options);

  // The route table: one register*Routes call per handler area. Called once by NewServer.
  void buildMux();
  // Routes of this file's areas: ping, events, window/open.
  void registerCoreRoutes(Router& mux);
  // Routes of the pending consent area (pending_handlers.cpp).
  void registerPendingRoutes(Router& mux);
  // Routes of the status, language, sign-in and account areas.
  void registerStatusRoutes(Router& mux);
  void registerAuthRoutes(Router& mux);
  // Routes of launch at login and the desktop runner (autostart_handlers.cpp, desktop_handlers.cpp).
  void registerDesktopRoutes(Router& mux);
  // Routes of the uploaded sessions, the policy, and the queue and redaction areas.
  void registerRemoteSessionRoutes(Router& mux);
  void registerPolicyRoutes(Router& mux);
  void registerQueueRoutes(Router& mux);
  void registerSyncRoutes(Router& mux);
  // Background work of Start (unless skipPersist); each task runs until ctx ends.
  void startBackgroundTasks(const Context& ctx);

  // Fields set by the constructor and never changed afterwards.
  std::string homeDir;
  std::string userHome;
  std::string addr;
  std::string token;
  std::string version;
  std::string autoStartCommand;
  std::vector<std::string> autoStartArgs;
  std::function<Status(const std::string& url)> openBrowser;
  std::function<void()> onQuit;
  Clock now;
  bool skipPersist = false;
  std::string executable;

  // Launch codes not yet used, with the time each stops counting.
  mutable std::mutex launchMu;
  mutable std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> launchCodes;

  // Guarded by mu.
  mutable std::mutex mu;
  std::shared_ptr<tray::Controller> tray;
  Context lifecycleCtx = Context::Background();
  Context::CancelFunc lifecycleCancel;  // ends lifecycleCtx at Shutdown
  std::shared_ptr<HTTPHost> httpSrv;
  int port = 0;
  std::string baseURL;
  bool started = false;
  // The browser sign-in in progress.
  bool loginBusy = false;
  int64_t loginSeq = 0;
  Context::CancelFunc loginCancel;
  Time lastAuthSuccessAt{};
  std::string lastAuthServerURL;

  // --- Sign-in and status state ---------------------------------------------------------------
  // The last sign-in status check, guarded by authCacheMu (zero checkedAt: none).
  struct cachedRemoteAuth {
    std::string cacheKey;  // server URL (trimmed, no trailing "/") "|" trimmed API key
    Time checkedAt{};
    bool connected = false;
    std::optional<remote::AuthMeResponse> authMe;
    std::string authError;
  };
  std::mutex authCacheMu;
  cachedRemoteAuth authCache;
  std::string ingestKeyPrefix;  // set by the constructor
  // A sign-in link that names another server, held until the user confirms it (guarded by mu;
  // never handed out: it holds a one-time code).
  struct heldDeepLink {
    std::string code;
    std::string serverURL;
    Time expiresAt{};
  };
  std::optional<heldDeepLink> heldLink;
  // Reconnects hooks that name a stale executable (healAndSyncHooks with this server's homes).
  void healHooks() const;

  // Background work Shutdown waits for (the first-run task and initial syncs).
  WaitGroup bgWG;
  // Held for the whole first-run connection of agents.
  std::mutex initialConnectMu;

  // Guards initialSync; the check-and-set under it lets one first sync run at a time.
  std::mutex initialSyncMu;
  initialSyncStatus initialSync;
  initialBackfillFunc initialBackfill = defaultInitialBackfill();  // guarded by initialSyncMu
  // Held for each save of config.json and for the first sync's check-and-save of its mark.
  std::mutex configMu;

  // Guarded by sseMu.
  std::mutex sseMu;
  int64_t sseNextID = 0;
  std::map<int64_t, std::shared_ptr<sseClient>> sseClients;
  std::chrono::milliseconds sseKeepAlive{25000};

  std::mutex notifierMu;
  DesktopNotifier notifier;  // guarded by notifierMu

  // Threads that Start made; joined by the destructor.
  std::mutex threadsMu;
  std::vector<std::thread> threads;

  Router mux_;
};

}  // namespace tl::gui

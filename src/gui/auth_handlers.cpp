// The sign-in area of the local API: the browser sign-in started in the background
// (/api/local/auth/login/start, reported as "auth_login_done"), the code sign-in
// (/api/local/auth/exchange), and the one step every completed sign-in ends in. At most one
// browser sign-in runs at a time; its number keeps an ended or cancelled attempt from clearing
// a newer one's state.
#include <cctype>

#include <thread>

#include "base/strings.h"
#include "config/config.h"
#include "gui/auth_internal.h"
#include "gui/server.h"
#include "i18n/i18n.h"
#include "platform/http_client.h"
#include "policy/policy.h"

namespace tl::gui {
namespace {

constexpr std::chrono::seconds kBrowserLoginLimit{300};
constexpr std::chrono::seconds kRecentSignInWindow{60};

json::Value loginFailure(const std::string& message) {
  json::Value v = json::Value::object();
  v["success"] = false;
  v["error"] = message;
  return v;
}

// A sign-in cut short by its own cancellation (a newer sign-in won, or the server stops) ends
// without telling anyone.
bool endedByCancel(const Error& err, const Context& ctx) {
  if (err.Is(ErrCanceled)) return true;
  auto ctxErr = ctx.Err();
  return ctxErr && ctxErr->Is(ErrCanceled);
}

}  // namespace

namespace {

// The scheme and the host are case-insensitive, so one server has one spelling: both in lower
// case, the user name, the path and the query as written.
std::string lowerSchemeAndHost(std::string_view url) {
  std::string out(url);
  const size_t sep = out.find("://");
  if (sep == std::string::npos) return out;
  for (size_t i = 0; i < sep; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  const size_t start = sep + 3;
  size_t end = out.find_first_of("/?#", start);
  if (end == std::string::npos) end = out.size();
  const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
  const size_t host = at != std::string::npos && at >= start ? at + 1 : start;
  for (size_t i = host; i < end; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace

std::string trimServerURL(std::string_view url) {
  return lowerSchemeAndHost(str::TrimRight(str::TrimSpace(url), "/"));
}

Result<std::string> normalizeServerURL(std::string_view text) {
  std::string_view t = str::TrimSpace(text);
  if (t.empty()) return std::string();
  auto invalid = [] {
    return Error(i18n::Pick("服务地址格式无效，请以 http:// 或 https:// 开头（例如 http://192.168.1.10:8787）",
                            "Invalid server URL. Please start with http:// or https:// (e.g. http://192.168.1.10:8787)."));
  };
  if (t.find_first_of(" \t\r\n") != std::string_view::npos) return Fail(invalid());
  auto parts = platform::ParseURL(t);
  if (!parts || (parts->Scheme != "http" && parts->Scheme != "https") || str::TrimSpace(parts->Host).empty()) {
    return Fail(invalid());
  }
  return lowerSchemeAndHost(str::TrimRight(t, "/"));
}

bool sameServerURL(std::string_view a, std::string_view b) {
  auto pa = platform::ParseURL(str::TrimSpace(a));
  auto pb = platform::ParseURL(str::TrimSpace(b));
  if (!pa || !pb) return false;
  auto path = [](const platform::URLParts& p) { return std::string(str::TrimRight(p.Target, "/")); };
  return pa->Scheme == pb->Scheme && pa->Host == pb->Host && pa->Port == pb->Port && path(*pa) == path(*pb);
}

Reply outcomeReply(const Server::authOutcome& outcome) {
  if (outcome.Error) return writeError(outcome.Status, *outcome.Error);
  return writeJSON(outcome.Status, SortKeys(outcome.Body));
}

std::string emptyCodeMessage() { return i18n::Pick("请输入网页授权码", "Please enter the web authorization code."); }

void Server::registerAuthRoutes(Router& mux) {
  mux.Handle("/api/local/auth/login/start", [this](const Request& r) { return handleAuthLoginStart(r); });
  mux.Handle("/api/local/auth/exchange", [this](const Request& r) { return handleAuthExchange(r); });
  mux.Handle("/api/local/deeplink", [this](const Request& r) { return handleDeepLink(r); });
  mux.Handle("/api/local/deeplink/confirm", [this](const Request& r) { return handleDeepLinkConfirm(r); });
  mux.Handle("/api/local/auth/config", [this](const Request& r) { return handleAuthConfig(r); });
  mux.Handle("/api/local/auth/logout", [this](const Request& r) { return handleAuthLogout(r); });
}

bool Server::loginRunning() const {
  std::lock_guard lock(mu);
  return loginBusy;
}

Reply Server::handleAuthLoginStart(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string bodyURL;
  if (!decodeJSONBody(req, {{"server_url", &bodyURL}})) return writeError(400, "invalid JSON body");

  // Decisions follow the effective configuration; what is saved is the file's own account, so
  // values that exist only in the environment never reach config.json.
  const config::Config effective = config::LoadFrom(homeDir).config;
  const config::Config file = config::LoadFileFrom(homeDir).config;
  const std::string current = trimServerURL(effective.ServerURL);
  std::string target;
  if (!str::TrimSpace(bodyURL).empty()) {
    auto checked = normalizeServerURL(bodyURL);
    if (!checked) return writeError(400, checked.error().message());
    target = *checked;
  }
  if (target.empty()) target = current;
  if (target.empty()) target = trimServerURL(config::DefaultServerURL());
  // Without any address there is nothing to sign in to: said now, in words of ours, rather than
  // as a failed request to a relative path after the 202.
  if (target.empty()) {
    return writeError(400, i18n::Pick("尚未设置服务端地址，请先填写服务地址",
                                      "No server URL is set. Please enter the server URL first."));
  }

  config::Config base = file;
  if (!current.empty() && target != current) {
    // Another server: the old account is dropped before anything else, even when the start is
    // then refused because a sign-in runs.
    config::Config reset;
    reset.ServerURL = target;
    reset.Language = file.Language;
    if (auto st = saveConfigFile(reset); !st) return writeError(500, st.error().message());
    invalidateAuthCache();
    notifyStateChanged();
    base = reset;
  }

  // The sign-in outlives the request; it ends after 300 s, when a newer sign-in wins, or when
  // the server stops.
  auto [ctx, cancel] = Context::WithTimeout(lifecycleContext(), kBrowserLoginLimit);
  int64_t seq = 0;
  authcli::URLOpener opener;
  {
    std::lock_guard lock(mu);
    if (loginBusy) {
      cancel();
      return writeError(409, i18n::Pick("已有授权登录正在进行中，请在浏览器完成授权",
                                        "A sign-in flow is already in progress. Please complete authorization in your browser."));
    }
    loginBusy = true;
    seq = ++loginSeq;
    loginCancel = cancel;
    opener = openBrowser;
  }

  bgWG.Add();
  std::thread([self = shared_from_this(), ctx = ctx, cancel = cancel, seq, target, base, opener] {
    authcli::LoginOptions o;
    o.ServerURL = target;
    o.Config = base;
    // The page says "opened in your browser" only once the browser really was handed the page:
    // a start that fails before then reports nothing but its failure.
    o.OpenBrowser = [self, opener, target](const std::string& url) {
      Status st = opener ? opener(url) : authcli::OpenSystemBrowser(url);
      json::Value opened = json::Value::object();
      opened["opened"] = static_cast<bool>(st);
      opened["server_url"] = target;
      if (!st) {
        // The sign-in still waits: the user can open the page by hand.
        opened["authorize_url"] = url;
        opened["error"] = st.error().message();
      }
      self->Broadcast("auth_login_opened", opened);
      return st;
    };
    auto result = authcli::Login(ctx, o);
    if (!result) {
      if (!endedByCancel(result.error(), ctx)) self->Broadcast("auth_login_done", loginFailure(result.error().message()));
    } else if (auto done = self->completeAuthConfig(*result); !done) {
      self->Broadcast("auth_login_done", loginFailure(done.error().message()));
    }
    cancel();
    {
      std::lock_guard lock(self->mu);
      if (self->loginSeq == seq) {
        self->loginBusy = false;
        self->loginCancel = nullptr;
      }
    }
    self->bgWG.Done();
  }).detach();

  json::Value v = json::Value::object();
  v["server_url"] = target;
  v["started"] = true;
  return writeJSON(202, v);
}

void Server::cancelPendingLogin() {
  Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    cancel = std::move(loginCancel);
    loginCancel = nullptr;
    loginBusy = false;
    ++loginSeq;
  }
  if (cancel) cancel();
}

bool Server::wasRecentlyAuthenticated(std::string_view serverURL, std::chrono::nanoseconds window) {
  const config::Config cfg = config::LoadFrom(homeDir).config;
  if (str::TrimSpace(cfg.APIKey).empty()) return false;
  const std::string given = trimServerURL(serverURL);
  const std::string configured = trimServerURL(cfg.ServerURL);
  if (!given.empty() && !configured.empty() && given != configured) return false;
  Time at{};
  std::string last;
  {
    std::lock_guard lock(mu);
    at = lastAuthSuccessAt;
    last = lastAuthServerURL;
  }
  if (at == Time{}) return false;
  if (!given.empty() && !last.empty() && given != last) return false;
  return clockNow() - at <= window;
}

Result<std::vector<std::string>> Server::completeAuthConfig(const authcli::LoginResult& result) {
  // This sign-in has won: a browser sign-in still polling stops, silently.
  cancelPendingLogin();
  config::Config cfg = result.Config;
  cfg.Language = config::LoadFileFrom(homeDir).config.Language;
  if (auto st = saveConfigFile(cfg); !st) return Fail(st.error());
  {
    std::lock_guard lock(mu);
    lastAuthSuccessAt = clockNow();
    lastAuthServerURL = trimServerURL(cfg.ServerURL);
    heldLink.reset();  // a link waiting for confirmation is moot now
  }
  invalidateAuthCache();

  // Onboarding is done and the first-run connection is not needed any more. A policy that
  // cannot be read is left alone; a failed save never undoes the sign-in.
  (void)policy::UpdatePolicyIf(homeDir, [](policy::Policy& p) {
    bool changed = !p.OnboardingCompleted || !p.InitialConnectDone;
    p.OnboardingCompleted = true;
    p.InitialConnectDone = true;
    return changed;
  });

  std::vector<std::string> agents;
  if (auto connected = autoConnectDetectedAgents()) agents = *connected;

  json::Value agentList = json::Value::array();
  for (const auto& a : agents) agentList.push_back(a);
  json::Value done = json::Value::object();
  done["connected_agents"] = std::move(agentList);
  done["employee"] = model::ToJSON(cfg.Employee_);
  done["enterprise_name"] = result.EnterpriseName;
  done["org"] = cfg.Org;
  done["server_url"] = cfg.ServerURL;
  done["success"] = true;
  Broadcast("auth_login_done", done);
  notifyStateChanged();
  bringMainWindowToFront("");
  // The account's first sync of 30 days, unless this server writes nothing to the data home.
  if (!skipPersist) triggerInitialSyncAsync(lifecycleContext());
  return agents;
}

Server::authOutcome Server::redeemAuthCode(const Context& ctx, std::string_view code, std::string_view serverURL) {
  authOutcome out;
  const std::string trimmed(str::TrimSpace(code));
  if (trimmed.empty()) {
    out.Status = 400;
    out.Error = emptyCodeMessage();
    return out;
  }
  const config::Config effective = config::LoadFrom(homeDir).config;
  std::string address;
  if (!str::TrimSpace(serverURL).empty()) {
    auto checked = normalizeServerURL(serverURL);
    if (!checked) {
      out.Status = 400;
      out.Error = checked.error().message();
      return out;
    }
    address = *checked;
  }
  if (address.empty()) address = trimServerURL(effective.ServerURL);
  if (address.empty()) address = config::DefaultServerURL();

  // The approval is merged into the file's own account (keeping its first-sync time, and its
  // organisation when the approval has none), never into values from the environment.
  const config::Config base = config::LoadFileFrom(homeDir).config;
  auto result = authcli::ExchangeCode(ctx, address, trimmed, nullptr, base);
  if (!result) {
    const Error& err = result.error();
    if (err.Is(authcli::ErrAuthCodeConsumed) && wasRecentlyAuthenticated(address, kRecentSignInWindow)) {
      // The same link or code again right after it signed in (a second click, a reload).
      const config::Config now = config::LoadFrom(homeDir).config;
      bringMainWindowToFront("");
      out.Body["already_authenticated"] = true;
      out.Body["connected"] = true;
      out.Body["employee"] = model::ToJSON(now.Employee_);
      out.Body["ok"] = true;
      out.Body["org"] = now.Org;
      out.Body["server_url"] = now.ServerURL;
      return out;
    }
    out.Status = err.Is(authcli::ErrAuthCodeConsumed) ? 409 : 400;
    out.Error = err.message();
    return out;
  }
  auto agents = completeAuthConfig(*result);
  if (!agents) {
    out.Status = 500;
    out.Error = agents.error().message();
    return out;
  }
  json::Value agentList = json::Value::array();
  for (const auto& a : *agents) agentList.push_back(a);
  out.Body["connected"] = true;
  out.Body["connected_agents"] = std::move(agentList);
  out.Body["employee"] = model::ToJSON(result->Config.Employee_);
  out.Body["enterprise_name"] = result->EnterpriseName;
  out.Body["ok"] = true;
  out.Body["org"] = result->Config.Org;
  out.Body["server_url"] = result->Config.ServerURL;
  return out;
}

Reply Server::handleAuthExchange(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string exchangeCode, code, serverURL;
  if (!decodeJSONBody(req, {{"exchange_code", &exchangeCode}, {"code", &code}, {"server_url", &serverURL}})) {
    return writeError(400, "invalid JSON body");
  }
  std::string_view c = str::TrimSpace(exchangeCode);
  if (c.empty()) c = str::TrimSpace(code);
  return outcomeReply(redeemAuthCode(req.Ctx, c, serverURL));
}

}  // namespace tl::gui

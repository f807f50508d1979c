// The status area of the local API: the whole picture of the desktop process in one reply
// (/api/local/status), the language setting (/api/local/language) and the 30-second cached
// check of whether the configured API key is accepted by the reporting server.
#include "autostart/autostart.h"
#include "base/strings.h"
#include "config/config.h"
#include "gui/server.h"
#include "i18n/i18n.h"
#include "platform/env.h"
#include "policy/pending.h"
#include "policy/policy.h"
#include "queue/queue.h"

namespace tl::gui {
namespace {

constexpr std::chrono::seconds kAuthCacheTTL{30};
constexpr std::chrono::seconds kAuthCheckTimeout{6};

// The platform in the naming the settings page labels ("windows"/"amd64" on the Windows build).
constexpr std::string_view hostOS() {
#ifdef _WIN32
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

constexpr std::string_view hostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

std::string trimURL(std::string_view url) { return std::string(str::TrimRight(str::TrimSpace(url), "/")); }

std::shared_ptr<const platform::HttpClient> clientWithTimeout(std::chrono::milliseconds timeout) {
  platform::HttpClientOptions o;
  o.Timeout = timeout;
  return std::make_shared<const platform::HttpClient>(std::move(o));
}

}  // namespace

void Server::registerStatusRoutes(Router& mux) {
  mux.Handle("/api/local/status", [this](const Request& r) { return handleStatus(r); });
  mux.Handle("/api/local/language", [this](const Request& r) { return handleLanguage(r); });
}

void Server::invalidateAuthCache() {
  std::lock_guard lock(authCacheMu);
  authCache = cachedRemoteAuth{};
}

Server::remoteAuthStatus Server::checkRemoteAuthStatus(const Context& ctx, bool force, const config::Config& cfg) {
  const std::string url = trimURL(cfg.ServerURL);
  const std::string key(str::TrimSpace(cfg.APIKey));
  if (url.empty() || key.empty()) return {};
  const std::string cacheKey = url + "|" + key;

  if (!force) {
    cachedRemoteAuth cached;
    {
      std::lock_guard lock(authCacheMu);
      cached = authCache;
    }
    if (cached.cacheKey == cacheKey && cached.checkedAt != Time{} && clockNow() - cached.checkedAt < kAuthCacheTTL) {
      return {cached.connected, cached.authMe, cached.authError};
    }
  }

  // The server's calls run outside the lock: two checks at once may both ask, the last one wins.
  remote::Client client = remote::NewClient(cfg);
  client.HTTPClient = clientWithTimeout(kAuthCheckTimeout);
  const bool ingestKey = !ingestKeyPrefix.empty() && key.starts_with(ingestKeyPrefix);
  // An ingestion key may be refused by the identity route while it uploads fine: a healthy
  // server then counts as connected.
  auto healthOK = [&]() -> Result<bool> {
    auto h = client.GetHealth(ctx);
    if (!h) return Fail(h.error());
    return h->Status == "ok";
  };

  remoteAuthStatus out;
  auto me = client.GetAuthMe(ctx);
  if (!me) {
    out.authError = me.error().message();
    if (ingestKey) {
      if (auto ok = healthOK(); ok && *ok) {
        out.connected = true;
        out.authError.clear();
      }
    }
  } else {
    out.authMe = *me;
    out.connected = me->Authenticated || !me->LoginRequired;
    if (!out.connected) {
      if (ingestKey) {
        auto ok = healthOK();
        if (!ok) {
          out.authError = ok.error().message();
        } else if (*ok) {
          out.connected = true;
        } else {
          out.authError = i18n::Pick("服务端健康检查未就绪", "server health check not ready");
        }
      } else {
        out.authError = i18n::Pick("API Key 无效或未通过认证", "invalid or unauthorized API key");
      }
    }
  }

  std::lock_guard lock(authCacheMu);
  authCache = cachedRemoteAuth{cacheKey, clockNow(), out.connected, out.authMe, out.authError};
  return out;
}

Reply Server::handleStatus(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  // Every store is used as far as it could be read: the page shows what is known.
  const config::Config cfg = config::LoadFrom(homeDir).config;
  const config::Config file = config::LoadFileFrom(homeDir).config;
  const policy::Policy pol = policy::LoadFrom(homeDir).policy;
  int pendingCount = 0;
  if (auto pending = policy::ListPendingSessions(homeDir)) pendingCount = static_cast<int>(pending->size());
  int64_t queueCount = 0;
  if (auto q = queue::New(homeDir)) {
    if (auto n = q->Count()) queueCount = *n;
  }
  const std::string refresh = req.QueryValue("refresh");
  const bool force = refresh == "1" || str::EqualFold(refresh, "true");
  const remoteAuthStatus auth = checkRemoteAuthStatus(req.Ctx, force, cfg);

  json::Value hooks = json::Value::array();
  for (const auto& d : doctorDTOs()) hooks.push_back(installer::ToJSON(d));

  json::Value v = json::Value::object();
  v["connected"] = auth.connected;
  v["version"] = version;
  v["arch"] = std::string(hostArch());
  v["server_url"] = cfg.ServerURL;
  v["default_server_url"] = config::DefaultServerURL();
  v["server_url_env_override"] = !str::TrimSpace(platform::Getenv("KESTREL_METRIC_SERVER_URL")).empty();
  v["org"] = cfg.Org;
  v["employee"] = model::ToJSON(cfg.Employee_);
  v["queue_count"] = queueCount;
  v["pending_count"] = pendingCount;
  v["policy"] = policy::ToJSON(pol);
  v["hook_targets"] = std::move(hooks);
  v["autostart"] = autostart::IsEnabled(userHome);
  v["os"] = std::string(hostOS());
  v["language"] = file.Language;
  v["resolved_language"] = i18n::Current();
  v["auth_me"] = auth.authMe ? remote::ToJSON(*auth.authMe) : json::Value(nullptr);
  v["auth_error"] = auth.authError;
  v["initial_sync"] = ToJSON(getInitialSyncStatus());
  return writeJSON(200, SortKeys(v));
}

Reply Server::handleLanguage(const Request& req) {
  if (req.Method == "GET") {
    json::Value v = json::Value::object();
    v["language"] = config::LoadFileFrom(homeDir).config.Language;
    v["resolved_language"] = i18n::Current();
    return writeJSON(200, v);
  }
  if (req.Method != "PUT" && req.Method != "POST") return methodNotAllowed();
  std::string language;
  if (!decodeJSONBody(req, {{"language", &language}})) return writeError(400, "invalid JSON body");
  auto [code, ok] = i18n::ParsePreference(language);
  if (!ok) {
    return writeError(400, i18n::Pick("不支持的语言设置，请选择 auto、zh-CN 或 en",
                                      "unsupported language setting; expected auto, zh-CN, or en"));
  }
  // The file alone is read and written: environment overrides never end up in it.
  auto loaded = config::LoadFileFrom(homeDir);
  if (loaded.error) return writeError(500, loaded.error->message());
  loaded.config.Language = code;
  if (auto st = saveConfigFile(loaded.config); !st) return writeError(500, st.error().message());
  i18n::SetPreference(code);
  notifyStateChanged();
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["language"] = code;
  v["resolved_language"] = i18n::Current();
  return writeJSON(200, v);
}

}  // namespace tl::gui

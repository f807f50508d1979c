// The account area of the local API: account settings saved and tested against the server
// (/api/local/auth/config) and sign-out (/api/local/auth/logout). Both decide on the effective
// configuration but write only what they change into the file's own one, so a key or address
// given by the environment never ends up stored in config.json.
#include "base/strings.h"
#include "config/config.h"
#include "gui/auth_internal.h"
#include "gui/server.h"
#include "i18n/i18n.h"

namespace tl::gui {
namespace {

constexpr std::chrono::seconds kHealthTimeout{5};

void dropAccount(config::Config& c) {
  c.APIKey.clear();
  c.Org.clear();
  c.InitialSyncAt.clear();
  c.Employee_ = model::Employee{};
}

// A member that must be a text when present; null and absence are the same.
bool optionalText(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

Reply Server::handleAuthConfig(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  json::Value serverURLv, apiKeyv, orgv, employeev;
  bool resetDefault = false;
  if (!decodeJSONBody(req, {{"server_url", &serverURLv},
                            {"reset_default", &resetDefault},
                            {"api_key", &apiKeyv},
                            {"org", &orgv},
                            {"employee", &employeev}})) {
    return writeError(400, "invalid JSON body");
  }
  std::optional<std::string> serverURL, apiKey, org;
  if (!optionalText(serverURLv, serverURL) || !optionalText(apiKeyv, apiKey) || !optionalText(orgv, org) ||
      (!employeev.is_null() && !employeev.is_object())) {
    return writeError(400, "invalid JSON body");
  }
  const model::Employee employee = employeev.is_null() ? model::Employee{} : model::EmployeeFromJSON(employeev);

  const config::Config effective = config::LoadFrom(homeDir).config;
  config::Config file = config::LoadFileFrom(homeDir).config;
  const std::string previous = trimServerURL(effective.ServerURL);

  std::string address = previous;
  bool addressGiven = false;
  if (resetDefault) {
    address = config::DefaultServerURL();
    addressGiven = true;
  } else if (serverURL) {
    if (str::TrimSpace(*serverURL).empty()) {
      return writeError(400, i18n::Pick("请输入远端服务地址", "Please enter a remote server URL."));
    }
    auto checked = normalizeServerURL(*serverURL);
    if (!checked) return writeError(400, checked.error().message());
    address = *checked;
    addressGiven = true;
  }
  if (address.empty()) address = config::DefaultServerURL();
  const bool serverChanged = !previous.empty() && address != previous;
  const std::string_view key = apiKey ? str::TrimSpace(*apiKey) : std::string_view();

  if (addressGiven) file.ServerURL = address;
  if (serverChanged && key.empty()) dropAccount(file);  // the old account belongs to the old server
  if (!key.empty()) file.APIKey = std::string(key);
  if (org) file.Org = std::string(str::TrimSpace(*org));
  auto take = [](std::string& field, std::string_view given) {
    if (auto v = str::TrimSpace(given); !v.empty()) field = std::string(v);
  };
  take(file.Employee_.ID, employee.ID);
  take(file.Employee_.Name, employee.Name);
  take(file.Employee_.Email, employee.Email);
  take(file.Employee_.Department, employee.Department);
  if (auto st = saveConfigFile(file); !st) return writeError(500, st.error().message());
  invalidateAuthCache();
  if (serverChanged) healHooks();

  // What is in force now: the saved file with the environment's overrides.
  config::Config saved = config::LoadFrom(homeDir).config;
  saved.Language = config::LoadFileFrom(homeDir).config.Language;

  remote::Client client = remote::NewClient(saved);
  platform::HttpClientOptions ho;
  ho.Timeout = kHealthTimeout;
  client.HTTPClient = std::make_shared<const platform::HttpClient>(std::move(ho));
  bool reachable = false;
  std::string serverVersion, healthError;
  if (auto h = client.GetHealth(req.Ctx)) {
    serverVersion = std::string(str::TrimSpace(h->Version));
    reachable = str::EqualFold(str::TrimSpace(h->Status), "ok");
    if (!reachable) healthError = i18n::Pick("服务端健康检查未就绪", "server health check not ready");
  } else {
    healthError = h.error().message();
  }
  const remoteAuthStatus auth = checkRemoteAuthStatus(req.Ctx, true, saved);
  notifyStateChanged();

  json::Value cfgJSON = config::ToJSON(saved);
  cfgJSON.erase("api_key");  // the key never leaves the process through this reply
  json::Value v = json::Value::object();
  v["auth_error"] = auth.authError;
  v["config"] = std::move(cfgJSON);
  v["connected"] = auth.connected;
  v["health_error"] = healthError;
  v["ok"] = true;
  v["server_changed"] = serverChanged;
  v["server_reachable"] = reachable;
  v["server_version"] = serverVersion;
  return writeJSON(200, v);
}

Reply Server::handleAuthLogout(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  const config::Config effective = config::LoadFrom(homeDir).config;
  std::string address = trimServerURL(effective.ServerURL);
  if (address.empty()) address = config::DefaultServerURL();

  // The address, the language and the policy stay; the account goes.
  config::Config file = config::LoadFileFrom(homeDir).config;
  dropAccount(file);
  if (auto st = saveConfigFile(file); !st) return writeError(500, st.error().message());
  invalidateAuthCache();
  healHooks();
  notifyStateChanged();

  json::Value v = json::Value::object();
  v["connected"] = false;
  v["ok"] = true;
  v["server_url"] = address;
  return writeJSON(200, v);
}

}  // namespace tl::gui

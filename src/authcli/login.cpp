// The browser and code sign-ins against /api/auth/cli/{start,poll,exchange}.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "authcli/authcli.h"
#include "base/json.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "model/event.h"
#include "platform/url_opener.h"

namespace tl::authcli {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Reply of the start route.
struct startResponse {
  std::string requestID;     // "request_id"
  std::string pollSecret;    // "poll_secret"
  std::string userCode;      // "user_code"
  std::string authorizeURL;  // "authorize_url"
  int64_t expiresIn = 0;       // "expires_in", seconds
  int64_t pollIntervalMs = 0;  // "poll_interval_ms"
};

// The approved configuration inside a poll or exchange reply.
struct approvedConfig {
  std::string serverURL;       // "server_url"
  std::string apiKey;          // "api_key"
  std::string org;             // "org"
  std::string enterpriseName;  // "enterprise_name"
  model::Employee employee;    // "employee"
};

// Reply of a poll and of a code exchange.
struct pollResponse {
  std::string status;                   // "status"
  std::optional<approvedConfig> config;  // "config", absent or null: none
  std::string error;                    // "error"
};

// The failure of a used code: the server's explanation, or a text of our own when it gave none.
Error authCodeConsumedError(std::string_view explanation) {
  std::string text(str::TrimSpace(explanation));
  if (text.empty()) text = i18n::Pick("该授权码已被使用", "authorization code was already used");
  return Error(std::move(text), &ErrAuthCodeConsumed);
}

// --- decoding: absent or null keeps the field, a member of another kind is an error -------------

Status takeString(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* m = json::Find(obj, key);
  if (m == nullptr) return {};
  if (!m->is_string()) return Fail(Errorf("json: cannot unmarshal {} into a string", key));
  out = m->get<std::string>();
  return {};
}

Status takeInt(const json::Value& obj, std::string_view key, int64_t& out) {
  const json::Value* m = json::Find(obj, key);
  if (m == nullptr) return {};
  if (m->is_number_unsigned()) {
    // Larger than any int64: as large as it gets, which the saturating time arithmetic handles.
    uint64_t u = m->get<uint64_t>();
    out = u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    return {};
  }
  if (!m->is_number_integer()) return Fail(Errorf("json: cannot unmarshal {} into an integer", key));
  out = m->get<int64_t>();
  return {};
}

Result<json::Value> parseObject(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  if (!v->is_object() && !v->is_null()) return Fail(Error("json: reply is not an object"));
  return *v;
}

Result<startResponse> decodeStart(std::string_view body) {
  auto v = parseObject(body);
  if (!v) return Fail(v.error());
  startResponse r;
  if (v->is_null()) return r;
  for (Status st : {takeString(*v, "request_id", r.requestID), takeString(*v, "poll_secret", r.pollSecret),
                    takeString(*v, "user_code", r.userCode), takeString(*v, "authorize_url", r.authorizeURL),
                    takeInt(*v, "expires_in", r.expiresIn), takeInt(*v, "poll_interval_ms", r.pollIntervalMs)}) {
    if (!st) return Fail(st.error());
  }
  return r;
}

Result<pollResponse> decodePoll(std::string_view body) {
  auto v = parseObject(body);
  if (!v) return Fail(v.error());
  pollResponse r;
  if (v->is_null()) return r;
  if (Status st = takeString(*v, "status", r.status); !st) return Fail(st.error());
  if (Status st = takeString(*v, "error", r.error); !st) return Fail(st.error());
  if (const json::Value* c = json::Find(*v, "config")) {
    if (!c->is_object()) return Fail(Error("json: cannot unmarshal config into an object"));
    approvedConfig ac;
    for (Status st : {takeString(*c, "server_url", ac.serverURL), takeString(*c, "api_key", ac.apiKey),
                      takeString(*c, "org", ac.org), takeString(*c, "enterprise_name", ac.enterpriseName)}) {
      if (!st) return Fail(st.error());
    }
    if (const json::Value* e = json::Find(*c, "employee")) {
      if (!e->is_object()) return Fail(Error("json: cannot unmarshal employee into an object"));
      ac.employee = model::EmployeeFromJSON(*e);
    }
    r.config = std::move(ac);
  }
  return r;
}

// --- addresses, requests, time ------------------------------------------------------------------

std::string trimURL(std::string_view url) { return std::string(str::TrimRight(str::TrimSpace(url), "/")); }

// The given address, else the base configuration's, else the built-in default.
std::string serverBase(std::string_view given, const config::Config& base) {
  std::string b = trimURL(given);
  if (b.empty()) b = trimURL(base.ServerURL);
  if (b.empty()) b = config::DefaultServerURL();
  return b;
}

std::shared_ptr<const platform::HttpClient> clientOrDefault(std::shared_ptr<const platform::HttpClient> c) {
  if (c) return c;
  platform::HttpClientOptions o;
  o.Timeout = kDefaultHTTPTimeout;
  return std::make_shared<const platform::HttpClient>(std::move(o));
}

// An address no request can be made of at all (as a URL parser refuses it).
std::optional<Error> unbuildableURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Errorf("parse {}: net/url: invalid control character in URL", str::Quote(url));
  }
  return std::nullopt;
}

Result<platform::HttpResponse> postJSON(const Context& ctx, const platform::HttpClient& client, const std::string& url,
                                        std::string body) {
  platform::HttpRequest req;
  req.Method = "POST";
  req.URL = url;
  req.Headers = {{"Content-Type", "application/json"}};
  req.Body = std::move(body);
  req.MaxBody = kMaxReplyBody;
  return client.Do(ctx, req);
}

// Milliseconds from a server's count of some unit, saturating instead of overflowing.
std::chrono::milliseconds saturatingMillis(int64_t count, int64_t msPerUnit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (count > kMax / msPerUnit) return std::chrono::milliseconds(kMax);
  return std::chrono::milliseconds(count * msPerUnit);
}

// now + d, or the farthest time the clock holds when that would overflow.
SteadyClock::time_point saturatingAdd(SteadyClock::time_point now, std::chrono::milliseconds d) {
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now);
  if (d >= room) return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

// Waits until `until` or the end of ctx; true when ctx ended. Waits in bounded steps, so a
// far-off time never overflows the wait.
bool waitUntil(const Context& ctx, SteadyClock::time_point until) {
  for (;;) {
    if (ctx.Done()) return true;
    auto now = SteadyClock::now();
    if (now >= until) return false;
    auto left = std::min<SteadyClock::duration>(until - now, std::chrono::hours(1));
    if (ctx.WaitFor(left)) return true;
  }
}

// One poll. A 401 is an answer of its own, not a failure; any other status is decoded as it is.
Result<pollResponse> pollOnce(const Context& ctx, const platform::HttpClient& client, const std::string& base,
                              const std::string& pollBody) {
  auto resp = postJSON(ctx, client, base + "/api/auth/cli/poll", pollBody);
  if (!resp) return Fail(resp.error());
  if (resp->Status == 401) {
    pollResponse r;
    r.status = "unauthorized";
    r.error = "unauthorized poll secret";
    return r;
  }
  return decodePoll(resp->Body);
}

// The result of an approval: the base with the approved account merged in.
Result<LoginResult> mergeAuthConfig(const std::string& base, const pollResponse& reply, const std::string& userCode,
                                    const config::Config& baseConfig) {
  if (!reply.config || str::TrimSpace(reply.config->apiKey).empty()) {
    return Fail(Error(i18n::Pick("服务端已批准登录但未返回 api_key", "server approved login without an api_key")));
  }
  const approvedConfig& ac = *reply.config;
  LoginResult out;
  out.Config = baseConfig;
  config::Config& c = out.Config;
  c.ServerURL = trimURL(ac.serverURL);
  if (c.ServerURL.empty()) c.ServerURL = base;
  c.APIKey = std::string(str::TrimSpace(ac.apiKey));
  if (auto org = str::TrimSpace(ac.org); !org.empty()) c.Org = std::string(org);
  auto take = [](std::string& field, std::string_view approved) {
    if (auto v = str::TrimSpace(approved); !v.empty()) field = std::string(v);
  };
  take(c.Employee_.ID, ac.employee.ID);
  take(c.Employee_.Name, ac.employee.Name);
  take(c.Employee_.Email, ac.employee.Email);
  take(c.Employee_.Department, ac.employee.Department);
  // The approved employee's own org is not taken: the account's organisation decides.
  if (!c.Org.empty() && c.Employee_.Org.empty()) c.Employee_.Org = c.Org;
  out.EnterpriseName = ac.enterpriseName;
  out.UserCode = userCode;
  return out;
}

}  // namespace

Status OpenSystemBrowser(const std::string& url) { return platform::OpenURL(url); }

Result<LoginResult> Login(const Context& ctx, const LoginOptions& options) {
  const std::string base = serverBase(options.ServerURL, options.Config);
  auto client = clientOrDefault(options.HTTPClient);
  auto out = [&](std::string_view text) {
    if (options.Out) options.Out(text);
  };
  URLOpener opener = options.OpenBrowser ? options.OpenBrowser : URLOpener(OpenSystemBrowser);

  const std::string startURL = base + "/api/auth/cli/start";
  if (auto bad = unbuildableURL(startURL)) return Fail(*bad);
  auto resp = postJSON(ctx, *client, startURL, "{}");
  if (!resp) {
    return Fail(Error(i18n::Pickf("连接服务端失败 {}: {}", "contact server {}: {}", base, resp.error().message()),
                      resp.error().code()));
  }
  if (resp->Status != 200) {
    return Fail(Error(i18n::Pickf("发起登录失败 ({}): {}", "start login failed ({}): {}", resp->Status,
                                  str::TrimSpace(resp->Body))));
  }
  auto start = decodeStart(resp->Body);
  if (!start) {
    return Fail(Error(i18n::Pickf("解析登录启动响应失败: {}", "decode login start response: {}", start.error().message()),
                      start.error().code()));
  }
  if (start->requestID.empty() || start->pollSecret.empty() || start->authorizeURL.empty()) {
    return Fail(Error(i18n::Pick("服务端返回的登录会话信息不完整", "server returned incomplete login session")));
  }

  out(i18n::Pick("正在打开浏览器进行 TraceLoom 登录...\n", "Opening browser for TraceLoom login...\n"));
  // Labels of one language share a display width, so the colons line up.
  out(fmt::format("{}: {}\n", i18n::Pick("  授权地址", "  Authorize URL "), start->authorizeURL));
  out(fmt::format("{}: {}\n", i18n::Pick("  确认码  ", "  Confirm Code  "), start->userCode));
  if (options.NoBrowser) {
    out(i18n::Pick("已禁用自动打开浏览器，请手动打开上方授权地址。\n",
                   "Browser auto-open disabled. Please open the URL above manually.\n"));
  } else {
    // The address comes from the server: only a plain web address is handed to any opener. A
    // refused or failed opening never ends the sign-in; the user opens the page by hand.
    Status opened = platform::CheckOpenableURL(start->authorizeURL);
    if (opened) opened = opener(start->authorizeURL);
    if (!opened) {
      out(i18n::Pickf("无法自动打开浏览器（{}），请手动打开上方授权地址。\n",
                      "Could not open browser automatically ({}). Please open the URL above manually.\n",
                      opened.error().message()));
    }
  }
  out(i18n::Pick("等待浏览器确认中...\n", "Waiting for browser confirmation...\n"));

  std::chrono::milliseconds interval = options.PollInterval;
  if (interval <= std::chrono::milliseconds::zero()) {
    interval = start->pollIntervalMs > 0 ? saturatingMillis(start->pollIntervalMs, 1) : kDefaultPollInterval;
  }
  std::chrono::milliseconds limit = options.Timeout;
  if (limit <= std::chrono::milliseconds::zero()) {
    limit = start->expiresIn > 0 ? saturatingMillis(start->expiresIn, 1000)
                                 : std::chrono::milliseconds(kDefaultLoginTimeout);
  }
  const auto begun = SteadyClock::now();
  const auto deadline = saturatingAdd(begun, limit);

  json::Value pollBody = json::Value::object();
  pollBody["request_id"] = start->requestID;
  pollBody["poll_secret"] = start->pollSecret;
  const std::string pollText = json::Marshal(pollBody);

  // A ticker: the first poll one interval after the start; a slow poll skips the ticks it missed.
  auto nextTick = saturatingAdd(begun, interval);
  for (;;) {
    if (waitUntil(ctx, nextTick)) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    const auto now = SteadyClock::now();
    while (nextTick <= now && nextTick != SteadyClock::time_point::max()) nextTick = saturatingAdd(nextTick, interval);
    if (now > deadline) {
      return Fail(Error(i18n::Pick("等待浏览器授权确认超时", "login timed out waiting for browser approval")));
    }
    auto reply = pollOnce(ctx, *client, base, pollText);
    if (!reply) continue;  // no connection, a page that is not JSON: the next tick tries again
    const std::string& status = reply->status;
    if (status == "pending") continue;
    if (status == "approved") return mergeAuthConfig(base, *reply, start->userCode, options.Config);
    if (status == "consumed") return Fail(Error(i18n::Pick("该登录请求已被使用", "login request was already consumed")));
    if (status == "expired") {
      return Fail(Error(i18n::Pick("登录请求已过期，请重新运行 'trace-loom login'",
                                   "login request expired; please run 'trace-loom login' again")));
    }
    if (!reply->error.empty()) return Fail(Error(reply->error));
    return Fail(Error(i18n::Pickf("未知的登录状态: {}", "unexpected login status: {}", status)));
  }
}

Result<LoginResult> ExchangeCode(const Context& ctx, std::string_view serverURL, std::string_view code,
                                 std::shared_ptr<const platform::HttpClient> client, const config::Config& base) {
  const std::string b = serverBase(serverURL, base);
  std::string_view trimmed = str::TrimSpace(code);
  if (trimmed.empty()) return Fail(Error(i18n::Pick("请输入网页授权码", "please enter the web authorization code")));
  auto c = clientOrDefault(std::move(client));

  json::Value body = json::Value::object();
  body["exchange_code"] = std::string(trimmed);
  const std::string url = b + "/api/auth/cli/exchange";
  if (auto bad = unbuildableURL(url)) return Fail(*bad);
  auto resp = postJSON(ctx, *c, url, json::Marshal(body));
  if (!resp) {
    return Fail(Error(i18n::Pickf("连接服务端失败 ({}): {}", "failed to connect to server ({}): {}", b,
                                  resp.error().message()),
                      resp.error().code()));
  }
  pollResponse reply;
  if (!str::TrimSpace(resp->Body).empty()) {
    // A body that does not decode leaves every field empty: the status code then decides.
    if (auto decoded = decodePoll(resp->Body)) reply = std::move(*decoded);
  }
  if (resp->Status >= 200 && resp->Status <= 299 && reply.status == "approved") {
    return mergeAuthConfig(b, reply, "", base);
  }
  if (reply.status == "consumed" || resp->Status == 409) return Fail(authCodeConsumedError(reply.error));
  if (auto e = str::TrimSpace(reply.error); !e.empty()) return Fail(Error(std::string(e)));
  return Fail(Error(i18n::Pickf("授权码验证失败 ({})", "authorization code verification failed ({})", resp->Status)));
}

}  // namespace tl::authcli

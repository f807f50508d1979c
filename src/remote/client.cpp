/*
 * Carries the JSON calls of the remote client: doJSON builds the request, sends it and sorts the
 * reply into a parsed value or a refusal, and the typed getters decode that value into records.
 * Refusals travel as ordinary errors whose text holds the status, and AsAPIError reads it back
 * from there. The helpers for path segments, queries and refusals at the end also serve the
 * artifact transfers.
 */
#include <cstdlib>
#include <utility>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "remote/remote.h"

namespace tl::remote {
namespace {

// Has to match the start of the text APIError::Error writes, since AsAPIError searches for it.
constexpr std::string_view kAPIErrorPrefix = "remote API error (";

// Paths are appended with a leading "/", so a trailing one on the address would be doubled.
std::string normalizeServerURL(std::string_view url) { return std::string(str::TrimRight(str::TrimSpace(url), "/")); }

std::shared_ptr<const platform::HttpClient> defaultHTTPClient() {
  platform::HttpClientOptions opts;
  opts.Timeout = kDefaultTimeout;
  return std::make_shared<const platform::HttpClient>(std::move(opts));
}

// The message of a refusal: the body as text, trimmed, unless it is a JSON object with a
// non-empty string `error`, else a non-empty string `message`.
std::string refusalMessage(std::string_view body) {
  std::string text(str::TrimSpace(body));
  auto parsed = json::Parse(body);
  if (parsed && parsed->is_object()) {
    // The order decides: `message` is looked at only if `error` is absent, empty or not a string.
    // With neither usable, the raw trimmed body is returned, even if it is JSON.
    for (const char* key : {"error", "message"}) {
      const json::Value* m = json::Find(*parsed, key);
      if (m != nullptr && m->is_string() && !m->get_ref<const std::string&>().empty()) {
        return m->get<std::string>();
      }
    }
  }
  return text;
}

// --- decoding helpers: absent or null keeps the field, another kind is an error ----------------

Status decodeString(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* m = json::Find(obj, key);
  if (m == nullptr) return {};
  if (!m->is_string()) return Fail(Errorf("json: cannot decode {} into a string", key));
  out = m->get<std::string>();
  return {};
}

Status decodeBool(const json::Value& obj, std::string_view key, bool& out) {
  const json::Value* m = json::Find(obj, key);
  if (m == nullptr) return {};
  if (!m->is_boolean()) return Fail(Errorf("json: cannot decode {} into a bool", key));
  out = m->get<bool>();
  return {};
}

Status decodeInt64(const json::Value& obj, std::string_view key, int64_t& out) {
  const json::Value* m = json::Find(obj, key);
  if (m == nullptr) return {};
  // The JSON library keeps large positive numbers as unsigned; 9223372036854775808, one above the
  // int64 maximum, would turn negative if simply converted, so it is refused.
  if (!m->is_number_integer() || (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t{INT64_MAX})) {
    return Fail(Errorf("json: cannot decode {} into an int64", key));
  }
  out = m->get<int64_t>();
  return {};
}

// The decoders have all run by the time the list gets here, so a record may be partly filled when
// one fails; the callers drop it and report the first failure in list order.
Status firstFailure(std::initializer_list<Status> results) {
  for (const Status& st : results) {
    if (!st) return st;
  }
  return {};
}

template <typename T, typename Decode>
Result<T> getJSON(const Client& c, const Context& ctx, std::string_view path, Decode decode) {
  json::Value reply;
  if (Status st = c.doJSON(ctx, "GET", path, {}, nullptr, &reply); !st) return Fail(st.error());
  // An empty body leaves `reply` null, and so does a JSON null; both give a default record instead
  // of a decoding error.
  if (reply.is_null()) return T{};
  return decode(reply);
}

}  // namespace

// --- APIError -----------------------------------------------------------------------------------

std::string APIError::Error() const {
  // The short form has no colon, which lets AsAPIError tell an empty message from a given one.
  if (Message.empty()) return fmt::format("remote API error ({})", StatusCode);
  return fmt::format("remote API error ({}): {}", StatusCode, Message);
}

// ErrAPIError marks the error so that AsAPIError knows it; the status code is kept only in the
// text.
tl::Error APIError::ToError() const { return tl::Error(Error(), &ErrAPIError); }

std::optional<APIError> AsAPIError(const tl::Error& err) {
  if (!err.Is(ErrAPIError)) return std::nullopt;
  // The APIError's own text ends the message: contexts are only ever put in front of it.
  std::string_view text = err.message();
  // In "load: remote API error (404): gone", the text after the prefix is "404): gone"; the part
  // before the bracket gives 404 and the part after ": " gives "gone".
  size_t at = text.find(kAPIErrorPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kAPIErrorPrefix.size());
  size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  APIError out;
  int64_t status = 0;
  if (!str::ParseInt64(rest.substr(0, close), status)) return std::nullopt;
  out.StatusCode = static_cast<int>(status);
  rest = rest.substr(close + 1);
  if (str::HasPrefix(rest, ": ")) out.Message = std::string(rest.substr(2));
  return out;
}

// --- records --------------------------------------------------------------------------------------

json::Value ToJSON(const HealthResponse& h) {
  json::Value v = json::Value::object();
  v["status"] = h.Status;
  v["version"] = h.Version;
  v["db_events"] = h.DBEvents;
  v["auth_required"] = h.AuthRequired;
  v["ingest_auth_required"] = h.IngestAuthRequired;
  v["admin_auth_required"] = h.AdminAuthRequired;
  v["login_required"] = h.LoginRequired;
  return v;
}

json::Value ToJSON(const AuthUser& u) {
  json::Value v = json::Value::object();
  v["id"] = u.ID;
  v["username"] = u.Username;
  v["display_name"] = u.DisplayName;
  v["role"] = u.Role;
  v["enterprise_id"] = u.EnterpriseID;
  // From here on, empty texts are left out of the object, while the fields above are written even
  // when empty.
  if (!u.EnterpriseName.empty()) v["enterprise_name"] = u.EnterpriseName;
  if (!u.EnterpriseSlug.empty()) v["enterprise_slug"] = u.EnterpriseSlug;
  // Written whenever it is set, even to an empty text, so that unset and empty stay apart.
  if (u.DepartmentID) v["department_id"] = *u.DepartmentID;
  if (!u.DepartmentName.empty()) v["department_name"] = u.DepartmentName;
  if (!u.EmployeeID.empty()) v["employee_id"] = u.EmployeeID;
  if (!u.Email.empty()) v["email"] = u.Email;
  return v;
}

json::Value ToJSON(const AuthMeResponse& a) {
  json::Value v = json::Value::object();
  v["authenticated"] = a.Authenticated;
  v["login_required"] = a.LoginRequired;
  v["auth_method"] = a.AuthMethod;
  v["admin_api_key_configured"] = a.AdminAPIKeyConfigured;
  // The key is written in either case, with null standing for no user.
  v["user"] = a.User ? ToJSON(*a.User) : json::Value(nullptr);
  return v;
}

Result<HealthResponse> HealthResponseFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(Error("json: health reply is not an object"));
  HealthResponse h;
  Status st = firstFailure({decodeString(v, "status", h.Status), decodeString(v, "version", h.Version),
                            decodeInt64(v, "db_events", h.DBEvents), decodeBool(v, "auth_required", h.AuthRequired),
                            decodeBool(v, "ingest_auth_required", h.IngestAuthRequired),
                            decodeBool(v, "admin_auth_required", h.AdminAuthRequired),
                            decodeBool(v, "login_required", h.LoginRequired)});
  if (!st) return Fail(st.error());
  return h;
}

Result<AuthUser> AuthUserFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(Error("json: user is not an object"));
  AuthUser u;
  std::string department;
  Status st = firstFailure({decodeInt64(v, "id", u.ID), decodeString(v, "username", u.Username),
                            decodeString(v, "display_name", u.DisplayName), decodeString(v, "role", u.Role),
                            decodeString(v, "enterprise_id", u.EnterpriseID),
                            decodeString(v, "enterprise_name", u.EnterpriseName),
                            decodeString(v, "enterprise_slug", u.EnterpriseSlug),
                            decodeString(v, "department_name", u.DepartmentName),
                            decodeString(v, "employee_id", u.EmployeeID), decodeString(v, "email", u.Email)});
  if (!st) return Fail(st.error());
  // Read apart from the others because its absence has to be kept: a missing or null value leaves
  // it unset, an empty text sets it.
  if (const json::Value* d = json::Find(v, "department_id"); d != nullptr) {
    if (!d->is_string()) return Fail(Error("json: cannot decode department_id into a string"));
    u.DepartmentID = d->get<std::string>();
  }
  return u;
}

Result<AuthMeResponse> AuthMeResponseFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(Error("json: auth reply is not an object"));
  AuthMeResponse a;
  Status st = firstFailure({decodeBool(v, "authenticated", a.Authenticated),
                            decodeBool(v, "login_required", a.LoginRequired),
                            decodeString(v, "auth_method", a.AuthMethod),
                            decodeBool(v, "admin_api_key_configured", a.AdminAPIKeyConfigured)});
  if (!st) return Fail(st.error());
  if (const json::Value* u = json::Find(v, "user"); u != nullptr) {
    auto user = AuthUserFromJSON(*u);
    // A user that cannot be decoded fails the whole reply; it is not treated as absent.
    if (!user) return Fail(user.error());
    a.User = std::move(*user);
  }
  return a;
}

// --- client ---------------------------------------------------------------------------------------

Client NewClient(const config::Config& cfg) {
  Client c;
  c.cfg = cfg;
  // Normalized once here for whoever reads the field, and once more at each request.
  c.ServerURL = normalizeServerURL(cfg.ServerURL);
  c.APIKey = std::string(str::TrimSpace(cfg.APIKey));
  c.HTTPClient = defaultHTTPClient();
  return c;
}

// A null `body` sends neither a body nor a Content-Type, and a null `reply` means the caller does
// not want the answer, which is then not parsed. On failure `reply` is left untouched.
Status Client::doJSON(const Context& ctx, std::string_view method, std::string_view path, const Query& query,
                      const json::Value* body, json::Value* reply) const {
  // ServerURL can be assigned directly, as NewClient does, so it is normalized again at the point
  // of use.
  const std::string base = normalizeServerURL(ServerURL);
  if (base.empty()) return Fail(ErrRemoteServerURLNotConfigured);

  platform::HttpRequest req;
  req.Method = std::string(method);
  req.URL = base + std::string(path);
  if (!query.empty()) req.URL += "?" + encodeQuery(query);
  req.Headers.emplace_back("Accept", "application/json");
  if (body != nullptr) {
    req.Body = json::Marshal(*body);
    req.Headers.emplace_back("Content-Type", "application/json");
  }
  if (!APIKey.empty()) req.Headers.emplace_back("Authorization", "Bearer " + APIKey);
  req.MaxBody = kMaxReplyBody;

  // A client without an HTTPClient gets a default one for this call only; it is not stored, as the
  // method is const.
  auto http = HTTPClient ? HTTPClient : defaultHTTPClient();
  auto resp = http->Do(ctx, req);
  if (!resp) return Fail(resp.error());

  if (resp->Status >= 200 && resp->Status <= 299) {
    // An empty success body counts as success and leaves `reply` as the caller set it; getJSON
    // relies on finding it null.
    if (reply == nullptr || str::TrimSpace(resp->Body).empty()) return {};
    auto parsed = json::Parse(resp->Body);
    if (!parsed) return Fail(parsed.error());
    *reply = std::move(*parsed);
    return {};
  }

  return Fail(refusalError(*this, resp->Status, resp->Body));
}

tl::Error refusalError(const Client& c, int status, std::string_view body) {
  APIError refusal{status, refusalMessage(body)};
  // A server that echoes the request back must not carry the user's key into our messages.
  if (!c.APIKey.empty()) refusal.Message = str::ReplaceAll(refusal.Message, c.APIKey, "[REDACTED]");
  return refusal.ToError();
}

Result<HealthResponse> Client::GetHealth(const Context& ctx) const {
  return getJSON<HealthResponse>(*this, ctx, "/api/health", HealthResponseFromJSON);
}

Result<AuthMeResponse> Client::GetAuthMe(const Context& ctx) const {
  return getJSON<AuthMeResponse>(*this, ctx, "/api/auth/me", AuthMeResponseFromJSON);
}

// --- old servers and wire helpers -----------------------------------------------------------------

bool isUnknownRoute404(const tl::Error& err) {
  auto api = AsAPIError(err);
  // The status alone is not enough: a 404 for a missing record must not pass for a missing route.
  // The message is lowercased first, so the text searched for has to stay in lower case.
  return api && api->StatusCode == 404 && str::Contains(str::ToLower(api->Message), "unknown api route");
}

tl::Error errUpgradeServerV010() {
  // Built as an APIError with status 501, so callers handle it like a refusal the server sent
  // itself.
  return APIError{501, i18n::Pick("当前连接的云端服务端 (v0.1.0) 尚未部署远程删除/公开外链接口，请升级部署 orbitdesk-server 后使用",
                                  "The connected cloud server (v0.1.0) does not support remote delete or public share "
                                  "link endpoints yet. Please upgrade orbitdesk-server first.")}
      .ToError();
}

// Trimmed before escaping, as outer blanks would otherwise be encoded into the path.
std::string pathSegment(std::string_view id) { return platform::PathEscape(str::TrimSpace(id)); }

void addQueryText(Query& q, const std::string& name, std::string_view value) {
  std::string_view v = str::TrimSpace(value);
  // A blank value adds no parameter, and indexing the map only inside the condition avoids leaving
  // a name without values.
  if (!v.empty()) q[name].emplace_back(v);
}

void addQueryInt(Query& q, const std::string& name, int64_t value) {
  // Zero and negative numbers count as not given and are left out.
  if (value > 0) q[name].push_back(std::to_string(value));
}

void addQueryFlag(Query& q, const std::string& name, bool set, std::string_view value) {
  if (set) q[name].emplace_back(value);
}

// A name with several values is repeated: a with 1 and 2 and b with 3 give a=1&a=2&b=3.
std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [name, values] : q) {  // std::map: names in sorted order
    const std::string key = platform::QueryEscape(name);
    for (const auto& v : values) {
      // Testing the output instead of an index puts the separator between pairs across names too,
      // with none at the front.
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += platform::QueryEscape(v);
    }
  }
  return out;
}

}  // namespace tl::remote

#include "gui/router.h"

#include <algorithm>

#include "base/strings.h"
#include "i18n/i18n.h"

namespace tl::gui {

std::string Request::QueryValue(std::string_view name) const {
  for (const auto& [k, v] : Query) {
    if (k == name) return v;
  }
  return "";
}

bool Request::HasQuery(std::string_view name) const {
  return std::any_of(Query.begin(), Query.end(), [&](const auto& kv) { return kv.first == name; });
}

std::string Request::Header(std::string_view name) const { return platform::HeaderValue(Headers, name); }

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Every Cookie header counts, in order; within one, pairs are separated by ";".
  for (const auto& [k, v] : Headers) {
    if (!str::EqualFold(k, "Cookie")) continue;
    for (std::string_view part : str::Split(v, ";")) {
      part = str::TrimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (str::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view val = str::TrimSpace(part.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

void Reply::SetHeader(std::string_view name, std::string value) {
  std::erase_if(Headers, [&](const auto& kv) { return str::EqualFold(kv.first, name); });
  Headers.emplace_back(std::string(name), std::move(value));
}

void Router::Handle(std::string path, HandlerFunc handler, RouteOptions options) {
  routes_[std::move(path)] = Route{std::move(handler), options};
}

void Router::SetFallback(HandlerFunc handler) {
  fallback_ = Route{std::move(handler), RouteOptions{}};
  hasFallback_ = true;
}

const Router::Route* Router::Find(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  return hasFallback_ ? &fallback_ : nullptr;
}

std::vector<std::string> Router::Paths() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& [path, route] : routes_) out.push_back(path);
  return out;
}

Reply Router::Serve(const Request& req) const {
  const Route* route = Find(req.Path);
  if (route == nullptr || !route->handler) return writeError(404, "404 page not found");
  // The last-resort catch of every handler: nothing escapes the server as a crash.
  try {
    return route->handler(req);
  } catch (const std::exception& e) {
    return writeError(500, e.what());
  } catch (...) {
    return writeError(500, "internal error");
  }
}

Reply writeJSON(int status, const json::Value& value) {
  Reply r;
  r.Status = status;
  r.SetHeader("Content-Type", "application/json; charset=utf-8");
  r.SetHeader("Cache-Control", "no-store");
  r.Body = json::Marshal(value);
  r.Body.push_back('\n');
  return r;
}

Reply writeError(int status, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  return writeJSON(status, v);
}

Reply methodNotAllowed() { return writeError(405, "method not allowed"); }

json::Value SortKeys(const json::Value& object) {
  if (!object.is_object()) return object;
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  json::Value out = json::Value::object();
  for (const auto& k : keys) out[k] = object.at(k);
  return out;
}

Status decodeJSONBody(const Request& req, json::Value& target) {
  if (!req.HasBody) return {};
  std::string_view body = req.Body;
  if (body.size() > kMaxJSONBody) body = body.substr(0, kMaxJSONBody);
  if (str::TrimSpace(body).empty()) return {};
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  target = std::move(*parsed);
  return {};
}

namespace {

Status decodeField(const json::Value& v, std::string* out) {
  if (!v.is_string()) return Fail(Error("expected a string"));
  *out = v.get<std::string>();
  return {};
}
Status decodeField(const json::Value& v, bool* out) {
  if (!v.is_boolean()) return Fail(Error("expected a boolean"));
  *out = v.get<bool>();
  return {};
}
Status decodeField(const json::Value& v, int64_t* out) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(Error("number out of range"));
    }
    *out = v.get<int64_t>();
    return {};
  }
  return Fail(Error("expected an integer"));
}
Status decodeField(const json::Value& v, double* out) {
  if (!v.is_number()) return Fail(Error("expected a number"));
  *out = v.get<double>();
  return {};
}
Status decodeField(const json::Value& v, std::vector<std::string>* out) {
  if (!v.is_array()) return Fail(Error("expected an array"));
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return Fail(Error("expected an array of strings"));
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
  return {};
}
Status decodeField(const json::Value& v, json::Value* out) {
  *out = v;
  return {};
}

}  // namespace

Status decodeJSONBody(const Request& req, std::initializer_list<BodyField> fields) {
  json::Value body;  // null: nothing to decode
  if (auto st = decodeJSONBody(req, body); !st) return st;
  if (body.is_null()) return {};
  if (!body.is_object()) return Fail(Error("request body is not a JSON object"));
  for (const auto& field : fields) {
    const json::Value* member = json::Find(body, field.key);
    if (member == nullptr) continue;
    Status st = std::visit([&](auto* target) { return decodeField(*member, target); }, field.target);
    if (!st) return Fail(Wrap(st.error(), "field {}", field.key));
  }
  return {};
}

}  // namespace tl::gui

// gui.json: how other processes of the same user find the running Control Center.
#include <array>

#include "base/crypto.h"
#include "base/strings.h"
#include "config/config.h"
#include "gui/server.h"
#include "platform/fs.h"

namespace tl::gui {

json::Value ToJSON(const GUIConfig& c) {
  json::Value v = json::Value::object();
  v["pid"] = c.PID;
  v["port"] = c.Port;
  v["url"] = c.URL;
  v["token"] = c.Token;
  // Left out when empty; the reader treats a missing key as empty, so nothing is lost.
  if (!c.Version.empty()) v["version"] = c.Version;
  v["started_at"] = c.StartedAt;
  return v;
}

// Missing keys keep their defaults and unknown ones are ignored, but a known key of the wrong type
// rejects the whole file.
Result<GUIConfig> GUIConfigFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(Error("gui.json: not a JSON object"));
  GUIConfig c;
  auto str = [&](std::string_view key, std::string& out) -> Status {
    const json::Value* m = json::Find(v, key);
    if (m == nullptr) return {};
    if (!m->is_string()) return Fail(Errorf("gui.json: {} is not a string", key));
    out = m->get<std::string>();
    return {};
  };
  auto integer = [&](std::string_view key, int64_t& out) -> Status {
    const json::Value* m = json::Find(v, key);
    if (m == nullptr) return {};
    if (!m->is_number_integer()) return Fail(Errorf("gui.json: {} is not an integer", key));
    out = m->get<int64_t>();
    return {};
  };
  // Read as 64 bits so that the range check sees the real number before it is narrowed to int;
  // 70000 is refused, not cut down.
  int64_t port = 0;
  // The readers all run, in this order, before the loop looks at a result, so the first failure
  // listed is reported: with a bad pid and a bad url, the pid.
  for (Status st : {integer("pid", c.PID), integer("port", port), str("url", c.URL), str("token", c.Token),
                    str("version", c.Version), str("started_at", c.StartedAt)}) {
    if (!st) return Fail(st.error());
  }
  if (port < 0 || port > 65535) return Fail(Error("gui.json: port out of range"));
  c.Port = static_cast<int>(port);
  return c;
}

Result<std::string> GUIConfigPath(const std::string& home) {
  std::string dir(str::TrimSpace(home));
  // A blank home means the configured default folder.
  if (dir.empty()) {
    auto def = config::HomeDir();
    if (!def) return Fail(def.error());
    dir = *def;
  }
  return platform::JoinPath(platform::CleanPath(dir), "gui.json");
}

Result<GUIConfig> LoadGUIConfig(const std::string& home) {
  auto path = GUIConfigPath(home);
  if (!path) return Fail(path.error());
  auto data = platform::ReadFile(*path);
  if (!data) return Fail(data.error());
  auto parsed = json::Parse(*data);
  if (!parsed) return Fail(Wrap(parsed.error(), "decode {}", *path));
  return GUIConfigFromJSON(*parsed);
}

Status SaveGUIConfig(const std::string& home, int64_t pid, int port, const std::string& url,
                     const std::string& token, const std::string& version, const std::string& startedAt) {
  auto path = GUIConfigPath(home);
  if (!path) return Fail(path.error());
  // Filled by position, so this order must match the fields of GUIConfig.
  GUIConfig c{pid, port, url, token, version, startedAt};
  std::string data = json::MarshalIndent(ToJSON(c));
  data.push_back('\n');
  // A failed write removes its temporary copy, which would hold the token.
  return platform::WriteFileAtomic(*path, data);
}

// With a token, removes the file only while it still holds that token; an empty token removes it
// without looking. Failures are not reported.
void RemoveGUIConfig(const std::string& home, const std::string& token) {
  auto path = GUIConfigPath(home);
  if (!path) return;
  if (!token.empty()) {
    // Another instance may have replaced the file since: leave its file alone.
    auto cur = LoadGUIConfig(home);
    // A file that cannot be read or parsed is left in place too, since its owner is unknown.
    if (!cur || cur->Token != token) return;
  }
  (void)platform::RemoveFile(*path);
}

bool IsLoopbackURL(std::string_view url) {
  auto parts = platform::ParseURL(url);
  if (!parts) return false;
  return parts->Host == "127.0.0.1" || parts->Host == "::1" || parts->Host == "localhost";
}

// Relies on the file alone and does not contact the instance, so a result does not prove that it
// still runs.
std::optional<LocalInstance> FindLocalInstance(const std::string& home) {
  auto cfg = LoadGUIConfig(home);
  if (!cfg) return std::nullopt;
  LocalInstance inst;
  // Without the trailing slash a path starting with "/" can be appended directly.
  inst.URL = std::string(str::TrimRight(str::TrimSpace(cfg->URL), "/"));
  inst.Token = std::string(str::TrimSpace(cfg->Token));
  inst.Version = std::string(str::TrimSpace(cfg->Version));
  if (inst.URL.empty() || inst.Token.empty()) return std::nullopt;
  // The token is handed out together with the address, so an address on another machine yields no
  // instance.
  if (!IsLoopbackURL(inst.URL)) return std::nullopt;
  return inst;
}

std::string generateLocalToken() { return crypto::RandomHex(32); }

}  // namespace tl::gui

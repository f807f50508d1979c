// Handing the MCP endpoint to the engines: the temporary file, the managed configurations and
// the connection test.
#include "assistant/mcp.h"

#include <cstdlib>
#include <mutex>

#include "assistant/engines.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/time.h"
#include "i18n/i18n.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tl::assistant {
namespace {

// Merges of Cursor's file within this process take turns, so two never interleave their writes.
std::mutex cursorMergeMu;

std::string tempDir() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    std::string v(str::TrimSpace(platform::Getenv(name)));
    if (!v.empty()) return v;
  }
  return "/tmp";
}

// nlohmann's ordered_json keeps insertion order; the files want sorted members throughout.
json::Value sortedDeep(const json::Value& v) {
  if (v.is_object()) {
    std::map<std::string, const json::Value*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
    json::Value out = json::Value::object();
    for (const auto& [k, val] : keys) out[k] = sortedDeep(*val);
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(sortedDeep(e));
    return out;
  }
  return v;
}

json::Value serverEntry(const MCPConfig& mcp, bool withType) {
  json::Value e = json::Value::object();
  if (!mcp.APIKey.empty()) e["headers"] = {{"Authorization", "Bearer " + mcp.APIKey}};
  if (withType) e["type"] = "http";
  e["url"] = mcp.Endpoint;
  return e;
}

}  // namespace

std::string TempMCPConfigContent(const MCPConfig& mcp) {
  json::Value root = json::Value::object();
  root["mcpServers"] = json::Value::object();
  root["mcpServers"][kMCPServerName] = serverEntry(mcp, true);
  return json::MarshalIndent(sortedDeep(root));
}

std::string MCPTempDir(const std::string& homeDir) {
  const std::string h(str::TrimSpace(homeDir));
  if (h.empty()) return tempDir();
  std::string dir = platform::JoinPath(platform::CleanPath(h), "tmp");
  if (!platform::MkdirAll(dir) || !platform::Chmod(dir, 0700)) return tempDir();
  return dir;
}

void SweepStaleMCPConfigFiles(const std::string& homeDir) {
  const Time cutoff = Now() - std::chrono::hours(1);
  std::vector<std::string> dirs{tempDir()};
  if (const std::string h(str::TrimSpace(homeDir)); !h.empty()) {
    dirs.push_back(platform::JoinPath(platform::CleanPath(h), "tmp"));
  }
  for (const auto& dir : dirs) {
    auto entries = platform::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.is_dir || !e.name.starts_with("traceloom-mcp-") || !e.name.ends_with(".json")) continue;
      const std::string path = platform::JoinPath(dir, e.name);
      auto st = platform::Stat(path);
      if (!st || st->is_dir || st->mod_time >= cutoff) continue;
      (void)platform::RemoveFile(path);
    }
  }
}

Result<TempMCPFile> WriteTempMCPConfigFile(const MCPConfig& mcp, const std::string& homeDir) {
  if (!mcp.Configured || mcp.Endpoint.empty()) {
    return Fail(Error(i18n::Pick("TraceLoom 服务端地址未配置", "TraceLoom server URL is not configured")));
  }
  std::string content = TempMCPConfigContent(mcp);
  std::string dir = MCPTempDir(homeDir);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = platform::JoinPath(dir, "traceloom-mcp-" + crypto::RandomHex(6) + ".json");
    auto created = platform::CreateExclusive(path, content);
    if (!created) {
      if (created.error().Is(platform::ErrExist)) continue;
      return Fail(created.error());
    }
    if (auto m = platform::Chmod(path, 0600); !m) {
      (void)platform::RemoveFile(path);
      return Fail(m.error());
    }
    return TempMCPFile{path, [path] { (void)platform::RemoveFile(path); }};
  }
  return Fail(Error("create temporary MCP file: too many name collisions"));
}

Status mergeCursorMCPConfig(const std::string& path, const MCPConfig& mcp) {
  std::lock_guard lock(cursorMergeMu);
  json::Value root = json::Value::object();
  auto text = platform::ReadFile(path);
  if (text) {
    if (!str::TrimSpace(*text).empty()) {
      auto parsed = json::Parse(*text);
      if (!parsed || !(parsed->is_object() || parsed->is_null())) {
        std::string cause = parsed ? "the file does not hold a JSON object" : parsed.error().message();
        return Fail(Error(i18n::Pickf("解析 {} 失败: {}", "failed to parse {}: {}", path, cause)));
      }
      // A file holding only null merges as an empty object.
      if (parsed->is_object()) root = *parsed;
      (void)platform::WriteFile(path + ".bak", *text, 0600);
    }
  } else if (!text.error().Is(platform::ErrNotExist)) {
    return Fail(text.error());
  }
  auto servers = root.find("mcpServers");
  if (servers == root.end() || !servers->is_object()) root["mcpServers"] = json::Value::object();
  root["mcpServers"][kMCPServerName] = serverEntry(mcp, false);

  std::string dir = platform::DirName(path);
  if (auto m = platform::MkdirAll(dir); !m) return Fail(m.error());
  std::string data = json::MarshalIndent(sortedDeep(root)) + "\n";
  if (auto w = platform::WriteFileAtomic(path, data); !w) return Fail(w.error());
  return {};
}

Status SyncManagedMCP(const Context& ctx, const std::string& engine, const std::string& toolPath,
                      const std::string& userHome, const MCPConfig& mcp) {
  if (!mcp.Configured || mcp.Endpoint.empty()) {
    return Fail(Error(i18n::Pick("未配置 TraceLoom 服务端地址，无法写入 MCP 配置",
                                 "TraceLoom server URL is not configured; cannot write MCP config")));
  }
  if (engine == "cursor") {
    if (str::TrimSpace(userHome).empty()) {
      return Fail(Error(i18n::Pick("无法定位用户目录，不能写入 ~/.cursor/mcp.json",
                                   "unable to resolve home directory; cannot write ~/.cursor/mcp.json")));
    }
    if (auto m = mergeCursorMCPConfig(CursorMCPPath(userHome), mcp); !m) return m;
    std::string tool(str::TrimSpace(toolPath));
    if (tool.empty()) tool = FindEngineBinary("cursor", userHome);
    if (!tool.empty()) {
      platform::RunSpec spec;
      spec.program = tool;
      spec.args = {"mcp", "enable", kMCPServerName};
      spec.env = toolRunEnv(tool, userHome);
      spec.timeout = std::chrono::seconds(10);
      spec.wait_delay = std::chrono::seconds(2);
      (void)platform::Run(spec, ctx);  // its outcome never fails the sync
    }
    return {};
  }
  if (engine == "antigravity") {
    std::string tool(str::TrimSpace(toolPath));
    if (tool.empty()) tool = FindEngineBinary("antigravity", userHome);
    if (tool.empty()) return Fail(Error(i18n::Pick("未检测到 agy 命令", "agy command not found")));
    platform::RunSpec spec;
    spec.program = tool;
    spec.args = {"mcp", "add", "--type", "http"};
    if (!mcp.APIKey.empty()) {
      spec.args.push_back("--header");
      spec.args.push_back("Authorization: Bearer " + mcp.APIKey);
    }
    spec.args.push_back(kMCPServerName);
    spec.args.push_back(mcp.Endpoint);
    spec.env = toolRunEnv(tool, userHome);
    spec.timeout = std::chrono::seconds(15);
    spec.wait_delay = std::chrono::seconds(2);
    auto r = platform::Run(spec, ctx);
    std::string failure;
    if (!r) {
      failure = r.error().message();
    } else if (r->timed_out || r->canceled || r->exit_code != 0) {
      std::string out(str::TrimSpace(r->out + r->err));
      if (!out.empty()) {
        failure = out;
      } else if (r->timed_out || r->canceled) {
        failure = r->timed_out ? "signal: killed" : std::string(ErrCanceled.message);
      } else {
        failure = fmt::format("exit status {}", r->exit_code);
      }
    }
    if (!failure.empty()) return Fail(Error(i18n::Pickf("agy mcp add 失败: {}", "agy mcp add failed: {}", failure)));
    return {};
  }
  return {};
}

std::string extractJSONFromMCPResponse(const std::string& contentType, const std::string& body) {
  std::string trimmed(str::TrimSpace(body));
  if (trimmed.empty()) return "";
  bool stream = str::Contains(str::ToLower(contentType), "text/event-stream") || trimmed.starts_with("event:") ||
                trimmed.starts_with("data:");
  if (!stream) return trimmed;
  std::string candidate;
  size_t start = 0;
  constexpr size_t kMaxLine = size_t{2} << 20;
  while (start <= trimmed.size()) {
    size_t nl = trimmed.find('\n', start);
    size_t end = nl == std::string::npos ? trimmed.size() : nl;
    if (end - start > kMaxLine) break;  // reading stops at a longer line
    std::string_view line = str::TrimSpace(std::string_view(trimmed).substr(start, end - start));
    if (line.starts_with("data:")) {
      std::string_view value = str::TrimSpace(line.substr(5));
      if (!value.empty() && value != "[DONE]") candidate = std::string(value);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return candidate.empty() ? trimmed : candidate;
}

Result<std::string> callMCPJSONRPC(const Context& ctx, const platform::HttpClient& client, const std::string& sessionID,
                                   const json::Value& body, json::Value* target, const MCPConfig& mcp) {
  platform::HttpRequest req;
  req.Method = "POST";
  req.URL = mcp.Endpoint;
  req.Body = json::Marshal(sortedDeep(body));
  req.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (!mcp.APIKey.empty()) req.Headers.emplace_back("Authorization", "Bearer " + mcp.APIKey);
  if (!sessionID.empty()) req.Headers.emplace_back("Mcp-Session-Id", sessionID);
  req.MaxBody = size_t{4} << 20;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->Status >= 200 && resp->Status <= 299) {
    std::string next(str::TrimSpace(resp->Header("Mcp-Session-Id")));
    if (next.empty()) next = sessionID;
    if (target) {
      std::string payload = extractJSONFromMCPResponse(resp->Header("Content-Type"), resp->Body);
      if (!str::TrimSpace(payload).empty()) {
        auto v = json::Parse(payload);
        if (!v) return Fail(Error(v.error().message()));
        *target = *v;
      }
    }
    return next;
  }
  std::string text(str::TrimSpace(resp->Body));
  if (text.size() > 240) text.resize(240);
  return Fail(Errorf("MCP HTTP {}: {}", resp->Status, text));
}

json::Value ToJSON(const MCPCheckResult& r) {
  json::Value v = json::Value::object();
  v["configured"] = r.Configured;
  v["endpoint"] = r.Endpoint;
  v["connected"] = r.Connected;
  v["tool_count"] = r.ToolCount;
  if (!r.Tools.empty()) v["tools"] = r.Tools;
  if (!r.Error.empty()) v["error"] = r.Error;
  return v;
}

MCPCheckResult TestMCPConnection(const Context& ctx, const MCPConfig& mcp) {
  MCPCheckResult res;
  res.Configured = mcp.Configured;
  res.Endpoint = mcp.Endpoint;
  if (!mcp.Configured || mcp.Endpoint.empty()) {
    res.Error = i18n::Pick("尚未配置服务端地址", "Server URL is not configured");
    return res;
  }
  platform::HttpClientOptions opts;
  opts.Timeout = std::chrono::seconds(8);
  platform::HttpClient client(opts);
  json::Value init = {{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "initialize"},
                      {"params",
                       {{"protocolVersion", "2025-03-26"},
                        {"capabilities", json::Value::object()},
                        {"clientInfo", {{"name", "trace-loom-desktop"}, {"version", "1.0.0"}}}}}};
  auto session = callMCPJSONRPC(ctx, client, "", init, nullptr, mcp);
  if (!session) {
    res.Error = session.error().message();
    return res;
  }
  json::Value list = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", json::Value::object()}};
  json::Value answer;
  auto second = callMCPJSONRPC(ctx, client, *session, list, &answer, mcp);
  if (!second) {
    res.Error = second.error().message();
    return res;
  }
  if (answer.is_object()) {
    if (auto err = answer.find("error"); err != answer.end() && err->is_object()) {
      res.Error = json::GetString(*err, "message");
      return res;
    }
    if (auto result = answer.find("result"); result != answer.end() && result->is_object()) {
      if (auto tools = result->find("tools"); tools != result->end() && tools->is_array()) {
        for (const auto& t : *tools) {
          if (!t.is_object()) continue;
          std::string name = json::GetString(t, "name");
          if (!name.empty()) res.Tools.push_back(name);
        }
      }
    }
  }
  res.ToolCount = int(res.Tools.size());
  res.Connected = true;
  return res;
}

}  // namespace tl::assistant

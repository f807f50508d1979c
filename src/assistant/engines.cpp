// The engine table, the search for the tools' executables and the detection record.
#include "assistant/engines.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "assistant/host.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tl::assistant {
namespace {

// The addresses of the tools' install pages and of Cursor's install script. They are ours to
// choose; every one of them is here, nowhere else.
constexpr const char* kClaudeInstallPage = "https://docs.anthropic.com/en/docs/claude-code/overview";
constexpr const char* kCodexInstallPage = "https://github.com/openai/codex";
constexpr const char* kAntigravityInstallPage = "https://antigravity.google";
constexpr const char* kCursorInstallPage = "https://cursor.com/cli";
constexpr const char* kCursorInstallScript = "https://cursor.com/install";
constexpr const char* kWorkBuddyInstallPage = "https://www.npmjs.com/package/@tencent-ai/codebuddy-code";

struct engineSpec {
  std::string id;
  std::string name;
  std::string command;
  std::string mcpMode;
  bool resume = false;
  std::string installHintZh, installHintEn;
  std::string installCmd;
  std::string installCmdWindows;
  std::string installURL;
  std::vector<std::string> installStepsZh, installStepsEn;
  std::vector<std::string> loginArgs;
  std::string loginCmd;
  bool interactiveFallback = false;
  std::vector<std::string> loginStepsZh, loginStepsEn;

  std::string resolvedInstallCmd() const {
    if (!str::TrimSpace(installCmdWindows).empty()) return installCmdWindows;
    return installCmd;
  }
  std::string resolvedInstallHint() const {
    std::string cmd = resolvedInstallCmd();
    if (!cmd.empty()) return cmd;
    return i18n::IsEnglish() ? installHintEn : installHintZh;
  }
  std::vector<std::string> resolvedInstallSteps() const { return i18n::IsEnglish() ? installStepsEn : installStepsZh; }
  std::vector<std::string> resolvedLoginSteps() const { return i18n::IsEnglish() ? loginStepsEn : loginStepsZh; }
};

const std::vector<engineSpec>& table() {
  static const std::vector<engineSpec> rows = [] {
    std::vector<engineSpec> t;
    engineSpec claude;
    claude.id = "claude-code";
    claude.name = "Claude Code";
    claude.command = "claude";
    claude.mcpMode = "ephemeral";
    claude.resume = true;
    claude.installCmd = "npm install -g @anthropic-ai/claude-code";
    claude.installURL = kClaudeInstallPage;
    claude.installStepsZh = {"确认本机已安装 Node.js (v18+)，打开终端执行上方 npm 全局安装命令",
                             "安装完成后在终端运行 claude，按引导完成账号登录授权",
                             "回到本页面点击「重新检测本地引擎」即可立即发送对话"};
    claude.installStepsEn = {"Ensure Node.js (v18+) is installed and run the global npm install command above in your terminal",
                             "After installation, run `claude` in your terminal and follow the prompts to sign in",
                             "Return to this page and click \"Re-detect Local Engines\" to start chatting"};
    claude.loginArgs = {"auth", "login"};
    claude.loginCmd = "claude auth login";
    claude.interactiveFallback = true;
    claude.loginStepsZh = {"点击下方「打开本地终端登录」，系统将自动打开终端并运行 claude auth login",
                           "若当前版本需要交互式 /login，脚本在子命令失败后会自动打开 claude 交互界面",
                           "在浏览器完成 Claude 账号授权后，返回 TraceLoom 点击「已完成登录，立即重试」"};
    claude.loginStepsEn = {"Click \"Open Terminal to Sign In\" below to launch your terminal and run `claude auth login`",
                           "If this CLI version requires interactive `/login`, the helper script automatically opens interactive `claude` when the subcommand exits non-zero",
                           "After authorizing Claude in your browser, return to TraceLoom and click \"I've Signed In, Retry\""};
    t.push_back(claude);

    engineSpec codex;
    codex.id = "codex";
    codex.name = "Codex";
    codex.command = "codex";
    codex.mcpMode = "ephemeral";
    codex.resume = true;
    codex.installCmd = "npm install -g @openai/codex";
    codex.installURL = kCodexInstallPage;
    codex.installStepsZh = {"确认本机已安装 Node.js，打开终端执行上方 npm 全局安装命令",
                            "安装完成后在终端运行 codex 并登录 ChatGPT 或配置 OpenAI API",
                            "回到本页面点击「重新检测本地引擎」即可开始使用"};
    codex.installStepsEn = {"Ensure Node.js is installed and run the global npm install command above in your terminal",
                            "After installation, run `codex` in your terminal to sign in with ChatGPT or configure an OpenAI API key",
                            "Return to this page and click \"Re-detect Local Engines\" to begin"};
    codex.loginArgs = {"login"};
    codex.loginCmd = "codex login";
    codex.interactiveFallback = true;
    codex.loginStepsZh = {"点击下方「打开本地终端登录」，系统将自动打开终端并运行 codex login",
                          "在弹出的浏览器页面完成 ChatGPT / OpenAI 账号授权（或按终端提示完成认证）",
                          "登录成功后返回 TraceLoom 点击「已完成登录，立即重试」"};
    codex.loginStepsEn = {"Click \"Open Terminal to Sign In\" below to launch your terminal and run `codex login`",
                          "Complete ChatGPT / OpenAI authentication in the browser or follow the terminal prompts",
                          "After signing in, return to TraceLoom and click \"I've Signed In, Retry\""};
    t.push_back(codex);

    engineSpec agy;
    agy.id = "antigravity";
    agy.name = "Antigravity";
    agy.command = "agy";
    agy.mcpMode = "managed";
    agy.resume = true;
    agy.installHintZh = "在 Antigravity IDE 中执行 Install 'agy' command in PATH";
    agy.installHintEn = "Run \"Install 'agy' command in PATH\" inside Antigravity IDE";
    agy.installURL = kAntigravityInstallPage;
    agy.installStepsZh = {"打开 Antigravity IDE 客户端并确保已登录账号", "按 ⌘⇧P（Windows 为 Ctrl+Shift+P）打开命令面板",
                          "搜索并执行 Shell Command: Install 'agy' command in PATH",
                          "回到本页面点击「重新检测本地引擎」（如刚写入 PATH 未生效可重启 TraceLoom）"};
    agy.installStepsEn = {"Open Antigravity IDE and ensure you are signed in",
                          "Press ⌘⇧P (Ctrl+Shift+P on Windows) to open the Command Palette",
                          "Search for and run `Shell Command: Install 'agy' command in PATH`",
                          "Return here and click \"Re-detect Local Engines\" (restart TraceLoom if PATH updates have not taken effect yet)"};
    agy.loginArgs = {"login"};
    agy.loginCmd = "agy login";
    agy.interactiveFallback = true;
    agy.loginStepsZh = {"点击下方「打开本地终端登录」，系统将自动打开终端并运行 agy login",
                        "若终端未弹出授权页，请同时打开 Antigravity IDE 客户端并确认已登录账号",
                        "登录完成后返回 TraceLoom 点击「已完成登录，立即重试」"};
    agy.loginStepsEn = {"Click \"Open Terminal to Sign In\" below to launch your terminal and run `agy login`",
                        "If no browser authorization page opens, make sure Antigravity IDE is open and signed in",
                        "After signing in, return to TraceLoom and click \"I've Signed In, Retry\""};
    t.push_back(agy);

    engineSpec cursor;
    cursor.id = "cursor";
    cursor.name = "Cursor";
    cursor.command = "cursor-agent";
    cursor.mcpMode = "managed";
    cursor.resume = true;
    cursor.installCmd = std::string("curl ") + kCursorInstallScript + " -fsSL | bash";
    cursor.installCmdWindows = std::string("irm '") + kCursorInstallScript + "?win32=true' | iex";
    cursor.installURL = kCursorInstallPage;
    cursor.installStepsZh = {"打开终端（macOS / Linux）或 PowerShell（Windows），执行上方安装命令",
                             "安装完成后在终端运行 cursor-agent login 登录 Cursor 账号",
                             "回到本页面点击「重新检测本地引擎」即可使用"};
    cursor.installStepsEn = {"Open Terminal (macOS / Linux) or PowerShell (Windows) and run the install command above",
                             "After installation, run `cursor-agent login` in your terminal to sign in to Cursor",
                             "Return to this page and click \"Re-detect Local Engines\" to use it"};
    cursor.loginArgs = {"login"};
    cursor.loginCmd = "cursor-agent login";
    cursor.loginStepsZh = {"点击下方「打开本地终端登录」，系统将自动打开终端并运行 cursor-agent login",
                           "在浏览器完成 Cursor 账号授权后，等待终端提示登录成功", "返回 TraceLoom 点击「已完成登录，立即重试」"};
    cursor.loginStepsEn = {"Click \"Open Terminal to Sign In\" below to launch your terminal and run `cursor-agent login`",
                           "Authorize your Cursor account in the browser and wait for the terminal confirmation",
                           "Return to TraceLoom and click \"I've Signed In, Retry\""};
    t.push_back(cursor);

    engineSpec wb;
    wb.id = "workbuddy";
    wb.name = "WorkBuddy / CodeBuddy";
    wb.command = "codebuddy";
    wb.mcpMode = "ephemeral";
    wb.resume = false;
    wb.installCmd = "npm install -g @tencent-ai/codebuddy-code";
    wb.installURL = kWorkBuddyInstallPage;
    wb.installStepsZh = {"确认本机已安装 Node.js，打开终端执行上方 npm 全局安装命令", "安装完成后在终端运行 codebuddy 并完成登录授权",
                         "回到本页面点击「重新检测本地引擎」即可使用"};
    wb.installStepsEn = {"Ensure Node.js is installed and run the global npm install command above in your terminal",
                         "After installation, run `codebuddy` in your terminal and complete authentication",
                         "Return to this page and click \"Re-detect Local Engines\" to use it"};
    wb.loginCmd = "codebuddy";
    wb.loginStepsZh = {"点击下方「打开本地终端登录」，系统将自动打开终端并启动 codebuddy", "在交互界面中按引导完成账号或密钥登录授权",
                       "登录成功后返回 TraceLoom 点击「已完成登录，立即重试」"};
    wb.loginStepsEn = {"Click \"Open Terminal to Sign In\" below to launch your terminal and start `codebuddy`",
                       "Follow the interactive prompts to complete account or API key authentication",
                       "After signing in, return to TraceLoom and click \"I've Signed In, Retry\""};
    t.push_back(wb);
    return t;
  }();
  return rows;
}

const engineSpec* row(std::string_view id) {
  for (const auto& r : table()) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

std::mutex probeMu;
std::map<std::string, bool>& probeCache() {
  static std::map<std::string, bool> cache;
  return cache;
}

}  // namespace

std::vector<EngineID> EngineOrder() {
  std::vector<EngineID> out;
  for (const auto& r : table()) out.push_back(r.id);
  return out;
}

json::Value ToJSON(const EngineInfo& e) {
  json::Value v = json::Value::object();
  v["id"] = e.ID;
  v["name"] = e.Name;
  v["command"] = e.Command;
  if (!e.BinaryPath.empty()) v["binary_path"] = e.BinaryPath;
  v["available"] = e.Available;
  v["hook_installed"] = e.HookInstalled;
  v["mcp_mode"] = e.MCPMode;
  v["mcp_configured"] = e.MCPConfigured;
  if (!e.InstallHint.empty()) v["install_hint"] = e.InstallHint;
  if (!e.InstallCmd.empty()) v["install_cmd"] = e.InstallCmd;
  if (!e.InstallURL.empty()) v["install_url"] = e.InstallURL;
  if (!e.InstallSteps.empty()) v["install_steps"] = e.InstallSteps;
  if (!e.LoginCmd.empty()) v["login_cmd"] = e.LoginCmd;
  if (!e.LoginSteps.empty()) v["login_steps"] = e.LoginSteps;
  v["supports_resume"] = e.SupportsResume;
  return v;
}

EngineID NormalizeEngineID(std::string_view text) {
  std::string id = str::ToLower(str::TrimSpace(text));
  if (id == "agy") return "antigravity";
  if (id == "agent" || id == "cursor" || id == "cursor-agent") return "cursor";
  if (id == "claude" || id == "claude-code") return "claude-code";
  if (id == "codebuddy" || id == "workbuddy" || id == "workbuddy-ai") return "workbuddy";
  return id;
}

bool IsValidEngine(std::string_view id) { return row(id) != nullptr; }

std::string EngineDisplayName(std::string_view id) {
  const engineSpec* r = row(id);
  return r ? r->name : std::string(id);
}

std::string EngineMCPMode(std::string_view id) {
  const engineSpec* r = row(id);
  return r ? r->mcpMode : std::string();
}

EngineLogin EngineLoginSpec(std::string_view engine) {
  EngineLogin out;
  const engineSpec* r = row(NormalizeEngineID(engine));
  if (!r) return out;
  out.Command = r->loginCmd;
  out.Args = r->loginArgs;
  out.InteractiveFallback = r->interactiveFallback;
  out.Steps = r->resolvedLoginSteps();
  out.Found = true;
  return out;
}

std::vector<EngineInfo> DetectEngines(const std::string& userHome, const std::vector<installer::DoctorItem>& items,
                                      const MCPConfig& mcp) {
  std::map<std::string, bool> installed;
  for (const auto& it : items) installed[it.Target] = it.Installed;
  std::vector<EngineInfo> out;
  for (const auto& r : table()) {
    EngineInfo e;
    e.ID = r.id;
    e.Name = r.name;
    e.Command = r.command;
    e.BinaryPath = FindEngineBinary(r.id, userHome);
    e.Available = !e.BinaryPath.empty();
    auto it = installed.find(r.id);
    e.HookInstalled = it != installed.end() && it->second;
    e.MCPMode = r.mcpMode;
    e.MCPConfigured = r.mcpMode == "managed" ? CheckManagedMCPConfigured(r.id, userHome) : mcp.Configured;
    e.InstallHint = r.resolvedInstallHint();
    e.InstallCmd = r.resolvedInstallCmd();
    e.InstallURL = r.installURL;
    e.InstallSteps = r.resolvedInstallSteps();
    e.LoginCmd = r.loginCmd;
    e.LoginSteps = r.resolvedLoginSteps();
    e.SupportsResume = r.resume;
    out.push_back(std::move(e));
  }
  return out;
}

EngineID PickDefaultEngine(const std::vector<EngineInfo>& engines, std::string_view configured) {
  if (!configured.empty()) {
    for (const auto& e : engines) {
      if (e.ID == configured && e.Available) return e.ID;
    }
  }
  for (const auto& e : engines) {
    if (e.Available && e.HookInstalled) return e.ID;
  }
  for (const auto& e : engines) {
    if (e.Available) return e.ID;
  }
  return "";
}

const EngineInfo* findEngineInfo(const std::vector<EngineInfo>& engines, std::string_view id) {
  for (const auto& e : engines) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

std::vector<std::string> candidateBinaryNames(std::string_view engine) {
  const engineSpec* r = row(engine);
  if (!r || r->id == "cursor") return {};
  return {r->command + ".exe", r->command + ".cmd", r->command};
}

std::string FindEngineBinary(std::string_view engine, const std::string& userHome) {
  auto dirs = commonBinDirs(userHome);
  if (engine == "cursor") {
    if (auto p = lookupExecutable("cursor-agent", dirs); !p.empty()) return p;
    auto agent = lookupExecutable("agent", dirs);
    if (!agent.empty() && isCursorAgentBinary(agent)) return agent;
    return "";
  }
  for (const auto& name : candidateBinaryNames(engine)) {
    if (auto p = lookupExecutable(name, dirs); !p.empty()) return p;
  }
  return "";
}

bool isRegularFile(const std::string& path) { return platform::Exists(path) && !platform::IsDir(path); }

std::string lookupExecutable(const std::string& name, const std::vector<std::string>& folders) {
  if (name.empty()) return "";
  if (auto found = platform::LookPath(name); found && isRegularFile(*found)) return *found;
  for (const auto& dir : folders) {
    if (str::TrimSpace(dir).empty()) continue;
    // A folder entry must also be a program the system would start; on Windows the name
    // without its extension ("cursor-agent") finds "cursor-agent.exe" there, as on the search path.
    auto found = platform::LookPath(platform::JoinPath(dir, name));
    if (!found || !isRegularFile(*found)) continue;
    return *found;
  }
  return "";
}

bool isCursorAgentBinary(const std::string& path) {
  std::string key = str::ToLower(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  std::string base = str::ToLower(platform::BaseName(path));
  if (str::Contains(base, "cursor") || str::Contains(key, "/.cursor/") || str::Contains(key, "/cursor.app/")) {
    return true;
  }
  {
    std::lock_guard lock(probeMu);
    auto it = probeCache().find(path);
    if (it != probeCache().end()) return it->second;
  }
  platform::RunSpec spec;
  spec.program = path;
  spec.args = {"--help"};
  spec.env = toolRunEnv(path, "");
  spec.timeout = std::chrono::milliseconds(1500);
  spec.wait_delay = std::chrono::seconds(2);
  bool yes = false;
  if (auto r = platform::Run(spec); r && !r->timed_out && r->exit_code == 0) {
    yes = str::Contains(str::ToLower(r->out + r->err), "cursor");
  }
  std::lock_guard lock(probeMu);
  probeCache()[path] = yes;
  return yes;
}

std::vector<std::string> commonBinDirs(const std::string& userHome) {
  std::vector<std::string> out;
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string p;
    for (auto part : parts) p = p.empty() ? std::string(part) : platform::JoinPath(p, part);
    return p;
  };
  if (!userHome.empty()) {
    out.push_back(join({userHome, ".local", "bin"}));
    out.push_back(join({userHome, ".npm-global", "bin"}));
    out.push_back(join({userHome, ".nvm", "current", "bin"}));
    if (auto entries = platform::ReadDir(join({userHome, ".nvm", "versions", "node"}))) {
      std::vector<std::string> versions;
      for (const auto& e : *entries) {
        if (e.name.starts_with("v") && platform::IsDir(join({userHome, ".nvm", "versions", "node", e.name}))) {
          versions.push_back(e.name);
        }
      }
      std::sort(versions.begin(), versions.end(), std::greater<>());
      for (const auto& v : versions) out.push_back(join({userHome, ".nvm", "versions", "node", v, "bin"}));
    }
    out.push_back(join({userHome, ".volta", "bin"}));
    out.push_back(join({userHome, ".cargo", "bin"}));
    out.push_back(join({userHome, ".claude", "local"}));
    out.push_back(join({userHome, ".antigravity", "antigravity", "bin"}));
  }
  std::string appData(str::TrimSpace(platform::Getenv("APPDATA")));
  if (!appData.empty()) out.push_back(join({appData, "npm"}));
  std::string localAppData(str::TrimSpace(platform::Getenv("LOCALAPPDATA")));
  if (!localAppData.empty()) {
    out.push_back(join({localAppData, "pnpm"}));
    out.push_back(join({localAppData, "Microsoft", "WindowsApps"}));
  }
  return out;
}

std::string EnrichedPATH(const std::string& executable, const std::string& userHome) {
  std::vector<std::string> offered;
  if (!executable.empty()) offered.push_back(platform::DirName(executable));
  for (auto& d : commonBinDirs(userHome)) offered.push_back(d);
  const char sep = host::PathListSeparator();
  std::string path = platform::Getenv("PATH");
  // Entries split at the separator; on Windows an entry in double quotes may hold it.
  std::string cur;
  bool quoted = false;
  for (char c : path) {
    if (c == '"' && sep == ';') {
      quoted = !quoted;
      continue;
    }
    if (c == sep && !quoted) {
      offered.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  offered.push_back(cur);

  std::vector<std::string> list;
  std::set<std::string> seen;
  for (const auto& entry : offered) {
    std::string_view t = str::TrimSpace(entry);
    if (t.empty()) continue;
    std::string cleaned = platform::CleanPath(t);
    std::string key = host::PathsIgnoreCase() ? str::ToLower(cleaned) : cleaned;
    if (!seen.insert(key).second) continue;
    // A Windows entry that holds the separator goes back in quotes, or the tool would read two.
    if (sep == ';' && cleaned.find(';') != std::string::npos) cleaned = "\"" + cleaned + "\"";
    list.push_back(cleaned);
  }
  return str::Join(list, std::string(1, sep));
}

}  // namespace tl::assistant

// Sign-in scripts and the terminal that runs them.
#include "assistant/login_terminal.h"

#include <cstdlib>

#include "base/strings.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "platform/fs.h"

namespace tl::assistant {
namespace {

std::string guideTitle(std::string_view engine) {
  return EngineDisplayName(engine) + i18n::Pick(" 登录引导", " Sign-In Guide");
}

bool needsCall(std::string_view exe) {
  const std::string l = str::ToLowerASCII(str::TrimSpace(exe));
  return l.ends_with(".cmd") || l.ends_with(".bat");
}

// One shell word: single quotes, an inner quote closed, escaped and reopened.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string systemTemp() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
#ifdef _WIN32
  if (const char* t = std::getenv("TEMP"); t && *t) return t;
  return "C:\\Windows\\Temp";
#else
  return "/tmp";
#endif
}

}  // namespace

json::Value ToJSON(const TerminalLoginResult& r) {
  json::Value v = json::Value::object();
  v["engine"] = r.Engine;
  v["engine_name"] = r.EngineName;
  v["login_cmd"] = r.LoginCmd;
  v["terminal"] = r.Terminal;
  v["script_path"] = r.ScriptPath;
  return v;
}

std::string batchSafeToken(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\r' || c == '\n') continue;
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string batchSafeText(std::string_view text) {
  std::string out = batchSafeToken(text);
  for (char& c : out) {
    if (c == '&' || c == '|' || c == '<' || c == '>' || c == '^') c = ' ';
  }
  return out;
}

std::string BuildWindowsLoginScript(std::string_view engine, std::string_view executable, std::string_view searchPath) {
  const EngineLogin spec = EngineLoginSpec(engine);
  const std::string title = batchSafeText(guideTitle(engine));
  const std::string prefix = needsCall(executable) ? "call " : "";
  const std::string quoted = "\"" + batchSafeToken(executable) + "\"";
  std::string cmd = prefix + quoted;
  for (const auto& a : spec.Args) cmd += " " + batchSafeToken(a);
  std::vector<std::string> lines = {"@echo off", "chcp 65001 >nul", "title TraceLoom - " + title,
                                    "set \"PATH=" + batchSafeText(searchPath) + "\"", "set TRACE_LOOM_INTERNAL=",
                                    "echo ========================================", "echo  TraceLoom - " + title};
  if (!spec.Command.empty()) lines.push_back("echo  " + i18n::Pick("执行命令: ", "Running: ") + batchSafeText(spec.Command));
  lines.push_back("echo ========================================");
  lines.push_back("echo.");
  lines.push_back(cmd);
  lines.push_back("set \"RC=%ERRORLEVEL%\"");
  if (spec.InteractiveFallback && !spec.Args.empty()) {
    lines.push_back("if not \"%RC%\"==\"0\" (");
    lines.push_back("  echo.");
    lines.push_back(i18n::Pick("  echo 登录子命令返回错误，正在启动交互界面（请按提示输入 /login 或完成授权）...",
                               "  echo Login subcommand returned an error, launching interactive mode - type /login or follow prompts..."));
    lines.push_back("  " + prefix + quoted);
    lines.push_back("  set \"RC=%ERRORLEVEL%\"");
    lines.push_back(")");
  }
  lines.push_back("echo.");
  lines.push_back("if \"%RC%\"==\"0\" (");
  lines.push_back(i18n::Pick("  echo [OK] 登录流程已完成，可关闭此窗口并返回 TraceLoom 点击「已完成登录，立即重试」。",
                             "  echo [OK] Sign-in finished. Close this window and click \"I've Signed In, Retry\" in TraceLoom."));
  lines.push_back(") else (");
  lines.push_back(i18n::Pick("  echo [!] 登录命令退出码 %RC%，请参考上方提示信息排查后重试。",
                             "  echo [!] Login command exited with code %RC%. Review the output above and try again."));
  lines.push_back(")");
  lines.push_back("pause");
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::string BuildPosixLoginScript(std::string_view engine, std::string_view executable, std::string_view searchPath) {
  const EngineLogin spec = EngineLoginSpec(engine);
  const std::string title = guideTitle(engine);
  std::string cmd = shQuote(executable);
  for (const auto& a : spec.Args) cmd += " " + shQuote(a);
  std::vector<std::string> lines = {"#!/bin/sh", "printf '\\033]0;%s\\007' " + shQuote("TraceLoom - " + title),
                                    "PATH=" + shQuote(searchPath), "export PATH", "unset TRACE_LOOM_INTERNAL",
                                    "echo '========================================'",
                                    "echo " + shQuote(" TraceLoom - " + title)};
  if (!spec.Command.empty()) lines.push_back("echo " + shQuote(" " + i18n::Pick("执行命令: ", "Running: ") + spec.Command));
  lines.push_back("echo '========================================'");
  lines.push_back("echo");
  lines.push_back(cmd);
  lines.push_back("RC=$?");
  if (spec.InteractiveFallback && !spec.Args.empty()) {
    lines.push_back("if [ \"$RC\" -ne 0 ]; then");
    lines.push_back("  echo");
    lines.push_back("  echo " + shQuote(i18n::Pick("登录子命令返回错误，正在启动交互界面（请按提示输入 /login 或完成授权）...",
                                                   "Login subcommand returned an error, launching interactive mode - type /login or follow prompts...")));
    lines.push_back("  " + shQuote(executable));
    lines.push_back("  RC=$?");
    lines.push_back("fi");
  }
  lines.push_back("echo");
  lines.push_back("if [ \"$RC\" -eq 0 ]; then");
  lines.push_back("  echo " + shQuote(i18n::Pick("[OK] 登录流程已完成，可关闭此窗口并返回 TraceLoom 点击「已完成登录，立即重试」。",
                                                 "[OK] Sign-in finished. Close this window and click \"I've Signed In, Retry\" in TraceLoom.")));
  lines.push_back("else");
  lines.push_back("  echo " + shQuote(i18n::Pick("[!] 登录命令退出码 ", "[!] Login command exited with code ")) + "\"$RC\"" +
                  shQuote(i18n::Pick("，请参考上方提示信息排查后重试。", ". Review the output above and try again.")));
  lines.push_back("fi");
  lines.push_back("printf '%s' " + shQuote(i18n::Pick("按回车键关闭...", "Press Enter to close...")));
  lines.push_back("read _");
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string resolveLoginTmpDir(const std::string& homeDir) {
  const std::string h(str::TrimSpace(homeDir));
  if (!h.empty()) return platform::JoinPath(h, "tmp");
  if (auto d = config::HomeDir(); d && !str::TrimSpace(*d).empty()) return platform::JoinPath(*d, "tmp");
  return systemTemp();
}

void cleanupStaleLoginScripts(const std::string& dir) {
  auto entries = platform::ReadDir(dir);
  if (!entries) return;
  const Time cutoff = Now() - std::chrono::hours(1);
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.starts_with("login-")) continue;
    const std::string path = platform::JoinPath(dir, e.name);
    auto st = platform::Stat(path);
    if (!st || st->is_dir || st->mod_time >= cutoff) continue;
    (void)platform::RemoveFile(path);
  }
}

Result<std::string> openTerminalWithScript(const std::string& scriptPath, const std::string& loginCmd,
                                           const platform::DetachedStarter& start) {
  const platform::DetachedStarter run = start ? start : platform::DetachedStarter(platform::StartDetached);
#ifdef _WIN32
  if (auto wt = platform::LookPath("wt.exe")) {
    if (run({*wt, {"new-tab", "cmd.exe", "/K", scriptPath}, {}, ""})) return std::string("Windows Terminal");
  }
  // The detached start has no console; "start" gives the script a console window of its own.
  if (run({"cmd.exe", {"/C", "start", "", "cmd.exe", "/K", scriptPath}, {}, ""})) return std::string("Command Prompt");
  return Fail(Error(i18n::Pickf("无法自动打开 Windows 终端，请手动打开终端并执行: {}",
                                "cannot open Windows terminal automatically; please open a terminal manually and run: {}",
                                loginCmd)));
#else
  for (const char* term : {"x-terminal-emulator", "gnome-terminal", "konsole", "xterm"}) {
    auto path = platform::LookPath(term);
    if (!path) continue;
    if (run({*path, {"-e", scriptPath}, {}, ""})) return std::string(term);
  }
  return Fail(Error(i18n::Pickf("无法自动打开终端，请手动打开终端并执行: {}",
                                "cannot open a terminal automatically; please open a terminal manually and run: {}",
                                loginCmd)));
#endif
}

Result<TerminalLoginResult> LaunchEngineLoginTerminal(const Context& ctx, const TerminalLoginRequest& req,
                                                      const platform::DetachedStarter& start) {
  (void)ctx;  // the terminal outlives the request
  const std::string engine = NormalizeEngineID(req.Engine);
  if (!IsValidEngine(engine)) {
    return Fail(Error(i18n::Pickf("不支持的本地引擎: {}", "unsupported local engine: {}", req.Engine)));
  }
  std::string exe(str::TrimSpace(req.BinaryPath));
  if (exe.empty()) exe = FindEngineBinary(engine, req.UserHome);
  if (exe.empty() || !isRegularFile(exe)) {
    return Fail(Error(i18n::Pickf("未检测到本地 {} CLI 可执行文件，请先完成安装",
                                  "local {} CLI executable not found; please install it first", EngineDisplayName(engine))));
  }
  const EngineLogin spec = EngineLoginSpec(engine);
  std::string dir = resolveLoginTmpDir(req.HomeDir);
  if (!platform::MkdirAll(dir) || !platform::Chmod(dir, 0700)) dir = systemTemp();
  cleanupStaleLoginScripts(dir);
  const std::string path = EnrichedPATH(exe, req.UserHome);
#ifdef _WIN32
  const std::string script = BuildWindowsLoginScript(engine, exe, path);
  const char* ext = ".cmd";
#else
  const std::string script = BuildPosixLoginScript(engine, exe, path);
  const char* ext = ".sh";
#endif
  const std::string scriptPath = platform::JoinPath(dir, fmt::format("login-{}-{}{}", engine, UnixNano(Now()), ext));
  if (auto w = platform::WriteFile(scriptPath, script, 0700); !w) {
    return Fail(Error(i18n::Pickf("写入登录引导脚本失败: {}", "failed to write login helper script: {}", w.error().message())));
  }
  auto term = openTerminalWithScript(scriptPath, spec.Command, start);
  if (!term) return Fail(term.error());
  TerminalLoginResult r;
  r.Engine = engine;
  r.EngineName = EngineDisplayName(engine);
  r.LoginCmd = spec.Command;
  r.Terminal = *term;
  r.ScriptPath = scriptPath;
  return r;
}

}  // namespace tl::assistant

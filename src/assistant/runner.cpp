// Engine runs: preparation of the command line per engine, the run itself, and the output sinks.
#include "assistant/runner.h"

#include <chrono>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tl::assistant {
namespace {

// The expired pipe wait is tested first: with exit code 0 the text would otherwise be "exit status
// 0", although Run treats that case as a failure. A negative code is reported as a kill.
std::string exitErrorText(const platform::RunResult& r) {
  if (r.wait_delay_expired && r.exit_code == 0) return "exec: WaitDelay expired before I/O complete";
  if (r.exit_code >= 0) return fmt::format("exit status {}", r.exit_code);
  return "signal: killed";
}

bool isBatchScript(std::string_view path) {
  std::string lower = str::ToLower(path);
  return lower.ends_with(".cmd") || lower.ends_with(".bat");
}

}  // namespace

// An empty result means there is no folder to use: PrepareCommand then creates none and leaves out
// codex's -C.
std::string AssistantWorkspaceDir(const std::string& homeDir) {
  std::string_view h = str::TrimSpace(homeDir);
  if (h.empty()) return "";
  return platform::JoinPath(platform::CleanPath(h), "assistant-workspace");
}

// Splits at the first '=', so "A=b=c" gives A the value "b=c". Entries without '=' or with an
// empty name are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> environMap(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> m;
  for (const auto& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

std::vector<std::string> flattenEnvMap(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k + "=" + v);
  return out;
}

void configureNoWindowCmd(platform::RunSpec& spec) {
  // The process layer already starts every run without a console window, in a process group
  // of its own that a cancelled context kills whole; what is left is the wait for the pipes.
  spec.wait_delay = std::chrono::seconds(2);
}

// Chunks may end anywhere, so the unfinished tail stays in pending_: "a\r\nb" delivers "a" and
// keeps "b" for a later call. onLine_ runs with mu_ held, and its view points into pending_, so it
// is valid only during the callback.
size_t lineCallbackWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return data.size();
  pending_.append(data);
  size_t start = 0;
  for (;;) {
    size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(pending_.data() + start, nl - start);
    if (line.ends_with("\r")) line.remove_suffix(1);
    onLine_(line);
    start = nl + 1;
  }
  pending_.erase(0, start);
  // Text without a newline would otherwise pile up without limit. Once past maxLine_ it is handed
  // over as it is, and the bytes that follow count as a new line.
  if (pending_.size() > maxLine_) {
    std::string_view line(pending_);
    if (line.ends_with("\r")) line.remove_suffix(1);
    onLine_(line);
    pending_.clear();
  }
  return data.size();
}

// With deliver false the tail is thrown away, as Run does once the context is done. Closing is
// final: later writes are dropped, and a second call does nothing, so the tail is delivered at
// most once.
void lineCallbackWriter::CloseAndFlush(bool deliver) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (deliver && !pending_.empty()) {
    std::string_view line(pending_);
    if (line.ends_with("\r")) line.remove_suffix(1);
    if (!line.empty()) onLine_(line);
  }
  pending_.clear();
  closed_ = true;
}

// Keeps the last kLimit bytes. If the limit were 10, with 8 bytes held and 5 arriving, 3 would be
// erased from the front and 5 stay, which makes 10 again; a chunk of 10 or more would replace
// everything with its own last 10.
size_t boundedBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const size_t given = data.size();
  if (buf_.size() + data.size() > kLimit) {
    if (data.size() < kLimit) {
      buf_.erase(0, buf_.size() - (kLimit - data.size()));
    } else {
      buf_.clear();
      data = data.substr(data.size() - kLimit);
    }
  }
  buf_.append(data);
  return given;
}

std::string boundedBuffer::String() {
  std::lock_guard lock(mu_);
  return buf_;
}

// Searches a lowercased copy but cuts from the original text; ASCII lowering keeps the byte
// positions, so the offsets fit both. From "%dp0%\node_modules\x\cli.js" it returns
// node_modules\x\cli.js, while a quoted path without node_modules, such as "%dp0%\node.exe", is
// passed over.
std::string npmShimScript(std::string_view shimText) {
  // The shim starts node with "%dp0%\node_modules\...\cli.js" (older shims: "%~dp0\...").
  std::string lower = str::ToLowerASCII(shimText);
  for (std::string_view marker : {"\"%dp0%\\", "\"%~dp0\\"}) {
    for (size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
      size_t start = at + marker.size();
      size_t end = lower.find('"', start);
      if (end == std::string::npos) break;
      std::string_view rel = shimText.substr(start, end - start);
      if (str::Contains(str::ToLowerASCII(rel), "node_modules\\")) return std::string(rel);
    }
  }
  return "";
}

// Picks one of three launches: a program that is no batch script runs as given, an npm shim is
// bypassed by starting node on its script, and what is left goes through cmd.exe. Node is tried
// before the interpreter because its arguments then need no check for characters cmd.exe would
// expand.
Result<BatchLaunch> resolveBatchLaunch(const std::string& binary, const std::vector<std::string>& args,
                                       const std::string& displayName,
                                       const std::function<std::optional<std::string>(const std::string&)>& readFile,
                                       const std::function<std::string(const std::string& shimDir)>& findNode) {
  BatchLaunch l;
  if (!isBatchScript(binary)) {
    l.Program = binary;
    l.Args = args;
    return l;
  }
  // The shim's folder in the host's form: both separators are accepted.
  size_t cut = binary.find_last_of("/\\");
  std::string dir = cut == std::string::npos ? std::string(".") : binary.substr(0, cut);
  if (auto text = readFile(binary)) {
    std::string script = npmShimScript(*text);
    std::string node = script.empty() ? "" : findNode(dir);
    if (!script.empty() && !node.empty()) {
      l.How = BatchLaunch::Kind::Node;
      l.Program = node;
      l.Args.push_back(dir + "\\" + script);
      l.Args.insert(l.Args.end(), args.begin(), args.end());
      return l;
    }
  }
  // The interpreter expands %NAME% and !NAME! even inside quotes, and a quote or line break
  // ends the quoting: only arguments free of them can pass through it unchanged.
  for (const auto& a : args) {
    if (a.find_first_of("%!\"\r\n") != std::string::npos) {
      return Fail(Error(i18n::Pickf("无法安全地把提示词传给以批处理脚本安装的 {}",
                                    "cannot pass the prompt safely to {} installed as a batch script", displayName)));
    }
  }
  l.How = BatchLaunch::Kind::Interpreter;
  l.Program = "cmd.exe";
  // For C:\a.cmd with the argument x this builds ""C:\a.cmd" "x"", where the outermost pair is
  // there for /s to remove.
  std::string line = "\"\"" + binary + "\"";
  for (const auto& a : args) line += " \"" + a + "\"";
  line += "\"";
  l.Args = {"/d", "/s", "/c", line};
  // cmd /s /c strips the outer quotes and runs the rest as written.
  l.CommandLine = "cmd.exe /d /s /c " + line;
  return l;
}

// Syncs an engine's own MCP settings only when the endpoint or key differs from the last
// successful sync. SyncManagedMCP runs without mcpMu, so a slow sync does not hold up other runs,
// and two that start together may both sync.
void Runner::ensureManagedMCPSynced(const Context& ctx, const std::string& engine, const std::string& executable,
                                    const std::string& userHome, const MCPConfig& mcp) {
  std::string want = mcp.Endpoint + "|" + mcp.APIKey;
  {
    std::lock_guard lock(mcpMu);
    auto it = syncedEngine.find(engine);
    if (it != syncedEngine.end() && it->second == want) return;
  }
  if (!SyncManagedMCP(ctx, engine, executable, userHome, mcp)) return;  // tried again next run
  std::lock_guard lock(mcpMu);
  syncedEngine[engine] = want;
}

// Settles binary, permission, folder and environment, then the engine's own arguments, and last
// the batch-script step, which needs the full argument list. The caller must run the returned
// cleanup only after the engine has ended, because the engine reads the temporary MCP config file.
Result<preparedCommand> Runner::PrepareCommand(const Context& ctx, const RunRequest& req) {
  EngineID engine = NormalizeEngineID(req.Engine);
  if (!IsValidEngine(engine)) {
    return Fail(Error(i18n::Pickf("不支持的本地工具: {}", "unsupported local engine: {}", req.Engine)));
  }
  std::string exe(str::TrimSpace(req.BinaryPath));
  if (exe.empty()) exe = FindEngineBinary(engine, req.UserHome);
  if (exe.empty()) {
    return Fail(Error(i18n::Pickf("未检测到本地 {} CLI 命令", "local {} CLI command not found", EngineDisplayName(engine))));
  }
  // A scheduled run is read-only whatever the request asks for, and so is a request that names no
  // permission.
  std::string permission = (req.IsScheduled || req.Permission.empty()) ? std::string(kPermissionReadOnly) : req.Permission;
  bool readOnly = permission == kPermissionReadOnly;
  std::string dir(str::TrimSpace(req.WorkspaceDir));
  if (dir.empty()) dir = AssistantWorkspaceDir(req.HomeDir);
  if (!dir.empty()) (void)platform::MkdirAll(dir);

  std::map<std::string, std::string> env = platform::Environ();
  // Windows may spell the name Path, and this map is case-sensitive. Each spelling is removed
  // before the enriched value is set, or the child could be given two.
  for (auto it = env.begin(); it != env.end();) {
    if (str::EqualFold(it->first, "PATH")) {
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  env["PATH"] = EnrichedPATH(exe, req.UserHome);
  env["TRACE_LOOM_INTERNAL"] = "1";
  env["NO_COLOR"] = "1";

  std::vector<std::function<void()>> cleanups;
  auto cleanupAll = [cleanups_ptr = &cleanups] {
    for (auto it = cleanups_ptr->rbegin(); it != cleanups_ptr->rend(); ++it) (*it)();
  };
  std::string session(str::TrimSpace(req.ExternalSessionID));
  bool resume = !session.empty();
  std::vector<std::string> args;
  std::string stdinText;

  // Registers the removal with the file, so both the failed launch below and the returned cleanup
  // can undo it.
  auto tempFile = [&]() -> Result<std::string> {
    auto f = WriteTempMCPConfigFile(req.MCP, req.HomeDir);
    if (!f) return Fail(f.error());
    cleanups.push_back(f->Cleanup);
    return f->Path;
  };

  if (engine == "claude-code") {
    args = {"-p", "--output-format", "stream-json", "--verbose"};
    if (req.MCP.Configured) {
      auto path = tempFile();
      if (!path) return Fail(path.error());
      args.insert(args.end(), {"--mcp-config", *path});
      if (req.IsScheduled) args.push_back("--strict-mcp-config");
    }
    if (resume) args.insert(args.end(), {"--resume", session});
    args.insert(args.end(), {"--permission-mode", "bypassPermissions"});
    if (readOnly) {
      args.push_back("--disallowedTools");
      args.push_back(req.IsScheduled ? "Edit,Write,NotebookEdit,Bash,WebFetch,WebSearch" : "Edit,Write,NotebookEdit,Bash");
    }
    // The -- ends the options, so a prompt that starts with a dash is still taken as text.
    args.insert(args.end(), {"--", req.Prompt});
  } else if (engine == "codex") {
    std::vector<std::string> mcpArgs;
    if (req.MCP.Configured && !req.MCP.Endpoint.empty()) {
      mcpArgs = {"-c", fmt::format("mcp_servers.{}.url={}", kMCPServerName, str::Quote(req.MCP.Endpoint))};
      if (!req.MCP.APIKey.empty()) {
        mcpArgs.push_back("-c");
        mcpArgs.push_back(
            fmt::format("mcp_servers.{}.bearer_token_env_var={}", kMCPServerName, str::Quote("TRACELOOM_MCP_TOKEN")));
        // The key travels in the environment; the argument gives only the variable's name, which
        // keeps the key off the command line.
        env["TRACELOOM_MCP_TOKEN"] = req.MCP.APIKey;
      }
    }
    if (resume) {
      args = {"exec", "resume", session, "--json", "--skip-git-repo-check"};
    } else {
      // A new session can write to the workspace only with full permission; any other value gets
      // the read-only sandbox.
      args = {"exec", "--json", "--skip-git-repo-check", "-s", permission == kPermissionFull ? "workspace-write" : "read-only"};
      if (!dir.empty()) args.insert(args.end(), {"-C", dir});
      if (req.IsScheduled) args.push_back("--ephemeral");
    }
    args.insert(args.end(), mcpArgs.begin(), mcpArgs.end());
    // The dash makes codex read the prompt from standard input, so the prompt is subject neither
    // to the batch-script check on %, ! and quotes nor to the length limit of a command line.
    args.push_back("-");
    stdinText = req.Prompt;
  } else if (engine == "cursor") {
    // No argument carries the MCP settings here, so they have to be in the engine's own config
    // before the start. A failed sync does not stop the run.
    if (req.MCP.Configured && req.AutoSyncMCP) ensureManagedMCPSynced(ctx, "cursor", exe, req.UserHome, req.MCP);
    args = {"-p", "--output-format", "stream-json", "--stream-partial-output", "--force"};
    if (resume) args.insert(args.end(), {"--resume", session});
    if (readOnly) args.insert(args.end(), {"--mode", "ask"});
    args.push_back(req.Prompt);
  } else if (engine == "workbuddy") {
    args = {"-p", "--output-format", "stream-json", "-y"};
    if (req.MCP.Configured) {
      auto path = tempFile();
      if (!path) return Fail(path.error());
      args.insert(args.end(), {"--mcp-config", *path});
      if (req.IsScheduled || readOnly) args.push_back("--strict-mcp-config");
    }
    args.push_back(req.Prompt);
  } else {  // antigravity
    if (req.MCP.Configured && req.AutoSyncMCP) ensureManagedMCPSynced(ctx, "antigravity", exe, req.UserHome, req.MCP);
    args = {"--output-format", "stream-json", "--dangerously-skip-permissions"};
    if (resume) args.insert(args.end(), {"--resume", session});
    args.insert(args.end(), {"--mode", readOnly ? "plan" : "auto"});
    args.push_back("-p=" + req.Prompt);
  }

  auto launch = resolveBatchLaunch(
      exe, args, EngineDisplayName(engine),
      [](const std::string& p) -> std::optional<std::string> {
        auto t = platform::ReadFile(p);
        return t ? std::optional<std::string>(*t) : std::nullopt;
      },
      [](const std::string& shimDir) -> std::string {
        std::string beside = platform::JoinPath(shimDir, "node.exe");
        if (isRegularFile(beside)) return beside;
        auto found = platform::LookPath("node");
        return found ? *found : "";
      });
  if (!launch) {
    // No preparedCommand is returned to carry the cleanup, so temporary files are removed now.
    cleanupAll();
    return Fail(launch.error());
  }

  preparedCommand pc;
  pc.binary = launch->Program;
  pc.args = launch->Args;
  pc.env = flattenEnvMap(env);
  pc.dir = dir;
  pc.stdinText = stdinText;
  pc.commandLine = launch->CommandLine;
  pc.cleanup = [cleanups] {
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  };
  return pc;
}

RunOutcome Runner::Run(const Context& ctx, const RunRequest& req) {
  RunOutcome out;
  if (auto e = ctx.Err()) {
    if (e->Is(ErrCanceled)) {
      out.Err = Error(ErrCanceled);
    } else {
      out.Err = Wrap(*e, "{}", i18n::Pick("执行已取消或超时", "execution canceled or timed out"));
    }
    return out;
  }
  auto started = std::chrono::steady_clock::now();
  auto prepared = PrepareCommand(ctx, req);
  if (!prepared) {
    out.Err = prepared.error();
    return out;
  }
  // Removes the temporary files on every return below, including after a failed start.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() {
      if (fn) fn();
    }
  } cleanup{prepared->cleanup};

  platform::RunSpec spec;
  spec.program = prepared->binary;
  spec.args = prepared->args;
  // The prepared environment already starts from the parent's variables; inheriting them again
  // could bring back the PATH spellings removed there.
  spec.clear_env = true;
  for (const auto& [k, v] : environMap(prepared->env)) spec.env[k] = v;
  spec.dir = prepared->dir;
  spec.windows_command_line = prepared->commandLine;
  if (!prepared->stdinText.empty()) spec.stdin_data = prepared->stdinText;
  configureNoWindowCmd(spec);

  StreamParser parser;
  std::vector<ToolEvent> tools;
  std::string sessionID;
  std::string streamError;
  lineCallbackWriter writer([&](std::string_view line) {
    // After a cancel or timeout no more events reach the caller, even if the pipes still hold
    // lines.
    if (ctx.Done()) return;
    for (const auto& ev : parser.ParseLine(line)) {
      if (!ev.SessionID.empty()) sessionID = ev.SessionID;
      if (ev.Tool) tools = mergeToolEvent(std::move(tools), ev.Tool->Name, ev.Tool->Server, ev.Tool->Status, ev.Tool->Summary);
      if (!ev.Error.empty()) streamError = ev.Error;
      if (req.OnEvent) req.OnEvent(ev);
    }
  });
  boundedBuffer errTail;
  spec.on_stdout = [&](std::string_view chunk) { writer.Write(chunk); };
  spec.on_stderr = [&](std::string_view chunk) { errTail.Write(chunk); };

  std::string name = EngineDisplayName(NormalizeEngineID(req.Engine));
  auto exec = ExecFactory ? ExecFactory : ExecFunc([](const Context& c, const platform::RunSpec& s) {
    return platform::Run(s, c);
  });
  auto proc = exec(ctx, spec);
  if (!proc) {
    if (proc.error().Is(ErrCanceled)) {
      out.Err = Error(ErrCanceled);
    } else {
      out.Err = Wrap(proc.error(), "{}", i18n::Pickf("启动 {} 失败", "failed to start {}", name));
    }
    return out;
  }
  // Must come before parser.Text(): a last line without a newline is still in the writer, and its
  // text would be missing.
  writer.CloseAndFlush(!ctx.Done());

  // Filled before the checks below, so a timed-out or failed run still returns the text, session
  // and tools gathered so far.
  out.Result.Text = std::string(str::TrimSpace(parser.Text()));
  out.Result.SessionID = sessionID;
  out.Result.ToolEvents = tools;
  out.Result.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  out.Result.Stderr = std::string(str::TrimSpace(errTail.String()));

  // Tested before the exit code, because a killed process can also end with a bad code and would
  // be reported as an abnormal exit.
  if (ctx.Done() || proc->canceled || proc->timed_out) {
    auto e = ctx.Err();
    if (e && e->Is(ErrCanceled)) {
      out.Err = Error(ErrCanceled);
    } else {
      out.Err = Wrap(e ? *e : Error(ErrDeadlineExceeded), "{}", i18n::Pick("执行超时", "execution timed out"));
    }
    return out;
  }
  // An engine can report an error in its stream and still exit with 0. Without text that is a
  // failure; with text and a normal exit the run succeeds and the stream error is dropped.
  if (!streamError.empty() && out.Result.Text.empty()) {
    out.Err = Error(streamError);
    return out;
  }
  bool success = proc->exit_code == 0 && !proc->wait_delay_expired;
  if (success) return out;
  // The engine's own message goes before stderr and the exit status, which are used only when the
  // stream named no error.
  if (!streamError.empty()) {
    out.Err = Error(streamError);
    return out;
  }
  if (!out.Result.Stderr.empty()) {
    out.Err = Error(i18n::Pickf("{} 退出异常 ({}): {}", "{} exited abnormally ({}): {}", name, exitErrorText(*proc),
                                out.Result.Stderr));
  } else {
    out.Err = Error(i18n::Pickf("{} 退出异常: {}", "{} exited abnormally: {}", name, exitErrorText(*proc)));
  }
  return out;
}

}  // namespace tl::assistant

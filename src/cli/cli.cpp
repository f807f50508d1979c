#include "cli/cli.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/flags.h"
#include "base/std_streams.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/desktop.h"
#include "i18n/i18n.h"
#include "platform/args.h"

namespace tl::cli {
namespace {

// The tabs are the page's own; the page still takes the earlier names (sync, remote, privacy)
// of links and scripts written before, so --tab passes any name through.
constexpr const char* kUsageCommands =
    "  gui            [--port 0] [--headless] [--silent] [--open] [--tab relay|sessions|overview|assistant|settings]\n"
    "  prompt-session --session-key <agent:session_id>\n"
    "  install        [--targets all|claude-code,codex,...] [--binary <path>] [--dry-run] [--no-sync]\n"
    "  uninstall      [--targets all|...] [--dry-run]\n"
    "  doctor         [--targets all|...]\n"
    "  hook           --agent <claude-code|codex|antigravity|workbuddy|cursor> [--event <name>]\n"
    "  flush          [--once]\n"
    "  version";

// Restores the language preferences set by the entry point when it returns.
class LangScope {
 public:
  ~LangScope() {
    for (auto it = restores_.rbegin(); it != restores_.rend(); ++it) (*it)();
  }
  void Set(std::string_view value) { restores_.push_back(i18n::WithLang(value)); }

 private:
  std::vector<std::function<void()>> restores_;
};

CommandDeps DefaultDeps() {
  CommandDeps deps;
  deps.SpawnFlush = DefaultSpawnFlush();
  deps.NotifyConsent = DefaultNotifyConsent();
  deps.Now = [] { return Now(); };
  return deps;
}

std::string VersionLine() { return std::string(kProgramName) + " " + kVersion + "\n"; }

int RunDesktopCommand(const Args& args, std::ostream& out, std::ostream& err, const std::string& language) {
  FlagSet flags(kProgramName);
  std::ostringstream flag_out;
  flags.SetOutput(&flag_out);
  DesktopOptions opts;
  bool show_version = false;
  std::string open_url;
  flags.Int("port", &opts.Port, 0, "loopback HTTP port (default: ephemeral)");
  flags.Bool("headless", &opts.Headless, false, "run HTTP/SSE server without native tray UI");
  flags.Bool("silent", &opts.Silent, false, "start minimized in system tray without opening the Control Center window");
  flags.Bool("open", &opts.Open, false, "open Control Center window on startup");
  flags.String("open-url", &open_url, "", "handle traceloom:// deep link URL");
  flags.String("tab", &opts.Tab, "", "initial tab when opening Control Center");
  flags.Bool("version", &show_version, false, "print version and exit");
  auto parsed = flags.Parse(args);
  if (!parsed) {
    // Go's flag package with ExitOnError: help exits 0, any other error 2, report on stderr.
    err << flag_out.str();
    return parsed.error().Is(ErrHelp) ? 0 : 2;
  }
  if (show_version) {
    out << VersionLine();
    return 0;
  }

  std::string deep_link(str::TrimSpace(open_url));
  if (deep_link.empty()) {
    for (const auto& a : flags.Args()) {
      auto t = str::TrimSpace(a);
      if (str::HasPrefix(str::ToLower(t), "traceloom://")) {
        deep_link = std::string(t);
        break;
      }
    }
  }
  if (!deep_link.empty() && ForwardDeepLink("", deep_link)) return 0;

  opts.Open = opts.Open || !deep_link.empty() || (!opts.Silent && !opts.Headless);
  opts.Version = kVersion;
  opts.InitialDeepLink = deep_link;
  opts.Language = language;
  auto st = RunDesktop(Context::Background(), opts);
  if (!st) {
    err << i18n::Pickf("trace-loom-gui 错误: {}\n", "trace-loom-gui error: {}\n", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

std::string UsageText() {
  std::string head = i18n::Pick(
      "用法: trace-loom-gui [命令] [选项]\n\n全局选项:\n"
      "  --lang auto|zh-CN|en   设置命令行与界面语言（默认自动检测系统环境）\n\n命令:\n",
      "Usage: trace-loom-gui [command] [options]\n\nGlobal options:\n"
      "  --lang auto|zh-CN|en   Set UI/CLI language (default: auto-detect OS/env)\n\nCommands:\n");
  return head + kUsageCommands;
}

namespace {

// The process's own streams when `in`, `out` and `err` are null: the hook then runs over C stdio
// and the C++ standard streams are built only for the other commands.
int run(const std::vector<std::string>& argv, std::istream* in, std::ostream* out, std::ostream* err) {
  LangScope lang;
  config::LoadResult configFile = config::LoadFileFrom("");
  lang.Set(configFile.config.Language);
  auto deps = [&] {
    CommandDeps d = DefaultDeps();
    d.ConfigFile = configFile;
    return d;
  };

  auto extracted = i18n::ExtractCLILangFlag(argv);
  Args args;
  std::string desktop_language;
  if (extracted) {
    if (extracted->found) {
      lang.Set(extracted->preference);
      desktop_language = extracted->preference.empty() ? "auto" : extracted->preference;
    }
    args = std::move(extracted->rest);
    if (!args.empty() && args.front() == "gui") args.erase(args.begin());
  }
  const std::string cmd = args.empty() ? "" : args.front();
  const Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  if (extracted && cmd == "hook" && out == nullptr) return ExecuteHookCommandOnStdio(rest, deps());
  // The version line alone builds no C++ stream either: scripts and the installer ask for it.
  if (extracted && out == nullptr && (cmd == "version" || cmd == "-v" || cmd == "--version")) {
    const std::string line = VersionLine();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  if (out == nullptr) {
    EnsureStdStreams();
    in = &std::cin;
    out = &std::cout;
    err = &std::cerr;
  }
  if (!extracted) {
    *err << i18n::Pick("参数错误", "error") << ": " << extracted.error().message() << "\n";
    return 1;
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    *out << UsageText() << "\n";
    return 0;
  }
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    *out << VersionLine();
    return 0;
  }
  if (cmd == "hook") return ExecuteHookCommand(rest, *in, *out, *err, deps());
  if (cmd == "flush") return ExecuteFlushCommand(rest, *out, *err, deps());
  if (cmd == "prompt-session") return ExecutePromptSessionCommand(rest, *err, deps());
  if (cmd == "install") return ExecuteInstallCommand(rest, *out, *err, deps());
  if (cmd == "uninstall") return ExecuteUninstallCommand(rest, *out, *err, deps());
  if (cmd == "doctor") return ExecuteDoctorCommand(rest, *out, *err, deps());
  return RunDesktopCommand(args, *out, *err, desktop_language);
}

}  // namespace

int Run(const std::vector<std::string>& argv, std::istream& in, std::ostream& out, std::ostream& err) {
  return run(argv, &in, &out, &err);
}

// The hook command's process ends as soon as its reply is out: the agent waits for the exit, and
// the global clean-up (static destructors, the C library's exit handlers) does nothing a hook
// call needs once its files are closed.
namespace {
bool IsHookCall(const std::vector<std::string>& argv) {
  auto extracted = i18n::ExtractCLILangFlag(argv);
  if (!extracted) return false;
  const Args& a = extracted->rest;
  size_t i = !a.empty() && a.front() == "gui" ? 1 : 0;
  return i < a.size() && a[i] == "hook";
}
}  // namespace

int Main(int argc, char** argv) {
  platform::KeepArgumentArea(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    int code = run(args, nullptr, nullptr, nullptr);
    if (IsHookCall(args)) {
      FlushStdStreams();
      std::_Exit(code);
    }
    return code;
  } catch (const std::exception& e) {
    EnsureStdStreams();
    std::cerr << kProgramName << ": " << e.what() << "\n";
  } catch (...) {
    EnsureStdStreams();
    std::cerr << kProgramName << ": unexpected failure\n";
  }
  return 1;
}

}  // namespace tl::cli

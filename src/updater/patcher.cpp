// The Windows hand-off: a running Windows executable cannot be overwritten, so the patcher
// program (trace-loom-patch.exe, not part of this executable) waits for this process to end,
// puts the verified build in place, refreshes the stable copies and starts it again. Only a
// patcher whose SHA-256 the signed manifest names is ever run.
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "base/winpath.h"
#include "installer/stable_binary.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "updater/updater.h"

namespace tl::updater {
namespace {

constexpr std::string_view kPatcherName = "trace-loom-patch.exe";

std::string dirOf(const std::string& path) {
  // The target may be a Windows path on any host (tests, and the cross-built program).
  if (path.find('\\') != std::string::npos) return winpath::Dir(path);
  return platform::DirName(path);
}

std::string joinLike(const std::string& dir, std::string_view name) {
  if (dir.find('\\') != std::string::npos) return winpath::Join({dir, std::string(name)});
  return platform::JoinPath(dir, name);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool usableCandidate(const std::string& path) {
  auto info = platform::Stat(path);
  return info && !info->is_dir && info->size > 0;
}

}  // namespace

std::vector<std::string> buildWindowsPatcherArgs(const windowsPatcherArgs& a) {
  std::vector<std::string> args{"replace", "--pid", std::to_string(a.PID), "--wait-timeout"};
  std::string wait(str::TrimSpace(a.WaitTimeout));
  args.push_back(wait.empty() ? "8s" : wait);
  args.insert(args.end(), {"--target", a.Target, "--staged", a.Staged, "--expected-sha256", a.ExpectedSHA256});
  std::string gui(str::TrimSpace(a.AlsoSyncGUI)), cli(str::TrimSpace(a.AlsoSyncCLI));
  if (!gui.empty() && !samePathForOS(gui, a.Target, "windows")) args.insert(args.end(), {"--also-sync-gui", gui});
  if (!cli.empty() && !samePathForOS(cli, a.Target, "windows")) args.insert(args.end(), {"--also-sync-cli", cli});
  if (a.NoRelaunch) {
    args.push_back("--no-relaunch");
  } else {
    std::string relaunch(str::TrimSpace(a.Relaunch));
    args.insert(args.end(), {"--relaunch", relaunch.empty() ? a.Target : relaunch, "--relaunch-args",
                             "--open,--tab,settings"});
  }
  if (std::string log(str::TrimSpace(a.LogPath)); !log.empty()) args.insert(args.end(), {"--log", log});
  return args;
}

bool samePathForOS(std::string_view a, std::string_view b, std::string_view goos) {
  std::string_view ta = str::TrimSpace(a), tb = str::TrimSpace(b);
  if (str::EqualFold(goos, "windows")) {
    return str::EqualFold(winpath::Clean(ta), winpath::Clean(tb));
  }
  return platform::CleanPath(ta) == platform::CleanPath(tb);
}

Status copyExecutableFile(const std::string& src, const std::string& dst) {
  std::ifstream in(src, std::ios::binary);
  if (!in) {
    if (!platform::Exists(src)) return Fail(Error(fmt::format("open {}: no such file or directory", src), &platform::ErrNotExist));
    return Fail(Errorf("open {}: cannot read", src));
  }
  if (auto st = platform::WriteFile(dst, "", 0755); !st) return st;
  {
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.flush();
    if (!out) {
      out.close();
      (void)platform::RemoveFile(dst);
      return Fail(Errorf("copy {} to {}: write failed", src, dst));
    }
  }
  return platform::Chmod(dst, 0755);
}

void cleanupStalePatchers(const std::string& dir) {
  auto entries = platform::ReadDir(dir);
  if (!entries) return;
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.starts_with("trace-loom-patch.") || !e.name.ends_with(".exe")) continue;
    auto info = platform::Stat(platform::JoinPath(dir, e.name));
    if (!info) continue;
    if (info->mod_time < cutoff) (void)platform::RemoveFile(platform::JoinPath(dir, e.name));
  }
}

Result<std::string> obtainWindowsPatcher(const Context& ctx, const platform::HttpClient& client,
                                         const std::string& target, const std::string& stagingDir,
                                         const DesktopCheckResult& check) {
  cleanupStalePatchers(stagingDir);
  std::vector<std::string> candidates;
  if (!str::TrimSpace(target).empty()) candidates.push_back(joinLike(dirOf(target), kPatcherName));
  if (auto exe = platform::Executable(); exe && !exe->empty()) {
    std::string running = *exe;
    std::error_code ec;
    if (auto resolved = std::filesystem::canonical(running, ec); !ec && !resolved.string().empty()) running = resolved.string();
    std::string second = joinLike(dirOf(running), kPatcherName);
    if (candidates.empty() || !samePathForOS(candidates.front(), second, "windows")) candidates.push_back(second);
  }
  const std::string dest = platform::JoinPath(stagingDir, fmt::format("trace-loom-patch.{}.exe", nowNanos()));
  const std::string want = str::ToLowerASCII(str::TrimSpace(check.PatcherSHA256));
  const std::string url(str::TrimSpace(check.PatcherURL));

  // Without the manifest's hash nothing is run: a file found beside the program could be
  // anything, and the patcher replaces the executable.
  if (want.empty()) return Fail(Error("windows patcher helper unavailable"));
  for (const auto& c : candidates) {
    if (!usableCandidate(c)) continue;
    auto h = fileSHA256(c);
    if (!h || !str::EqualFold(*h, want)) continue;
    if (copyExecutableFile(c, dest)) return dest;
  }
  if (url.empty()) return Fail(Error("windows patcher helper unavailable"));
  auto dl = downloadWithProgress(ctx, client, url, dest, 0, nullptr);
  if (!dl) {
    (void)platform::RemoveFile(dest);
    return Fail(dl.error());
  }
  if (dl->bytes == 0) {
    (void)platform::RemoveFile(dest);
    return Fail(Error("downloaded windows patcher helper is empty"));
  }
  if (!str::EqualFold(str::TrimSpace(dl->sha256), want)) {
    (void)platform::RemoveFile(dest);
    return Fail(Errorf("windows patcher helper sha256 mismatch: got {}, want {}", shortHexPrefix(dl->sha256),
                       shortHexPrefix(want)));
  }
  if (auto st = platform::Chmod(dest, 0755); !st) {
    (void)platform::RemoveFile(dest);
    return Fail(st.error());
  }
  return dest;
}

std::pair<bool, std::optional<Error>> tryWindowsPatcherHandoff(const Context& ctx, const platform::HttpClient& client,
                                                                const std::string& target, const std::string& staged,
                                                                const std::string& expectedSHA,
                                                                const DesktopCheckResult& check,
                                                                const std::string& stagingDir,
                                                                const DesktopUpdateOptions& opts) {
  auto patcher = obtainWindowsPatcher(ctx, client, target, stagingDir, check);
  if (!patcher) return {false, patcher.error()};
  windowsPatcherArgs a;
  a.PID = currentProcessID();
  a.Target = target;
  a.Staged = staged;
  a.ExpectedSHA256 = expectedSHA;
  a.AlsoSyncGUI = installer::StableGUIBinaryPath(opts.UserHome, opts.HomeDir);
  a.AlsoSyncCLI = installer::StableBinaryPath(opts.UserHome, opts.HomeDir);
  a.Relaunch = target;
  a.NoRelaunch = opts.NoRelaunch;
  a.LogPath = platform::JoinPath(stagingDir, "patcher.log");
  platform::StartSpec spec;
  spec.program = *patcher;
  spec.args = buildWindowsPatcherArgs(a);
  // Detached, no window, no standard streams, this process's environment and folder: what
  // StartDetached does on every host.
  if (auto st = startProcess(spec); !st) {
    (void)platform::RemoveFile(*patcher);
    return {false, st.error()};
  }
  return {true, std::nullopt};
}

}  // namespace tl::updater

// macOS: the update is a disk image holding TraceLoom.app. The new bundle is copied beside the
// installed one and swapped in by two renames, with the old one restored when the swap fails;
// a folder the user cannot write gets the image opened for a manual drag instead. The tools run
// through runMacCommand, so every branch is tested on any host with a recording runner.
#include <filesystem>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "updater/updater.h"

namespace tl::updater {
namespace {

// Supplies the suffix for the names of the new and the old bundle, which keeps them apart from
// leftovers of earlier runs.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The bundle a path lies in: up to and including ".app" when ".app" and a separator occur after
// the first character. The path is cleaned by the host's rules, so on Windows its separators
// are backslashes.
std::optional<std::string> bundleOf(std::string_view path) {
  // Lowering ASCII letters keeps the length, so positions found in lower are valid in path and the
  // result keeps its original spelling.
  std::string lower = str::ToLowerASCII(path);
#ifdef _WIN32
  constexpr std::string_view kSeparators = "/\\";
#else
  constexpr std::string_view kSeparators = "/";
#endif
  size_t at = lower.find(".app");
  // A match counts only when a separator follows. In "/a/x.app.bak/y.app/Contents" the first
  // ".app" is followed by a dot and skipped, so the result is "/a/x.app.bak/y.app". A path that
  // ends in ".app" doesn't match here; resolveMacOSTargetApp deals with that before calling.
  while (at != std::string::npos && (at + 4 >= lower.size() || kSeparators.find(lower[at + 4]) == std::string_view::npos)) {
    at = lower.find(".app", at + 1);
  }
  if (at == std::string::npos || at == 0) return std::nullopt;
  return std::string(path.substr(0, at + 4));
}

std::string knownHome(std::string_view userHome) {
  std::string h(str::TrimSpace(userHome));
  if (!h.empty()) return h;
  auto home = platform::UserHomeDir();
  // An unknown home folder yields an empty string, which callers treat as a reason to skip the
  // steps that depend on it.
  return home ? *home : "";
}

// Replaces the text with the one for the chosen language but keeps the cause's code, so that
// checks with Is go on working.
Error macError(const Error& cause, const std::string& zh, const std::string& en) {
  return Error(i18n::Pick(zh, en), cause.code());
}

// A tool that could not start, or ended with a non-zero status: (output, cause).
std::optional<std::pair<std::string, Error>> toolFailed(const Result<macCommandResult>& r) {
  // A tool that never started has no output, so the first part of the pair is empty and only the
  // cause explains the failure.
  if (!r) return std::pair{std::string(), r.error()};
  if (r->exitCode != 0) return std::pair{std::string(str::TrimSpace(r->output)), Errorf("exit status {}", r->exitCode)};
  return std::nullopt;
}

}  // namespace

// Runs one tool. A non-zero exit is a normal result here and not an error, so callers that care
// pass the result through toolFailed. Without wait the tool is started detached and only a failed
// start can be reported.
std::function<Result<macCommandResult>(const Context&, const macCommand&)> runMacCommand =
    [](const Context& ctx, const macCommand& cmd) -> Result<macCommandResult> {
  if (!cmd.wait) {
    platform::StartSpec spec{cmd.program, cmd.args, {}, ""};
    if (auto st = platform::StartDetached(spec); !st) return Fail(st.error());
    return macCommandResult{};
  }
  platform::RunSpec spec;
  spec.program = cmd.program;
  spec.args = cmd.args;
  // Commands with useContext off run on a background context, so cancelling the update doesn't
  // stop cleanup such as detaching the image.
  auto r = platform::Run(spec, cmd.useContext ? ctx : Context::Background());
  if (!r) return Fail(r.error());
  return macCommandResult{r->exit_code, r->out + r->err};
};

// Finds out by really creating and removing a file, which also accounts for access lists and
// read-only volumes that mode bits don't show. As a side effect a missing folder is created.
bool isDirWritable(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  auto f = createTempFile(dir, ".tl-write-check-", 0600);
  if (!f) return false;
  return platform::RemoveFile(*f).has_value();
}

// Tries the given path first, then the bundle this program runs from, then the usual places.
// "/Applications/TraceLoom.app/Contents/MacOS/TraceLoom" resolves to
// "/Applications/TraceLoom.app", while a path outside any bundle falls through to the next source.
std::string resolveMacOSTargetApp(std::string_view binaryPath, std::string_view userHome) {
  std::string_view bp = str::TrimSpace(binaryPath);
  if (!bp.empty()) {
    std::string p = platform::CleanPath(bp);
    if (str::ToLowerASCII(p).ends_with(".app")) return p;
    if (auto b = bundleOf(p)) return *b;
  }
  if (auto exe = platform::Executable(); exe && !exe->empty()) {
    if (auto b = bundleOf(*exe)) return *b;
  }
  std::vector<std::string> candidates{"/Applications/TraceLoom.app"};
  if (std::string home = knownHome(userHome); !home.empty()) {
    candidates.push_back(platform::JoinPath(platform::JoinPath(home, "Applications"), "TraceLoom.app"));
  }
  // The system-wide folder wins over the one in the user's home when both hold the app.
  for (const auto& c : candidates) {
    if (platform::Exists(c)) return c;
  }
  // Reached when no bundle was found anywhere, so the returned path need not exist. The installer
  // copes with that by skipping the step that moves the old bundle aside.
  return "/Applications/TraceLoom.app";
}

// The flag in the result tells the two good outcomes apart: false means the bundle was swapped,
// true means the image was opened for the user to finish by hand. Errors are kept for steps where
// neither happened.
Result<macInstallResult> installMacOSDMG(const Context& ctx, const std::string& dmgPath, const std::string& binaryPath,
                                          const std::string& userHome, bool noRelaunch) {
  const std::string target = resolveMacOSTargetApp(binaryPath, userHome);
  const std::string parent = platform::DirName(target);
  auto openImage = [&] { (void)runMacCommand(ctx, {"open", {dmgPath}, false, false}); };
  // Asked before anything is mounted or copied, so the manual route leaves nothing to clean up.
  if (!isDirWritable(parent)) {
    openImage();
    return macInstallResult{target, true};
  }
  std::error_code ec;
  auto tmpRoot = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Errorf("temp dir: {}", ec.message()));
  auto mount = createTempDir(tmpRoot.string(), "traceloom-dmg-mnt-");
  if (!mount) return Fail(mount.error());
  struct Detach {
    const Context& ctx;
    std::string mount;
    // Runs on each return from here on, even when attaching failed. The image has to be detached
    // before its mount folder is deleted. The failure of either step is ignored, since the outcome
    // of the install is already settled.
    ~Detach() {
      (void)runMacCommand(ctx, {"hdiutil", {"detach", mount, "-force"}, true, false});
      (void)platform::RemoveAll(mount);
    }
  } detach{ctx, *mount};

  // The image is mounted read-only on a private folder, so its path is known without parsing the
  // tool's output, and -nobrowse keeps the volume out of Finder.
  if (auto f = toolFailed(runMacCommand(ctx, {"hdiutil", {"attach", dmgPath, "-nobrowse", "-readonly", "-mountpoint", *mount}}))) {
    return Fail(macError(f->second, fmt::format("挂载 DMG 失败: {} ({})", f->first, f->second.message()),
                         fmt::format("failed to mount DMG: {} ({})", f->first, f->second.message())));
  }
  const std::string source = platform::JoinPath(*mount, "TraceLoom.app");
  const std::string mainBinary = platform::JoinPath(platform::JoinPath(platform::JoinPath(source, "Contents"), "MacOS"), "TraceLoom");
  // Checked before the installed app is touched, so an image with the wrong content changes
  // nothing.
  if (!platform::IsRegularFile(mainBinary)) {
    std::string cause = fmt::format("stat {}: no such file or directory", mainBinary);
    return Fail(Error(i18n::Pickf("DMG 内缺少 TraceLoom.app 主程序: {}", "TraceLoom.app main binary missing from DMG: {}", cause),
                      &platform::ErrNotExist));
  }
  // The copy goes beside the target because the later rename must stay on one volume. The leading
  // dot hides it in Finder while it is being filled.
  const std::string fresh = platform::JoinPath(parent, fmt::format(".TraceLoom.app.new-{}", nowNanos()));
  (void)platform::RemoveAll(fresh);
  if (auto f = toolFailed(runMacCommand(ctx, {"ditto", {source, fresh}}))) {
    (void)platform::RemoveAll(fresh);
    return Fail(macError(f->second, fmt::format("复制新版 TraceLoom.app 失败: {} ({})", f->first, f->second.message()),
                         fmt::format("failed to copy updated TraceLoom.app: {} ({})", f->first, f->second.message())));
  }
  (void)runMacCommand(ctx, {"xattr", {"-dr", "com.apple.quarantine", fresh}, true, false});
  // Also refreshes the command line tool in the user's .local/bin if the bundle ships one. This is
  // optional and its result is dropped. It reads from fresh, so it has to run before the rename
  // below takes that path away.
  if (std::string home = knownHome(userHome); !home.empty()) {
    const std::string cli = platform::JoinPath(platform::JoinPath(platform::JoinPath(fresh, "Contents"), "MacOS"), "trace-loom");
    if (platform::IsRegularFile(cli)) {
      (void)installBinaryFromDownloadedFile(cli, platform::JoinPath(platform::JoinPath(platform::JoinPath(home, ".local"), "bin"), "trace-loom"),
                                            "darwin");
    }
  }
  const std::string old = platform::JoinPath(parent, fmt::format(".TraceLoom.app.old-{}", nowNanos()));
  const bool existed = platform::Exists(target);
  // On a first install there is nothing to move and existed is false. If an existing bundle cannot
  // be moved, it is still in place, so the new copy is dropped and the user gets the image
  // instead.
  if (existed && !platform::Rename(target, old)) {
    (void)platform::RemoveAll(fresh);
    openImage();
    return macInstallResult{target, true};
  }
  if (auto st = platform::Rename(fresh, target); !st) {
    // Puts the previous bundle back before reporting the error, so that a failed swap does not
    // leave the user without an app.
    if (existed) (void)platform::Rename(old, target);
    (void)platform::RemoveAll(fresh);
    return Fail(macError(st.error(), fmt::format("替换 {} 失败: {}", target, st.error().message()),
                         fmt::format("failed to replace {}: {}", target, st.error().message())));
  }
  // The old bundle is deleted only after the new one has its final name, because until then it is
  // the copy to restore from.
  if (existed) (void)platform::RemoveAll(old);
  if (!noRelaunch) {
    // Only this process is waited for and, if it lingers, ended: another TraceLoom the user
    // runs is left alone.
    const std::string script =
        "pid=\"$2\"; i=0; while kill -0 \"$pid\" 2>/dev/null && [ \"$i\" -lt 80 ]; do sleep 0.1; i=$((i+1)); done; "
        "kill \"$pid\" 2>/dev/null || true; sleep 0.5; open -n \"$1\" --args --open --tab settings";
    // The shell must be started detached: it waits for this very process to exit, so waiting for
    // it here would stall both. The "_" fills $0, which makes target $1 and the process id $2.
    if (auto r = runMacCommand(ctx, {"sh", {"-c", script, "_", target, std::to_string(currentProcessID())}, false, false});
        !r) {
      return Fail(macError(r.error(), fmt::format("重启新版应用失败: {}", r.error().message()),
                           fmt::format("failed to relaunch updated app: {}", r.error().message())));
    }
  }
  return macInstallResult{target, false};
}

}  // namespace tl::updater

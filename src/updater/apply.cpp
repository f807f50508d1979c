// One update job: check again, obtain the new build (delta chain, else full download) into a
// staging file, verify it against the signed manifest's hash, install it and arrange the
// restart. Every step is reported as an UpdateProgress.
#include <filesystem>

#include "base/strings.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "installer/stable_binary.h"
#include "platform/fs.h"
#include "updater/updater.h"

namespace tl::updater {
namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string stagingFolder(const std::string& homeDir) {
  std::string home(str::TrimSpace(homeDir));
  if (!home.empty()) {
    home = platform::CleanPath(home);
  } else if (auto h = config::HomeDir()) {
    home = *h;
  }
  if (!home.empty()) {
    std::string dir = platform::JoinPath(home, "updates");
    if (platform::MkdirAll(dir)) return dir;
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string(".") : tmp.string();
}

// The stable copies in the data home's "bin" folder (the hooks' console copy and the desktop
// copy launch at login starts) follow the new build at once, so neither keeps running the old
// one until some later start repairs it. Only copies that exist are refreshed; a failure leaves
// the copy to that repair.
void refreshStableCopies(const DesktopUpdateOptions& opts, const std::string& exe) {
  if (platform::Exists(installer::StableGUIBinaryPath(opts.UserHome, opts.HomeDir))) {
    (void)installer::EnsureStableGUIBinary(opts.UserHome, opts.HomeDir, exe);
  }
  if (platform::Exists(installer::StableBinaryPath(opts.UserHome, opts.HomeDir))) {
    (void)installer::EnsureStableBinary(opts.UserHome, opts.HomeDir, exe);
  }
}

}  // namespace

json::Value ToJSON(const UpdateProgress& p) {
  json::Value v = json::Value::object();
  v["status"] = p.Status;
  v["percent"] = p.Percent;
  v["downloaded_bytes"] = p.DownloadedBytes;
  v["total_bytes"] = p.TotalBytes;
  v["message"] = p.Message;
  if (!p.RemoteVersion.empty()) v["remote_version"] = p.RemoteVersion;
  if (!p.Error.empty()) v["error"] = p.Error;
  if (p.ManualInstallOpened) v["manual_install_opened"] = true;
  return v;
}

platform::StartSpec relaunchSpec(const std::string& exe, std::string_view goos) {
  platform::StartSpec spec;
  if (str::EqualFold(goos, "windows")) {
    spec.program = "cmd";
    spec.args = {"/C", fmt::format("timeout /T 1 /NOBREAK >NUL & start \"\" \"{}\" --open --tab settings",
                                   str::ReplaceAll(exe, "\"", "\"\""))};
  } else {
    spec.program = "sh";
    spec.args = {"-c", "sleep 1; \"$1\" gui --open --tab settings >/dev/null 2>&1 &", "_", exe};
  }
  return spec;
}

Status spawnBinaryRelaunch(const std::string& exe, std::string_view goos) { return startProcess(relaunchSpec(exe, goos)); }

updateOutcome ApplyDesktopUpdate(const Context& ctx, const DesktopUpdateOptions& opts) {
  updateOutcome out;
  DesktopUpdateResult& res = out.result;
  std::string remote;  // every report after the check carries it
  auto report = [&](std::string status, int percent, int64_t done, int64_t total, std::string message) {
    res.Message = message;
    if (!opts.OnProgress) return;
    UpdateProgress p;
    p.Status = std::move(status);
    p.Percent = percent;
    p.DownloadedBytes = done;
    p.TotalBytes = total;
    p.Message = std::move(message);
    p.RemoteVersion = remote;
    if (p.Status == "error") p.Error = p.Message;
    opts.OnProgress(p);
  };
  auto fail = [&](const Error& e) {
    report("error", 0, 0, 0, e.message());
    out.error = e;
    return out;
  };

  report("checking", 0, 0, 0, i18n::Pick("正在检查服务端最新版本...", "Checking server for latest version..."));
  std::string goos = str::ToLowerASCII(str::TrimSpace(opts.GOOS));
  std::string goarch = str::ToLowerASCII(str::TrimSpace(opts.GOARCH));
  if (goos.empty()) goos = hostGOOS();
  if (goarch.empty()) goarch = hostGOARCH();
  const std::string base = serverBase(opts.ServerURL);
  HttpClientPtr client = opts.HTTPClient;
  if (!client) {
    platform::HttpClientOptions o;
    o.Timeout = std::chrono::minutes(5);
    client = std::make_shared<platform::HttpClient>(o);
  }

  auto checked = checkDesktopUpdate(ctx, base, opts.CurrentVersion, opts.BinaryPath, goos, goarch, client);
  res.Check = checked.result;
  if (checked.error) return fail(*checked.error);
  const DesktopCheckResult& check = res.Check;
  remote = check.RemoteVersion;

  if (!check.HasUpdate && !opts.Force) {
    report("done", 100, 0, 0, i18n::Pick("当前已是最新版本", "Already up to date"));
    res.AlreadyLatest = true;
    return out;
  }
  if (UpdatePublicKeys().empty()) {
    return fail(Error(i18n::Pick("此版本未内置更新签名公钥，请在浏览器中下载新版本",
                                 "this build has no update signing key; download the new version in the browser")));
  }
  if (!check.CanAutoInstall || check.DownloadURL.empty()) {
    return fail(Error(i18n::Pickf("服务端尚未提供当前平台 ({}) 的安装包", "server does not provide an installer for {} yet",
                                  check.Platform)));
  }
  if (check.RemoteSHA256.empty()) {
    return fail(Error(i18n::Pickf("服务端版本清单未提供 {} 安装包的 SHA-256，无法校验",
                                  "the release manifest gives no sha256 for the {} installer; it cannot be verified",
                                  check.Platform)));
  }

  const std::string stagingDir = stagingFolder(opts.HomeDir);
  const std::string staged = platform::JoinPath(stagingDir, fmt::format("{}.{}.tmp", check.Filename, nowNanos()));
  bool keepStaged = false;
  struct StagedCleanup {
    const std::string& path;
    const bool& keep;
    ~StagedCleanup() {
      if (!keep) (void)platform::RemoveFile(path);
    }
  } cleanup{staged, keepStaged};

  std::optional<downloadResult> obtained;
  bool deltaFailed = false;
  if ((goos == "windows" || goos == "linux") && check.UpdateMode == "delta" && !checked.plan.Hops.empty() &&
      !checked.resolvedPath.empty()) {
    report("downloading", 0, 0, check.DeltaTotalSize,
           i18n::Pickf("正在增量更新 v{} ({} 跳差分)...", "Downloading delta update v{} ({} hops)...", remote,
                       check.DeltaHops));
    auto chain = ApplyPatchChain(ctx, client, base, checked.resolvedPath, staged, checked.plan,
                                 [&](int64_t done, int64_t total, int pct) {
                                   report("downloading", pct, done, total,
                                          i18n::Pickf("正在增量更新 v{} ({}%)...", "Applying delta update v{} ({}%)...",
                                                      remote, pct));
                                 });
    if (!chain || chain->bytes == 0) {
      // The chain's own error is not shown: the full download is the fallback.
      (void)platform::RemoveFile(staged);
      (void)platform::RemoveFile(staged + ".old");
      deltaFailed = true;
      report("downloading", 0, 0, check.RemoteSize,
             i18n::Pickf("增量更新失败，已切换完整下载 v{}...", "Delta update failed; switching to full download v{}...",
                         remote));
    } else {
      obtained = *chain;
    }
  }
  if (!obtained) {
    if (!deltaFailed) {
      report("downloading", 0, 0, check.RemoteSize,
             i18n::Pickf("正在下载 v{} ({})...", "Downloading v{} ({})...", remote, check.Filename));
    }
    auto dl = downloadWithProgress(ctx, *client, check.DownloadURL, staged, check.RemoteSize,
                                   [&](int64_t done, int64_t total, int pct) {
                                     report("downloading", pct, done, total,
                                            i18n::Pickf("正在下载 v{} ({}%)...", "Downloading v{} ({}%)...", remote, pct));
                                   });
    if (!dl) return fail(dl.error());
    obtained = *dl;
  }
  const int64_t size = obtained->bytes;
  if (size == 0) return fail(Error(i18n::Pick("下载的安装包为空", "downloaded installer package is empty")));

  report("verifying", 90, size, size, i18n::Pick("正在校验安装包 SHA-256 完整性...", "Verifying installer SHA-256 checksum..."));
  if (!str::EqualFold(obtained->sha256, check.RemoteSHA256)) {
    return fail(Error(i18n::Pickf("安装包校验失败 (sha256 mismatch: got {}, want {})",
                                  "installer checksum failed (sha256 mismatch: got {}, want {})",
                                  shortHexPrefix(obtained->sha256), shortHexPrefix(check.RemoteSHA256))));
  }
  report("installing", 95, size, size, i18n::Pick("正在安装新版本...", "Installing new version..."));

  if (goos == "darwin") {
    auto mac = installMacOSDMG(ctx, staged, opts.BinaryPath, opts.UserHome, opts.NoRelaunch);
    if (!mac) {
      res.InstalledPath = opts.BinaryPath;
      return fail(mac.error());
    }
    res.InstalledPath = mac->target;
    if (mac->manual) {
      keepStaged = true;
      res.ManualRequired = true;
      if (opts.OnProgress) {
        UpdateProgress p{"manual_required", 100, size, size,
                         i18n::Pick("安装目录需要系统权限，已自动打开安装包，请将 TraceLoom 拖入 Applications 完成覆盖安装",
                                    "Administrator permission is required for the install folder. The installer DMG "
                                    "has been opened\u2014drag TraceLoom into Applications to finish updating."),
                         remote, "", true};
        res.Message = p.Message;
        opts.OnProgress(p);
      }
      return out;
    }
    report("restarting", 100, size, size,
           i18n::Pickf("v{} 安装完成，正在重启 TraceLoom...", "v{} installed; restarting TraceLoom...", remote));
    res.Updated = true;
    res.RelaunchScheduled = !opts.NoRelaunch;
    return out;
  }

  std::string exe = checked.resolvedPath;
  if (exe.empty()) {
    auto t = resolveDesktopBinaryTarget(opts.BinaryPath);
    if (!t) return fail(t.error());
    exe = *t;
  }
  res.InstalledPath = exe;
  if (goos == "windows") {
    auto [handled, err] = tryWindowsPatcherHandoff(ctx, *client, exe, staged, str::ToLowerASCII(check.RemoteSHA256),
                                                   check, stagingDir, opts);
    if (handled) {
      keepStaged = true;
      report("restarting", 100, size, size,
             i18n::Pickf("v{} 更新已就绪，正在重启并完成替换...", "v{} update ready; restarting to finish replacement...",
                         remote));
      res.Updated = true;
      res.RelaunchScheduled = !opts.NoRelaunch;
      return out;
    }
  }
  if (auto st = installBinaryFromDownloadedFile(staged, exe, goos); !st) return fail(st.error());
  res.Updated = true;
  refreshStableCopies(opts, exe);
  if (!opts.NoRelaunch) {
    if (auto st = spawnBinaryRelaunch(exe, goos); !st) {
      report("done", 100, size, size,
             i18n::Pickf("已更新至 v{}，请手动重新打开应用: {}", "Updated to v{}. Please relaunch the app manually: {}",
                         remote, st.error().message()));
      return out;
    }
  }
  report("restarting", 100, size, size,
         i18n::Pickf("v{} 更新完成，正在重启应用...", "v{} updated; restarting application...", remote));
  res.RelaunchScheduled = !opts.NoRelaunch;
  return out;
}

}  // namespace tl::updater

// Installer options from the policy, connection cards, the hook executable, hook repair and the
// first-run connection.
#include "installer/connect.h"

#include <algorithm>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "installer/internal.h"
#include "installer/stable_binary.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tl::installer {

json::Value ToJSON(const hookTargetDTO& d) {
  json::Value v = json::Value::object();
  v["target"] = d.Target;
  v["config_path"] = d.ConfigPath;
  if (!d.ConfigPaths.empty()) v["config_paths"] = d.ConfigPaths;
  if (!d.AppPath.empty()) v["app_path"] = d.AppPath;
  if (!d.Variant.empty()) v["variant"] = d.Variant;
  v["detected"] = d.Detected;
  if (d.IsCustom) v["is_custom"] = true;
  if (!d.CustomAppPath.empty()) v["custom_app_path"] = d.CustomAppPath;
  if (!d.CustomConfigPath.empty()) v["custom_config_path"] = d.CustomConfigPath;
  v["installed"] = d.Installed;
  if (d.Disabled) v["disabled"] = true;
  v["detail"] = d.Detail;
  if (!d.Warning.empty()) v["warning"] = d.Warning;
  return v;
}

std::map<Target, TargetOverride> policyOverridesToInstaller(const policy::Policy& p) {
  std::map<Target, TargetOverride> out;
  for (const auto& [key, ov] : p.AgentOverrides) {
    std::string agent = str::ToLower(str::TrimSpace(key));
    if (agent.empty()) continue;
    TargetOverride t;
    t.AppPath = policy::HostOverridePath(ov.AppPath);
    t.ConfigPath = policy::HostOverridePath(ov.ConfigPath);
    // Locations found by the deep scan are used, but they are not the user's own.
    t.IsCustom = !ov.AutoScan && (!str::TrimSpace(ov.AppPath).empty() || !str::TrimSpace(ov.ConfigPath).empty());
    out[agent] = std::move(t);
  }
  return out;
}

bool shouldEnableSystemDiscovery(std::string_view user_home) {
  if (str::TrimSpace(user_home).empty()) return true;
  auto home = platform::UserHomeDir();
  if (!home || str::TrimSpace(*home).empty()) return false;
  return equalFilePath(*home, user_home);
}

InstallerOptions installerOptions(const std::string& user_home, const std::string& data_home,
                                  const std::vector<Target>& targets) {
  InstallerOptions o;
  o.HomeDir = user_home;
  o.Targets = targets;
  o.Overrides = policyOverridesToInstaller(policy::LoadFrom(data_home).policy);
  o.SystemDiscovery = shouldEnableSystemDiscovery(user_home);
  return o;
}

std::vector<hookTargetDTO> doctorItemsToDTOs(const std::vector<DoctorItem>& items) {
  std::vector<hookTargetDTO> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    hookTargetDTO d;
    d.Target = it.Target;
    d.ConfigPath = it.ConfigPath;
    d.ConfigPaths = it.ConfigPaths;
    d.AppPath = it.AppPath;
    d.Variant = it.Variant;
    d.Detected = it.Detected;
    d.IsCustom = it.IsCustom;
    d.CustomAppPath = it.CustomAppPath;
    d.CustomConfigPath = it.CustomConfigPath;
    d.Installed = it.Installed;
    d.Detail = it.Detail;
    if (it.BinaryMissing || str::Contains(it.Detail, "warning:") || str::Contains(it.Detail, "警告：")) {
      d.Warning = it.Detail;
    } else if (it.ReviewPending) {
      d.Warning = i18n::Pick("Codex 尚未审核这些 hooks：Codex 会请你审核并信任一次（在 Codex 中确认即可），在此之前只有桌面程序运行时才会记录 Codex 的对话。",
                             "Codex has not reviewed these hooks yet: Codex asks you once to review and trust them (confirm it in "
                             "Codex); until then Codex turns are captured only while the desktop app runs.");
    } else if (it.Installed) {
      for (const auto& exe : ExtractBinaryPathsFromDetail(it.Detail)) {
        if (IsAppTranslocationOrBundlePath(exe)) {
          d.Warning = i18n::Pick(
              "检测到连接配置指向临时或应用包内路径（易受系统隔离限制失效），请重新开关连接以自动修复",
              "Hook config points to a temporary or app-bundle path that may break under OS quarantine; toggle "
              "reconnect to repair automatically.");
          break;
        }
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<hookTargetDTO> doctorDTOs(const std::string& user_home, const std::string& data_home) {
  auto items = Doctor(installerOptions(user_home, data_home, AllTargets()));
  if (!items) return {};
  auto out = doctorItemsToDTOs(*items);
  policy::Policy p = policy::LoadFrom(data_home).policy;
  for (auto& d : out) d.Disabled = p.IsAgentDisabled(d.Target);
  return out;
}

std::string resolveCLIBinaryPathFrom(const std::string& exe) {
  if (str::Contains(str::ToLower(platform::BaseName(exe)), "trace-loom-gui")) {
    std::string console = platform::JoinPath(platform::DirName(exe), "trace-loom" + platform::ExeSuffix());
    if (pathExists(console) && !isDir(console)) return console;
  }
  return exe;
}

Result<std::string> resolveCLIBinaryPath() {
  auto exe = platform::Executable();
  if (!exe) return Fail(exe.error());
  return resolveCLIBinaryPathFrom(*exe);
}

bool isTestBuildBinary(std::string_view path) {
  std::string p = str::ReplaceAll(str::TrimSpace(path), "\\", "/");
  if (str::HasSuffix(p, ".test")) return true;
  size_t slash = p.rfind('/');
  std::string_view base = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  return str::Contains(base, ".test");
}

bool isManagedStableBinaryPath(std::string_view path) {
  std::string p = str::ToLower(str::ReplaceAll(str::TrimSpace(path), "\\", "/"));
  for (const char* suffix : {"/.kestrel-metric/bin/trace-loom.exe", "/.kestrel-metric/bin/trace-loom",
                             "/.local/bin/trace-loom", "/.kestrel-metric/bin/ledger-courier.exe",
                             "/.kestrel-metric/bin/ledger-courier", "/.local/bin/ledger-courier"}) {
    if (str::HasSuffix(p, suffix)) return true;
  }
  return false;
}

void healAndSyncHooks(const std::string& user_home, const std::string& data_home) {
  auto src = resolveCLIBinaryPath();
  if (!src || str::TrimSpace(*src).empty() || isTestBuildBinary(*src)) return;
  healAndSyncHooksWithSource(user_home, data_home, *src);
}

void healAndSyncHooksWithSource(const std::string& user_home, const std::string& data_home,
                                const std::string& source) {
  if (str::TrimSpace(user_home).empty() || str::TrimSpace(source).empty()) return;
  (void)EnsureStableGUIBinary(user_home, data_home, source);
  std::string hook_exe = source;
  if (auto stable = EnsureStableBinary(user_home, data_home, source); stable && !str::TrimSpace(*stable).empty()) {
    hook_exe = *stable;
  }
  const std::string current = platform::CleanPath(hook_exe);

  InstallerOptions opts;
  opts.HomeDir = user_home;
  opts.Overrides = policyOverridesToInstaller(policy::LoadFrom(data_home).policy);
  opts.SystemDiscovery = shouldEnableSystemDiscovery(user_home);
  auto items = Doctor(opts);
  if (!items) return;

  std::vector<Target> repair;
  for (const auto& it : *items) {
    if (!it.Installed) continue;
    auto exes = ExtractBinaryPathsFromDetail(it.Detail);
    bool needs = exes.empty();
    for (const auto& e : exes) {
      needs = needs || equalFilePath(e, current) || isManagedStableBinaryPath(e) || IsUnstableBinaryPath(e) ||
              IsAppTranslocationOrBundlePath(e);
    }
    if (needs) repair.push_back(it.Target);
  }
  if (repair.empty()) return;
  opts.Targets = repair;
  opts.BinaryPath = hook_exe;
  (void)Install(opts);
}

void updateAgentDisabledState(const std::string& data_home, const std::vector<Target>& targets, bool disabled) {
  if (targets.empty()) return;
  // UpdatePolicy leaves a file it cannot read untouched.
  (void)policy::UpdatePolicy(data_home, [&](policy::Policy& p) {
    for (const auto& t : targets) policy::SetAgentDisabled(p, t, disabled);
  });
}

std::optional<std::vector<Target>> autoConnectDetectedAgents(const std::string& user_home,
                                                             const std::string& data_home) {
  auto exe = resolveCLIBinaryPath();
  return autoConnectDetectedAgentsWithSource(user_home, data_home, exe ? *exe : std::string());
}

std::optional<std::vector<Target>> autoConnectDetectedAgentsWithSource(const std::string& user_home,
                                                                       const std::string& data_home,
                                                                       const std::string& source) {
  if (!str::TrimSpace(source).empty() && !isTestBuildBinary(source)) {
    healAndSyncHooksWithSource(user_home, data_home, source);
  }
  policy::Policy p = policy::LoadFrom(data_home).policy;
  auto items = Doctor(installerOptions(user_home, data_home, AllTargets()));
  if (!items) return std::nullopt;

  std::vector<Target> connected, to_connect;
  for (const auto& it : *items) {
    if (p.IsAgentDisabled(it.Target)) continue;
    if (it.Installed) {
      connected.push_back(it.Target);
    } else if (it.Detected) {
      to_connect.push_back(it.Target);
    }
  }
  if (to_connect.empty()) return connected;

  if (str::TrimSpace(source).empty()) return connected;
  std::string hook_exe = source;
  if (!isTestBuildBinary(hook_exe)) {
    if (auto stable = EnsureStableBinary(user_home, data_home, hook_exe); stable && !str::TrimSpace(*stable).empty()) {
      hook_exe = *stable;
    }
  }
  InstallerOptions o = installerOptions(user_home, data_home, to_connect);
  o.BinaryPath = hook_exe;
  o.RequireDetected = true;
  auto out = Install(o);
  if (out.Err) return connected;
  for (const auto& r : out.Results) {
    if (r.Status != "installed" && r.Status != "updated" && r.Status != "unchanged") continue;
    if (std::find(connected.begin(), connected.end(), r.Target) == connected.end()) connected.push_back(r.Target);
  }
  return connected;
}

}  // namespace tl::installer

// Install, Uninstall and Doctor: target by target over the table, each asking detection which
// files are the target's configuration files, and reporting one result per target.
#include <algorithm>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "installer/internal.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tl::installer {

json::Value ToJSON(const TargetOverride& o) {
  json::Value v = json::Value::object();
  if (!o.AppPath.empty()) v["app_path"] = o.AppPath;
  if (!o.ConfigPath.empty()) v["config_path"] = o.ConfigPath;
  if (o.IsCustom) v["is_custom"] = true;
  return v;
}

TargetOverride TargetOverrideFromJSON(const json::Value& v) {
  TargetOverride o;
  o.AppPath = json::GetString(v, "app_path");
  o.ConfigPath = json::GetString(v, "config_path");
  o.IsCustom = json::GetBool(v, "is_custom");
  return o;
}

Result<baseOptions> resolveBaseOptions(const InstallerOptions& opts) {
  baseOptions out;
  out.userHome = std::string(str::TrimSpace(opts.HomeDir));
  if (out.userHome.empty()) {
    auto home = platform::UserHomeDir();
    if (!home) {
      return Fail(Error(i18n::Pickf("获取用户主目录失败: {}", "resolve user home dir: {}", home.error().message()),
                        home.error().code()));
    }
    out.userHome = *home;
  }
  if (opts.Targets.empty()) {
    out.targets = AllTargets();
    return out;
  }
  for (const auto& raw : opts.Targets) {
    std::string t = str::ToLower(str::TrimSpace(raw));
    if (findSpec(t) == nullptr) {
      return Fail(Error(i18n::Pickf("未知工具 {}", "unknown target {}", str::Quote(raw))));
    }
    if (std::find(out.targets.begin(), out.targets.end(), t) == out.targets.end()) out.targets.push_back(t);
  }
  return out;
}

std::string resolveBinaryPath(const InstallerOptions& opts) {
  std::string p(str::TrimSpace(opts.BinaryPath));
  if (!p.empty()) return p;
  auto exe = platform::Executable();
  if (exe && !str::TrimSpace(*exe).empty()) return *exe;
  return "trace-loom";
}

namespace {

// ---- install -------------------------------------------------------------------------------

void ensureCursorVersion(JSON& config, bool& changed) {
  if (hasValidCursorVersion(config)) return;
  config["version"] = 1;
  changed = true;
}

// Merges the program's entries for every event of the row into the object.
Result<bool> applyInstall(JSON& config, const std::string& exe, const targetSpec& spec) {
  bool changed = false;
  if (spec.layout == 2) ensureCursorVersion(config, changed);
  auto hooks = ensureObjectField(config, spec.topKey);
  if (!hooks) return Fail(hooks.error());
  for (const auto& event : spec.events) {
    auto command = formatHookCommand(exe, spec.name, event);
    if (!command) return Fail(command.error());
    auto arr = getSliceField(*hooks, event);
    if (!arr) return Fail(Wrap(arr.error(), "{}.{}", spec.topKey, event));
    JSON current = arr->value_or(JSON::array());
    auto [next, did] = spec.layout == 0 ? upsertMatcherHook(current, spec.name, event, *command)
                                        : upsertFlatHook(current, spec.name, event, *command, spec.layout == 1);
    (*hooks)[event] = std::move(next);
    changed = changed || did;
  }
  config[spec.topKey] = std::move(*hooks);
  return changed;
}

struct targetOutcome {
  ActionResult result;
  std::optional<Error> err;
};

targetOutcome Failed(ActionResult r, Error e) {
  r.Status = "error";
  r.Message = e.message();
  return {std::move(r), std::move(e)};
}

// The error of a target that had to be detected: a message naming it, which tests as
// ErrTargetNotDetected.
Error targetNotDetectedError(const std::string& target) {
  return Error(i18n::Pickf("未检测到 {} 的应用或配置目录，请先点击「全盘扫描检测」或「指定位置」后再连接",
                           "No application or config directory detected for {}. Please click \"Deep Scan\" or "
                           "\"Specify Location\" first.",
                           target),
               &ErrTargetNotDetected);
}

targetOutcome installTarget(const std::string& home, const targetSpec& spec, const std::string& exe,
                            const InstallerOptions& opts) {
  TargetDetection det = resolveTargetDetection(home, spec, opts);
  std::vector<std::string> candidates = det.ConfigPaths;
  if (candidates.empty()) candidates.push_back(configPathFor(home, spec));
  const std::string& primary = candidates.front();

  ActionResult r;
  r.Target = spec.name;
  r.ConfigPath = primary;

  if (opts.RequireDetected && !det.Detected) {
    Error e = targetNotDetectedError(spec.name);
    r.Status = "not_detected";
    r.Message = e.message();
    return {std::move(r), std::move(e)};
  }

  configRead cur = readConfigObject(primary);
  if (cur.err) return Failed(std::move(r), *cur.err);
  auto changed = applyInstall(cur.object, exe, spec);
  if (!changed) return Failed(std::move(r), changed.error());

  std::string secondary;
  if (!opts.DryRun) {
    bool any_updated = false, any_created = false;
    for (size_t i = 1; i < candidates.size(); ++i) {
      configRead other = readConfigObject(candidates[i]);
      if (other.err) continue;
      auto did = applyInstall(other.object, exe, spec);
      if (!did || !*did) continue;
      if (!writeConfigObject(candidates[i], other.object, other.bytes, other.existed)) continue;
      (other.existed ? any_updated : any_created) = true;
    }
    secondary = any_updated ? "updated" : any_created ? "installed" : "";
    if (spec.name == "codex") {
      (void)ensureCodexHooksFeatureEnabled(platform::JoinPath(platform::DirName(primary), "config.toml"));
    }
  }

  if (!*changed) {
    if (!secondary.empty()) {
      r.Status = secondary;
      r.Message = i18n::Pick("已同步关联配置中的 hooks", "synced secondary config hooks");
    } else {
      r.Status = "unchanged";
      r.Message = i18n::Pick("已连接", "already installed");
    }
    return {std::move(r), std::nullopt};
  }
  if (opts.DryRun) {
    r.Status = "dry-run";
    r.Message = cur.existed ? i18n::Pickf("将更新 {}（备份于 {}.bak）", "would update {} (backup at {}.bak)", primary, primary)
                            : i18n::Pickf("将创建 {}", "would create {}", primary);
    return {std::move(r), std::nullopt};
  }
  auto backup = writeConfigObject(primary, cur.object, cur.bytes, cur.existed);
  if (!backup) return Failed(std::move(r), backup.error());
  r.BackupPath = *backup;
  if (cur.existed) {
    r.Status = "updated";
    r.Message = i18n::Pick("已合并写入 hooks 到现有配置", "merged hooks into existing config");
  } else {
    r.Status = "installed";
    r.Message = i18n::Pick("已创建配置并写入 hooks", "created config with hooks");
  }
  return {std::move(r), std::nullopt};
}

// ---- uninstall -----------------------------------------------------------------------------

Result<bool> applyUninstall(JSON& config, const targetSpec& spec) {
  auto top = config.find(spec.topKey);
  if (top == config.end() || top->is_null()) return false;
  if (!top->is_object()) return Fail(Errorf("expected {} to be a JSON object", str::Quote(spec.topKey)));
  JSON hooks = *top;
  bool removed = false;
  for (const auto& event : spec.events) {
    auto it = hooks.find(event);
    if (it == hooks.end() || it->is_null()) continue;
    if (!it->is_array()) return Fail(Errorf("{}.{}: expected JSON array", spec.topKey, event));
    auto [next, did] = spec.layout == 0 ? removeMatcherHook(*it, spec.name, event) : removeFlatHook(*it, spec.name, event);
    if (!did) continue;
    removed = true;
    if (next.empty()) {
      hooks.erase(event);
    } else {
      hooks[event] = std::move(next);
    }
  }
  if (!removed) return false;
  if (hooks.empty()) {
    config.erase(spec.topKey);
  } else {
    config[spec.topKey] = std::move(hooks);
  }
  return true;
}

struct singleUninstall {
  bool existed = false;
  bool changed = false;
  std::string backup;
  std::optional<Error> err;
};

singleUninstall uninstallSingleConfig(const std::string& path, const targetSpec& spec, bool dry_run) {
  singleUninstall out;
  configRead cur = readConfigObject(path);
  if (cur.err) {
    out.existed = true;
    out.err = cur.err;
    return out;
  }
  if (!cur.existed) return out;
  out.existed = true;
  auto removed = applyUninstall(cur.object, spec);
  if (!removed) {
    out.err = removed.error();
    return out;
  }
  if (!*removed) return out;
  out.changed = true;
  if (dry_run) return out;
  auto backup = writeConfigObject(path, cur.object, cur.bytes, cur.existed);
  if (!backup) {
    out.err = backup.error();
    return out;
  }
  out.backup = *backup;
  return out;
}

targetOutcome uninstallTarget(const std::string& home, const targetSpec& spec, const InstallerOptions& opts) {
  TargetDetection det = resolveTargetDetection(home, spec, opts);
  std::vector<std::string> candidates = allUninstallCandidatePaths(home, spec, det);
  ActionResult r;
  r.Target = spec.name;
  r.ConfigPath = candidates.empty() ? configPathFor(home, spec) : candidates.front();

  bool any_existed = false;
  std::string first_changed, first_backup;
  for (size_t i = 0; i < candidates.size(); ++i) {
    singleUninstall one = uninstallSingleConfig(candidates[i], spec, opts.DryRun);
    if (one.err) {
      if (i > 0 && one.err->Is(platform::ErrNotExist)) continue;
      r.ConfigPath = candidates[i];
      return Failed(std::move(r), *one.err);
    }
    any_existed = any_existed || one.existed;
    if (one.changed && first_changed.empty()) first_changed = candidates[i];
    if (!one.backup.empty() && first_backup.empty()) first_backup = one.backup;
  }
  if (first_changed.empty()) {
    r.Status = "not_installed";
    r.Message = any_existed ? i18n::Pick("未找到 trace-loom hooks 配置", "no trace-loom hooks found")
                            : i18n::Pick("配置文件不存在", "config file does not exist");
    return {std::move(r), std::nullopt};
  }
  r.ConfigPath = first_changed;
  if (opts.DryRun) {
    r.Status = "dry-run";
    r.Message = i18n::Pickf("将从 {} 移除 trace-loom hooks（备份于 {}.bak）",
                            "would remove trace-loom hooks from {} (backup at {}.bak)", first_changed, first_changed);
    return {std::move(r), std::nullopt};
  }
  r.Status = "uninstalled";
  r.BackupPath = first_backup;
  r.Message = i18n::Pick("已移除 trace-loom hooks", "removed trace-loom hooks");
  return {std::move(r), std::nullopt};
}

// ---- doctor --------------------------------------------------------------------------------

struct inspection {
  std::vector<std::string> missing;
  std::vector<std::string> binaries;
};

Result<inspection> inspectTarget(const JSON& config, const targetSpec& spec) {
  inspection out;
  auto top = config.find(spec.topKey);
  if (top == config.end() || top->is_null()) {
    out.missing = spec.events;
    return out;
  }
  if (!top->is_object()) return Fail(Errorf("expected {} to be a JSON object", str::Quote(spec.topKey)));
  for (const auto& event : spec.events) {
    auto it = top->find(event);
    if (it == top->end() || it->is_null()) {
      out.missing.push_back(event);
      continue;
    }
    if (!it->is_array()) return Fail(Errorf("{}.{}: expected JSON array", spec.topKey, event));
    std::string cmd = spec.layout == 0 ? findMatcherHookCommand(*it, spec.name, event)
                                       : findFlatHookCommand(*it, spec.name, event);
    if (cmd.empty()) {
      out.missing.push_back(event);
      continue;
    }
    std::string exe = parseTraceLoomHookCommand(cmd).exe;
    if (!exe.empty() && std::find(out.binaries.begin(), out.binaries.end(), exe) == out.binaries.end()) {
      out.binaries.push_back(exe);
    }
  }
  return out;
}

// Said where the Codex hooks are installed but not yet reviewed in Codex.
constexpr std::string_view codexReviewNoteZh =
    "；Codex 尚未记录对这些 hooks 的审核：Codex 会请你审核并信任一次，在此之前只有桌面程序运行时才会记录 Codex 的对话";
constexpr std::string_view codexReviewNoteEn =
    "; Codex has no review of these hooks on record: Codex asks you once to review and trust them, and until then "
    "Codex turns are captured only while the desktop app runs";

struct singleDoctor {
  DoctorItem item;
  bool fileMissing = false;
};

singleDoctor doctorSingleConfig(const std::string& path, const targetSpec& spec) {
  singleDoctor out;
  out.item.Target = spec.name;
  out.item.ConfigPath = path;
  if (!pathExists(path)) {
    out.fileMissing = true;
    out.item.Detail = i18n::Pick("未找到配置文件", "config file not found");
    return out;
  }
  configRead cur = readConfigObject(path);
  if (cur.err) {
    out.fileMissing = !cur.existed;
    out.item.Detail = cur.err->message();
    return out;
  }
  auto ins = inspectTarget(cur.object, spec);
  if (!ins) {
    out.item.Detail = ins.error().message();
    return out;
  }
  if (ins->missing.size() == spec.events.size()) {
    out.item.Detail = i18n::Pick("尚未配置 trace-loom hooks", "trace-loom hooks not configured");
    return out;
  }
  if (!ins->missing.empty()) {
    std::string list = str::Join(ins->missing, ", ");
    out.item.Detail = i18n::Pickf("缺少以下事件的 hooks：{}", "missing hooks for events: {}", list);
    return out;
  }
  if (spec.layout == 2 && !hasValidCursorVersion(cur.object)) {
    out.item.Detail = i18n::Pick("已配置 cursor hooks，但顶层 version < 1 或格式无效",
                                 "cursor hooks configured but top-level version < 1 or invalid");
    return out;
  }
  out.item.Installed = true;
  const size_t n = spec.events.size();
  auto missing = missingBinaryPaths(ins->binaries);
  if (!missing.empty()) {
    out.item.BinaryMissing = true;
    out.item.Detail = i18n::Pickf("已配置全部 {} 个 hooks（警告：未找到可执行文件：{}）",
                                  "all {} hooks configured (warning: binary not found: {})", n, str::Join(missing, ", "));
  } else if (!ins->binaries.empty()) {
    out.item.Detail = i18n::Pickf("已配置全部 {} 个 hooks（可执行文件：{}）", "all {} hooks configured (binary: {})", n,
                                  str::Join(ins->binaries, ", "));
  } else {
    out.item.Detail = i18n::Pickf("已配置全部 {} 个 hooks", "all {} hooks configured", n);
  }
  return out;
}

DoctorItem doctorTarget(const std::string& home, const targetSpec& spec, const InstallerOptions& opts) {
  TargetDetection det = resolveTargetDetection(home, spec, opts);
  std::vector<std::string> candidates = allUninstallCandidatePaths(home, spec, det);
  if (candidates.empty()) candidates.push_back(configPathFor(home, spec));

  singleDoctor first = doctorSingleConfig(candidates.front(), spec);
  std::optional<DoctorItem> chosen;
  if (first.item.Installed) chosen = first.item;
  std::optional<DoctorItem> first_existing_later;
  for (size_t i = 1; !chosen && i < candidates.size(); ++i) {
    if (!pathExists(candidates[i])) continue;
    singleDoctor other = doctorSingleConfig(candidates[i], spec);
    if (other.item.Installed) {
      chosen = other.item;
    } else if (!first_existing_later) {
      first_existing_later = other.item;
    }
  }
  if (!chosen && first.fileMissing && first_existing_later) chosen = first_existing_later;
  DoctorItem item = chosen ? *chosen : first.item;
  item.ConfigPaths = det.ConfigPaths;
  item.AppPath = det.AppPath;
  item.Variant = det.Variant;
  item.IsCustom = det.IsCustom;
  item.CustomAppPath = det.CustomAppPath;
  item.CustomConfigPath = det.CustomConfigPath;
  item.Detected = det.Detected || item.Installed;
  if (spec.name == "codex" && item.Installed &&
      !codexHooksTrustRecorded(platform::JoinPath(platform::DirName(item.ConfigPath), "config.toml"))) {
    item.ReviewPending = true;
    item.Detail += i18n::Pick(codexReviewNoteZh, codexReviewNoteEn);
  }
  return item;
}

}  // namespace

void appendUniquePath(std::vector<std::string>& list, std::string_view path) {
  auto t = str::TrimSpace(path);
  if (t.empty()) return;
  std::string p = platform::CleanPath(t);
  for (const auto& e : list) {
    if (sameLocalPath(e, p)) return;
  }
  list.push_back(std::move(p));
}

std::vector<std::string> allUninstallCandidatePaths(const std::string& user_home, const targetSpec& spec,
                                                    const TargetDetection& det) {
  std::vector<std::string> out;
  for (const auto& p : det.ConfigPaths) appendUniquePath(out, p);
  if (user_home.empty()) return out;
  appendUniquePath(out, configPathFor(user_home, spec));
  if (spec.name == "workbuddy") {
    for (const char* dir : {".workbuddy-ai", ".workbuddy", ".codebuddy"}) {
      appendUniquePath(out, platform::JoinPath(platform::JoinPath(user_home, dir), "settings.json"));
    }
  }
  return out;
}

ActionOutcome Install(const InstallerOptions& opts) {
  ActionOutcome out;
  auto base = resolveBaseOptions(opts);
  if (!base) {
    out.Err = base.error();
    return out;
  }
  std::string exe = resolveBinaryPath(opts);
  // A path that cannot be written safely fails before any file is touched.
  if (auto st = validateHookExecutable(exe); !st) {
    out.Err = st.error();
    return out;
  }
  for (const auto& t : base->targets) {
    auto one = installTarget(base->userHome, *findSpec(t), exe, opts);
    out.Results.push_back(std::move(one.result));
    if (one.err) {
      out.Err = std::move(one.err);
      break;
    }
  }
  return out;
}

ActionOutcome Uninstall(const InstallerOptions& opts) {
  ActionOutcome out;
  auto base = resolveBaseOptions(opts);
  if (!base) {
    out.Err = base.error();
    return out;
  }
  for (const auto& t : base->targets) {
    auto one = uninstallTarget(base->userHome, *findSpec(t), opts);
    out.Results.push_back(std::move(one.result));
    if (one.err) {
      out.Err = std::move(one.err);
      break;
    }
  }
  return out;
}

Result<std::vector<DoctorItem>> Doctor(const InstallerOptions& opts) {
  auto base = resolveBaseOptions(opts);
  if (!base) return Fail(base.error());
  std::vector<DoctorItem> out;
  for (const auto& t : base->targets) out.push_back(doctorTarget(base->userHome, *findSpec(t), opts));
  return out;
}

}  // namespace tl::installer

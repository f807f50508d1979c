// Target detection: where an agent's application is, which configuration files the installer
// reads and writes (highest priority first), WorkBuddy's edition, and whether the agent counts
// as installed. Never writes and never fails: whatever is missing means "not found". Also checks
// locations the user types or picks.
#include "base/strings.h"
#include "i18n/i18n.h"
#include "installer/internal.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tl::installer {

bool isDir(std::string_view path) {
  auto p = str::TrimSpace(path);
  return !p.empty() && platform::IsDir(std::string(p));
}

bool pathExists(std::string_view path) {
  auto p = str::TrimSpace(path);
  return !p.empty() && platform::Exists(std::string(p));
}

bool sameLocalPath(std::string_view a, std::string_view b) {
  return str::EqualFold(platform::CleanPath(str::TrimSpace(a)), platform::CleanPath(str::TrimSpace(b)));
}

std::string lookupEnv(const std::vector<std::string>& names, const InstallerOptions& opts) {
  for (const auto& name : names) {
    std::string v;
    if (opts.Env) {
      auto it = opts.Env->find(name);
      if (it != opts.Env->end()) v = std::string(str::TrimSpace(it->second));
    } else if (opts.SystemDiscovery) {
      v = std::string(str::TrimSpace(platform::Getenv(name)));
    }
    if (!v.empty()) return v;
  }
  return "";
}

namespace {

std::string Join(std::string_view a, std::string_view b) { return platform::JoinPath(a, b); }

bool EndsWithFold(std::string_view s, std::string_view suffix) { return str::HasSuffix(str::ToLower(s), suffix); }


bool PresentDefault(const std::string& file) { return pathExists(file) || isDir(platform::DirName(file)); }

}  // namespace

bool isWorkBuddyIntlAppPath(std::string_view path) {
  std::string l = str::ToLower(path);
  return str::Contains(l, "workbuddy ai") || str::Contains(l, "workbuddy-ai") || str::Contains(l, "workbuddyai");
}

bool isCodeBuddyAppPath(std::string_view path) {
  std::string l = str::ToLower(path);
  return str::Contains(l, "codebuddy") && !str::Contains(l, "workbuddy");
}

bool isWorkBuddyIntlConfigPath(std::string_view path) {
  return str::Contains(str::ToLower(str::ReplaceAll(path, "\\", "/")), "/.workbuddy-ai/");
}

bool hasAgentConfigDirFootprint(const std::string& dir, const std::string& config_file, const targetSpec& spec) {
  if (!isDir(dir)) return false;
  if (pathExists(config_file)) return true;
  auto sub = [&](std::string_view name) { return isDir(Join(dir, name)); };
  auto entry = [&](std::string_view name) { return pathExists(Join(dir, name)); };
  if (spec.name == "claude-code") {
    return sub("projects") || sub("todos") || entry(".claude.json") || entry(".credentials.json") ||
           entry("history.jsonl");
  }
  if (spec.name == "codex") return sub("sessions") || entry("auth.json") || entry("config.toml") || entry("history.jsonl");
  if (spec.name == "cursor") return sub("projects") || sub("extensions") || entry("argv.json") || entry("mcp.json");
  if (spec.name == "antigravity") {
    std::string base = str::EqualFold(platform::BaseName(dir), "config") ? platform::DirName(dir) : dir;
    return isDir(Join(base, "antigravity")) || isDir(Join(base, "antigravity-cli")) ||
           isDir(Join(base, "antigravity-ide")) || sub("projects");
  }
  return spec.name == "workbuddy";
}

std::string resolveConfigFileInsideDir(const std::string& dir, const targetSpec& spec) {
  if (spec.name == "antigravity") {
    std::string direct = Join(dir, "hooks.json");
    if (pathExists(direct)) return direct;
    const bool named_config = str::EqualFold(platform::BaseName(dir), "config");
    if (isDir(Join(dir, "config")) && (named_config || !isDir(Join(dir, "antigravity")))) {
      return Join(Join(dir, "config"), "hooks.json");
    }
    if (str::EqualFold(platform::BaseName(dir), ".gemini")) return Join(Join(dir, "config"), "hooks.json");
    return direct;
  }
  if (spec.name == "workbuddy") {
    for (const char* sub : {".workbuddy-ai", ".workbuddy", ".codebuddy"}) {
      if (isDir(Join(dir, sub))) return Join(Join(dir, sub), "settings.json");
    }
    return Join(dir, "settings.json");
  }
  return Join(dir, spec.fileName());
}

candidateConfigs resolveWorkBuddyConfigPaths(const std::string& user_home, const std::string& custom_config,
                                             const std::string& app_path, const InstallerOptions& opts) {
  candidateConfigs out;
  const bool home = !user_home.empty();
  std::string intl_file, dom_file, cb_file;
  if (home) {
    intl_file = Join(Join(user_home, ".workbuddy-ai"), "settings.json");
    dom_file = Join(Join(user_home, ".workbuddy"), "settings.json");
    cb_file = Join(Join(user_home, ".codebuddy"), "settings.json");
  }
  std::string env_file;
  std::string f = lookupEnv({"WORKBUDDY_CONFIG_DIR", "CODEBUDDY_CONFIG_DIR"}, opts);
  if (!f.empty()) {
    if (EndsWithFold(f, ".json")) {
      env_file = platform::CleanPath(f);
      out.envOverride = pathExists(env_file) || isDir(platform::DirName(env_file));
    } else {
      env_file = Join(f, "settings.json");
      out.envOverride = pathExists(env_file) || isDir(f);
    }
  }
  const bool intl = home && PresentDefault(intl_file);
  const bool dom = home && PresentDefault(dom_file);
  const bool cb = home && PresentDefault(cb_file);
  const bool intl_app = isWorkBuddyIntlAppPath(app_path);
  const bool cb_app = isCodeBuddyAppPath(app_path);

  appendUniquePath(out.paths, custom_config);
  appendUniquePath(out.paths, env_file);
  if (home) {
    if (intl_app || intl) {
      appendUniquePath(out.paths, intl_file);
      if (dom) appendUniquePath(out.paths, dom_file);
      if (cb) appendUniquePath(out.paths, cb_file);
    } else if (dom || !cb_app) {
      appendUniquePath(out.paths, dom_file);
      if (cb) appendUniquePath(out.paths, cb_file);
    } else {
      appendUniquePath(out.paths, cb_file);
      appendUniquePath(out.paths, dom_file);
    }
  }

  if (!str::TrimSpace(custom_config).empty() && isWorkBuddyIntlConfigPath(custom_config)) {
    out.variant = i18n::Pick("国际版 (自定义)", "International (Custom)");
  } else if (intl && dom) {
    out.variant = i18n::Pick("国际版 + 国内版", "International + Domestic");
  } else if (intl || intl_app) {
    out.variant = i18n::Pick("国际版", "International");
  } else if (dom && cb) {
    out.variant = i18n::Pick("国内版 + CodeBuddy", "Domestic + CodeBuddy");
  } else if (dom) {
    out.variant = i18n::Pick("国内版", "Domestic");
  } else if (cb) {
    out.variant = "CodeBuddy";
  }
  return out;
}

candidateConfigs resolveCandidateConfigPaths(const std::string& user_home, const std::string& custom_config,
                                             const std::string& app_path, const targetSpec& spec,
                                             const InstallerOptions& opts) {
  if (spec.name == "workbuddy") return resolveWorkBuddyConfigPaths(user_home, custom_config, app_path, opts);
  candidateConfigs out;
  appendUniquePath(out.paths, custom_config);

  std::vector<std::string> vars;
  if (spec.name == "claude-code") vars = {"CLAUDE_CONFIG_DIR"};
  if (spec.name == "codex") vars = {"CODEX_HOME"};
  if (spec.name == "antigravity") vars = {"ANTIGRAVITY_CONFIG_DIR", "GEMINI_CONFIG_DIR"};
  if (spec.name == "cursor") vars = {"CURSOR_CONFIG_DIR"};
  if (std::string f = vars.empty() ? "" : lookupEnv(vars, opts); !f.empty()) {
    std::string derived = spec.name == "antigravity" ? resolveConfigFileInsideDir(f, spec) : Join(f, spec.fileName());
    appendUniquePath(out.paths, derived);
    out.envOverride = pathExists(derived) || isDir(f);
  }

  if (!user_home.empty()) {
    std::string d = configPathFor(user_home, spec);
    if (str::TrimSpace(custom_config).empty() && !out.envOverride) {
      appendUniquePath(out.paths, d);
    } else if (pathExists(d) || hasAgentConfigDirFootprint(platform::DirName(d), d, spec)) {
      appendUniquePath(out.paths, d);
    }
  }
  return out;
}

bool determineTargetDetected(const std::string& override_app, const std::string& override_config,
                             const TargetDetection& det, const targetSpec& spec) {
  if (!det.AppPath.empty() || det.EnvOverride) return true;
  if (pathExists(override_app)) return true;
  if (!str::TrimSpace(override_config).empty() &&
      (pathExists(override_config) || isDir(platform::DirName(std::string(str::TrimSpace(override_config)))))) {
    return true;
  }
  for (const auto& p : det.ConfigPaths) {
    if (pathExists(p) || hasAgentConfigDirFootprint(platform::DirName(p), p, spec)) return true;
  }
  return false;
}

TargetDetection resolveTargetDetection(const std::string& user_home, const targetSpec& spec,
                                       const InstallerOptions& opts) {
  TargetOverride ov;
  if (auto it = opts.Overrides.find(spec.name); it != opts.Overrides.end()) ov = it->second;
  std::string app(str::TrimSpace(ov.AppPath));
  std::string cfg(str::TrimSpace(ov.ConfigPath));

  TargetDetection det;
  det.IsCustom = ov.IsCustom && (!app.empty() || !cfg.empty());
  det.CustomAppPath = app;
  det.CustomConfigPath = cfg;
  det.AppPath = !app.empty() && pathExists(app) ? app : detectAppPath(user_home, spec, opts);
  candidateConfigs c = resolveCandidateConfigPaths(user_home, cfg, det.AppPath, spec, opts);
  det.ConfigPaths = std::move(c.paths);
  det.Variant = std::move(c.variant);
  det.EnvOverride = c.envOverride;
  det.ConfigPath = det.ConfigPaths.empty() ? "" : det.ConfigPaths.front();
  det.Detected = determineTargetDetected(app, cfg, det, spec);
  return det;
}

// ---- user-given locations ------------------------------------------------------------------

std::string cleanUserInputPath(std::string_view typed) {
  std::string t(str::TrimSpace(typed));
  if (t.size() > 1 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    t = std::string(str::TrimSpace(std::string_view(t).substr(1, t.size() - 2)));
  }
  if (t.empty()) return "";
  if (t == "~" || str::HasPrefix(t, "~/") || str::HasPrefix(t, "~\\")) {
    auto home = platform::UserHomeDir();
    if (home && !home->empty()) t = t == "~" ? *home : Join(*home, t.substr(2));
  }
  return platform::CleanPath(t);
}

bool isExecutableOrAppBundle(const std::string& path) {
  if (str::TrimSpace(path).empty()) return false;
  std::string l = str::ToLower(path);
  for (const char* ext : {".app", ".exe", ".cmd", ".bat", ".appimage"}) {
    if (str::HasSuffix(l, ext)) return true;
  }
  if (pathExists(path) && !isDir(path) && !str::HasSuffix(l, ".json")) return true;
  return isDir(path) && isDir(Join(Join(path, "Contents"), "MacOS"));
}

bool isInstallRootDir(const std::string& dir) {
  for (const char* name : {"Contents", "resources", "WorkBuddy AI.exe", "WorkBuddy.exe", "CodeBuddy.exe", "Cursor.exe",
                           "Antigravity.exe", "Codex.exe", "claude.exe"}) {
    if (pathExists(Join(dir, name))) return true;
  }
  return false;
}

bool isKnownConfigDirBase(std::string_view lower_base) {
  for (const char* name : {".codex", "config", ".claude", ".cursor", ".gemini", ".codebuddy", ".workbuddy", ".workbuddy-ai"}) {
    if (lower_base == name) return true;
  }
  return false;
}

Result<std::string> normalizeCustomConfigPath(const std::string& path, const targetSpec& spec) {
  const bool json_ext = EndsWithFold(path, ".json");
  if (!pathExists(path)) {
    if (!json_ext) return Fail(Error(i18n::Pickf("配置路径不存在: {}", "config path does not exist: {}", path)));
    std::string dir = platform::DirName(path);
    if (isDir(dir)) return path;
    if (spec.name == "antigravity" && str::EqualFold(platform::BaseName(dir), "config") &&
        isDir(platform::DirName(dir))) {
      return path;
    }
    return Fail(Error(i18n::Pickf("配置目录不存在: {}", "config directory does not exist: {}", dir)));
  }
  if (isDir(path)) return resolveConfigFileInsideDir(path, spec);
  if (json_ext) return path;
  return Fail(Error(i18n::Pickf("配置文件需为 JSON 文件: {}", "config file must be a JSON file: {}", path)));
}

Result<TargetOverride> ResolveTargetOverride(std::string_view target, std::string_view /*user_home*/,
                                             std::string_view app_path, std::string_view config_path) {
  // The user home of the caller is not consulted: a typed "~" means the account's own home.
  const targetSpec* spec = findSpec(target);
  if (spec == nullptr) return Fail(Error(i18n::Pickf("未知工具 {}", "unknown target {}", str::Quote(target))));
  std::string app = cleanUserInputPath(app_path);
  std::string cfg = cleanUserInputPath(config_path);
  auto looks_like_app = [](const std::string& p) {
    return isExecutableOrAppBundle(p) || (isDir(p) && isInstallRootDir(p));
  };

  if (!app.empty() && cfg.empty()) {
    if (EndsWithFold(app, ".json") || isKnownConfigDirBase(str::ToLower(platform::BaseName(app))) ||
        pathExists(Join(app, spec->fileName()))) {
      std::swap(app, cfg);
    }
  } else if (!app.empty() && !cfg.empty()) {
    if (!looks_like_app(app) && looks_like_app(cfg)) std::swap(app, cfg);
  } else if (app.empty() && !cfg.empty()) {
    if (looks_like_app(cfg)) std::swap(app, cfg);
  }

  if (!app.empty()) {
    if (!pathExists(app)) return Fail(Error(i18n::Pickf("应用位置不存在: {}", "application path does not exist: {}", app)));
    if (isDir(app) && !EndsWithFold(app, ".app")) {
      if (std::string bin = findMatchingBinaryInDir(spec->name, app); !bin.empty()) app = bin;
    }
  }
  if (!cfg.empty()) {
    auto normalized = normalizeCustomConfigPath(cfg, *spec);
    if (!normalized) return Fail(normalized.error());
    cfg = *normalized;
  }
  if (app.empty() && cfg.empty()) {
    return Fail(Error(i18n::Pick("请至少指定应用位置或配置位置", "please specify at least an application path or a config path")));
  }
  return TargetOverride{app, cfg, true};
}

}  // namespace tl::installer

// The whole-machine scan: a bounded walk of the home folder, the usual install folders and the
// fixed drives for the agents' executables and configuration folders, the Uninstall registry for
// executables the walk missed, then the diagnosis with what was found. Reads only; a folder that
// cannot be read, a missing drive or a registry error only means fewer finds.
#include <algorithm>

#include "base/strings.h"
#include "base/winpath.h"
#include "installer/internal.h"
#include "platform/drives.h"
#include "platform/fs.h"

namespace tl::installer {

namespace {

// Folder names looked for directly under each fixed drive, in this order.
constexpr const char* kInstallDirNames[] = {"Program Files", "Program Files (x86)", "Programs", "Software",
                                            "Softwares",     "Apps",                "Tools",    "WorkBuddy",
                                            "WorkBuddy AI"};

constexpr int kInstallRootDepth = 4;
constexpr int kDriveRootDepth = 3;

std::string hostJoin(std::string_view a, std::string_view b) { return platform::JoinPath(a, b); }

// The executable names the walk recognises, lower case, each claimed by the first target in
// order; the names without an extension are too common to mean an agent.
std::map<std::string, Target, std::less<>> binaryNameMap(const std::vector<Target>& targets) {
  std::map<std::string, Target, std::less<>> out;
  for (const auto& t : targets) {
    for (const auto& name : targetBinaryNames(t)) {
      std::string lower = str::ToLower(name);
      if (!str::HasSuffix(lower, ".exe") && !str::HasSuffix(lower, ".cmd")) continue;
      out.emplace(lower, t);
    }
  }
  return out;
}

class boundedWalk {
 public:
  boundedWalk(const Context& ctx, int limit, const std::vector<Target>& targets, deepScanMatches& matches)
      : ctx_(ctx), limit_(limit), wanted_(targets.begin(), targets.end()), names_(binaryNameMap(targets)),
        matches_(matches) {}

  // False once the context has ended: the whole walk stops.
  bool walkRoot(const std::string& root) {
    if (ctx_.Done()) return false;
    if (!isDir(root)) return true;
    std::string clean = platform::CleanPath(root);
    rootDepth_ = pathDepth(clean);
    return enter(clean);
  }

 private:
  bool enter(const std::string& dir) {
    auto entries = platform::ReadDir(dir);
    if (!entries) return !ctx_.Done();
    for (const auto& e : *entries) {
      if (ctx_.Done()) return false;
      std::string path = hostJoin(dir, e.name);
      if (!e.is_dir) {
        // Symbolic links are described as themselves, so a link to a folder is never entered.
        fileHit(path, e.name);
        continue;
      }
      if (!visitDir(path, e.name)) return false;
    }
    return true;
  }

  void fileHit(const std::string& path, const std::string& name) {
    auto it = names_.find(str::ToLower(name));
    if (it == names_.end() || !wanted_.contains(it->second)) return;
    deepScanMatch& m = matches_[it->second];
    if (m.AppPath.empty()) {
      m.AppPath = path;
    } else if (it->second == "workbuddy" && isWorkBuddyIntlAppPath(path) && !isWorkBuddyIntlAppPath(m.AppPath)) {
      m.AppPath = path;
    }
  }

  bool visitDir(const std::string& path, const std::string& name) {
    const std::string lower_name = str::ToLower(name);
    // The program's own data home holds copies of transcripts and settings, never an agent.
    if (str::Contains(str::ToLower(path), ".kestrel-metric")) return true;
    if (deepScanSkipDirs().contains(lower_name)) return true;
    auto [target, config] = matchConfigDirEntry(name, path);
    if (!target.empty() && wanted_.contains(target)) {
      const targetSpec* spec = findSpec(target);
      if (spec && (pathExists(config) || hasAgentConfigDirFootprint(platform::DirName(config), config, *spec))) {
        deepScanMatch& m = matches_[target];
        if (m.ConfigPath.empty()) {
          m.ConfigPath = config;
        } else if (target == "workbuddy" && isWorkBuddyIntlConfigPath(config) &&
                   !isWorkBuddyIntlConfigPath(m.ConfigPath)) {
          m.ConfigPath = config;
        }
      }
      return true;  // a configuration folder of a wanted agent is never entered
    }
    if (pathDepth(path) - rootDepth_ < limit_) return enter(path);
    return true;
  }

  const Context& ctx_;
  int limit_;
  std::set<Target> wanted_;
  std::map<std::string, Target, std::less<>> names_;
  deepScanMatches& matches_;
  int rootDepth_ = 0;
};

}  // namespace

std::function<std::vector<std::string>()> fixedDrivesFunc = [] { return platform::FixedDriveRoots(); };

const std::set<std::string, std::less<>>& deepScanSkipDirs() {
  static const std::set<std::string, std::less<>> kSkip = {
      "windows", "$recycle.bin", "system volume information", "winsxs", "node_modules", ".git",
      ".cache",  "__pycache__",  "pkg",                       "tmp",    "temp",         "cache",
      "caches",  "crashpad",     "logs",                      "library", "system",      "proc",
      "sys",     "dev",          "run",                       "snap"};
  return kSkip;
}

std::pair<Target, std::string> matchConfigDirEntry(std::string_view name, const std::string& dir) {
  const std::string lower = str::ToLower(name);
  if (lower == ".claude") return {"claude-code", hostJoin(dir, "settings.json")};
  if (lower == ".codex") return {"codex", hostJoin(dir, "hooks.json")};
  if (lower == ".gemini") return {"antigravity", hostJoin(hostJoin(dir, "config"), "hooks.json")};
  if (lower == ".workbuddy-ai" || lower == ".workbuddy" || lower == ".codebuddy") {
    return {"workbuddy", hostJoin(dir, "settings.json")};
  }
  if (lower == ".cursor") return {"cursor", hostJoin(dir, "hooks.json")};
  return {"", ""};
}

std::vector<std::string> fixedWindowsDrives() { return fixedDrivesFunc ? fixedDrivesFunc() : std::vector<std::string>{}; }

int pathDepth(std::string_view path) {
  std::string clean = winpath::Clean(path);
  if (clean == "." || clean == "\\") return 0;
  return static_cast<int>(str::Split(str::ReplaceAll(clean, "\\", "/"), "/").size());
}

void walkBoundedDeepScan(const Context& ctx, const std::vector<std::string>& roots, int depth_limit,
                         const std::vector<Target>& targets, deepScanMatches& matches) {
  boundedWalk walk(ctx, depth_limit, targets, matches);
  for (const auto& root : roots) {
    if (!walk.walkRoot(root)) return;
  }
}

std::vector<std::string> deepScanDrives() {
  std::vector<std::string> drives = fixedWindowsDrives();
  if (drives.empty()) drives.push_back("C:\\");
  return drives;
}

deepScanMatches runDeepOSScan(const Context& ctx, const std::string& user_home, const std::vector<Target>& targets,
                              const InstallerOptions& opts) {
  const std::vector<std::string> drives = deepScanDrives();

  std::vector<std::string> install_roots;
  std::set<std::string> seen;
  auto add_root = [&](std::string_view candidate) {
    auto trimmed = str::TrimSpace(candidate);
    if (trimmed.empty()) return;
    std::string clean = platform::CleanPath(trimmed);
    if (!isDir(clean)) return;
    if (seen.insert(str::ToLower(clean)).second) install_roots.push_back(clean);
  };
  if (!user_home.empty()) add_root(user_home);
  for (const auto& drive : drives) {
    // The host's join: Windows rules on Windows, and test drives are walkable folders elsewhere.
    for (const char* name : kInstallDirNames) add_root(hostJoin(drive, name));
  }

  deepScanMatches matches;
  if (!install_roots.empty()) walkBoundedDeepScan(ctx, install_roots, kInstallRootDepth, targets, matches);
  walkBoundedDeepScan(ctx, drives, kDriveRootDepth, targets, matches);

  // The registry answers quickly, so it runs even after the walk's deadline.
  for (const auto& t : targets) {
    auto it = matches.find(t);
    if (it != matches.end() && !it->second.AppPath.empty()) continue;
    std::string app = detectAppFromWindowsRegistry(t, opts);
    if (!app.empty()) matches[t].AppPath = app;
  }
  return matches;
}

Result<DeepScanResult> DeepScanTargets(const Context& ctx, const InstallerOptions& opts) {
  InstallerOptions scan = opts;
  scan.SystemDiscovery = true;
  scan.DeepScan = true;
  auto base = resolveBaseOptions(scan);
  if (!base) return Fail(base.error());

  deepScanMatches matches = runDeepOSScan(ctx, base->userHome, base->targets, scan);

  DeepScanResult out;
  std::map<Target, TargetOverride> merged = scan.Overrides;
  for (const auto& t : base->targets) {
    auto it = matches.find(t);
    if (it == matches.end()) continue;
    const deepScanMatch& m = it->second;
    auto cur = merged.find(t);
    if (cur != merged.end() && cur->second.IsCustom) {
      if (cur->second.AppPath.empty()) cur->second.AppPath = m.AppPath;
      if (cur->second.ConfigPath.empty()) cur->second.ConfigPath = m.ConfigPath;
      continue;
    }
    if (m.AppPath.empty() && m.ConfigPath.empty()) continue;
    TargetOverride found{m.AppPath, m.ConfigPath, false};
    merged[t] = found;
    out.Found[t] = found;
  }
  scan.Overrides = std::move(merged);
  auto items = Doctor(scan);
  if (!items) return Fail(items.error());
  out.Items = std::move(*items);
  return out;
}

}  // namespace tl::installer

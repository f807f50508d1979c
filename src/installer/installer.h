// The agent hook installer: puts the program's hook entries into each agent's own
// configuration, removes them again and diagnoses them, target by target over the table of the
// five agents. Detection (which files are an agent's configuration, whether it is installed)
// never writes; only Install and Uninstall touch the agents' files, each rewrite keeping a
// ".bak" copy of the old bytes and replacing the file by a rename.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "installer/targets.h"

namespace tl::installer {

// A target that had to be detected and was not (Install with RequireDetected).
inline constexpr ErrorCode ErrTargetNotDetected{"target not detected"};

// One agent's locations, given by the user (IsCustom) or found by the deep scan.
struct TargetOverride {
  std::string AppPath;     // "app_path", left out when empty
  std::string ConfigPath;  // "config_path", left out when empty
  bool IsCustom = false;   // "is_custom", left out when false
  bool operator==(const TargetOverride&) const = default;
};
json::Value ToJSON(const TargetOverride& o);
TargetOverride TargetOverrideFromJSON(const json::Value& v);

// The options of Install, Uninstall, Doctor and the deep scan.
struct InstallerOptions {
  std::string BinaryPath;  // executable the hooks run; blank: the running executable
  std::string HomeDir;     // user home; blank: the account's home folder
  std::vector<Target> Targets;  // empty: all five in table order
  bool DryRun = false;
  std::map<Target, TargetOverride> Overrides;
  bool RequireDetected = false;
  // Detection may read the process environment, the registry and system folders.
  bool SystemDiscovery = false;
  bool SkipAppDiscovery = false;
  bool DeepScan = false;
  std::vector<std::string> SearchDirs;  // searched first for the application
  // When present (even empty) it replaces the process environment for detection's lookups.
  std::optional<std::map<std::string, std::string>> Env;
};

// One target's detection answer.
struct TargetDetection {
  std::string AppPath;
  std::string ConfigPath;                // first of ConfigPaths, or empty
  std::vector<std::string> ConfigPaths;  // candidates, highest priority first
  bool EnvOverride = false;
  std::string Variant;  // WorkBuddy's edition label
  bool Detected = false;
  bool IsCustom = false;
  std::string CustomAppPath;
  std::string CustomConfigPath;
};

struct ActionResult {
  std::string Target;
  std::string ConfigPath;
  std::string Status;  // "installed", "updated", "unchanged", "dry-run", "not_detected", "error", ...
  std::string BackupPath;
  std::string Message;
};

// The results of Install or Uninstall in target order, the failing target last when Err is set.
struct ActionOutcome {
  std::vector<ActionResult> Results;
  std::optional<Error> Err;
};

struct DoctorItem {
  std::string Target;
  std::string ConfigPath;
  std::vector<std::string> ConfigPaths;
  std::string AppPath;
  std::string Variant;
  bool Detected = false;
  bool IsCustom = false;
  std::string CustomAppPath;
  std::string CustomConfigPath;
  bool Installed = false;      // every hook event has the program's entry
  bool BinaryMissing = false;  // a hook names an executable path that does not exist
  std::string Detail;
  // Codex: the hooks are installed but its config.toml records no review of them; a Codex that
  // asks for that review runs none of them until the user trusts them.
  bool ReviewPending = false;
};

// Writes the program's hooks. Stops at the first target that fails; files written for the
// targets before it stay written and their results come back.
ActionOutcome Install(const InstallerOptions& opts);
// Removes the program's hooks, with the same stopping rule.
ActionOutcome Uninstall(const InstallerOptions& opts);
// One item per target; fails only for an unknown target or an unknown user home.
Result<std::vector<DoctorItem>> Doctor(const InstallerOptions& opts);

// What a whole-machine scan returns: the diagnosis of every target with the locations found
// merged in, and the newly found locations of the targets without a location of the user's own.
struct DeepScanResult {
  std::vector<DoctorItem> Items;
  std::map<Target, TargetOverride> Found;
};
// Walks the home folder, the usual install folders and the fixed drives to a bounded depth for
// the agents' executables and configuration folders, falls back to the Uninstall registry for
// executables not found, and diagnoses with what it found. Reads only. The walk stops when ctx
// ends; the registry fallback and the diagnosis still run on the partial result. Fails only as
// Doctor does.
Result<DeepScanResult> DeepScanTargets(const Context& ctx, const InstallerOptions& opts);

// Checks a location the user typed or picked and turns it into a custom override. A leading
// tilde is expanded with the account's own home folder.
Result<TargetOverride> ResolveTargetOverride(std::string_view target, std::string_view user_home,
                                             std::string_view app_path, std::string_view config_path);

}  // namespace tl::installer

// The installer's own helpers, shared by its source files and its tests. Not for other packages.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "installer/installer.h"
#include "policy/policy.h"

namespace tl::installer {

// ---- Target table ---------------------------------------------------------------------------

struct targetSpec {
  Target name;
  std::vector<std::string> defaultPath;  // parts under the user home
  int layout = 0;                        // 0 matcher groups, 1 flat with type, 2 flat (Cursor)
  std::string topKey;
  std::vector<std::string> events;
  // The last part of the default path: the configuration file's name.
  const std::string& fileName() const { return defaultPath.back(); }
};

const std::vector<targetSpec>& targetTable();
const targetSpec* findSpec(std::string_view name);
std::string configPathFor(const std::string& user_home, const targetSpec& spec);

// The hook executable for a running executable: the console build beside a desktop build.
std::string resolveCLIBinaryPathFrom(const std::string& exe);

// ---- Hook command lines ---------------------------------------------------------------------

// Refuses an executable path that a shell would read as more than a path.
Status validateHookExecutable(std::string_view exe);
Result<std::string> formatHookCommand(std::string_view exe, std::string_view target, std::string_view event);

struct parsedHookCommand {
  std::string exe;
  std::string agent;
  std::string event;
  bool ok = false;
};
parsedHookCommand parseTraceLoomHookCommand(std::string_view command);
bool isTraceLoomCommand(std::string_view command, std::string_view target, std::string_view event);
std::pair<std::string, std::string> splitLeadingToken(std::string_view command);
bool isWindowsFilePath(std::string_view path);
// Decodes a double-quoted text by Go's rules (strconv.Unquote); nullopt when it is not one.
std::optional<std::string> unquoteDouble(std::string_view quoted);

// ---- Hook arrays ----------------------------------------------------------------------------

using JSON = json::Value;

std::pair<JSON, bool> upsertMatcherHook(const JSON& groups, std::string_view target, std::string_view event,
                                        const std::string& command);
std::pair<JSON, bool> removeMatcherHook(const JSON& groups, std::string_view target, std::string_view event);
std::string findMatcherHookCommand(const JSON& groups, std::string_view target, std::string_view event);
std::pair<JSON, bool> upsertFlatHook(const JSON& entries, std::string_view target, std::string_view event,
                                     const std::string& command, bool with_type);
std::pair<JSON, bool> removeFlatHook(const JSON& entries, std::string_view target, std::string_view event);
std::string findFlatHookCommand(const JSON& entries, std::string_view target, std::string_view event);
bool hasValidCursorVersion(const JSON& config);
// The object under key: a new empty object when absent or null (not stored by this call).
Result<JSON> ensureObjectField(const JSON& obj, const std::string& key);
// The array under key: nullopt when absent or null.
Result<std::optional<JSON>> getSliceField(const JSON& obj, const std::string& key);

// ---- Configuration files --------------------------------------------------------------------

// Numbers of a configuration file keep the exact text they were read from: those that are not
// plain integers are held as a binary value of this subtype whose bytes are the text.
inline constexpr std::uint64_t kRawNumberSubtype = 0x4e;
bool isRawNumber(const JSON& v);
std::string rawNumberText(const JSON& v);

// Parses the first JSON value of the text into an object (numbers kept as text); "" or null
// give an empty object. The error is the decoder's message.
Result<JSON> decodeConfigText(std::string_view text);
// Indented by two spaces, members in their order, "<", ">", "&" escaped, numbers as read.
std::string encodeConfigText(const JSON& obj);

struct configRead {
  JSON object = JSON::object();
  std::string bytes;  // the file exactly as read: the backup's content
  bool existed = false;
  std::optional<Error> err;
};
configRead readConfigObject(const std::string& path);
// Returns the backup path (empty for a new file).
Result<std::string> writeConfigObject(const std::string& path, const JSON& obj, const std::string& previous,
                                      bool existed);
std::vector<std::string> missingBinaryPaths(const std::vector<std::string>& tokens);

// Replaces the file by a rename from a uniquely named temporary file in its folder, with the
// given permission bits; a symbolic link is followed so the link itself stays.
Status replaceFile(const std::string& path, std::string_view data, int mode);
// Creates the folder and its parents; the folders created get exactly `mode`.
Status mkdirAllMode(const std::string& path, int mode);
// The file's permission bits, or `fallback` when they cannot be read.
int fileModeOr(const std::string& path, int fallback);

// ---- Codex feature switch -------------------------------------------------------------------

std::string stripTomlComment(std::string_view line);
struct tomlKeyBool {
  std::string key;
  bool value = false;
  bool recognised = false;
};
tomlKeyBool parseTomlKeyBool(std::string_view line);
// Turns on both names of Codex's hooks switch in the [features] table: "hooks" (current Codex)
// and "codex_hooks" (older Codex, which newer ones still read but call deprecated).
Result<bool> ensureCodexHooksFeatureEnabled(const std::string& path);
// Whether the config.toml records a trust of at least one hook: Codex keeps each reviewed hook
// as a [hooks.state."<id>"] table with a non-empty trusted_hash. A missing file records none.
bool codexHooksTrustRecorded(const std::string& path);

// ---- Install, uninstall, doctor -------------------------------------------------------------

struct baseOptions {
  std::string userHome;
  std::vector<Target> targets;
};
Result<baseOptions> resolveBaseOptions(const InstallerOptions& opts);
std::string resolveBinaryPath(const InstallerOptions& opts);
std::vector<std::string> allUninstallCandidatePaths(const std::string& user_home, const targetSpec& spec,
                                                    const TargetDetection& det);
void appendUniquePath(std::vector<std::string>& list, std::string_view path);

// ---- Detection ------------------------------------------------------------------------------

std::string lookupEnv(const std::vector<std::string>& names, const InstallerOptions& opts);
TargetDetection resolveTargetDetection(const std::string& user_home, const targetSpec& spec,
                                       const InstallerOptions& opts);
struct candidateConfigs {
  std::vector<std::string> paths;
  std::string variant;
  bool envOverride = false;
};
candidateConfigs resolveCandidateConfigPaths(const std::string& user_home, const std::string& custom_config,
                                             const std::string& app_path, const targetSpec& spec,
                                             const InstallerOptions& opts);
candidateConfigs resolveWorkBuddyConfigPaths(const std::string& user_home, const std::string& custom_config,
                                             const std::string& app_path, const InstallerOptions& opts);
bool determineTargetDetected(const std::string& override_app, const std::string& override_config,
                             const TargetDetection& det, const targetSpec& spec);
bool hasAgentConfigDirFootprint(const std::string& dir, const std::string& config_file, const targetSpec& spec);
std::string resolveConfigFileInsideDir(const std::string& dir, const targetSpec& spec);
Result<std::string> normalizeCustomConfigPath(const std::string& path, const targetSpec& spec);
std::string cleanUserInputPath(std::string_view typed);
bool isExecutableOrAppBundle(const std::string& path);
bool isInstallRootDir(const std::string& dir);
bool isKnownConfigDirBase(std::string_view lower_base);
bool isWorkBuddyIntlAppPath(std::string_view path);
bool isCodeBuddyAppPath(std::string_view path);
bool isWorkBuddyIntlConfigPath(std::string_view path);
bool isDir(std::string_view path);
bool pathExists(std::string_view path);
bool sameLocalPath(std::string_view a, std::string_view b);

// ---- Application discovery ------------------------------------------------------------------

std::string detectAppPath(const std::string& user_home, const targetSpec& spec, const InstallerOptions& opts);
std::string detectOSApp(std::string_view target, const std::string& user_home, const InstallerOptions& opts);
std::string detectCLIBinary(std::string_view target, const std::string& user_home, const InstallerOptions& opts);
std::string detectIDEExtension(std::string_view target, const std::string& user_home);
std::string detectAppFromWindowsRegistry(std::string_view target, const InstallerOptions& opts);
std::string findAppInDirectory(std::string_view target, const std::string& dir);
std::string findMatchingBinaryInDir(std::string_view target, const std::string& dir);
const std::vector<std::string>& targetBinaryNames(std::string_view target);
const std::vector<std::string>& targetAppKeywords(std::string_view target);
std::string expandWindowsPercentVars(std::string_view text, const InstallerOptions& opts);
std::string extractValidWindowsPathFromRegistry(std::string_view target, std::string_view install_location,
                                                std::string_view display_icon, std::string_view uninstall_string);

// ---- Deep scan ------------------------------------------------------------------------------

struct deepScanMatch {
  std::string AppPath;
  std::string ConfigPath;
};
using deepScanMatches = std::map<Target, deepScanMatch>;
// Lower-case folder names never entered below a root.
const std::set<std::string, std::less<>>& deepScanSkipDirs();
// (target, configuration file) for a recognised configuration folder name; both empty otherwise.
std::pair<Target, std::string> matchConfigDirEntry(std::string_view name, const std::string& dir);
// Fixed drive roots through fixedDrivesFunc (the platform's list unless a test replaced it).
std::vector<std::string> fixedWindowsDrives();
extern std::function<std::vector<std::string>()> fixedDrivesFunc;
// The drives the scan walks: the fixed drives, or "C:\\" alone when none are listed.
std::vector<std::string> deepScanDrives();
// Number of parts of the cleaned path by Windows rules: "." and "\\" count 0, "C:\\" 2.
int pathDepth(std::string_view path);
void walkBoundedDeepScan(const Context& ctx, const std::vector<std::string>& roots, int depth_limit,
                         const std::vector<Target>& targets, deepScanMatches& matches);
deepScanMatches runDeepOSScan(const Context& ctx, const std::string& user_home, const std::vector<Target>& targets,
                              const InstallerOptions& opts);

}  // namespace tl::installer

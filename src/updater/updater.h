// Self-update of the desktop program: the reporting server's signed release manifest, the
// update check, delta patch chains, the update files, the application of an update with its
// progress reports, the Windows patcher hand-off and the macOS disk-image installation.
//
// Trust: every file an update installs or runs is bound, through its SHA-256, to a release
// manifest whose Ed25519 signature verifies against a public key built into the program
// (TL_UPDATE_PUBLIC_KEYS). A build without keys can still tell that a new version exists, but
// installs nothing by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace tl::updater {

using HttpClientPtr = std::shared_ptr<const platform::HttpClient>;

// --- Release manifest ---------------------------------------------------------------------------

struct manifestEntry {
  std::string Filename;   // "filename"
  int64_t Size = 0;       // "size"
  std::string SHA256;     // "sha256"
  std::string URL;        // "url"
  std::string UpdatedAt;  // "updated_at"
};

struct ManifestPatchEntry {
  std::string FromVersion;  // "from_version"
  std::string ToVersion;    // "to_version"
  std::string FromSHA256;   // "from_sha256"
  std::string ToSHA256;     // "to_sha256"
  std::string Filename;     // "filename"
  int64_t Size = 0;         // "size"
  std::string SHA256;       // "sha256"
  std::string URL;          // "url"
  std::string Format;       // "format"
  std::string CreatedAt;    // "created_at"
};

struct manifestResponse {
  std::string Version;
  std::map<std::string, manifestEntry> Binaries;
  std::map<std::string, manifestEntry> Helpers;
  std::map<std::string, std::vector<ManifestPatchEntry>> Patches;
};

inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;
inline constexpr size_t kMaxSignatureBytes = size_t{4} << 10;
// The largest file an update transfers when the manifest gives no size (the patch format's own
// output limit).
inline constexpr int64_t kMaxUnsizedDownload = int64_t{512} << 20;

struct fetchedManifest {
  manifestResponse manifest;
  bool found = false;
  std::string raw;  // the exact bytes, as the signature covers them
};
// GET of the manifest: a 404 is found = false and no error.
Result<fetchedManifest> fetchManifest(const Context& ctx, const platform::HttpClient& client, const std::string& url);
Result<manifestResponse> decodeManifest(std::string_view raw);

// The base URL of every download: the server address trimmed of blanks and trailing "/", or the
// built-in default address when blank.
std::string serverBase(std::string_view serverURL);
std::string resolveManifestURL(std::string_view base, std::string_view ref);
std::vector<int64_t> parseSemverParts(std::string_view version);
int CompareVersions(std::string_view a, std::string_view b);
struct desktopPlatform {
  std::string key;
  std::string defaultFilename;
};
// Blank system and architecture mean the platform this build runs on.
Result<desktopPlatform> DesktopPlatformFor(std::string_view goos, std::string_view goarch);
// The platform this build is for ("windows"/"linux"/"darwin", "amd64"/"arm64").
std::string hostGOOS();
std::string hostGOARCH();

// --- Manifest signature -------------------------------------------------------------------------

// The Ed25519 public keys (raw, 32 bytes each) the manifest must be signed with: the build
// setting's keys at start. Tests replace them with keys of their own.
std::vector<std::string>& UpdatePublicKeys();
// Parses the build setting: hex keys separated by ";" (blanks ignored); bad entries are dropped.
std::vector<std::string> parsePublicKeys(std::string_view setting);
// The signature file is base64 text of a raw 64-byte Ed25519 signature over the manifest bytes.
bool verifyManifestSignature(std::string_view manifest, std::string_view signatureText,
                             const std::vector<std::string>& keys);

// --- Update files -------------------------------------------------------------------------------

using ProgressFunc = std::function<void(int64_t done, int64_t total, int percent)>;
struct downloadResult {
  int64_t bytes = 0;
  std::string sha256;
};
Result<downloadResult> downloadWithProgress(const Context& ctx, const platform::HttpClient& client,
                                            const std::string& url, const std::string& dest, int64_t expectedSize,
                                            const ProgressFunc& progress);
Result<std::string> resolveDesktopBinaryTarget(std::string_view path);
Status installBinaryFromDownloadedFile(const std::string& staged, const std::string& target, std::string_view goos);
Result<std::string> fileSHA256(const std::string& path);
Status replaceBinary(const std::string& staged, const std::string& target, std::string_view goos);
// Starts a prepared process and returns at once. Replaceable (tests record starts).
extern std::function<Status(const platform::StartSpec&)> startProcess;
// A temporary file "<dir>/<prefix><random>" created exclusively; its path.
Result<std::string> createTempFile(const std::string& dir, std::string_view prefix, int mode);
Result<std::string> createTempDir(const std::string& dir, std::string_view prefix);

// --- Patch chains -------------------------------------------------------------------------------

struct PatchChainPlan {
  std::vector<ManifestPatchEntry> Hops;
  int64_t TotalSize = 0;
  std::string TargetSHA256;
};
struct chainSearch {
  PatchChainPlan plan;
  bool found = false;
  std::string reason;
};
chainSearch ResolvePatchChain(const std::vector<ManifestPatchEntry>& patches, std::string_view currentSHA,
                              std::string_view targetSHA, int64_t fullSize, int maxHops, double ratio);
Result<downloadResult> ApplyPatchChain(const Context& ctx, HttpClientPtr client, std::string_view serverURL,
                                       const std::string& basePath, const std::string& destPath,
                                       const PatchChainPlan& plan, const ProgressFunc& progress);
// The delta application ApplyPatchChain calls once per hop. Replaceable (tests).
extern std::function<Result<std::string>(std::string_view oldFile, std::string_view patch)> applyDeltaPatch;
std::string sha256HexBytes(std::string_view bytes);
std::string shortHexPrefix(std::string_view hash);

// --- Update check -------------------------------------------------------------------------------

struct DesktopCheckResult {
  std::string CurrentVersion;   // "current_version"
  std::string RemoteVersion;    // "remote_version"
  std::string Platform;         // "platform"
  std::string Filename;         // "filename"
  std::string DownloadURL;      // "download_url"
  std::string RemoteSHA256;     // "remote_sha256", omitted when empty
  int64_t RemoteSize = 0;       // "remote_size", omitted when 0
  std::string RemoteUpdatedAt;  // "remote_updated_at", omitted when empty
  bool HasUpdate = false;       // "has_update"
  bool UpToDate = false;        // "up_to_date"
  bool CanAutoInstall = false;  // "can_auto_install"
  bool ManifestFound = false;   // "manifest_found"
  std::string UpdateMode;       // "update_mode", omitted when empty
  int DeltaHops = 0;            // "delta_hops", omitted when 0
  int64_t DeltaTotalSize = 0;   // "delta_total_size", omitted when 0
  std::string PatcherURL;       // "patcher_url", omitted when empty
  std::string PatcherSHA256;    // "patcher_sha256", omitted when empty
};
json::Value ToJSON(const DesktopCheckResult& r);

struct checkOutcome {
  DesktopCheckResult result;
  PatchChainPlan plan;
  std::string resolvedPath;
  std::optional<Error> error;  // the result is filled as far as the check got
};
checkOutcome checkDesktopUpdate(const Context& ctx, std::string_view serverURL, std::string_view currentVersion,
                                std::string_view binaryPath, std::string_view goos, std::string_view goarch,
                                HttpClientPtr client);

// --- Update application -------------------------------------------------------------------------

struct UpdateProgress {
  std::string Status;              // "status"
  int Percent = 0;                 // "percent"
  int64_t DownloadedBytes = 0;     // "downloaded_bytes"
  int64_t TotalBytes = 0;          // "total_bytes"
  std::string Message;             // "message"
  std::string RemoteVersion;       // "remote_version", omitted when empty
  std::string Error;               // "error", omitted when empty
  bool ManualInstallOpened = false;  // "manual_install_opened", omitted when false
};
json::Value ToJSON(const UpdateProgress& p);

struct DesktopUpdateOptions {
  std::string ServerURL;
  std::string CurrentVersion;
  std::string BinaryPath;
  std::string UserHome;
  std::string HomeDir;
  std::string GOOS;
  std::string GOARCH;
  bool Force = false;
  bool NoRelaunch = false;
  HttpClientPtr HTTPClient;
  std::function<void(const UpdateProgress&)> OnProgress;
};

struct DesktopUpdateResult {
  DesktopCheckResult Check;
  std::string InstalledPath;
  bool Updated = false;
  bool AlreadyLatest = false;
  bool RelaunchScheduled = false;
  bool ManualRequired = false;
  std::string Message;
};

struct updateOutcome {
  DesktopUpdateResult result;
  std::optional<Error> error;
};
updateOutcome ApplyDesktopUpdate(const Context& ctx, const DesktopUpdateOptions& opts);
Status spawnBinaryRelaunch(const std::string& exe, std::string_view goos);
// The prepared relaunch: "cmd" on Windows, "sh" elsewhere.
platform::StartSpec relaunchSpec(const std::string& exe, std::string_view goos);

// --- Windows patcher hand-off ---------------------------------------------------------------------

struct windowsPatcherArgs {
  int64_t PID = 0;
  std::string WaitTimeout;
  std::string Target;
  std::string Staged;
  std::string ExpectedSHA256;
  std::string AlsoSyncGUI;
  std::string AlsoSyncCLI;
  std::string Relaunch;
  bool NoRelaunch = false;
  std::string LogPath;
};
std::vector<std::string> buildWindowsPatcherArgs(const windowsPatcherArgs& a);
Result<std::string> obtainWindowsPatcher(const Context& ctx, const platform::HttpClient& client,
                                         const std::string& target, const std::string& stagingDir,
                                         const DesktopCheckResult& check);
// (handled, error): handled means the patcher was started and this process must exit.
std::pair<bool, std::optional<Error>> tryWindowsPatcherHandoff(const Context& ctx, const platform::HttpClient& client,
                                                                const std::string& target, const std::string& staged,
                                                                const std::string& expectedSHA,
                                                                const DesktopCheckResult& check,
                                                                const std::string& stagingDir,
                                                                const DesktopUpdateOptions& opts);
Status copyExecutableFile(const std::string& src, const std::string& dst);
void cleanupStalePatchers(const std::string& dir);
bool samePathForOS(std::string_view a, std::string_view b, std::string_view goos);
int64_t currentProcessID();

// --- macOS disk image ---------------------------------------------------------------------------

// Runs the macOS tools; replaceable so the installation is tested with a recording runner.
struct macCommand {
  std::string program;
  std::vector<std::string> args;
  bool wait = true;        // false: started detached, not waited for
  bool useContext = true;  // run under the update's context
};
struct macCommandResult {
  int exitCode = 0;
  std::string output;  // standard output and error together
};
extern std::function<Result<macCommandResult>(const Context& ctx, const macCommand& cmd)> runMacCommand;
struct macInstallResult {
  std::string target;
  bool manual = false;
};
Result<macInstallResult> installMacOSDMG(const Context& ctx, const std::string& dmgPath, const std::string& binaryPath,
                                          const std::string& userHome, bool noRelaunch);
std::string resolveMacOSTargetApp(std::string_view binaryPath, std::string_view userHome);
bool isDirWritable(const std::string& dir);

}  // namespace tl::updater

#pragma once
// The local files that belong to relayed sessions: what the agents wrote into their per-session
// artifact folders (Antigravity's "brain" folders) and the files the sessions touched, resolved
// against the sessions' workspaces. Files the sensitive check refuses are never offered.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "relay/candidate.h"
#include "remote/remote.h"
#include "sync/scan.h"

namespace tl::relay {

inline constexpr size_t kMaxDiscoveredArtifacts = 100;
inline constexpr int kDiscoveryScanDays = 3650;

struct discoveredArtifactsResult {
  std::string WorkspacePath;  // a locally known workspace, or empty
  std::vector<LocalArtifactCandidate> Items;
  // The real folders the items may come from: the locally known workspaces and the sessions'
  // own artifact folders. Not part of the JSON answer.
  std::vector<std::string> LocalRoots;
};
json::Value ToJSON(const discoveredArtifactsResult& r);

using ScanFunc = std::function<Result<sync::ScanResult>(const sync::ScanOptions&)>;

struct artifactDiscoveryOptions {
  std::string HomeDir;   // the resolved data home; also what the sensitive check protects
  std::string UserHome;
  config::Config Config;
  Clock Now;
  std::vector<std::string> SessionIDs;
  std::string WorkspacePath;
  std::vector<std::string> FilesTouched;
  const remote::Client* Client = nullptr;  // may be absent
  ScanFunc Scan;                           // null: sync::ScanLocalSessions
};

// Never fails: what cannot be read is skipped. At most 100 candidates.
discoveredArtifactsResult discoverSessionLocalArtifacts(const Context& ctx, const artifactDiscoveryOptions& opts);

// The folders files may be taken from without the user picking them, as real paths: the
// workspaces of the sessions the local scan found and the folders of the policy's project rules
// (denied ones aside), never the data home or a folder inside it. A workspace the reporting
// server names counts only when it is one of these (or inside one).
std::vector<std::string> knownLocalWorkspaceRoots(const std::string& dataHome,
                                                  const std::vector<sync::LocalSessionItem>& sessions);
// True when the real file or folder behind `path` (links resolved) is one of `roots` or lies
// inside one; false when it cannot be resolved.
bool liesUnderLocalRoot(std::string_view path, const std::vector<std::string>& roots);

std::vector<std::string> resolveAntigravityBrainRoots(const std::string& dataHome, const std::string& userHome);
bool isValidSessionDirID(std::string_view id);
bool shouldSkipBrainArtifactName(std::string_view name);
bool hasNoisePathSegment(std::string_view path);
void appendUniqueOrdered(std::vector<std::string>& list, std::set<std::string>& seen, std::string_view value);
// The label of a source in the current language.
std::string artifactSourceLabel(std::string_view source);
// A candidate for a regular file with its facts (the type by detectArtifactMimeType).
LocalArtifactCandidate makeArtifactCandidate(const std::string& path, std::string name, std::string relPath,
                                             int64_t size, Time modTime, std::string source);

}  // namespace tl::relay

/*
 * Builds the ordered candidate list by filtering the given candidates into a map keyed by cleaned
 * path, then walking the workspace for recent documents not yet in that map. The walker only reads
 * the map, and its finds are sorted and cut before they are added. A last pass drops the too large
 * entries, orders by source and age, and cuts again. Both cuts come after their sort, so the
 * oldest or lowest ranked entries are what falls away.
 */
#include "relay/deliverables.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "relay/mime.h"
#include "relay/paths.h"

namespace tl::relay {
namespace {

namespace fs = std::filesystem;

// Entries are lower case with the leading dot, as isDeliverableFileName looks them up. The
// transparent std::less<> allows lookup by string_view without building a string.
const std::set<std::string, std::less<>>& deliverableExtensions() {
  static const std::set<std::string, std::less<>> s = {
      ".md",  ".markdown", ".mdx",  ".pdf",  ".png",    ".jpg",  ".jpeg", ".webp", ".gif",  ".svg",
      ".html", ".htm",     ".pptx", ".docx", ".xlsx",   ".csv",  ".tsv",  ".txt",  ".json", ".yaml",
      ".yml", ".sql",      ".drawio", ".mmd", ".mermaid", ".puml", ".zip", ".diff", ".patch"};
  return s;
}
const std::set<std::string, std::less<>>& deliverableNoiseDirs() {
  static const std::set<std::string, std::less<>> s = {
      ".git", ".svn", ".hg", "node_modules", "dist", "build", "out", "target", ".next", ".nuxt",
      ".turbo", ".cache", ".venv", "venv", "__pycache__", "vendor", "coverage", ".idea", ".vscode", ".system_generated"};
  return s;
}
const std::set<std::string, std::less<>>& deliverableLockFiles() {
  static const std::set<std::string, std::less<>> s = {"package-lock.json", "pnpm-lock.yaml", "yarn.lock",
                                                        "composer.lock",     "cargo.lock",     "go.sum",
                                                        "tsconfig.tsbuildinfo"};
  return s;
}

// Lower ranks come first. Any source not named here, "agent_discovered" included, shares rank 2
// with the recent workspace files.
int sourceRank(std::string_view source) {
  if (source == "session_artifact") return 0;
  if (source == "touched_file") return 1;
  return 2;
}

// State of one walk. It holds references to the caller's context, map and data home, so it must
// not outlive the merge call, and the map may change only after the walk has ended.
struct walker {
  const Context& ctx;
  std::string root;
  Time cutoff;
  const std::map<std::string, LocalArtifactCandidate>& known;
  const std::string& dataHome;
  std::vector<LocalArtifactCandidate> found;

  // Entries in name order, so what a walk finds does not depend on the file system's order.
  void walk(const std::string& dir, const std::string& relDir, int depth) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // A folder that cannot be opened adds nothing and does not stop the walk of its siblings.
    if (ec) return;
    std::vector<std::pair<std::string, fs::file_type>> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A listing that fails midway keeps the entries read so far.
      if (ec) break;
      std::error_code sec;
      const fs::file_type type = entryTypeNoFollow(*it, sec);
      if (sec) continue;
      // UTF-8 on every host (the ANSI form of a Windows name may not exist).
      auto u8 = it->path().filename().u8string();
      entries.emplace_back(std::string(u8.begin(), u8.end()), type);
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
      // Cancellation ends the walk but keeps what was found, so the merge still returns a partial
      // list.
      if (ctx.Done()) return;
      std::string path = platform::CleanPath(platform::JoinPath(dir, name));
      std::string rel = relDir.empty() ? name : relDir + "/" + name;
      if (type == fs::file_type::directory) {
        // The root is depth 1, so with a maximum of 4 the files of "a/b/c" are read (a is 2, b is
        // 3, c is 4) and "a/b/c/d" is not entered.
        if (depth < kDeliverableMaxDepth && !isDeliverableNoiseDir(name)) walk(path, rel, depth + 1);
        continue;
      }
      // A link is never followed: only what really lies in the workspace is offered.
      if (type != fs::file_type::regular || !isDeliverableFileName(name)) continue;
      if (known.contains(path) || isSensitiveOrForbiddenArtifactFile(path, dataHome)) continue;
      auto info = platform::Stat(path);
      // Both limits are inclusive: a file of exactly kMaxArtifactBytes, or one modified exactly at
      // the cutoff, is still offered.
      if (!info || info->size <= 0 || info->size > kMaxArtifactBytes || info->mod_time < cutoff) continue;
      LocalArtifactCandidate c;
      c.Path = path;
      c.Name = name;
      c.RelPath = rel;
      c.Size = info->size;
      c.MimeType = detectArtifactMimeType(path);
      c.Source = std::string(kSourceWorkspaceRecent);
      c.SourceLabel = workspaceRecentLabel();
      c.ModTime = FormatRFC3339(info->mod_time);
      c.ModTimeNanos = UnixNano(info->mod_time);
      found.push_back(std::move(c));
    }
  }
};

}  // namespace

std::string workspaceRecentLabel() { return i18n::Pick("工作区近期文档/产物", "Recent Workspace Doc/Artifact"); }

// Every dot folder is refused by the prefix test, so the set decides just for names without a dot,
// such as "DIST" after lowering.
bool isDeliverableNoiseDir(std::string_view name) {
  std::string lower = str::ToLower(name);
  return lower.starts_with(".") || deliverableNoiseDirs().contains(lower);
}

// The last dot decides: "report.PDF" gives ".pdf" and passes, "a.tar.gz" gives ".gz" and fails.
// Lock files are tested first because some, like "package-lock.json", have an accepted extension.
bool isDeliverableFileName(std::string_view name) {
  if (name.empty() || name.starts_with(".")) return false;
  std::string lower = str::ToLower(name);
  if (deliverableLockFiles().contains(lower)) return false;
  size_t dot = lower.rfind('.');
  return dot != std::string::npos && deliverableExtensions().contains(std::string_view(lower).substr(dot));
}

std::vector<LocalArtifactCandidate> mergeRecentWorkspaceDeliverables(const Context& ctx,
                                                                     const std::vector<LocalArtifactCandidate>& given,
                                                                     const std::string& workspace, Time now,
                                                                     const std::string& dataHome) {
  std::map<std::string, LocalArtifactCandidate> byPath;
  for (const auto& c : given) {
    std::string key = platform::CleanPath(c.Path);
    if (isSensitiveOrForbiddenArtifactFile(key, dataHome)) continue;
    // When two given candidates clean to the same path, the later one replaces the earlier.
    byPath[key] = c;
  }
  std::string root(str::TrimSpace(workspace));
  if (!root.empty() && !ctx.Done() && platform::IsDir(root)) {
    // 336 hours are 14 days of 24 hours, counted back from the caller's `now` rather than the
    // system clock.
    walker w{ctx, platform::CleanPath(root), now - std::chrono::hours(336), byPath, dataHome, {}};
    w.walk(w.root, "", 1);
    // Newest first before the cut, so the 40 kept are the most recent; the path breaks ties to
    // make the cut repeatable.
    std::sort(w.found.begin(), w.found.end(), [](const auto& a, const auto& b) {
      if (a.ModTimeNanos != b.ModTimeNanos) return a.ModTimeNanos > b.ModTimeNanos;
      return a.Path < b.Path;
    });
    if (w.found.size() > kMaxWorkspaceDeliverables) w.found.resize(kMaxWorkspaceDeliverables);
    for (auto& c : w.found) byPath.emplace(c.Path, std::move(c));
  }
  std::vector<LocalArtifactCandidate> out;
  for (auto& [path, c] : byPath) {
    // Too large candidates stay in the map until here, so the walk skips their paths as already
    // known.
    if (!c.TooLarge) out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    int ra = sourceRank(a.Source), rb = sourceRank(b.Source);
    if (ra != rb) return ra < rb;
    if (a.ModTimeNanos != b.ModTimeNanos) return a.ModTimeNanos > b.ModTimeNanos;
    return a.Path < b.Path;
  });
  // Rank is applied before the cut, so many session artifacts can push out everything else: 100 of
  // them leave the 60 newest and no touched or workspace file.
  if (out.size() > kMaxMergedCandidates) out.resize(kMaxMergedCandidates);
  return out;
}

}  // namespace tl::relay

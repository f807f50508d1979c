/*
 * Finds the files a relay could attach, starting from session ids, a workspace and touched paths.
 * discoverSessionLocalArtifacts widens these inputs from a scan of local sessions and, when there
 * is still no workspace or touched file, from the reporting server. It then derives session
 * folders to walk and the list of local roots against which every workspace and touched file is
 * checked by real path. What passes is filtered for sensitive files, reduced to one candidate per
 * path, sorted and cut. The roots must be complete before any touched file is judged, since they
 * decide what may be offered.
 */
#include "relay/discovery.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "platform/opened_file.h"
#include "policy/policy.h"
#include "relay/mime.h"
#include "relay/paths.h"

namespace tl::relay {

namespace {

namespace fs = std::filesystem;

// The session folder itself is depth 1, so a file in "x/y" is found and one in "x/y/z" is not.
constexpr int kMaxSessionDepth = 3;
// Written with forward slashes, so a transcript path must go through slashed() before it is
// compared.
constexpr std::string_view kTranscriptTail = "/.system_generated/logs/transcript.jsonl";

std::string slashed(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Blank input stays empty instead of being cleaned, which lets callers drop it with a plain
// empty() test.
std::string cleanedOrBlank(std::string_view p) {
  std::string_view t = str::TrimSpace(p);
  if (t.empty()) return {};
  return platform::CleanPath(t);
}

// The regular file behind a path (links followed), with its facts; none for anything else.
struct RegularFile {
  int64_t size = 0;
  Time modTime{};
};
// Links are resolved first and the checks run on the target, so size and time are those of the
// file whose content would be read.
std::optional<RegularFile> regularFileAt(const std::string& path) {
  auto real = platform::RealPath(path);
  if (!real || !platform::IsRegularFile(*real)) return std::nullopt;
  auto info = platform::Stat(*real);
  if (!info || info->is_dir) return std::nullopt;
  return RegularFile{info->size, info->mod_time};
}

void walkSessionFolder(const std::string& root, const fs::path& dir, int depth, const std::string& relPrefix,
                       std::vector<LocalArtifactCandidate>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Name order makes the walk independent of the order in which the file system lists entries.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    std::string rel = relPrefix.empty() ? name : relPrefix + "/" + name;
    std::error_code sec;
    const fs::file_type type = entryTypeNoFollow(e, sec);
    if (sec) continue;
    if (type == fs::file_type::directory) {
      // Generated logs and hidden folders are not entered.
      if (depth < kMaxSessionDepth && name != ".system_generated" && !name.starts_with(".")) {
        walkSessionFolder(root, e.path(), depth + 1, rel, out);
      }
      continue;
    }
    // Links are not followed here: an artifact folder holds what the agent wrote.
    if (type != fs::file_type::regular || shouldSkipBrainArtifactName(name)) continue;
    std::string path = platform::CleanPath(e.path().string());
    auto info = platform::Stat(path);
    // Empty files are left out, as they are for touched files.
    if (!info || info->is_dir || info->size <= 0) continue;
    out.push_back(makeArtifactCandidate(path, name, rel, info->size, info->mod_time, "session_artifact"));
  }
}

// The touched file resolved to a candidate, or none.
std::optional<LocalArtifactCandidate> resolveTouchedFile(const std::string& touched,
                                                         const std::vector<std::string>& workspaces) {
  std::string_view t = str::TrimSpace(touched);
  // Rejected on the text alone, before the file system is asked; a blank path ends here too.
  if (t.empty() || hasNoisePathSegment(t)) return std::nullopt;
  std::string path, rel;
  std::optional<RegularFile> file;
  if (platform::IsAbsPath(t)) {
    path = platform::CleanPath(t);
    file = regularFileAt(path);
    if (!file || file->size <= 0) return std::nullopt;
    // The first workspace that contains the file supplies the relative path. A file outside all of
    // them still yields a candidate, with its base name as relative path; the caller's root check
    // decides whether it is kept.
    for (const auto& ws : workspaces) {
      std::string r = relativePathForOS(ws, path, hostOS());
      if (!r.empty() && r != "." && !r.starts_with("..")) {
        rel = r;
        break;
      }
    }
  } else {
    // Workspaces are tried in order and the first with a non-empty regular file of that name wins,
    // so with "docs/a.md" in two workspaces the earlier one is used.
    for (const auto& ws : workspaces) {
      std::string joined = platform::JoinPath(ws, t);
      // A relative name stays inside its workspace: "../../x" is not that workspace's file.
      std::string r = relativePathForOS(ws, joined, hostOS());
      if (!relStaysInside(r) || r == ".") continue;
      auto f = regularFileAt(joined);
      if (!f || f->size <= 0) continue;
      path = joined;
      file = f;
      rel = r;
      break;
    }
    if (!file) return std::nullopt;
  }
  std::string name = platform::BaseName(path);
  if (rel.empty()) rel = name;
  return makeArtifactCandidate(path, name, rel, file->size, file->modTime, "touched_file");
}

}  // namespace

// LocalRoots is left out of the JSON; it serves callers inside the program.
json::Value ToJSON(const discoveredArtifactsResult& r) {
  json::Value v = json::Value::object();
  v["workspace_path"] = r.WorkspacePath;
  json::Value items = json::Value::array();
  for (const auto& c : r.Items) items.push_back(ToJSON(c));
  v["items"] = std::move(items);
  return v;
}

// The text follows the language current at the call, and the result is stored in the candidate, so
// a later language change does not alter it. An unknown source is shown under its own name.
std::string artifactSourceLabel(std::string_view source) {
  if (source == "session_artifact") return i18n::Pick("会话产物", "Session Artifact");
  if (source == "touched_file") return i18n::Pick("变更文件", "Modified File");
  if (source == "workspace_recent") return i18n::Pick("工作区近期文档/产物", "Recent Workspace Doc/Artifact");
  if (source == "agent_discovered") return i18n::Pick("AI 发现产物", "AI Discovered");
  return std::string(source);
}

// Path keeps the spelling it was given, even for a link; just the MIME type is taken from the
// resolved file. If the path cannot be resolved, the type is detected from the path itself.
LocalArtifactCandidate makeArtifactCandidate(const std::string& path, std::string name, std::string relPath,
                                             int64_t size, Time modTime, std::string source) {
  LocalArtifactCandidate c;
  c.Path = path;
  c.Name = std::move(name);
  c.RelPath = slashed(relPath);
  c.Size = size;
  // The type is the real file's: a link "pic.png" to a page is sent as the page it is.
  auto real = platform::RealPath(path);
  c.MimeType = detectArtifactMimeType(real ? *real : path);
  // The label must be made before the next line moves `source` away.
  c.SourceLabel = artifactSourceLabel(source);
  c.Source = std::move(source);
  c.ModTime = FormatRFC3339(modTime);
  c.ModTimeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(modTime.time_since_epoch()).count();
  // A file of exactly 50 MiB is not too large. Oversized files are marked here, not dropped.
  c.TooLarge = size > kMaxArtifactBytes;
  return c;
}

// The id is joined to a brain root as one folder name, so it may not contain a separator or "..",
// which could lead out of that root. This also refuses a harmless looking name such as "a..b".
bool isValidSessionDirID(std::string_view id) {
  std::string_view t = str::TrimSpace(id);
  if (t.empty() || t == "." || t == "..") return false;
  return !str::Contains(t, "/") && !str::Contains(t, "\\") && !str::Contains(t, "..");
}

// Besides hidden names, this skips side files written next to an artifact:
// "plan.md.metadata.json", "plan.md.resolved" and numbered forms such as "plan.md.resolved.2".
bool shouldSkipBrainArtifactName(std::string_view name) {
  if (str::TrimSpace(name).empty() || name.starts_with(".")) return true;
  std::string lower = str::ToLower(name);
  return lower.ends_with(".metadata.json") || lower.ends_with(".resolved") || str::Contains(lower, ".resolved.");
}

// Whole segments are compared, in lower case and with either separator: "a\\.GIT\\x" is noise,
// "my.git/x" is not. A blank path counts as noise, so callers need no separate test.
bool hasNoisePathSegment(std::string_view path) {
  std::string p = str::ToLower(slashed(str::TrimSpace(path)));
  if (p.empty()) return true;
  for (std::string_view seg : str::Split(p, "/")) {
    if (seg == ".git" || seg == "node_modules" || seg == ".system_generated") return true;
  }
  return false;
}

// Keeps the first occurrence and its position, comparing the trimmed text exactly. `seen` must
// belong to `list`: a value already in the list but absent from the set would be added again.
void appendUniqueOrdered(std::vector<std::string>& list, std::set<std::string>& seen, std::string_view value) {
  std::string v(str::TrimSpace(value));
  if (v.empty() || seen.contains(v)) return;
  seen.insert(v);
  list.push_back(std::move(v));
}

// Returns the existing folders in which session folders are looked up by id. A configured override
// comes before the default places under the user's home, and an unreadable policy just leaves the
// defaults.
std::vector<std::string> resolveAntigravityBrainRoots(const std::string& dataHome, const std::string& userHome) {
  std::vector<std::string> offered;
  auto loaded = policy::LoadFrom(dataHome);
  if (!loaded.error) {
    auto it = loaded.policy.AgentOverrides.find("antigravity");
    if (it != loaded.policy.AgentOverrides.end() && !str::TrimSpace(it->second.ConfigPath).empty()) {
      // The stored form uses Windows separators on every host; opened here, it is read as a host path.
      std::string p = policy::HostOverridePath(it->second.ConfigPath);
      // The override may name a file or a folder, so it is climbed to the base folder step by
      // step: "/h/ag/config/x.json" becomes "/h/ag/config", then "/h/ag", under which the brain
      // folders are tried. The order matters, since "config" is visible as the last part only
      // after the file name is gone.
      if (str::ToLower(p).ends_with(".json")) p = platform::DirName(p);
      if (str::EqualFold(platform::BaseName(p), "config")) p = platform::DirName(p);
      if (str::EqualFold(platform::BaseName(p), "brain")) {
        offered.push_back(p);
      } else {
        for (const char* sub : {"brain", "antigravity/brain", "antigravity-cli/brain", "antigravity-ide/brain"}) {
          offered.push_back(platform::JoinPath(p, sub));
        }
        // The folder itself is offered last, for an override that directly holds the session
        // folders.
        offered.push_back(p);
      }
    }
  }
  if (!str::TrimSpace(userHome).empty()) {
    for (const char* sub : {".gemini/antigravity/brain", ".gemini/antigravity-cli/brain", ".gemini/antigravity-ide/brain"}) {
      offered.push_back(platform::JoinPath(userHome, sub));
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& o : offered) {
    std::string c = cleanedOrBlank(o);
    // Most offered places may not exist on a given machine; those are dropped here, so callers get
    // real directories.
    if (c.empty() || c == "." || !platform::IsDir(c)) continue;
    appendUniqueOrdered(out, seen, c);
  }
  return out;
}

// Returns resolved paths, sessions' workspaces first and then the policy's project rules that do
// not deny. Relative, missing or non-directory entries are dropped. Both inputs come from this
// machine, which is what lets the result vouch for paths named elsewhere.
std::vector<std::string> knownLocalWorkspaceRoots(const std::string& dataHome,
                                                  const std::vector<sync::LocalSessionItem>& sessions) {
  std::vector<std::string> named;
  for (const auto& s : sessions) named.push_back(s.WorkspacePath);
  auto loaded = policy::LoadFrom(dataHome);
  if (!loaded.error) {
    for (const auto& r : loaded.policy.ProjectRules) {
      // Rule paths are stored with Windows separators on every host.
      if (r.Decision != policy::RuleDeny) named.push_back(policy::HostOverridePath(r.Path));
    }
  }
  std::string home = cleanedOrBlank(dataHome);
  std::vector<std::string> homes;
  if (!home.empty()) {
    // The data home is held as spelled and as resolved. The candidates below are real paths, so a
    // data home reached through a link would match only in its resolved form.
    homes.push_back(home);
    if (auto real = platform::RealPath(home)) homes.push_back(*real);
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : named) {
    std::string c = cleanedOrBlank(n);
    if (c.empty() || !platform::IsAbsPath(c)) continue;
    auto real = platform::RealPath(c);
    if (!real || !platform::IsDir(*real)) continue;
    // A workspace inside the data home is refused as a root. One that contains the data home
    // stays, and its protected files are caught later by the sensitive check on each candidate.
    bool inHome = false;
    for (const auto& h : homes) inHome = inHome || relStaysInside(relativePathForOS(h, *real, hostOS()));
    if (inHome) continue;
    appendUniqueOrdered(out, seen, *real);
  }
  return out;
}

// The path is resolved but the roots are compared as they are, so callers must pass resolved
// roots. A path that does not exist cannot be resolved and counts as outside.
bool liesUnderLocalRoot(std::string_view path, const std::vector<std::string>& roots) {
  std::string_view t = str::TrimSpace(path);
  if (t.empty()) return false;
  auto real = platform::RealPath(std::string(t));
  if (!real) return false;
  for (const auto& root : roots) {
    if (relStaysInside(relativePathForOS(root, *real, hostOS()))) return true;
  }
  return false;
}

// Inputs are collected first, then checked against local roots, then turned into candidates.
// Nothing is reported as an error: a failed scan or server call simply leaves fewer inputs.
discoveredArtifactsResult discoverSessionLocalArtifacts(const Context& ctx, const artifactDiscoveryOptions& opts) {
  std::vector<std::string> ids, workspaces, touched, transcriptFolders;
  std::set<std::string> idSeen, wsSeen, touchedSeen, tfSeen;
  for (const auto& id : opts.SessionIDs) appendUniqueOrdered(ids, idSeen, id);
  if (std::string w = cleanedOrBlank(opts.WorkspacePath); !w.empty()) appendUniqueOrdered(workspaces, wsSeen, w);
  for (const auto& f : opts.FilesTouched) appendUniqueOrdered(touched, touchedSeen, f);

  // The local scan says which workspaces are this machine's own; it runs whenever a path
  // must be checked against them.
  std::vector<sync::LocalSessionItem> scannedSessions;
  if (!ids.empty() || !workspaces.empty() || !touched.empty()) {
    sync::ScanOptions so;
    so.HomeDir = opts.HomeDir;
    so.UserHome = opts.UserHome;
    so.Config = opts.Config;
    so.Now = opts.Now;
    so.Days = kDiscoveryScanDays;
    // A caller may supply its own scan in opts.Scan; otherwise the real one runs with the same
    // options.
    auto scanned = opts.Scan ? opts.Scan(so) : sync::ScanLocalSessions(so);
    if (scanned) {
      // Every scanned session is kept, since the workspaces of all of them count as local roots,
      // while the loop below takes further inputs just from the sessions that were asked for.
      scannedSessions = scanned->Sessions;
      for (const auto& s : scanned->Sessions) {
        if (!idSeen.contains(s.SessionID)) continue;
        if (std::string w = cleanedOrBlank(s.WorkspacePath); !w.empty()) appendUniqueOrdered(workspaces, wsSeen, w);
        for (const auto& f : s.FilesTouched) appendUniqueOrdered(touched, touchedSeen, f);
        std::string tp = slashed(str::TrimSpace(s.TranscriptPath));
        if (tp.ends_with(kTranscriptTail)) {
          // Three steps up from the transcript file give the session folder:
          // "/b/s1/.system_generated/logs/transcript.jsonl" goes to "logs", then
          // ".system_generated", then "/b/s1".
          std::string folder = platform::DirName(platform::DirName(platform::DirName(platform::CleanPath(
              str::TrimSpace(s.TranscriptPath)))));
          appendUniqueOrdered(transcriptFolders, tfSeen, folder);
        }
      }
    }
  }

  // The server is a last resort, asked when neither the request nor the scan gave a workspace or a
  // touched file. It gets three seconds and is asked about the first id alone, so a slow server
  // cannot hold up discovery for long.
  if (touched.empty() && workspaces.empty() && opts.Client != nullptr && !ids.empty()) {
    auto [sub, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(3));
    auto detail = opts.Client->GetSessionDetail(sub, ids.front(), 1);
    cancel();
    if (detail) {
      if (std::string w = cleanedOrBlank(detail->Session.WorkspacePath); !w.empty()) {
        appendUniqueOrdered(workspaces, wsSeen, w);
      }
      for (const auto& f : detail->FilesTouched) appendUniqueOrdered(touched, touchedSeen, f.Path);
    }
  }

  std::vector<std::string> brains = resolveAntigravityBrainRoots(opts.HomeDir, opts.UserHome);
  std::vector<std::string> sessionFolders;
  std::set<std::string> sfSeen;
  // Folders taken from transcripts come before those found by id; a folder reached both ways is
  // listed once if the paths are spelled alike.
  for (const auto& f : transcriptFolders) {
    if (platform::IsDir(f)) appendUniqueOrdered(sessionFolders, sfSeen, platform::CleanPath(f));
  }
  for (const auto& id : ids) {
    if (!isValidSessionDirID(id)) continue;
    for (const auto& b : brains) {
      std::string f = platform::JoinPath(b, str::TrimSpace(id));
      if (platform::IsDir(f)) appendUniqueOrdered(sessionFolders, sfSeen, f);
    }
  }

  // Workspaces the request or the reporting server named are used only when they are local
  // ones, and a touched file only when its real path lies in one: a link out of the workspace
  // or a server-named "/etc" offers nothing.
  const std::vector<std::string> known = knownLocalWorkspaceRoots(opts.HomeDir, scannedSessions);
  std::vector<std::string> localWorkspaces;
  // The workspace keeps its own spelling here; the resolved form is used for the check alone.
  for (const auto& w : workspaces) {
    if (liesUnderLocalRoot(w, known)) localWorkspaces.push_back(w);
  }
  // Files may come from those workspaces and from the sessions' own artifact folders.
  std::vector<std::string> roots = known;
  std::set<std::string> rootSeen(known.begin(), known.end());
  for (const auto& f : sessionFolders) {
    // Resolved because liesUnderLocalRoot compares real paths; a folder behind a link would
    // otherwise match none of its own files.
    if (auto real = platform::RealPath(f)) appendUniqueOrdered(roots, rootSeen, *real);
  }

  std::vector<LocalArtifactCandidate> found;
  for (const auto& folder : sessionFolders) walkSessionFolder(folder, fs::path(folder), 1, "", found);
  for (const auto& t : touched) {
    // Relative names are looked up in the accepted workspaces, but the result is checked against
    // all roots. An absolute path may therefore lie in another known workspace or in a session
    // folder.
    auto c = resolveTouchedFile(t, localWorkspaces);
    if (c && liesUnderLocalRoot(c->Path, roots)) found.push_back(std::move(*c));
  }

  std::map<std::string, LocalArtifactCandidate> byPath;
  for (auto& c : found) {
    // Secrets and the data home are never offered, whatever found them.
    if (isSensitiveOrForbiddenArtifactFile(c.Path, opts.HomeDir)) continue;
    // For one path a session artifact replaces a touched file, whichever came first; between equal
    // sources the first stays.
    auto it = byPath.find(c.Path);
    if (it == byPath.end()) {
      byPath.emplace(c.Path, std::move(c));
    } else if (c.Source == "session_artifact" && it->second.Source != "session_artifact") {
      it->second = std::move(c);
    }
  }
  discoveredArtifactsResult out;
  out.Items.reserve(byPath.size());
  for (auto& [_, c] : byPath) out.Items.push_back(std::move(c));
  // Session artifacts lead, then newest first, with the path as tie-breaker. The cut below relies
  // on this order to drop the oldest touched files first.
  std::sort(out.Items.begin(), out.Items.end(), [](const LocalArtifactCandidate& a, const LocalArtifactCandidate& b) {
    bool as = a.Source == "session_artifact", bs = b.Source == "session_artifact";
    if (as != bs) return as;
    if (a.ModTimeNanos != b.ModTimeNanos) return a.ModTimeNanos > b.ModTimeNanos;
    return a.Path < b.Path;
  });
  if (out.Items.size() > kMaxDiscoveredArtifacts) out.Items.resize(kMaxDiscoveredArtifacts);
  // The first accepted workspace is reported; with none it stays empty, even if the request named
  // one.
  if (!localWorkspaces.empty()) out.WorkspacePath = localWorkspaces.front();
  // Moved last, because the touched file check above still reads the roots.
  out.LocalRoots = std::move(roots);
  return out;
}

}  // namespace tl::relay

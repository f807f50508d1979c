// Folder to Project: the remote is the key when there is one, else a manifest's name, else the
// folder's name; an override file above the folder has the last word. Nothing here fails:
// whatever cannot be read drops only its own contribution.
#include <initializer_list>

#include "base/json.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "project/detect_internal.h"
#include "project/project.h"

namespace tl::project {

namespace internal {

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hasDriveLetter(std::string_view p) { return p.size() >= 2 && isLetter(p[0]) && p[1] == ':'; }
bool isDriveRoot(std::string_view p) { return p.size() == 3 && p[1] == ':' && isSep(p[2]); }

}  // namespace

bool namesRemoteHost(std::string_view path) {
  return path.size() >= 3 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2]);
}

FolderKind classifyFolder(std::string_view trimmed) {
  if (namesRemoteHost(trimmed)) return FolderKind::Remote;
  // "C:\x" is a host path on Windows only; elsewhere it is a relative name that would make the
  // climb end in the process's own working folder.
  if (hasDriveLetter(trimmed) && !platform::IsAbsPath(trimmed)) return FolderKind::Foreign;
  return FolderKind::Local;
}

std::string cleanFolder(std::string_view folder) {
  auto trimmed = str::TrimSpace(folder);
  if (trimmed.empty()) return {};
  // Both forms of a drive root read as the drive letter, a colon and a backslash.
  if (isDriveRoot(trimmed)) return std::string{trimmed[0], ':', '\\'};
  if (classifyFolder(trimmed) != FolderKind::Local) return winpath::Clean(trimmed);
  return platform::CleanPath(trimmed);
}

bool isNoProjectFolder(std::string_view cleaned) {
  return cleaned.empty() || cleaned == "." || cleaned == "\\" || cleaned == "/" || isDriveRoot(cleaned);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = str::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string dirBaseName(std::string_view cleaned) {
  if (cleaned.empty()) return {};
  std::string base = classifyFolder(cleaned) == FolderKind::Local ? platform::BaseName(cleaned) : winpath::Base(cleaned);
  if (base.empty() || base == "." || base == "\\" || base == "/") return {};
  return base;
}

std::string repoBaseName(std::string_view remote) {
  size_t i = remote.rfind('/');
  if (i == std::string_view::npos || i + 1 == remote.size()) return std::string(remote);
  return std::string(remote.substr(i + 1));
}

std::optional<Override> decodeOverride(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return std::nullopt;
  const json::Value& v = *parsed;
  Override o;
  if (v.is_null()) return o;  // decodes as a record with every member empty
  if (!v.is_object()) return std::nullopt;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"key", &o.key},       {"project_key", &o.project_key}, {"name", &o.name},
      {"project_name", &o.project_name}, {"git_repo", &o.git_repo},     {"git_branch", &o.git_branch},
  };
  for (const auto& [name, dst] : fields) {
    auto it = v.find(std::string(name));
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;  // a member of the wrong kind spoils the file
    *dst = it->get<std::string>();
  }
  return o;
}

std::optional<Override> loadOverride(const std::string& folder) {
  std::string dir = folder;
  // Linear in the path's length, however deep: the parent is cut in place, and a folder whose
  // path is too long to open is not tried.
  do {
    if (dir.size() + kOverrideFileName.size() >= platform::kMaxOpenPathLength) continue;
    if (auto text = platform::ReadRegularFile(platform::JoinPath(dir, kOverrideFileName))) {
      if (auto o = decodeOverride(*text)) return o;
    }
  } while (platform::ParentDirInPlace(dir));
  return std::nullopt;
}

model::Project detectWithHome(std::string_view folder, std::string_view home) {
  model::Project p;
  p.WorkspacePath = cleanFolder(folder);
  const std::string& dir = p.WorkspacePath;
  if (isNoProjectFolder(dir)) {
    p.Key = std::string(kGeneral);
    p.Name = std::string(kGeneral);
    return p;
  }

  const bool local = classifyFolder(str::TrimSpace(folder)) == FolderKind::Local;
  std::optional<Override> over;
  if (local) {
    if (auto gitDir = findGitDir(dir)) {
      if (auto config = platform::ReadRegularFile(platform::JoinPath(*gitDir, "config"))) {
        p.GitRepo = parseGitRemote(*config);
      }
      if (auto head = platform::ReadRegularFile(platform::JoinPath(*gitDir, "HEAD"))) {
        p.GitBranch = parseGitBranch(*head);
      }
    }
    over = loadOverride(dir);
  }
  // A manifest's name comes after the remote's and the override's, so its files are looked for
  // only when neither names the project (a hook in a repository with a remote opens none).
  auto manifestName = [&] { return local ? detectManifestProjectName(dir, home) : std::string(); };

  const std::string base = dirBaseName(dir);
  if (over) {
    std::string overKey = firstNonEmpty({over->key, over->project_key});
    std::string overName = firstNonEmpty({over->name, over->project_name});
    if (!over->git_repo.empty()) p.GitRepo = normalizeGitURL(over->git_repo);
    if (!over->git_branch.empty()) p.GitBranch = over->git_branch;
    p.Name = firstNonEmpty({overName, repoBaseName(p.GitRepo)});
    if (p.Name.empty()) p.Name = firstNonEmpty({manifestName(), base, kGeneral});
    p.Key = firstNonEmpty({overKey, p.GitRepo, p.Name, kGeneral});
    return p;
  }
  if (!p.GitRepo.empty()) {
    p.Key = p.GitRepo;
    p.Name = firstNonEmpty({repoBaseName(p.GitRepo)});
    if (p.Name.empty()) p.Name = firstNonEmpty({manifestName(), base, kGeneral});
    return p;
  }
  p.Key = p.Name = firstNonEmpty({manifestName(), base, kGeneral});
  return p;
}

}  // namespace internal

model::Project Detect(std::string_view folder) { return internal::detectWithHome(folder, ""); }

bool NamesRemoteHost(std::string_view path) { return internal::namesRemoteHost(path); }

model::Project Detect(Cache* cache, std::string_view folder) {
  return cache ? cache->Detect(folder) : Detect(folder);
}

}  // namespace tl::project

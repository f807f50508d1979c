// Answers from loaded Codex metadata: the root of a thread's ancestry, the project claiming a
// folder, and the project and title of a thread. These only read the record, so the scanner's
// parallel tasks may share one.
#include <algorithm>

#include "base/strings.h"
#include "model/event.h"
#include "parser/codex_meta.h"
#include "parser/fields.h"
#include "parser/paths.h"
#include "platform/fs.h"

namespace tl::parser {

namespace {

constexpr int kMaxAncestorSteps = 8;
constexpr size_t kMaxTitleRunes = 80;
constexpr std::string_view kTemporaryPrefix = "临时会话 · ";

template <typename V>
const V* Lookup(const CodexMap<V>& m, std::string_view key) {
  if (key.empty()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string ValueOr(const CodexMap<std::string>& m, std::string_view key) {
  const std::string* v = Lookup(m, key);
  return v ? *v : std::string();
}

}  // namespace

std::string codexTemporaryName(std::string_view title) {
  if (title.empty()) return std::string(project::kGeneral);
  return std::string(kTemporaryPrefix) + std::string(title);
}

std::string CodexMetadata::ResolveRootThreadID(std::string_view threadID) const {
  std::string cur(str::TrimSpace(threadID));
  if (cur.empty()) return cur;
  std::vector<std::string> visited{cur};
  for (int step = 0; step < kMaxAncestorSteps; ++step) {
    std::string next;
    if (const auto* t = Lookup(Threads, cur)) next = std::string(str::TrimSpace(t->ParentThreadID));
    if (next.empty()) next = std::string(str::TrimSpace(ValueOr(ParentByChild, cur)));
    if (next.empty() || std::find(visited.begin(), visited.end(), next) != visited.end()) break;
    visited.push_back(next);
    cur = std::move(next);
  }
  return cur;
}

const CodexProject* CodexMetadata::FindProjectByID(std::string_view id) const {
  if (auto it = ProjectsByID.find(id); it != ProjectsByID.end()) return &it->second;
  // The file's last entry of an id stands, as in the map the other views build.
  for (auto it = FileProjects.rbegin(); it != FileProjects.rend(); ++it) {
    if (it->ID == id) return &*it;
  }
  return nullptr;
}

const CodexProject* CodexMetadata::FindProjectByPath(std::string_view root) const {
  if (auto it = ProjectsByPath.find(root); it != ProjectsByPath.end()) return &it->second;
  // The file's first claim of a root stands.
  for (const auto& p : FileProjects) {
    if (std::find(p.RootPaths.begin(), p.RootPaths.end(), root) != p.RootPaths.end()) return &p;
  }
  return nullptr;
}

std::optional<CodexProject> CodexMetadata::MatchProjectByPath(std::string_view folder) const {
  auto t = str::TrimSpace(folder);
  if (t.empty()) return std::nullopt;
  // Linear in the folder's length however deep it is: no lookup of a path longer than every
  // root, and the parent cut in place.
  bool any = !ProjectsByPath.empty();
  size_t longest = 0;
  for (const auto& [root, project] : ProjectsByPath) longest = std::max(longest, root.size());
  for (const auto& p : FileProjects) {
    for (const auto& root : p.RootPaths) {
      any = true;
      longest = std::max(longest, root.size());
    }
  }
  if (!any) return std::nullopt;
  std::string cur = platform::CleanPath(t);
  do {
    if (cur.size() > longest) continue;
    if (const auto* p = FindProjectByPath(cur)) return *p;
  } while (platform::ParentDirInPlace(cur));
  return std::nullopt;
}

model::Project CodexMetadata::detectProject(std::string_view folder) const {
  if (ProjectCache) return project::Detect(ProjectCache.get(), folder);
  // A one-call cache bound to this record's home, so that detection stops its manifest search
  // at the same home folder that the metadata was loaded from.
  project::Cache once(UserHome);
  return once.Detect(folder);
}

bool CodexMetadata::isCodexScratchFolder(std::string_view folder) const {
  auto t = str::TrimSpace(folder);
  if (t.empty()) return false;
  std::string clean = platform::CleanPath(t);
  if (auto home = str::TrimSpace(UserHome); !home.empty() && clean == platform::CleanPath(home)) return true;
  return MatchesCodexScratchFolder(str::ReplaceAll(clean, "\\", "/"));
}

CodexResolved CodexMetadata::ResolveProject(std::string_view threadID, std::string_view cwd) const {
  CodexResolved out;
  const std::string id(str::TrimSpace(threadID));
  CodexThreadMeta& rec = out.Thread;
  if (const auto* t = Lookup(Threads, id)) rec = *t;

  std::string title;
  const std::string indexName = ValueOr(SessionIndexNames, id);
  for (std::string_view candidate : {std::string_view(rec.Name), std::string_view(indexName), std::string_view(rec.Title)}) {
    if (str::TrimSpace(candidate).empty()) continue;
    title = model::TruncateRunes(collapseWhitespace(candidate), kMaxTitleRunes);
    break;
  }
  if (rec.Name.empty()) rec.Name = title;

  std::string folder(str::TrimSpace(cwd));
  if (folder.empty()) folder = rec.CWD;
  if (!folder.empty()) folder = platform::CleanPath(folder);

  std::string projectID = rec.ProjectID;
  if (projectID.empty()) projectID = ValueOr(ThreadProjectIDs, id);
  bool projectless = rec.IsProjectless || ProjectlessIDs.contains(id);
  std::string cur = !rec.ParentThreadID.empty() ? rec.ParentThreadID : ValueOr(ParentByChild, id);
  for (int step = 0; step < kMaxAncestorSteps && !cur.empty(); ++step) {
    if (ProjectlessIDs.contains(cur)) projectless = true;
    const CodexThreadMeta* anc = Lookup(Threads, cur);
    if (projectID.empty()) projectID = ValueOr(ThreadProjectIDs, cur);
    if (projectID.empty() && anc) projectID = anc->ProjectID;
    if (folder.empty() && anc) folder = anc->CWD;
    cur = anc && !anc->ParentThreadID.empty() ? anc->ParentThreadID : ValueOr(ParentByChild, cur);
  }

  std::optional<CodexProject> codexProject;
  if (const auto* p = projectID.empty() ? nullptr : FindProjectByID(projectID); p && !p->Name.empty()) codexProject = *p;
  if (!codexProject && !projectless && !folder.empty()) codexProject = MatchProjectByPath(folder);

  if (codexProject) {
    if (folder.empty() && !codexProject->RootPaths.empty()) folder = codexProject->RootPaths.front();
    out.Project = detectProject(folder);
    out.Project.Name = codexProject->Name;
    const std::string& key = out.Project.Key;
    if (codexProject->RootPaths.size() > 1 || key.empty() || key == project::kGeneral) {
      out.Project.Key = "codex:" + codexProject->ID;
    }
    if (out.Project.GitRepo.empty()) out.Project.GitRepo = rec.GitOriginURL;
    if (out.Project.GitBranch.empty()) out.Project.GitBranch = rec.GitBranch;
    return out;
  }
  if (projectless || isCodexScratchFolder(folder)) {
    out.Project.Key = std::string(project::kGeneral);
    out.Project.Name = codexTemporaryName(title);
    out.Project.WorkspacePath = folder;
    return out;
  }
  out.Project = detectProject(folder);
  if (out.Project.Key == project::kGeneral && !title.empty()) out.Project.Name = codexTemporaryName(title);
  return out;
}

}  // namespace tl::parser

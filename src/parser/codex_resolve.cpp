// Answers from loaded Codex metadata: the root of a thread's ancestry, the project claiming a
// folder, and the project and title of a thread. These only read the record, so the scanner's
// parallel tasks may share one.
#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "model/event.h"
#include "parser/codex_meta.h"
#include "parser/fields.h"
#include "parser/paths.h"
#include "platform/fs.h"

namespace tl::parser {

namespace {

// Bounds both walks up the parents. ResolveProject keeps no list of visited threads, so there this
// bound alone ends a cycle.
constexpr int kMaxAncestorSteps = 8;
constexpr size_t kMaxTitleRunes = 80;
constexpr std::string_view kTemporaryPrefix = "临时会话 · ";

// The pointer leads into the map and is good while that entry stays. An empty key is never looked
// up and gives null, like a missing one.
template <typename V>
const V* Lookup(const CodexMap<V>& m, std::string_view key) {
  if (key.empty()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A missing key and an empty value both give "", which the callers take as "not known".
std::string ValueOr(const CodexMap<std::string>& m, std::string_view key) {
  const std::string* v = Lookup(m, key);
  return v ? *v : std::string();
}

}  // namespace

std::string codexTemporaryName(std::string_view title) {
  if (title.empty()) return std::string(project::kGeneral);
  return std::string(kTemporaryPrefix) + std::string(title);
}

// A thread's own record names its parent first, and ParentByChild is asked when that is blank. An
// id without a known parent gives itself, trimmed; the chain t-grand, t-child, t-root gives
// t-root. If a and b name each other, a walk from a ends at b.
std::string CodexMetadata::ResolveRootThreadID(std::string_view threadID) const {
  std::string cur(str::TrimSpace(threadID));
  if (cur.empty()) return cur;
  std::vector<std::string> visited{cur};
  for (int step = 0; step < kMaxAncestorSteps; ++step) {
    std::string next;
    if (const auto* t = Lookup(Threads, cur)) next = std::string(str::TrimSpace(t->ParentThreadID));
    if (next.empty()) next = std::string(str::TrimSpace(ValueOr(ParentByChild, cur)));
    if (next.empty() || std::find(visited.begin(), visited.end(), next) != visited.end()) break;
    // Copied into the list before the move below empties it.
    visited.push_back(next);
    cur = std::move(next);
  }
  return cur;
}

// The entries made so far, by their place in the file; made once each, kept while any copy of
// the view lives, so a returned pointer stays good.
struct MadeProjects {
  // Guards byEntry, which lookups fill even through a const view.
  std::mutex mu;
  // A std::map does not move its elements on insertion, so pointers given out earlier survive
  // later entries.
  std::map<size_t, CodexProject> byEntry;
};

CodexFileProjects::CodexFileProjects() : made_(std::make_shared<MadeProjects>()) {}

// Sets capacity, not a limit: an entry may have several roots, and the vectors then grow.
void CodexFileProjects::Reserve(size_t entries, size_t textBytes) {
  entries_.reserve(entries);
  roots_.reserve(entries);
  text_.reserve(textBytes);
}

// Keeps offset and length instead of a pointer, because text_ may move as it grows. With 5 bytes
// stored, "App" gives {5, 3}. Both are 32 bits wide, so the whole text must fit that range.
CodexFileProjects::Span CodexFileProjects::Append(std::string_view s) {
  Span span{uint32_t(text_.size()), uint32_t(s.size())};
  text_.append(s);
  return span;
}

// The entry's roots will start at the present end of roots_. They must lie side by side, so its
// AddRoot calls come before the next Add.
void CodexFileProjects::Add(std::string_view id, std::string_view name) {
  Entry e;
  e.id = Append(id);
  e.name = Append(name);
  e.firstRoot = uint32_t(roots_.size());
  entries_.push_back(e);
}

// The root belongs to the entry added last. It must be cleaned already, since lookups compare it
// byte for byte with a cleaned path.
void CodexFileProjects::AddRoot(std::string_view cleanedRoot) {
  if (entries_.empty()) return;
  roots_.push_back(Append(cleanedRoot));
  ++entries_.back().roots;
  longestRoot_ = std::max(longestRoot_, cleanedRoot.size());
}

// Copies the text into strings of its own and keeps the order of the roots, whose first one
// ResolveProject may use as the folder. An index out of range throws.
CodexProject CodexFileProjects::At(size_t i) const {
  const Entry& e = entries_.at(i);
  CodexProject p{std::string(View(e.id)), std::string(View(e.name)), {}};
  p.RootPaths.reserve(e.roots);
  for (uint32_t r = 0; r < e.roots; ++r) p.RootPaths.emplace_back(View(roots_[e.firstRoot + r]));
  return p;
}

// Builds an entry on its first request. Roots added to it later would not show in the kept copy,
// so filling has to be finished before lookups begin.
const CodexProject* CodexFileProjects::MadeAt(size_t i) const {
  std::lock_guard lock(made_->mu);
  auto it = made_->byEntry.find(i);
  if (it == made_->byEntry.end()) it = made_->byEntry.emplace(i, At(i)).first;
  return &it->second;
}

const CodexProject* CodexFileProjects::LastWithID(std::string_view id) const {
  // Testing before decrementing keeps the unsigned index from wrapping: 3 entries are visited as
  // 2, 1, 0, and none at all gives no pass.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (View(entries_[i].id) == id) return MadeAt(i);
  }
  return nullptr;
}

const CodexProject* CodexFileProjects::FirstWithRoot(std::string_view root) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    for (uint32_t r = 0; r < e.roots; ++r) {
      if (View(roots_[e.firstRoot + r]) == root) return MadeAt(i);
    }
  }
  return nullptr;
}

// The record's own map goes first. When Global is set its answer is final, and FileProjects is not
// asked even if Global finds nothing.
const CodexProject* CodexMetadata::FindProjectByID(std::string_view id) const {
  if (auto it = ProjectsByID.find(id); it != ProjectsByID.end()) return &it->second;
  // The file's last entry of an id stands, as in the map the other views build.
  if (Global) return Global->ProjectByID(id);
  return FileProjects.LastWithID(id);
}

const CodexProject* CodexMetadata::FindProjectByPath(std::string_view root) const {
  if (auto it = ProjectsByPath.find(root); it != ProjectsByPath.end()) return &it->second;
  // The file's first claim of a root stands.
  if (Global) return Global->ProjectByRoot(root);
  return FileProjects.FirstWithRoot(root);
}

// An entry in the record's map counts even when its value is empty; Global is then not asked.
std::string CodexMetadata::ThreadProjectID(std::string_view thread) const {
  if (auto it = ThreadProjectIDs.find(thread); it != ThreadProjectIDs.end()) return it->second;
  return Global ? Global->ThreadProjectID(thread) : std::string();
}

bool CodexMetadata::IsProjectlessID(std::string_view thread) const {
  return ProjectlessIDs.contains(thread) || (Global && Global->IsProjectless(thread));
}

// Goes from the folder up through its parents, so the nearest claimed root wins. With "/repo" as
// the longest root, "/repo/src/a" and "/repo/src" are skipped by length and "/repo" is looked up.
std::optional<CodexProject> CodexMetadata::MatchProjectByPath(std::string_view folder) const {
  auto t = str::TrimSpace(folder);
  if (t.empty()) return std::nullopt;
  // Linear in the folder's length however deep it is: no lookup of a path longer than every
  // root, and the parent cut in place.
  size_t longest = Global ? Global->LongestRoot() : FileProjects.LongestRoot();
  bool any = !ProjectsByPath.empty() || longest > 0;
  for (const auto& [root, project] : ProjectsByPath) longest = std::max(longest, root.size());
  if (!any) return std::nullopt;
  std::string cur = platform::CleanPath(t);
  do {
    // In a do-while loop, continue jumps to the condition, so the path is still cut to its parent.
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

// The home folder itself counts as scratch, but being below it is not enough. Backslashes become
// slashes so that the pattern check meets one kind of separator.
bool CodexMetadata::isCodexScratchFolder(std::string_view folder) const {
  auto t = str::TrimSpace(folder);
  if (t.empty()) return false;
  std::string clean = platform::CleanPath(t);
  if (auto home = str::TrimSpace(UserHome); !home.empty() && clean == platform::CleanPath(home)) return true;
  return MatchesCodexScratchFolder(str::ReplaceAll(clean, "\\", "/"));
}

// Collects title, folder and project id from the thread and its ancestors, then picks the first
// that fits: a named Codex project, the general project for a projectless thread or scratch
// folder, or what detection finds in the folder.
CodexResolved CodexMetadata::ResolveProject(std::string_view threadID, std::string_view cwd) const {
  CodexResolved out;
  const std::string id(str::TrimSpace(threadID));
  // A reference into the result, so the name filled in below also reaches the caller.
  CodexThreadMeta& rec = out.Thread;
  if (const auto* t = Lookup(Threads, id)) rec = *t;

  std::string title;
  // Needs a variable of its own, as the candidates below are views and would dangle on a
  // temporary.
  const std::string indexName = ValueOr(SessionIndexNames, id);
  for (std::string_view candidate : {std::string_view(rec.Name), std::string_view(indexName), std::string_view(rec.Title)}) {
    if (str::TrimSpace(candidate).empty()) continue;
    title = model::TruncateRunes(collapseWhitespace(candidate), kMaxTitleRunes);
    break;
  }
  if (rec.Name.empty()) rec.Name = title;

  std::string folder(str::TrimSpace(cwd));
  // The caller's folder wins over the recorded one.
  if (folder.empty()) folder = rec.CWD;
  if (!folder.empty()) folder = platform::CleanPath(folder);

  std::string projectID = rec.ProjectID;
  if (projectID.empty() && !id.empty()) projectID = ThreadProjectID(id);
  bool projectless = rec.IsProjectless || IsProjectlessID(id);
  std::string cur = !rec.ParentThreadID.empty() ? rec.ParentThreadID : ValueOr(ParentByChild, id);
  // Goes on even when id and folder are known, since a projectless ancestor further up still marks
  // this thread. The nearest ancestor with a value supplies it, as later ones fill only what is
  // empty.
  for (int step = 0; step < kMaxAncestorSteps && !cur.empty(); ++step) {
    if (IsProjectlessID(cur)) projectless = true;
    const CodexThreadMeta* anc = Lookup(Threads, cur);
    if (projectID.empty()) projectID = ThreadProjectID(cur);
    if (projectID.empty() && anc) projectID = anc->ProjectID;
    if (folder.empty() && anc) folder = anc->CWD;
    cur = anc && !anc->ParentThreadID.empty() ? anc->ParentThreadID : ValueOr(ParentByChild, cur);
  }

  std::optional<CodexProject> codexProject;
  // A project without a name is treated as not found, which leaves the folder match a chance.
  if (const auto* p = projectID.empty() ? nullptr : FindProjectByID(projectID); p && !p->Name.empty()) codexProject = *p;
  // A projectless thread is not matched by folder, though a project found by id above still
  // stands.
  if (!codexProject && !projectless && !folder.empty()) codexProject = MatchProjectByPath(folder);

  if (codexProject) {
    if (folder.empty() && !codexProject->RootPaths.empty()) folder = codexProject->RootPaths.front();
    out.Project = detectProject(folder);
    out.Project.Name = codexProject->Name;
    const std::string& key = out.Project.Key;
    // With several roots, a key taken from one folder would split the project, so its id is used,
    // as in "codex:proj-app". The same key serves when detection found nothing specific.
    if (codexProject->RootPaths.size() > 1 || key.empty() || key == project::kGeneral) {
      out.Project.Key = "codex:" + codexProject->ID;
    }
    // Git facts detected in the folder take precedence; the thread's record fills the gaps.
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
  // Detection found no specific project: a titled thread is shown as a temporary one, an untitled
  // one keeps the detected name.
  if (out.Project.Key == project::kGeneral && !title.empty()) out.Project.Name = codexTemporaryName(title);
  return out;
}

}  // namespace tl::parser

// Loading WorkBuddy's display names, spaces and sessions, and the project of a session.
#include "parser/workbuddy_meta.h"

#include "base/strings.h"
#include "parser/fields.h"
#include "parser/paths.h"
#include "parser/sqlite.h"
#include "platform/fs.h"

namespace tl::parser {

namespace {

// Chinese for "temporary session"; it names playground sessions, alone or in front of the title.
constexpr std::string_view kTemporaryName = "临时会话";

using Kind = SQLiteColumn::Kind;

// A blank path stays empty instead of going through CleanPath, so callers can test the result with
// empty().
std::string Cleaned(std::string_view path) {
  auto t = str::TrimSpace(path);
  if (t.empty()) return {};
  return platform::CleanPath(t);
}

// A file that cannot be read or parsed, or has no "workspaces" object, adds nothing and leaves the
// names of other roots in place.
void MergeDisplayNames(const std::string& root, WorkBuddyMetadata& md) {
  auto data = platform::ReadRegularFile(platform::JoinPath(root, "workspace-display-names.json"));
  if (!data) return;
  JSONDoc doc;
  auto file = doc.ParseObject(StripBOM(*data));
  auto workspaces = MapVal(file, {"workspaces"});
  if (!workspaces) return;
  for (auto member : *workspaces) {
    auto entry = AsObject(member.value);
    if (!entry) continue;
    std::string folder = FirstStr(entry, {"path"});
    // The member's key serves as the folder when the entry has no "path" of its own.
    if (folder.empty()) folder = std::string(str::TrimSpace(member.key));
    std::string name = FirstStr(entry, {"displayName"});
    if (folder.empty() || name.empty()) continue;
    md.DisplayNamesByPath.emplace(platform::CleanPath(folder), std::move(name));  // an earlier root wins
  }
}

// Files one space under its id, its folder or both, so a row lacking one can still be found by the
// other. Assignment lets a later row, also one from a later root, replace an earlier one, unlike
// the display names.
void mergeWorkBuddySpace(const SQLiteRow& row, WorkBuddyMetadata& md) {
  WorkBuddySpace space;
  space.ID = std::string(str::TrimSpace(row[0].Text));
  space.Name = std::string(str::TrimSpace(row[1].Text));
  std::string folder(str::TrimSpace(row[2].Text));
  if (folder.empty()) folder = std::string(str::TrimSpace(row[3].Text));
  if (!folder.empty()) space.FolderPath = platform::CleanPath(folder);
  if (space.ID.empty() && space.FolderPath.empty()) return;
  if (!space.ID.empty()) md.SpacesByID[space.ID] = space;
  if (!space.FolderPath.empty()) md.SpacesByPath[space.FolderPath] = space;
}

void loadWorkBuddySpaces(const std::string& tool, const std::string& db, WorkBuddyMetadata& md) {
  SQLiteTwoPass q;
  // The order is a contract with mergeWorkBuddySpace, which reads the columns by index: 0 id, 1
  // name, 2 primary folder, 3 creation folder.
  q.Columns = {{"id", Kind::Text, {}},
               {"name", Kind::Text, {}},
               {"primary_folder_path", Kind::Text, {}},
               {"create_folder_path", Kind::Text, {}}};
  q.JSONQuery =
      "SELECT ifnull(id,'') AS id, ifnull(name,'') AS name, ifnull(primary_folder_path,'') AS "
      "primary_folder_path, ifnull(create_folder_path,'') AS create_folder_path FROM spaces";
  q.ListQuery = buildSQLiteListQuery(q.Columns, "spaces", "");
  readSQLiteTwoPass(tool, db, q, [&md](const SQLiteRow& row) { mergeWorkBuddySpace(row, md); });
}

void mergeWorkBuddySession(const SQLiteRow& row, WorkBuddyMetadata& md) {
  WorkBuddySessionMeta s;
  s.SessionID = std::string(str::TrimSpace(row[0].Text));
  // Sessions are looked up by id alone, so a row without one could not be found.
  if (s.SessionID.empty()) return;
  // Column 3 is the custom title and wins over the plain title in column 2.
  s.Title = collapseWhitespace(row[3].Text);
  if (s.Title.empty()) s.Title = collapseWhitespace(row[2].Text);
  s.CWD = Cleaned(row[1].Text);
  s.Model = std::string(str::TrimSpace(row[4].Text));
  s.IsPlayground = row[5].Number != 0;
  s.SpaceID = std::string(str::TrimSpace(row[6].Text));
  md.Sessions[s.SessionID] = std::move(s);
}

void loadWorkBuddySessions(const std::string& tool, const std::string& db, WorkBuddyMetadata& md) {
  SQLiteTwoPass q;
  // In the list pass only the exact text "1" marks a playground session.
  auto playground = [](std::string_view field) -> int64_t { return str::TrimSpace(field) == "1" ? 1 : 0; };
  // mergeWorkBuddySession reads these by index, so a column added or moved here must be changed
  // there and in the query below as well.
  q.Columns = {{"id", Kind::Text, {}},           {"cwd", Kind::Text, {}},
               {"title", Kind::Text, {}},        {"custom_title", Kind::Text, {}},
               {"model", Kind::Text, {}},        {"is_playground", Kind::Number, playground},
               {"space_id", Kind::Text, {}}};
  q.JSONQuery =
      "SELECT ifnull(id,'') AS id, ifnull(cwd,'') AS cwd, ifnull(title,'') AS title, ifnull(custom_title,'') AS "
      "custom_title, ifnull(model,'') AS model, ifnull(is_playground,0) AS is_playground, ifnull(space_id,'') AS "
      "space_id FROM sessions";
  q.ListQuery = buildSQLiteListQuery(q.Columns, "sessions", "");
  readSQLiteTwoPass(tool, db, q, [&md](const SQLiteRow& row) { mergeWorkBuddySession(row, md); });
}

}  // namespace

WorkBuddyMetadata newWorkBuddyMetadata() { return WorkBuddyMetadata{}; }

// Returns the folders to search, in order of precedence: extra folders first, then the three under
// the home. Duplicates are found ignoring case and the first spelling is kept: an extra
// "/h/u/.WorkBuddy" with home "/h/u" gives that folder, then ".workbuddy-ai" and ".codebuddy".
std::vector<std::string> workBuddyConfigRoots(std::string_view userHome, const std::vector<std::string>& extraDirs) {
  std::vector<std::string> candidates(extraDirs.begin(), extraDirs.end());
  if (!str::TrimSpace(userHome).empty()) {
    for (auto name : {".workbuddy-ai", ".workbuddy", ".codebuddy"}) {
      candidates.push_back(platform::JoinPath(str::TrimSpace(userHome), name));
    }
  }
  std::vector<std::string> roots;
  std::vector<std::string> seen;
  for (const auto& c : candidates) {
    std::string root = Cleaned(c);
    if (root.empty()) continue;
    std::string folded = str::ToLower(root);
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == folded;
    if (dup) continue;
    seen.push_back(std::move(folded));
    roots.push_back(std::move(root));
  }
  return roots;
}

// Leaves spaces and sessions empty, so ResolveProject can then use only the display names and the
// detected project.
WorkBuddyMetadata LoadWorkBuddyDisplayNames(std::string_view userHome, const std::vector<std::string>& extraDirs) {
  WorkBuddyMetadata md = newWorkBuddyMetadata();
  for (const auto& root : workBuddyConfigRoots(userHome, extraDirs)) MergeDisplayNames(root, md);
  return md;
}

WorkBuddyMetadata LoadWorkBuddyMetadata(std::string_view userHome, const std::vector<std::string>& extraDirs) {
  WorkBuddyMetadata md = newWorkBuddyMetadata();
  auto roots = workBuddyConfigRoots(userHome, extraDirs);
  // Done before the SQLite reader is looked up, so the names are returned even when there is no
  // reader.
  for (const auto& root : roots) MergeDisplayNames(root, md);
  if (roots.empty()) return md;
  auto tool = sqliteReader();
  if (!tool) return md;
  for (const auto& root : roots) {
    std::string db = platform::JoinPath(root, "workbuddy.db");
    // A root without a database is passed over, and the reader is not run for it.
    if (!platform::Stat(db)) continue;
    loadWorkBuddySpaces(*tool, db, md);
    loadWorkBuddySessions(*tool, db, md);
  }
  return md;
}

// Both the folder's name and its parent must fit; a folder that merely has a playground-like name
// elsewhere is an ordinary project. The parent is compared ignoring case.
bool isWorkBuddyPlaygroundDir(std::string_view folder) {
  std::string clean = Cleaned(folder);
  if (clean.empty()) return false;
  if (!MatchesWorkBuddyPlaygroundName(platform::BaseName(clean))) return false;
  std::string parent = platform::BaseName(platform::DirName(clean));
  for (auto name : {"WorkBuddy", "WorkBuddy AI", "workbuddy-ai", "CodeBuddy"}) {
    if (str::EqualFold(parent, name)) return true;
  }
  return false;
}

// The title "Fix login" gives "临时会话 · Fix login".
std::string workBuddyTemporaryName(std::string_view title) {
  if (title.empty()) return std::string(kTemporaryName);
  return std::string(kTemporaryName) + " · " + std::string(title);
}

// Uses the cache when the metadata holds one, and otherwise detects afresh.
model::Project WorkBuddyMetadata::detectProject(std::string_view folder) const {
  if (ProjectCache) return project::Detect(ProjectCache.get(), folder);
  return project::Detect(folder);
}

// Settles folder and title first, then picks one of three outcomes: a playground session, a
// detected project with the best name known for it, or a general project named after the title.
WorkBuddyResolved WorkBuddyMetadata::ResolveProject(std::string_view sessionID, std::string_view cwd,
                                                    std::string_view fallbackTitle) const {
  WorkBuddyResolved out;
  WorkBuddySessionMeta& entry = out.Session;
  if (!sessionID.empty()) {
    // A copy, so the title set below does not alter the stored session. An unknown id leaves the
    // entry at its defaults.
    if (auto it = Sessions.find(sessionID); it != Sessions.end()) entry = it->second;
  }
  std::string folder(str::TrimSpace(cwd));
  // The caller's folder wins; the stored one helps when the hook gave none.
  if (folder.empty()) folder = entry.CWD;
  if (!folder.empty()) folder = platform::CleanPath(folder);

  std::string title(str::TrimSpace(entry.Title));
  if (title.empty()) title = collapseWhitespace(fallbackTitle);
  entry.Title = title;

  // Either sign is enough. Detection is skipped, so whatever lies in the playground folder cannot
  // turn the session into a project of its own.
  if (entry.IsPlayground || isWorkBuddyPlaygroundDir(folder)) {
    out.Project.Key = std::string(project::kGeneral);
    out.Project.Name = workBuddyTemporaryName(title);
    out.Project.WorkspacePath = folder;
    return out;
  }

  out.Project = detectProject(folder);
  // Each later step overwrites the name only when it has a non-blank one, which is how the ranking
  // works.
  if (out.Project.Key != project::kGeneral) {
    // Ranked from last to first: the folder's own space, the folder's display name, the
    // session's space, the detected name.
    if (!entry.SpaceID.empty()) {
      if (auto it = SpacesByID.find(entry.SpaceID); it != SpacesByID.end()) {
        if (auto n = str::TrimSpace(it->second.Name); !n.empty()) out.Project.Name = std::string(n);
      }
    }
    if (!folder.empty()) {
      // The maps are keyed by cleaned paths, so this lookup depends on the folder having been
      // cleaned above.
      auto space = SpacesByPath.find(folder);
      auto spaceName = space == SpacesByPath.end() ? std::string_view{} : str::TrimSpace(space->second.Name);
      if (!spaceName.empty()) {
        out.Project.Name = std::string(spaceName);
      } else if (auto dn = DisplayNamesByPath.find(folder); dn != DisplayNamesByPath.end()) {
        if (auto n = str::TrimSpace(dn->second); !n.empty()) out.Project.Name = std::string(n);
      }
    }
  } else if (!title.empty()) {
    // No real project was found, so the session is named like a temporary one; without a title the
    // detected name stays.
    out.Project.Name = workBuddyTemporaryName(title);
  }
  return out;
}

}  // namespace tl::parser

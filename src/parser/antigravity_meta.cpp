// Loading Antigravity's project files, sub-agent descriptors and conversation databases, and
// resolving a conversation's project and root from them.
#include "parser/antigravity_meta.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "base/strings.h"
#include "parser/fields.h"
#include "parser/paths.h"
#include "parser/sqlite.h"
#include "platform/fs.h"

namespace tl::parser {

namespace {

constexpr std::string_view kOutsideOfProject = "outside-of-project";
constexpr std::string_view kTemporaryName = "临时会话";
// Parent chains are walked at most this far, so a cycle or a runaway chain in the agent's data
// costs a bounded amount of work.
constexpr int kMaxParentSteps = 8;

using Kind = SQLiteColumn::Kind;

std::string Trimmed(std::string_view s) { return std::string(str::TrimSpace(s)); }

std::string WithoutJSONSuffix(std::string_view name) {
  name.remove_suffix(5);  // ".json"
  return std::string(name);
}

bool IsJSONFile(const platform::FileInfo& e) { return !e.is_dir && e.name.ends_with(".json"); }

// A file decoded as a JSON object; a JSON null reads as an empty object (all members absent),
// anything else that is not an object means the file is skipped.
std::optional<MaybeObject> ReadJSONFile(JSONDoc& doc, const std::string& path) {
  auto data = platform::ReadRegularFile(path);
  if (!data) return std::nullopt;
  auto v = doc.Parse(StripBOM(*data));
  if (!v) return std::nullopt;
  if (v->is_null()) return MaybeObject();
  auto obj = AsObject(*v);
  if (!obj) return std::nullopt;
  return obj;
}

std::vector<std::string> VariantFolders(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    for (auto name : {"antigravity", "antigravity-cli", "antigravity-ide"}) out.push_back(platform::JoinPath(root, name));
  }
  return out;
}

void AppendFolder(std::vector<std::string>& folders, const MaybeValue& uri) {
  auto s = AsString(uri);
  if (!s) return;
  std::string path = DecodeFileURI(*s);
  if (path.empty()) return;
  for (const auto& have : folders) {
    if (have == path) return;
  }
  folders.push_back(std::move(path));
}

void loadAntigravityProjectFiles(const std::vector<std::string>& roots, AntigravityMetadata& md) {
  if (roots.empty()) return;
  // One projects folder only: the first root that has one (else the first root's, which is absent).
  std::string dir = platform::JoinPath(platform::JoinPath(roots[0], "config"), "projects");
  for (const auto& root : roots) {
    std::string candidate = platform::JoinPath(platform::JoinPath(root, "config"), "projects");
    if (platform::Exists(candidate)) {
      dir = std::move(candidate);
      break;
    }
  }
  auto entries = platform::ReadDir(dir);
  if (!entries) return;
  JSONDoc doc;
  for (const auto& e : *entries) {
    if (!IsJSONFile(e)) continue;
    auto file = ReadJSONFile(doc, platform::JoinPath(dir, e.name));
    if (!file) continue;
    AntigravityProject p;
    p.ID = FirstStr(*file, {"id"});
    if (p.ID.empty()) p.ID = WithoutJSONSuffix(e.name);
    p.Name = FirstStr(*file, {"name"});
    p.IsSidecar = !FirstStr(MapVal(*file, {"sidecar"}), {"sidecarId"}).empty();
    simdjson::dom::array resources;
    if (auto v = Get(MapVal(*file, {"projectResources"}), "resources"); v && !v->get_array().get(resources)) {
      for (simdjson::dom::element r : resources) {
        auto res = AsObject(r);
        if (!res) continue;
        AppendFolder(p.WorkspacePaths, Get(res, "folderUri"));
        AppendFolder(p.WorkspacePaths, Get(MapVal(res, {"gitFolder"}), "folderUri"));
      }
    }
    if (!p.IsSidecar && !isGenericAntigravityProject(p.ID, p.Name)) {
      // The first file in name order owns a folder.
      for (const auto& folder : p.WorkspacePaths) md.ProjectsByPath.emplace(platform::CleanPath(folder), p);
    }
    md.ProjectsByID[p.ID] = std::move(p);
  }
}

void mergeSubagentJSONFile(JSONDoc& doc, const std::string& path, std::string_view parent, std::string_view fallbackID,
                           AntigravityMetadata& md) {
  auto file = ReadJSONFile(doc, path);
  if (!file) return;
  std::string id = FirstStr(*file, {"conversationId"});
  if (id.empty()) id = Trimmed(fallbackID);
  std::string parentID = Trimmed(parent);
  if (id.empty() || parentID.empty() || id == parentID) return;

  auto& c = md.Conversations[id];
  c.ConversationID = id;
  if (c.ParentConversationID.empty()) c.ParentConversationID = parentID;
  if (c.NestingDepth == 0) c.NestingDepth = 1;
  if (c.AgentName.empty()) c.AgentName = FirstStr(MapVal(*file, {"subagentDescriptor"}), {"role"});
  if (c.WorkspacePath.empty()) {
    simdjson::dom::array uris;
    if (auto v = Get(*file, "workspaceUris"); v && !v->get_array().get(uris)) {
      for (simdjson::dom::element u : uris) {
        std::string_view s;
        if (u.get_string().get(s)) continue;
        if (auto p = DecodeFileURI(s); !p.empty()) {
          c.WorkspacePath = std::move(p);
          break;
        }
      }
    }
  }
}

std::string SubagentsFolder(const std::string& brain, const std::string& conversation) {
  return platform::JoinPath(platform::JoinPath(platform::JoinPath(brain, conversation), ".system_generated"),
                            "subagents");
}

void loadAntigravitySubagentsFromFS(const std::vector<std::string>& variants, AntigravityMetadata& md) {
  JSONDoc doc;
  for (const auto& v : variants) {
    std::string brain = platform::JoinPath(v, "brain");
    auto parents = platform::ReadDir(brain);
    if (!parents) continue;
    for (const auto& parent : *parents) {
      if (!parent.is_dir) continue;
      std::string folder = SubagentsFolder(brain, parent.name);
      auto files = platform::ReadDir(folder);
      if (!files) continue;
      for (const auto& f : *files) {
        if (!IsJSONFile(f)) continue;
        mergeSubagentJSONFile(doc, platform::JoinPath(folder, f.name), parent.name, WithoutJSONSuffix(f.name), md);
      }
    }
  }
}

// The conversation folders under each variant's brain folder, listed once per targeted load.
struct BrainListing {
  std::string brain;
  std::vector<std::string> conversations;
};

std::vector<BrainListing> ListBrains(const std::vector<std::string>& variants) {
  std::vector<BrainListing> out;
  for (const auto& v : variants) {
    BrainListing l{platform::JoinPath(v, "brain"), {}};
    auto entries = platform::ReadDir(l.brain);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.is_dir) l.conversations.push_back(e.name);
    }
    out.push_back(std::move(l));
  }
  return out;
}

// The descriptors of one sub-agent conversation, wherever a parent folder holds one. The id
// becomes a file name only after isSafePathID, so it can name no other file.
void loadAntigravitySubagentByIDFromFS(const std::vector<BrainListing>& brains, const std::string& id,
                                       AntigravityMetadata& md) {
  if (!isSafePathID(id)) return;
  JSONDoc doc;
  const std::string name = id + ".json";
  for (const auto& b : brains) {
    for (const auto& parent : b.conversations) {
      std::string path = platform::JoinPath(SubagentsFolder(b.brain, parent), name);
      if (!platform::Exists(path)) continue;
      mergeSubagentJSONFile(doc, path, parent, id, md);
    }
  }
}

void mergeSummaryRow(const SQLiteRow& row, AntigravityMetadata& md) {
  std::string id = Trimmed(row[0].Text);
  if (id.empty()) return;
  std::string title = collapseWhitespace(row[1].Text);
  if (title.empty()) title = collapseWhitespace(row[2].Text);
  auto& c = md.Conversations[id];
  c.ConversationID = id;
  if (c.Title.empty()) c.Title = std::move(title);
  if (c.ProjectID.empty()) c.ProjectID = Trimmed(row[3].Text);
  if (c.WorkspacePath.empty()) c.WorkspacePath = DecodeFileURIList(row[4].Text);
  if (c.ParentConversationID.empty()) c.ParentConversationID = Trimmed(row[5].Text);
  if (row[6].Number > c.NestingDepth) {
    c.NestingDepth = row[6].Number > INT32_MAX ? INT32_MAX : static_cast<int>(row[6].Number);
  }
  if (c.AgentName.empty()) c.AgentName = Trimmed(row[7].Text);
}

void loadSummariesFromSQLiteFiltered(const std::string& tool, const std::string& db, const std::string& filter,
                                     AntigravityMetadata& md) {
  SQLiteTwoPass q;
  q.Columns = {{"conversation_id", Kind::Text, {}},        {"title", Kind::Text, {}},
               {"preview", Kind::Text, {}},                {"project_id", Kind::Text, {}},
               {"workspace_uris", Kind::Text, {}},         {"parent_conversation_id", Kind::Text, {}},
               {"nesting_depth", Kind::Number, {}},        {"agent_name", Kind::Text, {}}};
  q.JSONQuery =
      "SELECT conversation_id, title, preview, project_id, workspace_uris, parent_conversation_id, nesting_depth, "
      "agent_name FROM conversation_summaries" +
      filter;
  q.ListQuery = buildSQLiteListQuery(q.Columns, "conversation_summaries", filter);
  readSQLiteTwoPass(tool, db, q, [&md](const SQLiteRow& row) { mergeSummaryRow(row, md); });
}

void mergeParentRow(const SQLiteRow& row, AntigravityMetadata& md) {
  std::string id = Trimmed(row[0].Text);
  std::string parent = Trimmed(row[1].Text);
  if (id.empty() || parent.empty()) return;
  auto& c = md.Conversations[id];
  c.ConversationID = id;
  if (c.ParentConversationID.empty()) c.ParentConversationID = std::move(parent);
  if (c.NestingDepth == 0) c.NestingDepth = 1;
}

void loadParentsFromSQLiteFiltered(const std::string& tool, const std::string& db, const std::string& filter,
                                   AntigravityMetadata& md) {
  SQLiteTwoPass q;
  q.Columns = {{"conversation_id", Kind::Text, {}}, {"parent_id", Kind::Text, {}}};
  q.JSONQuery = "SELECT conversation_id, parent_id FROM conversation_parents" + filter;
  q.ListQuery = "SELECT ifnull(conversation_id,''), ifnull(parent_id,'') FROM conversation_parents" + filter;
  readSQLiteTwoPass(tool, db, q, [&md](const SQLiteRow& row) { mergeParentRow(row, md); });
}

std::vector<std::string> ExistingDatabases(const std::vector<std::string>& variants) {
  std::vector<std::string> out;
  for (const auto& v : variants) {
    std::string db = platform::JoinPath(v, "conversation_summaries.db");
    if (platform::Exists(db)) out.push_back(std::move(db));
  }
  return out;
}

bool Generic(const AntigravityConversationMeta& c) { return isGenericAntigravityProject(c.ProjectID, c.ProjectName); }

// Sub-agent conversations take what they lack from their ancestors, then every conversation's
// project is tied to the project files. Ancestors are read as loaded, so the result does not
// depend on the order in which conversations are visited.
void resolveConversationInheritanceAndProjects(AntigravityMetadata& md) {
  const auto loaded = md.Conversations;
  for (auto& [id, c] : md.Conversations) {
    std::set<std::string, std::less<>> met{id};
    std::string next = Trimmed(c.ParentConversationID);
    for (int step = 0; step < kMaxParentSteps; ++step) {
      if (next.empty() || met.contains(next)) break;
      auto it = loaded.find(next);
      if (it == loaded.end()) break;
      met.insert(next);
      const auto& a = it->second;
      if ((c.ProjectID.empty() || Generic(c)) && !a.ProjectID.empty() && !Generic(a)) {
        c.ProjectID = a.ProjectID;
        if (!a.ProjectName.empty()) c.ProjectName = a.ProjectName;
      }
      if (c.WorkspacePath.empty()) c.WorkspacePath = a.WorkspacePath;
      if (c.Title.empty()) c.Title = a.Title;
      next = Trimmed(a.ParentConversationID);
    }
  }

  for (auto& [id, c] : md.Conversations) {
    if (!c.ProjectID.empty() && !isGenericAntigravityProject(c.ProjectID, "")) {
      auto it = md.ProjectsByID.find(c.ProjectID);
      if (it == md.ProjectsByID.end() || it->second.IsSidecar) continue;
      const auto& p = it->second;
      if (!p.Name.empty() && !isGenericAntigravityProject(p.ID, p.Name)) c.ProjectName = p.Name;
      if (c.WorkspacePath.empty() && !p.WorkspacePaths.empty()) c.WorkspacePath = p.WorkspacePaths.front();
      continue;
    }
    if (c.WorkspacePath.empty() && !c.ProjectID.empty() && c.ProjectID != kOutsideOfProject) {
      auto it = md.ProjectsByID.find(c.ProjectID);
      if (it != md.ProjectsByID.end() && !it->second.IsSidecar && !it->second.WorkspacePaths.empty()) {
        c.WorkspacePath = it->second.WorkspacePaths.front();
      }
    }
    std::optional<AntigravityProject> p;
    if (!c.WorkspacePath.empty()) p = md.MatchProjectByPath(c.WorkspacePath);
    if (p) {
      c.ProjectID = p->ID;
      c.ProjectName = p->Name;
    } else if (Generic(c)) {
      c.ProjectName.clear();
    }
  }
}

}  // namespace

AntigravityMetadata newAntigravityMetadata() { return AntigravityMetadata{}; }

bool isGenericAntigravityProject(std::string_view id, std::string_view name) {
  std::string i = str::ToLower(str::TrimSpace(id));
  if (i == "default-cli-project" || i == kOutsideOfProject) return true;
  return str::ToLower(str::TrimSpace(name)) == "cli project";
}

std::vector<std::string> antigravityGeminiRoots(std::string_view userHome, const std::vector<std::string>& extraDirs) {
  std::vector<std::string> candidates(extraDirs.begin(), extraDirs.end());
  if (auto home = str::TrimSpace(userHome); !home.empty()) candidates.push_back(platform::JoinPath(home, ".gemini"));
  std::vector<std::string> roots;
  std::set<std::string, std::less<>> seen;
  for (const auto& c : candidates) {
    auto t = str::TrimSpace(c);
    if (t.empty()) continue;
    std::string root = platform::CleanPath(t);
    // The config folder inside .gemini, as a user may pick it, stands for .gemini itself.
    if (str::EqualFold(platform::BaseName(root), "config")) root = platform::DirName(root);
    if (!seen.insert(str::ToLower(root)).second) continue;
    roots.push_back(std::move(root));
  }
  return roots;
}

AntigravityMetadata LoadAntigravityProjects(std::string_view userHome, const std::vector<std::string>& extraDirs) {
  AntigravityMetadata md = newAntigravityMetadata();
  loadAntigravityProjectFiles(antigravityGeminiRoots(userHome, extraDirs), md);
  return md;
}

AntigravityMetadata LoadAntigravityMetadata(std::string_view userHome, const std::vector<std::string>& extraDirs) {
  AntigravityMetadata md = newAntigravityMetadata();
  const auto roots = antigravityGeminiRoots(userHome, extraDirs);
  loadAntigravityProjectFiles(roots, md);
  if (roots.empty()) return md;
  const auto variants = VariantFolders(roots);
  loadAntigravitySubagentsFromFS(variants, md);
  if (auto tool = sqliteReader()) {
    for (const auto& db : ExistingDatabases(variants)) {
      loadSummariesFromSQLiteFiltered(*tool, db, "", md);
      loadParentsFromSQLiteFiltered(*tool, db, "", md);
    }
  }
  resolveConversationInheritanceAndProjects(md);
  return md;
}

AntigravityMetadata LoadAntigravityConversationByID(std::string_view userHome, std::string_view conversationID,
                                                    const std::vector<std::string>& extraDirs) {
  AntigravityMetadata md = newAntigravityMetadata();
  const auto roots = antigravityGeminiRoots(userHome, extraDirs);
  loadAntigravityProjectFiles(roots, md);
  std::string id = Trimmed(conversationID);
  if (roots.empty() || id.empty()) return md;
  const auto variants = VariantFolders(roots);
  const auto tool = sqliteReader();
  const auto dbs = tool ? ExistingDatabases(variants) : std::vector<std::string>{};
  std::optional<std::vector<BrainListing>> brains;  // listed on first use

  std::set<std::string, std::less<>> visited;
  for (int i = 0; i < kMaxParentSteps && !id.empty() && !visited.contains(id); ++i) {
    visited.insert(id);
    if (isSafePathID(id)) {
      if (!brains) brains = ListBrains(variants);
      loadAntigravitySubagentByIDFromFS(*brains, id, md);
    }
    // An id with a control character is not looked up: it cannot be a real conversation id and
    // must not reach the query text.
    if (auto literal = dbs.empty() ? std::nullopt : sqliteQuote(id)) {
      const std::string filter = " WHERE conversation_id = " + *literal;
      for (const auto& db : dbs) {
        loadSummariesFromSQLiteFiltered(*tool, db, filter, md);
        loadParentsFromSQLiteFiltered(*tool, db, filter, md);
      }
    }
    auto it = md.Conversations.find(id);
    id = it == md.Conversations.end() ? std::string() : Trimmed(it->second.ParentConversationID);
  }
  resolveConversationInheritanceAndProjects(md);
  return md;
}

std::string AntigravityMetadata::ResolveRootConversationID(std::string_view conversationID) const {
  std::string id = Trimmed(conversationID);
  if (id.empty()) return id;
  std::set<std::string, std::less<>> met{id};
  for (int step = 0; step < kMaxParentSteps; ++step) {
    auto it = Conversations.find(id);
    if (it == Conversations.end()) break;  // an id without an entry is its own root
    std::string parent = Trimmed(it->second.ParentConversationID);
    if (parent.empty() || met.contains(parent)) break;
    met.insert(parent);
    id = std::move(parent);
  }
  return id;
}

std::optional<AntigravityProject> AntigravityMetadata::MatchProjectByPath(std::string_view path) const {
  auto t = str::TrimSpace(path);
  if (ProjectsByPath.empty() || t.empty()) return std::nullopt;
  std::string cur = platform::CleanPath(t);
  // Linear in the path's length however deep it is: no lookup of a path longer than every
  // root, and the parent cut in place.
  size_t longest = 0;
  for (const auto& [root, project] : ProjectsByPath) longest = std::max(longest, root.size());
  do {
    if (cur.size() > longest) continue;
    if (auto it = ProjectsByPath.find(cur); it != ProjectsByPath.end() && !it->second.IsSidecar) return it->second;
  } while (platform::ParentDirInPlace(cur));
  return std::nullopt;
}

model::Project AntigravityMetadata::detectProject(std::string_view folder) const {
  if (ProjectCache) return project::Detect(ProjectCache.get(), folder);
  return project::Detect(folder);
}

AntigravityResolved AntigravityMetadata::ResolveProject(std::string_view conversationID, std::string_view cwd) const {
  AntigravityResolved out;
  AntigravityConversationMeta& entry = out.Conversation;
  if (!conversationID.empty()) {
    if (auto it = Conversations.find(conversationID); it != Conversations.end()) entry = it->second;
  }
  std::string folder = Trimmed(cwd);
  if (folder.empty()) folder = entry.WorkspacePath;

  if (!folder.empty()) {
    if (auto p = MatchProjectByPath(folder)) {
      if (entry.ProjectName.empty() || Generic(entry)) {
        if (entry.ProjectID.empty() || isGenericAntigravityProject(entry.ProjectID, "")) entry.ProjectID = p->ID;
        entry.ProjectName = p->Name;
      }
      // A sub-folder of a project resolves at the project's folder.
      const std::string clean = platform::CleanPath(folder);
      for (const auto& pf : p->WorkspacePaths) {
        std::string projectFolder = platform::CleanPath(pf);
        if (isPathWithinDir(clean, projectFolder)) {
          folder = std::move(projectFolder);
          break;
        }
      }
    }
  }

  out.Project = detectProject(folder);
  if (!entry.ProjectID.empty() && !Generic(entry) && !entry.ProjectName.empty()) {
    out.Project.Name = entry.ProjectName;
    auto it = ProjectsByID.find(entry.ProjectID);
    const bool manyFolders = it != ProjectsByID.end() && it->second.WorkspacePaths.size() > 1;
    if (manyFolders || out.Project.Key.empty() || out.Project.Key == project::kGeneral) {
      out.Project.Key = "antigravity:" + entry.ProjectID;
    }
  } else {
    if (Generic(entry)) entry.ProjectName.clear();
    if (out.Project.Key == project::kGeneral && !entry.Title.empty()) {
      out.Project.Name = std::string(kTemporaryName) + " · " + entry.Title;
    }
  }
  return out;
}

}  // namespace tl::parser

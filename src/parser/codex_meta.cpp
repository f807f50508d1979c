// Loading Codex's global state file, session index and state database.
#include "parser/codex_meta.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "parser/codex_records.h"
#include "parser/fields.h"
#include "parser/paths.h"
#include "parser/skeleton.h"
#include "parser/sqlite.h"
#include "platform/env.h"
#include "platform/file_reader.h"
#include "platform/fs.h"

namespace tl::parser {

namespace {

using Kind = SQLiteColumn::Kind;

constexpr std::string_view kGlobalStateFile = ".codex-global-state.json";
constexpr std::string_view kSessionIndexFile = "session_index.jsonl";

std::string Cleaned(std::string_view path) {
  auto t = str::TrimSpace(path);
  if (t.empty()) return {};
  return platform::CleanPath(t);
}

// The decimal version between prefix and ".sqlite"; none for anything but a run of digits.
std::optional<uint64_t> DatabaseVersion(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".sqlite")) return std::nullopt;
  auto middle = name.substr(prefix.size(), name.size() - prefix.size() - std::string_view(".sqlite").size());
  if (middle.empty() || middle.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : middle) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

// A string member trimmed; empty for a missing member or one of another type.
std::string_view TrimmedString(const std::optional<simdjson::dom::element>& e) {
  std::string_view s;
  if (!e || e->get_string().get(s)) return {};
  return str::TrimSpace(s);
}

// With `flat`, the projects stay in FileProjects in file order (the hook's view); else they
// fill the two maps.
void ReadGlobalState(const std::string& path, CodexMetadata& md, bool flat) {
  auto data = platform::ReadRegularFile(path);
  if (!data) return;
  JSONDoc doc;
  auto file = doc.ParseObject(str::TrimSpace(StripBOM(*data)));
  if (!file) return;

  if (auto projects = MapVal(file, {"local-projects"})) {
    if (flat) md.FileProjects.Reserve(projects->size(), data->size());
    for (auto member : *projects) {
      simdjson::dom::object entry;
      if (member.value.get_object().get(entry)) continue;
      // One pass over the entry's members; the first of a name counts, as a lookup by key finds.
      std::optional<simdjson::dom::element> id, name, rootPaths;
      for (auto field : entry) {
        if (field.key == "id") {
          if (!id) id = field.value;
        } else if (field.key == "name") {
          if (!name) name = field.value;
        } else if (field.key == "rootPaths") {
          if (!rootPaths) rootPaths = field.value;
        }
      }
      std::string_view idText = TrimmedString(id);
      if (idText.empty()) idText = str::TrimSpace(member.key);
      const std::string_view nameText = TrimmedString(name);
      if (idText.empty() || nameText.empty()) continue;
      simdjson::dom::array roots;
      if (flat) {
        // Kept as text: a root already clean is taken as it is, without a copy of its own.
        md.FileProjects.Add(idText, nameText);
        if (!rootPaths || rootPaths->get_array().get(roots)) continue;
        for (simdjson::dom::element e : roots) {
          std::string_view root;
          if (e.get_string().get(root)) continue;
          auto t = str::TrimSpace(root);
          if (t.empty()) continue;
          if (platform::IsCleanPath(t)) {
            md.FileProjects.AddRoot(t);
          } else {
            md.FileProjects.AddRoot(platform::CleanPath(t));
          }
        }
        continue;
      }
      CodexProject p;
      p.ID = std::string(idText);
      p.Name = std::string(nameText);
      // The array's non-blank strings, trimmed and cleaned straight from the decoded text.
      if (rootPaths && !rootPaths->get_array().get(roots)) {
        p.RootPaths.reserve(roots.size());
        for (simdjson::dom::element e : roots) {
          std::string_view root;
          if (e.get_string().get(root)) continue;
          if (auto t = str::TrimSpace(root); !t.empty()) p.RootPaths.push_back(platform::CleanPath(t));
        }
      }
      for (const auto& root : p.RootPaths) md.ProjectsByPath.emplace(root, p);  // the first claim stays
      md.ProjectsByID[p.ID] = std::move(p);
    }
  }
  if (auto assignments = MapVal(file, {"thread-project-assignments"})) {
    for (auto member : *assignments) {
      auto thread = str::TrimSpace(member.key);
      auto project = FirstStr(AsObject(member.value), {"projectId"});
      if (thread.empty() || project.empty()) continue;
      md.ThreadProjectIDs[std::string(thread)] = std::move(project);
    }
  }
  for (auto& id : FirstSliceStr(file, {"projectless-thread-ids"})) md.ProjectlessIDs.insert(std::move(id));
}

}  // namespace

struct CodexGlobalSource::State {
  std::string path;
  std::mutex mu;
  bool decoded = false;
  CodexMetadata file;  // the file's projects (FileProjects), assignments and projectless threads, once decoded
  // Per question: the kept answers of an earlier call, and those given here (made once each, so
  // that a returned pointer stays good).
  CodexMap<std::pair<std::string, bool>> keptThreads, threads;
  CodexMap<std::optional<CodexProject>> keptByID, byID, keptByRoot, byRoot;
  std::optional<size_t> keptLongest, longest;  // the longest root's length

  void Decode() {
    if (decoded) return;
    decoded = true;
    ReadGlobalState(path, file, true);
  }
};

namespace {

// The answers' and the kept rows' fields: "<length>:<bytes>" each.
void PutField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

std::optional<std::string_view> TakeField(std::string_view& in, size_t maxDigits = 9) {
  size_t colon = in.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > maxDigits) return std::nullopt;
  size_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + size_t(c - '0');
  }
  if (n > in.size() - colon - 1) return std::nullopt;
  std::string_view field = in.substr(colon + 1, n);
  in.remove_prefix(colon + 1 + n);
  return field;
}

void PutProject(std::string& out, const std::optional<CodexProject>& p) {
  if (!p) {
    PutField(out, "0");
    return;
  }
  PutField(out, "1");
  PutField(out, p->ID);
  PutField(out, p->Name);
  PutField(out, std::to_string(p->RootPaths.size()));
  for (const auto& root : p->RootPaths) PutField(out, root);
}

bool TakeProject(std::string_view& in, std::optional<CodexProject>& p) {
  auto found = TakeField(in);
  if (!found || (*found != "0" && *found != "1")) return false;
  if (*found == "0") {
    p.reset();
    return true;
  }
  auto id = TakeField(in);
  auto name = TakeField(in);
  auto count = TakeField(in);
  if (!id || !name || !count || count->empty() || count->size() > 6) return false;
  size_t n = 0;
  for (char c : *count) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + size_t(c - '0');
  }
  p = CodexProject{std::string(*id), std::string(*name), {}};
  for (size_t i = 0; i < n; ++i) {
    auto root = TakeField(in);
    if (!root) return false;
    p->RootPaths.emplace_back(*root);
  }
  return true;
}

// Kept answers: 'T' thread, project id, projectless ("0"/"1"); 'I' project id, project; 'R'
// root, project; 'L' the longest root's length. False for text that is none of these.
bool DecodeGlobalAnswers(std::string_view in, CodexGlobalSource::State& st) {
  while (!in.empty()) {
    const char kind = in.front();
    in.remove_prefix(1);
    auto key = TakeField(in);
    if (!key) return false;
    if (kind == 'T') {
      auto project = TakeField(in);
      auto projectless = TakeField(in);
      if (!project || !projectless || (*projectless != "0" && *projectless != "1")) return false;
      st.keptThreads[std::string(*key)] = {std::string(*project), *projectless == "1"};
    } else if (kind == 'L') {
      if (key->empty() || key->size() > 9) return false;
      size_t n = 0;
      for (char c : *key) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + size_t(c - '0');
      }
      st.keptLongest = n;
    } else if (kind == 'I' || kind == 'R') {
      std::optional<CodexProject> p;
      if (!TakeProject(in, p)) return false;
      (kind == 'I' ? st.keptByID : st.keptByRoot)[std::string(*key)] = std::move(p);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

CodexGlobalSource::CodexGlobalSource(std::string path, std::string_view kept) : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  if (!kept.empty() && !DecodeGlobalAnswers(kept, *state_)) {
    state_->keptThreads.clear();
    state_->keptByID.clear();
    state_->keptByRoot.clear();
    state_->keptLongest.reset();
  }
}

namespace {

const std::pair<std::string, bool>& ThreadAnswer(CodexGlobalSource::State& st, std::string_view thread) {
  if (auto it = st.threads.find(thread); it != st.threads.end()) return it->second;
  std::pair<std::string, bool> answer;
  if (auto it = st.keptThreads.find(thread); it != st.keptThreads.end() && !st.decoded) {
    answer = it->second;
  } else {
    st.Decode();
    if (auto at = st.file.ThreadProjectIDs.find(thread); at != st.file.ThreadProjectIDs.end()) answer.first = at->second;
    answer.second = st.file.ProjectlessIDs.contains(thread);
  }
  return st.threads.emplace(std::string(thread), std::move(answer)).first->second;
}

const CodexProject* ProjectAnswer(CodexGlobalSource::State& st, std::string_view key, bool byRoot) {
  auto& given = byRoot ? st.byRoot : st.byID;
  if (auto it = given.find(key); it != given.end()) return it->second ? &*it->second : nullptr;
  const auto& kept = byRoot ? st.keptByRoot : st.keptByID;
  std::optional<CodexProject> answer;
  if (auto it = kept.find(key); it != kept.end() && !st.decoded) {
    answer = it->second;
  } else {
    st.Decode();
    const CodexProject* p = byRoot ? st.file.FileProjects.FirstWithRoot(key) : st.file.FileProjects.LastWithID(key);
    if (p) answer = *p;
  }
  auto& stored = given.emplace(std::string(key), std::move(answer)).first->second;
  return stored ? &*stored : nullptr;
}

}  // namespace

std::string CodexGlobalSource::ThreadProjectID(std::string_view thread) const {
  std::lock_guard lock(state_->mu);
  return ThreadAnswer(*state_, thread).first;
}

bool CodexGlobalSource::IsProjectless(std::string_view thread) const {
  std::lock_guard lock(state_->mu);
  return ThreadAnswer(*state_, thread).second;
}

const CodexProject* CodexGlobalSource::ProjectByID(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  return ProjectAnswer(*state_, id, false);
}

const CodexProject* CodexGlobalSource::ProjectByRoot(std::string_view root) const {
  std::lock_guard lock(state_->mu);
  return ProjectAnswer(*state_, root, true);
}

size_t CodexGlobalSource::LongestRoot() const {
  std::lock_guard lock(state_->mu);
  State& st = *state_;
  if (!st.longest) {
    if (st.keptLongest && !st.decoded) {
      st.longest = st.keptLongest;
    } else {
      st.Decode();
      st.longest = st.file.FileProjects.LongestRoot();
    }
  }
  return *st.longest;
}

bool CodexGlobalSource::Decoded() const {
  std::lock_guard lock(state_->mu);
  return state_->decoded;
}

std::string CodexGlobalSource::Answers() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& [thread, answer] : state_->threads) {
    out += 'T';
    PutField(out, thread);
    PutField(out, answer.first);
    PutField(out, answer.second ? "1" : "0");
  }
  for (const auto& [id, p] : state_->byID) {
    out += 'I';
    PutField(out, id);
    PutProject(out, p);
  }
  for (const auto& [root, p] : state_->byRoot) {
    out += 'R';
    PutField(out, root);
    PutProject(out, p);
  }
  if (state_->longest) {
    out += 'L';
    PutField(out, std::to_string(*state_->longest));
  }
  return out;
}

namespace {

// With `only`, the names of those threads alone. A line can name a wanted thread only when it
// holds the id as written or writes something with an escape, so other lines are not decoded:
// the hook wants one name out of thousands.
void ReadSessionIndex(const std::string& path, CodexMetadata& md, const std::vector<std::string>* only = nullptr);

// The index lines that may name one of `only`, found by searching the file for the ids and for
// backslashes rather than going line by line; each such line is handed to `onLine` as the line
// reader hands it on (byte-order mark removed, trimmed, not blank), in file order. A last line
// without a line feed is handed on too: `onLine` decodes it, so only a whole one counts, as with
// the line reader. The file passes through one buffer on the stack, so that an index of any size
// costs no fresh memory (the hook pays for every page it touches). False, after handing on some
// lines perhaps, when a line does not fit the buffer: the caller then reads the whole file line
// by line, which hands the same lines on again in the same order.
bool ScanSessionIndex(const std::string& path, const std::vector<std::string>& only,
                      const std::function<void(std::string_view)>& onLine) {
  auto reader = platform::RegularFileReader::Open(path);
  if (!reader) return true;  // no index: no names
  std::vector<std::string_view> needles;
  for (const auto& want : only) {
    if (!want.empty()) needles.emplace_back(want);
  }
  needles.emplace_back("\\");
  char buf[32 << 10];
  size_t held = 0;  // the start of a line carried over from the last read
  bool atEnd = false;
  while (!atEnd) {
    auto n = reader->Read(buf + held, sizeof buf - held);
    if (!n) return true;  // a failed read: the names found so far
    atEnd = *n == 0;
    const std::string_view text(buf, held + *n);
    // Whole lines only, but for the file's last one.
    size_t last = atEnd ? text.size() : text.rfind('\n');
    if (last == std::string_view::npos) {
      if (text.size() == sizeof buf) return false;  // a line longer than the buffer
      held = text.size();
      continue;
    }
    const std::string_view lines = text.substr(0, atEnd ? text.size() : last + 1);
    // Each needle's next place, searched again only once the scan has passed it.
    std::vector<size_t> next(needles.size());
    for (size_t i = 0; i < needles.size(); ++i) next[i] = lines.find(needles[i]);
    size_t from = 0;
    while (from < lines.size()) {
      size_t hit = std::string_view::npos;
      for (size_t i = 0; i < needles.size(); ++i) {
        if (next[i] != std::string_view::npos && next[i] < from) next[i] = lines.find(needles[i], from);
        hit = std::min(hit, next[i]);
      }
      if (hit == std::string_view::npos) break;
      size_t start = lines.rfind('\n', hit);
      start = start == std::string_view::npos ? 0 : start + 1;
      size_t end = lines.find('\n', hit);
      if (end == std::string_view::npos) end = lines.size();
      if (auto line = str::TrimSpace(StripBOM(lines.substr(start, end - start))); !line.empty()) onLine(line);
      from = end + 1;
    }
    held = text.size() - lines.size();
    std::memmove(buf, buf + lines.size(), held);
  }
  return true;
}

// A kept name is trusted only for a file whose time was this old when it was looked at: any later
// change then moves the time (also on file systems that keep it in steps of two seconds).
constexpr auto kIndexSettle = std::chrono::seconds(2);

void ReadSessionIndex(const std::string& path, CodexMetadata& md, const std::vector<std::string>* only) {
  JSONDoc doc;
  // Each line arrives with its byte-order mark removed and trimmed; blank lines never arrive.
  auto onLine = [&](std::string_view line) {
    if (only) {
      bool maybe = line.find('\\') != std::string_view::npos;
      for (const auto& want : *only) maybe = maybe || (!want.empty() && line.find(want) != std::string_view::npos);
      if (!maybe) return;
    }
    auto entry = doc.ParseObject(line);
    auto id = FirstStr(entry, {"id"});
    auto name = collapseWhitespace(FirstStr(entry, {"thread_name"}));
    if (id.empty() || name.empty()) return;
    if (only && std::find(only->begin(), only->end(), id) == only->end()) return;
    md.SessionIndexNames[id] = std::move(name);
  };
  if (only && ScanSessionIndex(path, *only, onLine)) return;
  (void)readTranscriptDelta(path, 0, onLine);
}

// The index's name of the one thread `id`, from `kept` while the file is as it was when that was
// read; `kept` then holds what stands now.
void ReadSessionIndexKept(CodexMetadata& md, const std::string& id, std::optional<state::CodexIndexName>& kept) {
  const std::optional<state::CodexIndexName> before = std::exchange(kept, std::nullopt);
  const std::vector<std::string> only{id};
  const Time now = Time(std::chrono::system_clock::now().time_since_epoch());  // before the look at the file
  auto info = platform::Stat(md.SessionIndexPath);
  if (id.empty() || !info || info->is_dir) {
    ReadSessionIndex(md.SessionIndexPath, md, &only);
    return;
  }
  std::string stamp = fmt::format("{}@{}", info->size, info->mod_time.time_since_epoch().count());
  if (before && before->Index == md.SessionIndexPath && before->Thread == id && before->Stamp == stamp) {
    if (!before->Name.empty()) md.SessionIndexNames[id] = before->Name;
    kept = before;
    return;
  }
  ReadSessionIndex(md.SessionIndexPath, md, &only);
  if (now - info->mod_time < kIndexSettle) return;
  auto it = md.SessionIndexNames.find(id);
  kept = state::CodexIndexName{md.SessionIndexPath, id, std::move(stamp),
                               it == md.SessionIndexNames.end() ? std::string() : it->second};
}

// The folder entries that may be one of the databases: the rest of a Codex folder is not looked
// up one by one.
bool MayBeDatabase(std::string_view name) {
  return DatabaseVersion(name, "state_").has_value() || DatabaseVersion(name, "thread_history_").has_value();
}

// Projects and their roots. The database knows the desktop app's current project names; the
// global state file may know roots the database lacks, so roots are merged, not replaced.
// Rows: id, name, path.
void MergeStateProjects(CodexMetadata& md, const std::vector<SQLiteRow>& rows) {
  std::vector<CodexProject> found;  // in first-row order
  for (const auto& row : rows) {
    auto id = str::TrimSpace(row[0].Text);
    auto name = str::TrimSpace(row[1].Text);
    if (id.empty() || name.empty()) continue;
    auto it = std::find_if(found.begin(), found.end(), [&](const CodexProject& p) { return p.ID == id; });
    if (it == found.end()) {
      found.push_back(CodexProject{std::string(id), {}, {}});
      it = found.end() - 1;
    }
    it->Name = std::string(name);
    if (auto root = Cleaned(row[2].Text); !root.empty()) AddUnique(it->RootPaths, root);
  }
  for (auto& p : found) {
    auto at = md.ProjectsByID.find(p.ID);
    if (at == md.ProjectsByID.end()) {
      // In the hook's view the file's entry is taken into the map once the database merges it.
      const CodexProject* file = md.FindProjectByID(p.ID);
      at = md.ProjectsByID.emplace(p.ID, file ? *file : CodexProject{}).first;
    }
    CodexProject& merged = at->second;
    merged.ID = p.ID;
    merged.Name = p.Name;
    for (const auto& root : p.RootPaths) {
      if (std::find(merged.RootPaths.begin(), merged.RootPaths.end(), root) == merged.RootPaths.end()) {
        merged.RootPaths.push_back(root);
      }
    }
    for (const auto& root : merged.RootPaths) md.ProjectsByPath[root] = merged;
  }
}

void LoadStateProjects(const std::string& tool, CodexMetadata& md) {
  const std::vector<SQLiteColumn> cols = {{"id", Kind::Text, {}}, {"name", Kind::Text, {}}, {"path", Kind::Text, {}}};
  auto rows = readSQLiteJSONOnly(tool, md.StateDBPath,
                                 "SELECT p.id AS id, p.name AS name, ifnull(pr.path,'') AS path "
                                 "FROM projects p LEFT JOIN project_roots pr ON pr.project_id = p.id "
                                 "ORDER BY p.position ASC, pr.position ASC",
                                 cols);
  if (rows) MergeStateProjects(md, *rows);
}

// Rows: parent, child.
void MergeSpawnEdges(CodexMetadata& md, const std::vector<SQLiteRow>& rows) {
  for (const auto& row : rows) {
    auto parent = str::TrimSpace(row[0].Text);
    auto child = str::TrimSpace(row[1].Text);
    if (parent.empty() || child.empty()) continue;
    md.ParentByChild.emplace(std::string(child), std::string(parent));  // the first edge wins
  }
}

void LoadSpawnEdges(const std::string& tool, CodexMetadata& md) {
  const std::vector<SQLiteColumn> cols = {{"parent_thread_id", Kind::Text, {}}, {"child_thread_id", Kind::Text, {}}};
  auto rows = readSQLiteJSONOnly(tool, md.StateDBPath,
                                 "SELECT parent_thread_id, child_thread_id FROM thread_spawn_edges", cols);
  if (rows) MergeSpawnEdges(md, *rows);
}

// Older state databases have no attached_thread_parent_id column; asking for it would fail the
// whole threads query.
bool HasAttachedParentColumn(const std::string& tool, const CodexMetadata& md) {
  const std::vector<SQLiteColumn> cols = {{"name", Kind::Text, {}}};
  auto rows = readSQLiteJSONOnly(tool, md.StateDBPath, fmt::format("PRAGMA table_info({})", "threads"), cols);
  if (!rows) return false;
  for (const auto& row : *rows) {
    if (str::EqualFold(str::TrimSpace(row[0].Text), "attached_thread_parent_id")) return true;
  }
  return false;
}

// Rows: the columns of ThreadColumns, then attached_thread_parent_id when `attached`.
void MergeThreads(CodexMetadata& md, const std::vector<SQLiteRow>& rows, bool attached) {
  auto trimmed = [](const SQLiteField& f) { return std::string(str::TrimSpace(f.Text)); };
  for (const auto& row : rows) {
    CodexThreadMeta t;
    t.ID = trimmed(row[0]);
    if (t.ID.empty()) continue;
    std::string parent;
    if (auto it = md.ParentByChild.find(t.ID); it != md.ParentByChild.end()) parent = it->second;
    if (parent.empty() && attached) parent = trimmed(row[16]);
    if (parent.empty()) parent = extractCodexParentFromSource(row[14].Text);
    if (parent == t.ID) parent.clear();  // a thread is never its own parent
    if (!parent.empty()) md.ParentByChild.emplace(t.ID, parent);

    t.RolloutPath = trimmed(row[1]);
    t.CreatedAt = row[2].Number;
    t.UpdatedAt = row[3].Number;
    t.CWD = Cleaned(row[4].Text);
    t.Name = collapseWhitespace(row[5].Text);
    t.Title = collapseWhitespace(row[6].Text);
    t.FirstUserMessage = trimmed(row[7]);
    t.TokensUsed = row[8].Number;
    t.Model = trimmed(row[9]);
    t.GitOriginURL = trimmed(row[10]);
    t.GitBranch = trimmed(row[11]);
    t.Archived = row[12].Number != 0;
    t.ProjectID = trimmed(row[13]);
    if (t.ProjectID.empty()) t.ProjectID = md.ThreadProjectID(t.ID);
    t.Source = trimmed(row[14]);
    t.ThreadSource = trimmed(row[15]);
    t.ParentThreadID = std::move(parent);
    t.IsProjectless = md.IsProjectlessID(t.ID);
    md.Threads[t.ID] = std::move(t);
  }
}

// The threads columns every reader asks for, in row order, and their select list.
const std::vector<SQLiteColumn>& ThreadColumns() {
  static const std::vector<SQLiteColumn> cols = {
      {"id", Kind::Text, {}},          {"rollout_path", Kind::Text, {}},       {"created_at", Kind::Number, {}},
      {"updated_at", Kind::Number, {}}, {"cwd", Kind::Text, {}},                {"name", Kind::Text, {}},
      {"title", Kind::Text, {}},       {"first_user_message", Kind::Text, {}}, {"tokens_used", Kind::Number, {}},
      {"model", Kind::Text, {}},       {"git_origin_url", Kind::Text, {}},     {"git_branch", Kind::Text, {}},
      {"archived", Kind::Number, {}},  {"project_id", Kind::Text, {}},         {"source", Kind::Text, {}},
      {"thread_source", Kind::Text, {}},
  };
  return cols;
}
constexpr std::string_view kThreadSelect =
    "id, ifnull(rollout_path,'') AS rollout_path, ifnull(created_at,0) AS created_at, "
    "ifnull(updated_at,0) AS updated_at, ifnull(cwd,'') AS cwd, ifnull(name,'') AS name, "
    "ifnull(title,'') AS title, ifnull(first_user_message,'') AS first_user_message, "
    "ifnull(tokens_used,0) AS tokens_used, ifnull(model,'') AS model, "
    "ifnull(git_origin_url,'') AS git_origin_url, ifnull(git_branch,'') AS git_branch, "
    "ifnull(archived,0) AS archived, ifnull(project_id,'') AS project_id, "
    "ifnull(source,'') AS source, ifnull(thread_source,'') AS thread_source";

void LoadThreads(const std::string& tool, CodexMetadata& md) {
  const bool attached = HasAttachedParentColumn(tool, md);
  std::vector<SQLiteColumn> cols = ThreadColumns();
  std::string query = "SELECT " + std::string(kThreadSelect);
  if (attached) {
    query += ", ifnull(attached_thread_parent_id,'') AS attached_thread_parent_id";
    cols.push_back({"attached_thread_parent_id", Kind::Text, {}});
  }
  query += " FROM threads";
  auto rows = readSQLiteJSONOnly(tool, md.StateDBPath, query, cols);
  if (rows) MergeThreads(md, *rows, attached);
}

std::string ParentOf(const CodexMap<std::string>& parents, std::string_view id) {
  auto it = parents.find(id);
  return it == parents.end() ? std::string() : it->second;
}

// Sub-agent threads rarely carry their own project or folder: they inherit them from the
// nearest ancestor that has one. Ancestors are read as loaded, so the result does not depend on
// the order in which threads are visited.
void InheritAlongThreadTree(CodexMetadata& md) {
  constexpr int kMaxSteps = 8;
  const CodexMap<CodexThreadMeta> loaded = md.Threads;
  for (auto& [id, t] : md.Threads) {
    if (t.ParentThreadID.empty()) t.ParentThreadID = ParentOf(md.ParentByChild, id);
    if (md.IsProjectlessID(id)) t.IsProjectless = true;
    std::string cur = t.ParentThreadID;
    for (int step = 0; step < kMaxSteps && !cur.empty(); ++step) {
      if (md.IsProjectlessID(cur)) t.IsProjectless = true;
      if (t.ProjectID.empty()) t.ProjectID = md.ThreadProjectID(cur);
      auto rec = loaded.find(cur);
      if (rec == loaded.end()) {
        cur = ParentOf(md.ParentByChild, cur);
        continue;
      }
      if (t.ProjectID.empty()) t.ProjectID = rec->second.ProjectID;
      if (t.CWD.empty()) t.CWD = rec->second.CWD;
      if (rec->second.IsProjectless) t.IsProjectless = true;
      cur = !rec->second.ParentThreadID.empty() ? rec->second.ParentThreadID : ParentOf(md.ParentByChild, cur);
    }
  }
}

// The narrow read of one thread's ancestry. The chain follows every parent a thread may have
// (each spawn edge, attached_thread_parent_id, the source's spawn parent) for kAncestryDepth
// steps: three times the step limit, because the hook resolves the root (8 steps up), that
// root's project along its ancestors (8 more), and each of those inherits from its own
// ancestors (8 more). Following more parents than the merge keeps is harmless; a chain that
// misses one is caught after the merge and the caller falls back to the whole database.
constexpr int kAncestryDepth = 24;

// The three parents the chain follows from a thread `{0}.id`, each trimmed: the spawn edges are
// joined, attached_thread_parent_id and the source's spawn parent come from sub-queries.
// attached_thread_parent_id is named only inside a sub-query over threads: when an older
// database lacks the column, the name falls through to the one-row "fallback" table (NULL)
// instead of failing the query.
std::string AttachedParentOf(std::string_view table) {
  std::string out = "trim(ifnull((SELECT attached_thread_parent_id FROM threads a WHERE a.id = ";
  out += table;
  out += ".id LIMIT 1), ''))";
  return out;
}
std::string SourceParentOf(std::string_view table) {
  std::string out =
      "trim(ifnull((SELECT CASE WHEN json_valid(s.source) THEN "
      "json_extract(s.source, '$.subagent.thread_spawn.parent_thread_id') END "
      "FROM threads s WHERE s.id = ";
  out += table;
  out += ".id LIMIT 1), ''))";
  return out;
}

// The rows both ancestry reads return, ordered by kind: 't' the threads named in `ids`, 'e' the
// spawn edges of the children named in `nodes` (with the parent also trimmed and whether it is
// NULL, in columns the merge does not read), 'n' each id of `nodes` with its attached and
// source parents, and 'p' the projects with their roots when `withProjects`.
std::string AncestryRows(std::string_view nodes, bool withProjects) {
  // Put together piece by piece in one buffer: the hook builds it on every call.
  constexpr std::string_view attachedOfT =
      "ifnull((SELECT attached_thread_parent_id FROM threads a WHERE a.id = t.id LIMIT 1), '')";
  std::string q;
  q.reserve(2048);
  q += "SELECT 't' AS kind, 0 AS o1, 0 AS o2, ";
  q += kThreadSelect;
  q += ", ";
  q += attachedOfT;
  q += " AS attached_thread_parent_id FROM threads t, fallback WHERE t.id IN (SELECT id FROM ids) ";
  q += "UNION ALL SELECT 'e', 0, 0, ifnull(child_thread_id,''), '', parent_thread_id IS NULL, 0, '', "
       "ifnull(parent_thread_id,''), ifnull(trim(parent_thread_id),''), '', 0, '', '', '', 0, '', '', '', '' "
       "FROM thread_spawn_edges WHERE child_thread_id IN (SELECT id FROM ";
  q += nodes;
  q += ") ";
  q += "UNION ALL SELECT 'n', 0, 0, n.id, '', 0, 0, ";
  q += AttachedParentOf("n");
  q += ", ";
  q += SourceParentOf("n");
  q += ", '', '', 0, '', '', '', 0, '', '', '', '' FROM ";
  q += nodes;
  q += " n, fallback ";
  if (withProjects) {
    q += "UNION ALL SELECT 'p', p.position, pr.position, p.id, '', 0, 0, ifnull(pr.path,''), p.name, "
         "'', '', 0, '', '', '', 0, '', '', '', '' FROM projects p LEFT JOIN project_roots pr ON pr.project_id = p.id ";
  }
  q += "ORDER BY 1, 2, 3";
  return q;
}

// The walk from the thread: every parent a thread may have, for kAncestryDepth steps.
std::string AncestryQuery(const std::string& quotedID) {
  std::string q = fmt::format(
      "WITH RECURSIVE fallback(attached_thread_parent_id) AS (SELECT NULL), "
      "chain(id, depth) AS (SELECT {0}, 0 "
      "UNION SELECT trim(e.parent_thread_id), c.depth + 1 FROM chain c JOIN thread_spawn_edges e "
      "ON e.child_thread_id = c.id WHERE c.depth < {1} "
      "UNION SELECT {2}, c.depth + 1 FROM chain c, fallback WHERE c.depth < {1} "
      "UNION SELECT {3}, c.depth + 1 FROM chain c WHERE c.depth < {1}), "
      "ids(id) AS (SELECT DISTINCT id FROM chain WHERE id <> '') ",
      quotedID, kAncestryDepth, AttachedParentOf("c"), SourceParentOf("c"));
  return q + AncestryRows("ids", true);
}

// The kept threads read by id, no walk: `nodes` adds the blank id, which the walk visits for
// every thread without some parent and which can have spawn edges of its own.
std::string KeptAncestryQuery(const std::vector<std::string>& quotedIDs, bool withProjects) {
  // The rows' part does not depend on the ids: made at most once for each choice (a process that
  // reads again, the desktop's, makes it once).
  auto rowsPart = [](bool projects) -> const std::string& {
    if (projects) {
      static const std::string with = AncestryRows("nodes", true);
      return with;
    }
    static const std::string without = AncestryRows("nodes", false);
    return without;
  };
  const std::string& rows = rowsPart(withProjects);
  constexpr std::string_view head = "WITH fallback(attached_thread_parent_id) AS (SELECT NULL), ids(id) AS (VALUES ";
  constexpr std::string_view nodes = "), nodes(id) AS (SELECT id FROM ids UNION SELECT '') ";
  size_t size = head.size() + nodes.size() + rows.size();
  for (const auto& q : quotedIDs) size += q.size() + 4;
  std::string out;
  out.reserve(size);
  out += head;
  for (size_t i = 0; i < quotedIDs.size(); ++i) {
    out += i == 0 ? "(" : ", (";
    out += quotedIDs[i];
    out += ')';
  }
  out += nodes;
  out += rows;
  return out;
}

// The rows of either read, back in the shapes of the whole-table readers.
struct AncestryRead {
  std::vector<SQLiteRow> threads, edges, projects;  // as MergeThreads, MergeSpawnEdges, MergeStateProjects take them
  std::set<std::string, std::less<>> queried;     // the ids of the 'n' rows
  // Per 'n' id: the attached and the source parent; per child: its edges' parents (nullopt: NULL).
  CodexMap<std::pair<std::string, std::string>> ownParents;
  CodexMap<std::vector<std::optional<std::string>>> edgeParents;
};

// A digest of a query's text, to tell the memo's query from another (FNV-1a, 64 bits).
std::string QueryDigest(std::string_view query) {
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t h = 14695981039346656037ull;
  const auto* p = reinterpret_cast<const unsigned char*>(query.data());
  const auto* const end = p + query.size();
  // Four bytes a round: the same digest, with less of the loop's own work per byte.
  for (; end - p >= 4; p += 4) {
    h = (h ^ p[0]) * kPrime;
    h = (h ^ p[1]) * kPrime;
    h = (h ^ p[2]) * kPrime;
    h = (h ^ p[3]) * kPrime;
  }
  for (; p != end; ++p) h = (h ^ *p) * kPrime;
  return fmt::format("{:016x}", h);
}

// The rows kept in a memo, compactly (each field as "<length>:<bytes>", a number in decimal):
// the memo is read back with the state file on every call, and the query's own output would
// spell out every column name of every row. A thread's first message is left out: the hook,
// the memo's one reader, never shows it, and the user's own words stay out of the data home.
std::string EncodeRows(const std::vector<SQLiteRow>& rows, const std::vector<SQLiteColumn>& cols) {
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < cols.size() && i < row.size(); ++i) {
      if (cols[i].Type == Kind::Number) {
        PutField(out, std::to_string(row[i].Number));
      } else {
        PutField(out, cols[i].Name == "first_user_message" ? std::string_view() : std::string_view(row[i].Text));
      }
    }
  }
  return out;
}

std::optional<std::vector<SQLiteRow>> DecodeRows(std::string_view in, const std::vector<SQLiteColumn>& cols) {
  std::vector<SQLiteRow> rows;
  while (!in.empty()) {
    SQLiteRow row(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      auto taken = TakeField(in, 12);
      if (!taken) return std::nullopt;
      const std::string_view field = *taken;
      if (cols[i].Type == Kind::Number) {
        int64_t v = 0;
        auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
        if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
        row[i].Number = v;
      } else {
        row[i].Text = std::string(field);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The query's rows: the memo's while the database and the query are those it was taken for,
// else a run's (the memo then replaced by them, or cleared when no stamp could be taken).
std::optional<std::vector<SQLiteRow>> AncestryQueryRows(const std::string& tool, const std::string& db,
                                                        const std::string& query, const std::vector<SQLiteColumn>& cols,
                                                        CodexRowsMemo* memo) {
  if (tool.empty()) return std::nullopt;
  std::optional<std::string> stamp;
  std::string digest;
  if (memo) {
    stamp = sqliteChangeStamp(db);
    digest = QueryDigest(query);
    if (stamp && memo->Stamp == *stamp && memo->Query == digest) {
      if (auto rows = DecodeRows(memo->Rows, cols)) return rows;
    }
    *memo = {};
  }
  if (!stamp && !platform::Stat(db)) return std::nullopt;
  auto out = runSQLiteQueryWithTimeout(tool, db, query, true, kSQLiteDefaultTimeout);
  if (!out) return std::nullopt;
  auto rows = decodeSQLiteJSONRows(*out, cols);
  if (rows && memo && stamp) *memo = {std::move(*stamp), std::move(digest), EncodeRows(*rows, cols)};
  return rows;
}

std::optional<AncestryRead> ReadAncestryRows(const std::string& tool, const std::string& db, const std::string& query,
                                             CodexRowsMemo* memo = nullptr) {
  // Made once: the columns are the same for every read.
  static const std::vector<SQLiteColumn> cols = [] {
    std::vector<SQLiteColumn> c = {{"kind", Kind::Text, {}}, {"o1", Kind::Number, {}}, {"o2", Kind::Number, {}}};
    const auto& threadCols = ThreadColumns();
    c.insert(c.end(), threadCols.begin(), threadCols.end());
    c.push_back({"attached_thread_parent_id", Kind::Text, {}});
    return c;
  }();
  auto rows = AncestryQueryRows(tool, db, query, cols, memo);
  if (!rows) return std::nullopt;
  AncestryRead out;
  for (auto& row : *rows) {
    const std::string& kind = row[0].Text;
    SQLiteRow rest(std::make_move_iterator(row.begin() + 3), std::make_move_iterator(row.end()));
    if (kind == "t") {
      out.threads.push_back(std::move(rest));
    } else if (kind == "e") {
      auto& parents = out.edgeParents[rest[0].Text];
      parents.push_back(rest[2].Number != 0 ? std::nullopt : std::optional(rest[6].Text));
      out.edges.push_back({std::move(rest[5]), std::move(rest[0])});  // parent, child
    } else if (kind == "n") {
      out.ownParents[rest[0].Text] = {rest[4].Text, rest[5].Text};
      out.queried.insert(std::move(rest[0].Text));
    } else if (kind == "p") {
      out.projects.push_back({std::move(rest[0]), std::move(rest[5]), std::move(rest[4])});  // id, name, path
    }
  }
  return out;
}

// The ids the walk from `id` reaches on these rows, as the recursive query would: the blank id
// and NULL take part in the walk but are no thread. nullopt when the walk needs a thread whose
// rows were not read.
std::optional<std::set<std::string, std::less<>>> WalkKeptRows(const AncestryRead& read, const std::string& id) {
  std::set<std::string, std::less<>> reached;  // every id seen, the blank one included
  bool nullSeen = false;
  std::vector<std::optional<std::string>> level{id};
  for (int depth = 0; !level.empty(); ++depth) {
    std::vector<std::optional<std::string>> next;
    for (const auto& node : level) {
      if (!node) {
        if (nullSeen) continue;
        nullSeen = true;
      } else {
        if (!reached.insert(*node).second) continue;
        if (!read.ownParents.contains(*node)) return std::nullopt;
      }
      if (depth >= kAncestryDepth) continue;
      if (!node) {  // NULL names no thread and no edge: only its blank parents follow
        next.emplace_back(std::string());
        continue;
      }
      if (auto it = read.edgeParents.find(*node); it != read.edgeParents.end()) {
        next.insert(next.end(), it->second.begin(), it->second.end());
      }
      const auto& own = read.ownParents.find(*node)->second;
      next.emplace_back(own.first);
      next.emplace_back(own.second);
    }
    level = std::move(next);
  }
  reached.erase(std::string());
  return reached;
}

// The parent a loaded record names for the id, as the tree walks read it.
std::string LoadedParent(const CodexMetadata& md, const std::string& id) {
  if (auto it = md.Threads.find(id); it != md.Threads.end() && !it->second.ParentThreadID.empty()) {
    return std::string(str::TrimSpace(it->second.ParentThreadID));
  }
  auto it = md.ParentByChild.find(id);
  return it == md.ParentByChild.end() ? std::string() : std::string(str::TrimSpace(it->second));
}

}  // namespace

std::vector<std::string> codexConfigRoots(std::string_view userHome, const std::vector<std::string>& extraDirs) {
  std::vector<std::string> candidates(extraDirs.begin(), extraDirs.end());
  if (auto home = str::TrimSpace(userHome); !home.empty()) candidates.push_back(platform::JoinPath(home, ".codex"));
  std::vector<std::string> roots;
  std::vector<std::string> folded;
  for (const auto& c : candidates) {
    std::string root = Cleaned(c);
    if (root.empty()) continue;
    std::string key = str::ToLower(root);
    if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
    folded.push_back(std::move(key));
    roots.push_back(std::move(root));
  }
  return roots;
}

namespace {

// The newest database of the prefix among a folder's entries (see newestVersionedDatabase).
std::string NewestAmong(const std::string& dir, const std::vector<platform::FileInfo>& entries, std::string_view prefix) {
  std::string best;
  uint64_t bestVersion = 0;
  for (const auto& e : entries) {  // in name order, so the first of equal versions stays
    if (e.is_dir) continue;
    auto v = DatabaseVersion(e.name, prefix);
    if (!v || (!best.empty() && *v <= bestVersion)) continue;
    std::string path = platform::JoinPath(dir, e.name);
    if (!platform::IsRegularFile(path)) continue;
    best = std::move(path);
    bestVersion = *v;
  }
  return best;
}

}  // namespace

std::string newestVersionedDatabase(const std::string& dir, std::string_view prefix) {
  auto entries = platform::ReadDir(dir);
  if (!entries) return {};
  return NewestAmong(dir, *entries, prefix);
}

namespace {

CodexMetadata LoadProjects(std::string_view userHome, const std::vector<std::string>& extraDirs,
                           const std::vector<std::string>* indexOnly,
                           std::optional<state::CodexIndexName>* keptIndex = nullptr, bool flatProjects = false,
                           const std::optional<state::CodexGlobalAnswers>* keptGlobal = nullptr) {
  CodexMetadata md;
  md.UserHome = std::string(str::TrimSpace(userHome));
  if (md.UserHome.empty()) md.UserHome = std::string(str::TrimSpace(platform::UserHomeDir().value_or("")));
  const auto roots = codexConfigRoots(md.UserHome, extraDirs);
  if (roots.empty()) return md;

  // One listing of a folder answers for both databases (the hook reads them on every call).
  for (const auto& root : roots) {
    if (!md.StateDBPath.empty() && !md.HistoryDBPath.empty()) break;
    auto entries = platform::ReadDirMatching(root, MayBeDatabase);
    if (!entries) continue;
    if (md.StateDBPath.empty()) md.StateDBPath = NewestAmong(root, *entries, "state_");
    if (md.HistoryDBPath.empty()) md.HistoryDBPath = NewestAmong(root, *entries, "thread_history_");
  }
  // The first folder that holds the global state file, else the first folder: a lone folder is
  // that one either way, without a look.
  std::string filesRoot = roots.front();
  for (size_t i = 0; roots.size() > 1 && i < roots.size(); ++i) {
    if (platform::Exists(platform::JoinPath(roots[i], kGlobalStateFile))) {
      filesRoot = roots[i];
      break;
    }
  }
  const std::string globalPath = platform::JoinPath(filesRoot, kGlobalStateFile);
  if (keptGlobal) {
    // Left to a source that decodes the file only for a question the kept answers do not hold. A
    // missing file, or a folder of that name, has nothing to answer.
    const Time now = Time(std::chrono::system_clock::now().time_since_epoch());  // before the look at the file
    if (auto info = platform::Stat(globalPath); info && !info->is_dir) {
      std::string stamp = fmt::format("{}@{}", info->size, info->mod_time.time_since_epoch().count());
      const auto& kept = *keptGlobal;
      const bool same = kept && kept->File == globalPath && kept->Stamp == stamp;
      md.Global = std::make_shared<CodexGlobalSource>(globalPath, same ? std::string_view(kept->Answers) : "");
      md.GlobalStamp = now - info->mod_time < kIndexSettle ? std::string() : std::move(stamp);
      md.GlobalPath = globalPath;
    }
  } else {
    ReadGlobalState(globalPath, md, flatProjects);
  }
  md.SessionIndexPath = platform::JoinPath(filesRoot, kSessionIndexFile);
  if (keptIndex && indexOnly && indexOnly->size() == 1) {
    ReadSessionIndexKept(md, indexOnly->front(), *keptIndex);
  } else {
    ReadSessionIndex(md.SessionIndexPath, md, indexOnly);
  }
  return md;
}

}  // namespace

CodexMetadata LoadCodexProjects(std::string_view userHome, const std::vector<std::string>& extraDirs) {
  return LoadProjects(userHome, extraDirs, nullptr);
}

CodexMetadata LoadCodexProjectsFor(std::string_view userHome, const std::vector<std::string>& extraDirs,
                                   std::string_view threadID, std::optional<state::CodexIndexName>* kept,
                                   const std::optional<state::CodexGlobalAnswers>* global) {
  const std::vector<std::string> only{std::string(str::TrimSpace(threadID))};
  return LoadProjects(userHome, extraDirs, &only, kept, true, global);
}

std::optional<state::CodexGlobalAnswers> keepCodexGlobalAnswers(const CodexMetadata& md) {
  if (!md.Global || md.GlobalStamp.empty()) return std::nullopt;
  return state::CodexGlobalAnswers{md.GlobalPath, md.GlobalStamp, md.Global->Answers()};
}

void addCodexSessionIndexName(CodexMetadata& md, std::string_view threadID) {
  const std::vector<std::string> only{std::string(str::TrimSpace(threadID))};
  if (md.SessionIndexPath.empty() || only.front().empty() || md.SessionIndexNames.contains(only.front())) return;
  ReadSessionIndex(md.SessionIndexPath, md, &only);
}

void loadCodexStateDatabase(CodexMetadata& md) {
  if (md.StateDBPath.empty()) return;
  auto tool = sqliteReader();
  if (!tool) return;
  LoadStateProjects(*tool, md);
  LoadSpawnEdges(*tool, md);
  LoadThreads(*tool, md);
  InheritAlongThreadTree(md);
}

CodexMetadata LoadCodexMetadata(std::string_view userHome, const std::vector<std::string>& extraDirs) {
  CodexMetadata md = LoadCodexProjects(userHome, extraDirs);
  loadCodexStateDatabase(md);
  return md;
}

namespace {

// Merges the rows of an ancestry read that answered for `id`; false, with `md` unchanged, when
// some thread the hook's walks can reach was not read.
bool MergeAncestry(CodexMetadata& md, AncestryRead& read, const std::string& id, std::vector<std::string>* reached) {
  MergeSpawnEdges(md, read.edges);
  MergeThreads(md, read.threads, true);
  InheritAlongThreadTree(md);

  // Every thread the hook's walks can reach from the id must have been read.
  std::string cur = id;
  for (int step = 0; step <= kAncestryDepth && !cur.empty(); ++step) {
    if (!read.queried.contains(cur)) {
      md.Threads.clear();
      md.ParentByChild.clear();
      return false;
    }
    std::string next = LoadedParent(md, cur);
    if (next == cur) break;
    cur = std::move(next);
  }
  MergeStateProjects(md, read.projects);
  if (reached) {
    reached->clear();
    if (read.queried.contains(id)) reached->push_back(id);
    for (const auto& q : read.queried) {
      if (q != id) reached->push_back(q);
    }
  }
  return true;
}

}  // namespace

bool loadCodexThreadAncestry(CodexMetadata& md, std::string_view threadID, std::vector<std::string>* reached) {
  if (md.StateDBPath.empty() || !md.Threads.empty() || !md.ParentByChild.empty()) return false;
  const std::string id(str::TrimSpace(threadID));
  auto quoted = sqliteQuote(id);
  if (!quoted) return false;
  auto tool = sqliteReader();
  if (!tool) return false;
  auto read = ReadAncestryRows(*tool, md.StateDBPath, AncestryQuery(*quoted));
  return read && MergeAncestry(md, *read, id, reached);
}

bool loadCodexKeptAncestry(CodexMetadata& md, std::string_view threadID, const std::vector<std::string>& kept,
                           bool withProjects, std::vector<std::string>* reached, CodexRowsMemo* memo) {
  CodexRowsMemo previous;
  if (memo) previous = std::exchange(*memo, {});
  if (md.StateDBPath.empty() || !md.Threads.empty() || !md.ParentByChild.empty()) return false;
  const std::string id(str::TrimSpace(threadID));
  if (id.empty() || kept.empty() || kept.front() != id) return false;
  std::vector<std::string> quoted;
  for (const auto& k : kept) {
    auto q = k.empty() ? std::nullopt : sqliteQuote(k);
    if (!q) return false;
    quoted.push_back(std::move(*q));
  }
  auto tool = sqliteReader();
  if (!tool) return false;
  auto read = ReadAncestryRows(*tool, md.StateDBPath, KeptAncestryQuery(quoted, withProjects), memo ? &previous : nullptr);
  if (!read) return false;
  // The rows the walk would have read, in their order; the kept ids it no longer reaches drop.
  auto walked = WalkKeptRows(*read, id);
  if (!walked) return false;
  auto keep = [&](const std::string& rowID) { return walked->contains(rowID); };
  std::erase_if(read->threads, [&](const SQLiteRow& r) { return !keep(r[0].Text); });
  std::erase_if(read->edges, [&](const SQLiteRow& r) { return !keep(r[1].Text); });
  std::erase_if(read->queried, [&](const std::string& q) { return !keep(q); });
  if (!MergeAncestry(md, *read, id, reached)) return false;
  if (memo) *memo = std::move(previous);
  return true;
}

void loadCodexStateProjects(CodexMetadata& md) {
  if (md.StateDBPath.empty()) return;
  if (auto tool = sqliteReader()) LoadStateProjects(*tool, md);
}

}  // namespace tl::parser

// What Codex keeps beside its rollout files, in its folder (".codex" in the user's home, or a
// folder set in the policy): a global state file with the desktop app's projects and thread
// assignments, a session index with thread names, a state database (projects, thread tree,
// threads) and a history database (turns and their items). From these a thread gets its
// project and title, a sub-agent thread its root thread, and a thread without a rollout file
// its past turns.
//
// Everything here is read only and fails soft: a missing folder, file, database, table or
// sqlite3 tool leaves its part of the metadata empty and never reports an error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "model/event.h"
#include "project/project.h"
#include "state/state.h"

namespace tl::parser {

struct CodexProject {
  std::string ID;
  std::string Name;
  std::vector<std::string> RootPaths;  // cleaned, in their stored order
};

struct MadeProjects;

// The global state file's projects as the hook's view keeps them: in file order, every entry's
// id, name and cleaned roots in one buffer, and a CodexProject made only for an entry a lookup
// returns (the hook looks up one or two of dozens). Copies share what was made; lookups may run
// on several threads at once.
class CodexFileProjects {
 public:
  CodexFileProjects();
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // Adds an entry (id and name not blank, roots cleaned) after the others.
  void Reserve(size_t entries, size_t textBytes);
  void Add(std::string_view id, std::string_view name);
  void AddRoot(std::string_view cleanedRoot);
  // The file's last entry of the id, and its first claiming the cleaned root; null for none.
  const CodexProject* LastWithID(std::string_view id) const;
  const CodexProject* FirstWithRoot(std::string_view root) const;
  // The longest root of all entries (0 for none), and whether there is any root.
  size_t LongestRoot() const { return longestRoot_; }
  bool AnyRoot() const { return !roots_.empty(); }
  // The entry at `i` of the file order, made afresh.
  CodexProject At(size_t i) const;

 private:
  struct Span {
    uint32_t at = 0, len = 0;
  };
  struct Entry {
    Span id, name;
    uint32_t firstRoot = 0, roots = 0;
  };
  std::string_view View(Span s) const { return std::string_view(text_).substr(s.at, s.len); }
  Span Append(std::string_view s);
  const CodexProject* MadeAt(size_t i) const;

  std::string text_;
  std::vector<Entry> entries_;
  std::vector<Span> roots_;
  size_t longestRoot_ = 0;
  std::shared_ptr<MadeProjects> made_;
};

// The global state file as the hook asks it, read only when a question needs it: while the
// file is as it was when an earlier call read it, that call's answers stand in for the file's,
// and the file is decoded only for a question they do not hold. Every question and its answer
// is noted, for the state file to keep for the next call (Answers). Questions may come from
// several threads at once.
class CodexGlobalSource {
 public:
  struct State;
  // `kept`: an earlier call's answers (state::CodexGlobalAnswers::Answers) for this file as it is
  // now, or empty.
  CodexGlobalSource(std::string path, std::string_view kept);
  std::string ThreadProjectID(std::string_view thread) const;
  bool IsProjectless(std::string_view thread) const;
  // The file's last entry of the id, and its first claiming the cleaned root; null for none.
  const CodexProject* ProjectByID(std::string_view id) const;
  const CodexProject* ProjectByRoot(std::string_view root) const;
  // The longest root of all entries (0 for none).
  size_t LongestRoot() const;
  // Whether the file was decoded, and the answers given so far, encoded for the state file.
  bool Decoded() const;
  std::string Answers() const;

 private:
  std::shared_ptr<State> state_;
};

struct CodexThreadMeta {
  std::string ID;
  std::string RolloutPath;
  std::string CWD;    // cleaned
  std::string Name;   // white space collapsed
  std::string Title;  // white space collapsed
  std::string FirstUserMessage;
  std::string Model;
  std::string GitOriginURL;
  std::string GitBranch;
  std::string Source;
  std::string ThreadSource;
  std::string ProjectID;
  std::string ParentThreadID;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t UpdatedAt = 0;  // Unix seconds
  int64_t TokensUsed = 0;
  bool Archived = false;
  bool IsProjectless = false;
};

// One turn rebuilt from the history database.
struct CodexSQLiteTurn {
  std::string TurnID;
  int64_t Ordinal = 0;  // the turn's rollout ordinal
  std::string Status;
  Time Timestamp{};  // UTC; Time{} when the database holds no time for the turn
  int64_t DurationMs = 0;
  std::string Prompt;
  std::string Response;
  std::vector<std::string> ToolsUsed;
  std::vector<std::string> FilesTouched;
};

// A thread's project and its record, with the record's Name set to the resolved title when it
// had none.
struct CodexResolved {
  model::Project Project;
  CodexThreadMeta Thread;
};

template <typename V>
using CodexMap = std::map<std::string, V, std::less<>>;

struct CodexMetadata {
  std::string UserHome;       // trimmed
  std::string StateDBPath;    // empty when none was found
  std::string HistoryDBPath;  // empty when none was found
  std::string SessionIndexPath;  // the session index chosen (it may not exist); empty: none
  CodexMap<CodexProject> ProjectsByID;
  CodexMap<CodexProject> ProjectsByPath;  // cleaned root folder -> the project claiming it
  // The hook's view (LoadCodexProjectsFor without `global`) keeps the global state file's
  // projects here, in file order with their roots cleaned, rather than a copy of each in both
  // maps: it looks up one or two of them. Its maps then hold only what the state database merged in, which stands
  // above the file's entries. Every other view leaves this empty and fills the maps.
  CodexFileProjects FileProjects;
  // The hook's view may leave the global state file to this instead (LoadCodexProjectsFor with
  // `global`): FileProjects, ThreadProjectIDs and ProjectlessIDs then stay empty, and the
  // lookups below ask it.
  std::shared_ptr<CodexGlobalSource> Global;
  std::string GlobalPath, GlobalStamp;  // the file Global reads and its stamp ("": not to be kept)
  CodexMap<std::string> ThreadProjectIDs;
  std::set<std::string, std::less<>> ProjectlessIDs;
  CodexMap<std::string> SessionIndexNames;
  CodexMap<CodexThreadMeta> Threads;
  CodexMap<std::string> ParentByChild;
  // The scanner's detection cache on its copy of the record; null: detect afresh (bound to
  // UserHome, never to another account's home).
  std::shared_ptr<project::Cache> ProjectCache;

  // The top thread of the id's ancestry (at most 8 steps, stopping on a repeated id); a blank
  // id gives itself back trimmed.
  std::string ResolveRootThreadID(std::string_view threadID) const;
  // The thread's project and title. The title is the record's name, else the session index's
  // name, else the record's title (80 characters at most). The project is the Codex project of
  // the thread or its nearest ancestor, else the one claiming its folder, named after Codex and
  // keyed "codex:<id>" when it spans several roots; a projectless thread or a scratch folder
  // (the home, or a dated folder under Documents/Codex) is a temporary session under "general".
  CodexResolved ResolveProject(std::string_view threadID, std::string_view cwd) const;
  // The project that claims the folder or its nearest ancestor (cleaned paths, exact match).
  std::optional<CodexProject> MatchProjectByPath(std::string_view folder) const;
  // The project of the id, and the one claiming the cleaned root folder, alike in every view;
  // null when there is none.
  const CodexProject* FindProjectByID(std::string_view id) const;
  const CodexProject* FindProjectByPath(std::string_view root) const;
  // The global state file's project of a thread ("" for none), and whether it lists the thread
  // as projectless, alike in every view.
  std::string ThreadProjectID(std::string_view thread) const;
  bool IsProjectlessID(std::string_view thread) const;

  model::Project detectProject(std::string_view folder) const;
  bool isCodexScratchFolder(std::string_view folder) const;
};

// The Codex folders in reading order: the extra folders, then ".codex" in the home; trimmed,
// cleaned, blank ones and repeats (ignoring letter case) dropped.
std::vector<std::string> codexConfigRoots(std::string_view userHome, const std::vector<std::string>& extraDirs);

// The regular file of `dir` named prefix + <decimal number> + ".sqlite" with the highest number
// (the first in name order among equal numbers); "" when there is none.
std::string newestVersionedDatabase(const std::string& dir, std::string_view prefix);

// The folders and databases chosen, the global state file and the session index read; no
// database rows. A blank home means the account's home folder.
CodexMetadata LoadCodexProjects(std::string_view userHome, const std::vector<std::string>& extraDirs);
// LoadCodexProjects with the session index's name of that one thread only (the hook looks up no
// other, and decoding thousands of index lines would cost more than the rest of its reading).
//
// With `kept`, what an earlier call found of the thread in the index: while the index file is as
// it was then (its size and modification time), that name stands in for the search. On return
// `kept` holds what this call found, or nothing when it cannot be kept (a file changed within
// the last seconds, whose time might not move with its next change).
//
// With `global` (the answers an earlier call kept of the global state file, or none), the view
// leaves the file to a CodexGlobalSource (md.Global) that starts from those answers while the
// file is as it was, and the caller keeps what it answered with keepCodexGlobalAnswers once it
// is done asking.
CodexMetadata LoadCodexProjectsFor(std::string_view userHome, const std::vector<std::string>& extraDirs,
                                   std::string_view threadID, std::optional<state::CodexIndexName>* kept = nullptr,
                                   const std::optional<state::CodexGlobalAnswers>* global = nullptr);
// What a view loaded by LoadCodexProjectsFor answered of the global state file, to keep for the
// next call; nothing when it cannot be kept (no source, or a file changed within the last seconds).
std::optional<state::CodexGlobalAnswers> keepCodexGlobalAnswers(const CodexMetadata& md);
// Adds one more thread's session index name to a view loaded by LoadCodexProjectsFor (the root
// thread, once the database has named it).
void addCodexSessionIndexName(CodexMetadata& md, std::string_view threadID);
// LoadCodexProjects plus the state database's projects, spawn edges and threads and the
// inheritance of project and folder along the thread tree (when a state database and the
// sqlite3 tool are found). The history database is not read.
CodexMetadata LoadCodexMetadata(std::string_view userHome, const std::vector<std::string>& extraDirs);
// Adds the state database's rows to metadata loaded by LoadCodexProjects; what LoadCodexMetadata
// does after it, for callers that already hold the projects-only view.
void loadCodexStateDatabase(CodexMetadata& md);

// The hook's narrow read of the state database, in one sqlite3 run: the thread, every thread its
// ancestry can reach within the walks' step limits (spawn edges, attached_thread_parent_id and
// the source's spawn parent, as the whole-table readers take them), and the projects with their
// roots; merged and inherited as loadCodexStateDatabase does, so that ResolveRootThreadID and
// ResolveProject answer for this thread and its ancestors exactly as on the whole database.
// `md` is the projects-only view (LoadCodexProjects). False, with `md` unchanged, when the
// narrow read cannot answer (no database or tool, a failed query, an older schema, an id that
// cannot be quoted): the caller then reads the whole database. With `reached`, the threads the
// read took in (the id first), which a later call can hand to loadCodexKeptAncestry.
bool loadCodexThreadAncestry(CodexMetadata& md, std::string_view threadID,
                             std::vector<std::string>* reached = nullptr);

// The answer of loadCodexThreadAncestry, read from the threads an earlier read reached (`kept`,
// the id first) without walking the tree: their rows, their spawn edges and their parents by id,
// in one sqlite3 run, and the projects only when `withProjects`. The walk is then done here on
// those rows, so a parent added since, a renamed thread or a changed row gives what a new walk
// gives; the kept threads it no longer reaches are dropped. False, with `md` unchanged, when the
// walk needs a thread that was not kept or the read fails: the caller then reads anew.
//
// With `memo`: what the previous kept read of the session returned, the database's change stamp
// taken before it and its query's digest. While the stamp and the query are both unchanged,
// those rows stand in for the run (the database has not changed, so the run would return them
// again); on return `memo` holds what this call read, or is cleared when nothing can be kept.
struct CodexRowsMemo {
  std::string Stamp;
  std::string Query;
  std::string Rows;
};
bool loadCodexKeptAncestry(CodexMetadata& md, std::string_view threadID, const std::vector<std::string>& kept,
                           bool withProjects, std::vector<std::string>* reached = nullptr,
                           CodexRowsMemo* memo = nullptr);
// The state database's projects and roots alone, merged as the ancestry read merges them (for a
// kept read without projects that turned out to need them).
void loadCodexStateProjects(CodexMetadata& md);

// The turns of the threads at or after `sinceUnix`, per thread in rollout order, read in
// batches of 100 ids. Empty when the path is blank, no ids are given, the database is missing
// or the tool is not found.
CodexMap<std::vector<CodexSQLiteTurn>> LoadCodexHistoryTurns(std::string_view historyDBPath,
                                                             const std::vector<std::string>& threadIDs,
                                                             int64_t sinceUnix);

// "临时会话 · <title>", or "general" without a title.
std::string codexTemporaryName(std::string_view title);

}  // namespace tl::parser

// What Antigravity keeps beside its transcripts under the user's `.gemini` folder: project
// files naming a project and its folders, descriptors of the conversations its sub-agents run,
// and a SQLite database of conversation summaries (titles, projects, folders, parent links).
// From these a conversation gets its project (an Antigravity project, else the project of its
// folder, else a temporary session named after its title) and a sub-agent conversation finds
// the root conversation it belongs to.
//
// Loading never fails: a missing folder, file, database or sqlite3 tool drops only its own
// contribution, and a loaded record is only read afterwards (its detection cache aside, which
// keeps its own lock), so several tasks may share one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/event.h"
#include "project/project.h"

namespace tl::parser {

struct AntigravityProject {
  std::string ID;
  std::string Name;                         // possibly empty
  std::vector<std::string> WorkspacePaths;  // folder paths in file order, no duplicates
  bool IsSidecar = false;                   // a sidecar never owns a folder
};

// Every member empty (0) when unknown.
struct AntigravityConversationMeta {
  std::string ConversationID;
  std::string Title;
  std::string ProjectID;
  std::string ProjectName;
  std::string WorkspacePath;  // a path
  std::string ParentConversationID;
  int NestingDepth = 0;
  std::string AgentName;  // the sub-agent's role name
};

// The project of a conversation and its entry as the resolution left it.
struct AntigravityResolved {
  model::Project Project;
  AntigravityConversationMeta Conversation;
};

struct AntigravityMetadata {
  std::map<std::string, AntigravityProject, std::less<>> ProjectsByID;
  // Cleaned folder (compared exactly, letter case included) to the project owning it; only
  // projects that are neither sidecars nor generic own folders.
  std::map<std::string, AntigravityProject, std::less<>> ProjectsByPath;
  std::map<std::string, AntigravityConversationMeta, std::less<>> Conversations;
  // The scanner's detection cache on its copy of the record; null: detect afresh.
  std::shared_ptr<project::Cache> ProjectCache;

  // The root of the conversation's parent chain (at most 8 steps; a cycle stops the walk). An
  // id without an entry is its own root. The id is trimmed.
  std::string ResolveRootConversationID(std::string_view conversationID) const;
  // The conversation's project and entry. The entry is looked up by the id exactly as passed;
  // the folder is the trimmed working folder, else the entry's.
  AntigravityResolved ResolveProject(std::string_view conversationID, std::string_view cwd) const;
  // The project whose folder is the path or the nearest folder enclosing it.
  std::optional<AntigravityProject> MatchProjectByPath(std::string_view path) const;

  model::Project detectProject(std::string_view folder) const;
};

AntigravityMetadata newAntigravityMetadata();

// True when the trimmed, lower-cased id is "default-cli-project" or "outside-of-project", or
// the trimmed, lower-cased name is "cli project": the conversation has no real project.
bool isGenericAntigravityProject(std::string_view id, std::string_view name);

// The extra folders in order, then the home's ".gemini": trimmed, cleaned, a trailing "config"
// folder (any letter case) replaced by its parent, blanks and repeats ignoring letter case
// dropped.
std::vector<std::string> antigravityGeminiRoots(std::string_view userHome, const std::vector<std::string>& extraDirs);

// Every project and every conversation (descriptors and databases of all variant folders).
// For the scanner, which caches it.
AntigravityMetadata LoadAntigravityMetadata(std::string_view userHome, const std::vector<std::string>& extraDirs);
// The projects only.
AntigravityMetadata LoadAntigravityProjects(std::string_view userHome, const std::vector<std::string>& extraDirs);
// The projects, the conversation and up to seven of its ancestors: what one hook call needs,
// read through per-id lookups instead of whole tables.
AntigravityMetadata LoadAntigravityConversationByID(std::string_view userHome, std::string_view conversationID,
                                                    const std::vector<std::string>& extraDirs);

}  // namespace tl::parser

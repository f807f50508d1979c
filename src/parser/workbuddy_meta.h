// What WorkBuddy (and its CodeBuddy variant) keeps beside its transcripts: a JSON file of
// display names for the folders the user works in, and a SQLite database `workbuddy.db` with
// its spaces (named work areas with a folder) and its sessions (working folder, title, model,
// space, and a flag for temporary "playground" sessions). From these a session gets its
// Project: a real project detected from its folder and named after WorkBuddy's space or
// display name, or, for a temporary session, the key "general" with a "临时会话" name.
//
// Loading never fails: a missing folder, file, database or sqlite3 tool drops only its own
// contribution.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/event.h"
#include "project/project.h"

namespace tl::parser {

struct WorkBuddySpace {
  std::string ID;
  std::string Name;
  std::string FolderPath;  // cleaned; empty when unknown
};

struct WorkBuddySessionMeta {
  std::string SessionID;
  std::string CWD;  // cleaned
  std::string Title;
  std::string Model;
  bool IsPlayground = false;
  std::string SpaceID;
};

// The project of a session and its metadata entry (with the resolved title).
struct WorkBuddyResolved {
  model::Project Project;
  WorkBuddySessionMeta Session;
};

struct WorkBuddyMetadata {
  // Folder paths are cleaned and compared exactly, letter case included.
  std::map<std::string, std::string, std::less<>> DisplayNamesByPath;
  std::map<std::string, WorkBuddySpace, std::less<>> SpacesByID;
  std::map<std::string, WorkBuddySpace, std::less<>> SpacesByPath;
  std::map<std::string, WorkBuddySessionMeta, std::less<>> Sessions;
  // The scanner's detection cache on its copy of the record; null: detect afresh.
  std::shared_ptr<project::Cache> ProjectCache;

  // The session's project and entry: looked up by the id exactly as passed; the working
  // folder, else the entry's; the entry's title, else the fallback title.
  WorkBuddyResolved ResolveProject(std::string_view sessionID, std::string_view cwd,
                                   std::string_view fallbackTitle) const;
  model::Project detectProject(std::string_view folder) const;
};

WorkBuddyMetadata newWorkBuddyMetadata();

// The folders read: the extra folders in order, then the home's ".workbuddy-ai", ".workbuddy"
// and ".codebuddy"; trimmed, cleaned, blank ones and repeats ignoring letter case dropped.
std::vector<std::string> workBuddyConfigRoots(std::string_view userHome, const std::vector<std::string>& extraDirs);

// The display names of every root; the first root naming a folder wins.
WorkBuddyMetadata LoadWorkBuddyDisplayNames(std::string_view userHome, const std::vector<std::string>& extraDirs);
// The display names plus the spaces and sessions of every root's workbuddy.db, when the
// sqlite3 tool is found.
WorkBuddyMetadata LoadWorkBuddyMetadata(std::string_view userHome, const std::vector<std::string>& extraDirs);

// True for WorkBuddy's dated playground folders: a name of six numbers joined by "-" (a date
// and a time of day) inside a folder named "WorkBuddy", "WorkBuddy AI", "workbuddy-ai" or
// "CodeBuddy" (any letter case).
bool isWorkBuddyPlaygroundDir(std::string_view folder);

// The project name of a session without a real folder: "临时会话 · <title>", or "临时会话".
std::string workBuddyTemporaryName(std::string_view title);

}  // namespace tl::parser

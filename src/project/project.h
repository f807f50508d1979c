// Turns a working folder into the Project every event carries: a stable key (the normalised git
// remote "host/path" when there is one, else a build manifest's name, else the folder's name), a
// display name, the folder, the remote and the branch. A `.kestrel-metric.json` in the folder or
// above it overrides the result. Detection reads only local files and never fails: whatever
// cannot be read is skipped and the next fallback applies, ending in "general".
//
// Folders naming another machine (\\server\share\x, //server/share/x) and, on hosts without
// drives, Windows drive paths are kept as text: their name is the project, nothing under them
// is opened (on Windows such an open connects to the server with the user's credentials).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "model/event.h"

namespace tl::project {

// The key and name of a session without a project folder.
inline constexpr std::string_view kGeneral = "general";

// The override file looked for in the folder and every folder above it.
inline constexpr std::string_view kOverrideFileName = ".kestrel-metric.json";

// Detects without a cache; the home folder is asked of the system when needed. Shares no state,
// so any task may call it.
model::Project Detect(std::string_view folder);

// True when the path names another machine (two separators, then a host name): nothing below
// it may be opened, since on Windows that connects to the machine with the user's credentials.
bool NamesRemoteHost(std::string_view path);

// Remembers one result per folder (trimmed and cleaned) for the life of its owner: a scan's
// parse context or an agent's metadata record. Safe for concurrent use: lookups share a read
// lock, detection runs with no lock held, and the first result stored for a folder wins for
// every caller. Holds at most kMaxEntries folders; past that, results are detected afresh and
// not kept, so a long-lived owner cannot grow it without bound.
class Cache {
 public:
  static constexpr size_t kMaxEntries = 4096;

  // `home` is the user's home folder (trimmed and cleaned here); empty means "ask the system
  // when a detection needs it".
  explicit Cache(std::string home);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  model::Project Detect(std::string_view folder);

  const std::string& Home() const { return home_; }
  size_t Size() const;

 private:
  std::string home_;
  mutable std::shared_mutex mu_;
  std::map<std::string, model::Project, std::less<>> entries_;
};

// An empty cache bound to the user's cleaned home folder (empty when the system cannot tell it).
// Owners that share it between copied records hold it as a std::shared_ptr.
std::unique_ptr<Cache> NewCache();

// Detect through `cache`; with no cache (null) it behaves as Detect(folder).
model::Project Detect(Cache* cache, std::string_view folder);

}  // namespace tl::project

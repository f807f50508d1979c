// Turns a working folder into the Project every event carries: a stable key (the normalised git
// remote when there is one, else a manifest's name, else the folder's name), a display name,
// the folder, the remote and the branch.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "model/event.h"

namespace tl::project {

// Detects without a cache; the home folder is asked of the system when needed.
model::Project Detect(std::string_view folder);

// Remembers one result per folder; safe for concurrent use.
class Cache {
 public:
  explicit Cache(std::string home);
  model::Project Detect(std::string_view folder);
  const std::string& Home() const { return home_; }

 private:
  std::string home_;
  std::shared_mutex mu_;
  std::map<std::string, model::Project> entries_;
};

// An empty cache bound to the user's cleaned home folder (empty when the system cannot tell).
std::unique_ptr<Cache> NewCache();

}  // namespace tl::project

// Placeholder: replaced by the project package's implementation.
#include "project/project.h"

#include "platform/env.h"

namespace tl::project {

model::Project Detect(std::string_view folder) {
  model::Project p;
  p.Key = "general";
  p.Name = "general";
  p.WorkspacePath = std::string(folder);
  return p;
}

Cache::Cache(std::string home) : home_(std::move(home)) {}
model::Project Cache::Detect(std::string_view folder) { return project::Detect(folder); }
std::unique_ptr<Cache> NewCache() { return std::make_unique<Cache>(""); }

}  // namespace tl::project

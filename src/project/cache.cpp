// The per-scan detection cache. Lookups share the read lock; detection runs with no lock held,
// so two tasks may detect one folder at once, and the first result stored wins for everyone.
#include <mutex>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "project/detect_internal.h"
#include "project/project.h"

namespace tl::project {

namespace {

std::string cleanHome(std::string_view home) {
  auto t = str::TrimSpace(home);
  return t.empty() ? std::string() : platform::CleanPath(t);
}

}  // namespace

Cache::Cache(std::string home) : home_(cleanHome(home)) {}

model::Project Cache::Detect(std::string_view folder) {
  std::string key = internal::cleanFolder(folder);
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  }
  model::Project p = internal::detectWithHome(key, home_);
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  // A scan over a huge tree must not grow the cache without end: past the bound, results are
  // still right, only no longer remembered.
  if (entries_.size() < kMaxEntries) entries_.emplace(std::move(key), p);
  return p;
}

size_t Cache::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::unique_ptr<Cache> NewCache() {
  std::string home;
  if (auto h = platform::UserHomeDir()) home = std::move(*h);
  return std::make_unique<Cache>(std::move(home));
}

}  // namespace tl::project

// Which transcript files of an agent a scan reads. The cut-off and the size cap are applied
// from the folder listing before any file is opened, the folders that hold caches, histories
// and package trees are never entered, and Antigravity conversations are probed for their one
// transcript instead of being walked: discovery is what keeps a scan of a large home cheap.
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/strings.h"
#include "platform/fs.h"
#include "sync/sync.h"

namespace tl::sync {

namespace {

using platform::JoinPath;

enum class walkKind { Recursive, CursorProjects, AntigravityConversations };

struct agentRoots {
  walkKind kind = walkKind::Recursive;
  std::vector<std::string> roots;
  bool skipDirs = false;
  bool (*nameOK)(std::string_view) = nullptr;
};

bool IsJSONL(std::string_view name) { return str::HasSuffix(name, ".jsonl"); }
bool IsClaudeTranscript(std::string_view name) { return IsJSONL(name) && !str::HasPrefix(name, "agent-"); }

std::optional<agentRoots> RootsFor(std::string_view home, std::string_view agent, const AgentOverrides* overrides) {
  const std::string h(home);
  const std::string c = customAgentConfigDir(overrides, agent);
  agentRoots r;
  auto add = [&r](const std::string& base, std::initializer_list<std::string_view> parts) {
    std::string p = base;
    for (auto part : parts) p = JoinPath(p, part);
    r.roots.push_back(std::move(p));
  };
  if (agent == model::AgentClaudeCode) {
    if (!c.empty()) add(c, {"projects"});
    add(h, {".claude", "projects"});
    r.skipDirs = true;
    r.nameOK = &IsClaudeTranscript;
  } else if (agent == model::AgentCodex) {
    if (!c.empty()) {
      add(c, {"sessions"});
      add(c, {"archived_sessions"});
    }
    add(h, {".codex", "sessions"});
    add(h, {".codex", "archived_sessions"});
    r.nameOK = &IsJSONL;
  } else if (agent == model::AgentWorkBuddy) {
    if (!c.empty()) {
      add(c, {"projects"});
      add(c, {"sessions"});
    }
    for (auto folder : {".workbuddy-ai", ".workbuddy", ".codebuddy"}) {
      add(h, {folder, "projects"});
      add(h, {folder, "sessions"});
    }
    r.skipDirs = true;
    r.nameOK = &IsJSONL;
  } else if (agent == model::AgentCursor) {
    if (!c.empty()) add(c, {"projects"});
    add(h, {".cursor", "projects"});
    r.kind = walkKind::CursorProjects;
    r.nameOK = &IsJSONL;
  } else if (agent == model::AgentAntigravity) {
    r.kind = walkKind::AntigravityConversations;
    r.roots = antigravityBrainRoots(home, overrides);
    return r;
  } else {
    return std::nullopt;
  }
  r.roots = dedupStrings(r.roots);
  return r;
}

struct candidate {
  std::string path;
  int64_t size = 0;
  Time modTime{};
};

// The folders' listings of earlier walks, by folder and name filter. A folder whose identity
// and times are unchanged holds the same names, so a repeated walk reads only its entries'
// sizes and times (a transcript that grows does not change its folder). A large home has
// thousands of folders, each one session's: reading their names is most of a walk.
std::atomic<int64_t> gListingSettleNanos{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};
constexpr size_t kMaxKeptListings = 200'000;
std::atomic<int64_t> gNamesRead{0};

struct keptListings {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const platform::FolderListing>> byFolder;
};

keptListings& Kept() {
  static keptListings k;
  return k;
}

std::string ListingKey(const std::string& dir, bool (*nameOK)(std::string_view)) {
  std::string key = dir;
  key.push_back('\0');
  key += std::to_string(reinterpret_cast<uintptr_t>(nameOK));
  return key;
}

// The folder's entries as ReadDirMatching lists them, through the kept listing.
std::shared_ptr<const platform::FolderListing> ListFolder(const std::string& dir, bool (*nameOK)(std::string_view)) {
  const std::string key = ListingKey(dir, nameOK);
  auto& kept = Kept();
  std::shared_ptr<const platform::FolderListing> before;
  {
    std::lock_guard lk(kept.mu);
    if (auto it = kept.byFolder.find(key); it != kept.byFolder.end()) before = it->second;
  }
  auto listing = platform::ListFolderMatching(dir, nameOK, before.get(),
                                              std::chrono::nanoseconds(gListingSettleNanos.load()));
  if (listing && listing->names_kept) {
    // The kept listing stands as it is (its times are the folder's): nothing to store.
    return std::make_shared<const platform::FolderListing>(std::move(*listing));
  }
  if (listing) gNamesRead.fetch_add(1, std::memory_order_relaxed);
  if (!listing || !listing->reusable) {
    if (before) {
      std::lock_guard lk(kept.mu);
      kept.byFolder.erase(key);
    }
    if (!listing) return nullptr;
    return std::make_shared<const platform::FolderListing>(std::move(*listing));
  }
  auto now = std::make_shared<const platform::FolderListing>(std::move(*listing));
  {
    std::lock_guard lk(kept.mu);
    if (kept.byFolder.size() >= kMaxKeptListings) kept.byFolder.clear();
    kept.byFolder[key] = now;
  }
  return now;
}

// Depth first in name order below a folder that is not a root.
void Gather(const std::string& dir, bool skipDirs, bool (*nameOK)(std::string_view), std::vector<candidate>& out) {
  if (skipDirs && isSkippableTranscriptWalkDir(platform::BaseName(dir))) return;
  auto listing = ListFolder(dir, nameOK);
  if (!listing) return;
  for (const auto& e : listing->entries) {
    if (e.is_dir) {
      Gather(JoinPath(dir, e.name), skipDirs, nameOK, out);
    } else if (nameOK(e.name)) {
      out.push_back({JoinPath(dir, e.name), e.size, e.mod_time});
    }
  }
}

class collector {
 public:
  explicit collector(Time cutoff) : cutoff_(cutoff) {}

  // The acceptance test of one candidate with its file information.
  void Offer(const std::string& path, const platform::FileInfo& info) {
    if (!info.is_dir) Offer(std::string(path), info.size, info.mod_time);
  }
  void Offer(std::string path, int64_t size, Time modTime) {
    if (size < kMinTranscriptBytes || size > kMaxTranscriptBytes) return;
    if (modTime < cutoff_) return;
    if (!seen_.insert(path).second) return;
    out_.push_back({std::move(path), size, modTime});
  }

  // Depth first in name order; links below the root are described as themselves, so a link to
  // a folder is never entered.
  // The root's sub-folders (one per project for Claude Code, per year for Codex) are listed by
  // a few tasks side by side: an unchanged re-scan is mostly these listings' file information.
  // The candidates are offered afterwards in the depth-first name order of a single walk.
  void Walk(const std::string& root, bool skipDirs, bool (*nameOK)(std::string_view)) {
    auto listing = ListFolder(root, nameOK);
    if (!listing) return;
    const auto& entries = listing->entries;
    std::vector<std::string> dirs;
    for (const auto& e : entries) {
      if (e.is_dir) dirs.push_back(JoinPath(root, e.name));
    }
    std::vector<std::vector<candidate>> below(dirs.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < dirs.size();) Gather(dirs[i], skipDirs, nameOK, below[i]);
    };
    const size_t tasks = std::min<size_t>(dirs.size(), 4);
    std::vector<std::future<void>> running;
    for (size_t t = 1; t < tasks; ++t) running.push_back(std::async(std::launch::async, work));
    work();
    for (auto& r : running) r.get();
    size_t d = 0;
    for (const auto& e : entries) {
      if (e.is_dir) {
        for (auto& c : below[d++]) Offer(std::move(c.path), c.size, c.modTime);
      } else if (nameOK(e.name)) {
        Offer(JoinPath(root, e.name), e);
      }
    }
  }

  std::vector<discoveredFile> Take() {
    std::sort(out_.begin(), out_.end(),
              [](const discoveredFile& a, const discoveredFile& b) { return a.Path < b.Path; });
    return std::move(out_);
  }

 private:
  Time cutoff_;
  std::set<std::string, std::less<>> seen_;
  std::vector<discoveredFile> out_;
};

}  // namespace

void forgetFolderListings() {
  std::lock_guard lk(Kept().mu);
  Kept().byFolder.clear();
}

void setListingSettleForTest(std::chrono::nanoseconds settle) { gListingSettleNanos.store(settle.count()); }

int64_t folderNamesReadForTest() { return gNamesRead.load(); }

std::string customAgentConfigDir(const AgentOverrides* overrides, std::string_view agent) {
  return policy::CustomAgentConfigDir(overrides, agent);
}

std::vector<std::string> dedupStrings(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& p : paths) {
    std::string c = platform::CleanPath(p);
    if (seen.insert(c).second) out.push_back(std::move(c));
  }
  return out;
}

bool isSkippableTranscriptWalkDir(std::string_view name) {
  static const std::set<std::string, std::less<>> kSkip = {
      "tmp", ".git", "cache", "caches", "debug", "todos", "file-history", "node_modules", "tool-results"};
  return kSkip.contains(str::ToLower(name));
}

std::vector<std::string> antigravityBrainRoots(std::string_view userHome, const AgentOverrides* overrides) {
  std::vector<std::string> roots;
  const std::string c = customAgentConfigDir(overrides, model::AgentAntigravity);
  static constexpr std::string_view kVariants[] = {"antigravity", "antigravity-cli", "antigravity-ide"};
  if (!c.empty()) {
    for (auto v : kVariants) roots.push_back(JoinPath(JoinPath(c, v), "brain"));
  }
  const std::string gemini = JoinPath(userHome, ".gemini");
  for (auto v : kVariants) roots.push_back(JoinPath(JoinPath(gemini, v), "brain"));
  return dedupStrings(roots);
}

std::vector<discoveredFile> discoverTranscriptFileInfosWithOverrides(std::string_view userHome, std::string_view agent,
                                                                     Time cutoff, const AgentOverrides* overrides) {
  auto spec = RootsFor(userHome, agent, overrides);
  if (!spec) return {};
  collector found(cutoff);
  for (const auto& root : spec->roots) {
    switch (spec->kind) {
      case walkKind::Recursive:
        if (!platform::Stat(root)) break;
        found.Walk(root, spec->skipDirs, spec->nameOK);
        break;
      case walkKind::CursorProjects: {
        auto projects = platform::ReadDir(root);
        if (!projects) break;
        for (const auto& p : *projects) {
          // Entries that are neither folders nor links to folders have no such sub-folder.
          std::string transcripts = JoinPath(JoinPath(root, p.name), "agent-transcripts");
          if (!platform::IsDir(transcripts)) continue;
          found.Walk(transcripts, false, spec->nameOK);
        }
        break;
      }
      case walkKind::AntigravityConversations: {
        auto conversations = platform::ReadDir(root);
        if (!conversations) break;
        for (const auto& c : *conversations) {
          std::string candidate = JoinPath(root, c.name);
          for (auto part : {".system_generated", "logs", "transcript.jsonl"}) candidate = JoinPath(candidate, part);
          auto info = platform::Stat(candidate);
          if (info) found.Offer(candidate, *info);
        }
        break;
      }
    }
  }
  return found.Take();
}

}  // namespace tl::sync

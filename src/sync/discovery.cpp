// Which transcript files of an agent a scan reads. The cut-off and the size cap are applied
// from the folder listing before any file is opened, the folders that hold caches, histories
// and package trees are never entered, and Antigravity conversations are probed for their one
// transcript instead of being walked: discovery is what keeps a scan of a large home cheap.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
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

// What earlier walks saw of a folder: its listing, and what they saw of each of its
// sub-folders. A folder whose identity and times are unchanged holds the same names, so a
// repeated walk reads only its files' sizes and times (a transcript that grows does not change
// its folder), and a folder that holds no file it wants is not even opened: its identity and
// times are looked up from the nearest open folder above it. A large home has thousands of
// folders, each one session's, most holding only folders or files no walk lists: reading their
// names, or resolving their whole paths, would be most of a walk.
struct keptFolder {
  std::string name;
  platform::FolderListing listing;
  bool listed = false;     // `listing` is what a walk read
  bool holdsFiles = false;  // some entry is not a folder
  std::vector<keptFolder> below;  // one per sub-folder of `listing`, in its order
  // Where the folder is watched (see folderNotices): the watch, the notices it belongs to, the
  // round of notices after which `listing` was last found true, and whether nothing was told of
  // the folder since then (worked out at the start of each walk).
  int watch = -1;
  uint64_t watchGen = 0;
  uint64_t verified = 0;
  bool clean = false;
  // A root's only: what its last watching walk found below each sub-folder.
  std::vector<std::vector<candidate>> gathered;
  bool gatheredValid = false;
};

// Nothing seen yet of the folder `name`.
keptFolder Unseen(std::string name) {
  keptFolder f;
  f.name = std::move(name);
  return f;
}

std::atomic<int64_t> gListingSettleNanos{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};
constexpr size_t kMaxKeptListings = 200'000;
std::atomic<int64_t> gNamesRead{0};
std::atomic<int64_t> gFoldersOpened{0};

// Each root's tree, by root and name filter. A walk takes its root's tree out while it runs
// (a walk of the same root at the same time starts from nothing) and puts it back after.
struct keptTrees {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<keptFolder>> byRoot;
};

keptTrees& Kept() {
  static keptTrees k;
  return k;
}

std::string TreeKey(const std::string& root, bool (*nameOK)(std::string_view)) {
  std::string key = root;
  key.push_back('\0');
  key += std::to_string(reinterpret_cast<uintptr_t>(nameOK));
  return key;
}

// The desktop scans the same home again and again. With the system's change notices for the
// kept folders, an unchanged folder needs no look at all: a repeated walk of a large home is
// otherwise thousands of look-ups of file and folder times, most of an unchanged re-scan. A
// folder is trusted when it is watched, nothing was told of it since a walk last found its
// listing true (that walk watched it first, then looked), and the folder above it was trusted
// or found unchanged too (so its name still leads to the same folder). Notices are read at the
// start of each walk; one that comes during a walk is read by the next. Lost notices distrust
// every folder looked at before them.
std::atomic<bool> gWatchFolders{false};

struct folderNotices {
  static constexpr uint64_t kGone = ~uint64_t{0};
  std::mutex mu;
  std::shared_ptr<platform::FolderChanges> changes;  // made by the first walk that watches
  uint64_t gen = 0;     // moves on whenever `changes` is made anew
  uint64_t round = 0;   // the rounds of reading the notices
  uint64_t lostAt = 0;  // the last round that found notices lost
  std::unordered_map<int, uint64_t> changedAt;  // watch -> the last round that told of it (kGone: ended)
};

folderNotices& Notices() {
  static folderNotices n;
  return n;
}

// What one walk needs of the notices: none when it watches nothing.
struct walkNotices {
  std::shared_ptr<platform::FolderChanges> changes;
  uint64_t gen = 0;
  uint64_t round = 0;
};

// Whether nothing was told of each kept folder since it was last found true (under the lock).
void MarkClean(folderNotices& n, keptFolder& f) {
  f.clean = false;
  if (f.watch >= 0 && f.watchGen == n.gen) {
    auto it = n.changedAt.find(f.watch);
    const uint64_t at = it == n.changedAt.end() ? 0 : it->second;
    if (at == folderNotices::kGone) {
      f.watch = -1;
    } else {
      f.clean = f.listed && f.verified != 0 && f.verified >= n.lostAt && at <= f.verified;
    }
  } else {
    f.watch = -1;
  }
  for (auto& b : f.below) MarkClean(n, b);
}

void ClearClean(keptFolder& f) {
  f.clean = false;
  for (auto& b : f.below) ClearClean(b);
}

// Reads what was told since the last walk and marks `tree`; none when folders are not watched
// or `root` lies where notices are incomplete.
walkNotices StartNotices(const std::string& root, keptFolder& tree) {
  // A walk without notices trusts no folder.
  auto none = [&tree] {
    ClearClean(tree);
    return walkNotices{};
  };
  if (!gWatchFolders.load(std::memory_order_relaxed)) return none();
  auto& n = Notices();
  std::lock_guard lk(n.mu);
  if (!n.changes) {
    n.changes = std::make_shared<platform::FolderChanges>();
    ++n.gen;
    n.changedAt.clear();
  }
  if (!n.changes->Ok() || !n.changes->Covers(root)) return none();
  const uint64_t round = ++n.round;
  n.changes->Drain([&](int watch, bool gone) { n.changedAt[watch] = gone ? folderNotices::kGone : round; },
                   [&] { n.lostAt = round; });
  MarkClean(n, tree);
  return {n.changes, n.gen, round};
}

// A watch for the folder `full`, set before it is looked at; -1 when none can be had.
int WatchFolder(const walkNotices& w, const std::string& full) {
  const int watch = w.changes->Watch(full);
  if (watch < 0) return -1;
  auto& n = Notices();
  std::lock_guard lk(n.mu);
  if (n.gen != w.gen) return -1;
  // A watch that had ended and is handed out again starts anew.
  if (auto it = n.changedAt.find(watch); it != n.changedAt.end() && it->second == folderNotices::kGone) {
    it->second = w.round;
  }
  return watch;
}

class treeWalk {
 public:
  treeWalk(bool skipDirs, bool (*nameOK)(std::string_view), walkNotices notices = {})
      : skipDirs_(skipDirs), nameOK_(nameOK), settle_(gListingSettleNanos.load()), notices_(std::move(notices)) {}

  // Watches `node` (at `full`) before it is looked at, so that a change after the look is told.
  // After one watch fails (too many watches), this walk watches no more.
  void Arm(keptFolder& node, const std::string& full) {
    if (!notices_.changes || watchFailed_.load(std::memory_order_relaxed)) {
      node.watch = -1;
      return;
    }
    node.watch = WatchFolder(notices_, full);
    node.watchGen = notices_.gen;
    if (node.watch < 0) watchFailed_.store(true, std::memory_order_relaxed);
  }
  bool Watching() const { return notices_.changes != nullptr; }
  // `node` was found true after it was watched.
  void Verified(keptFolder& node) const { node.verified = node.watch >= 0 ? notices_.round : 0; }

  // Lists the open folder `full` into `node`; false when it cannot be listed.
  bool List(keptFolder& node, platform::OpenFolder& folder) {
    if (!node.listed) node.listing = {};
    if (!platform::RelistFolder(folder, nameOK_, node.listing, settle_)) {
      node = Unseen(std::move(node.name));
      return false;
    }
    listings_.fetch_add(1, std::memory_order_relaxed);
    if (node.listed && node.listing.names_kept) return true;
    gNamesRead.fetch_add(1, std::memory_order_relaxed);
    node.listed = true;
    node.holdsFiles = false;
    // The sub-folders that were there before keep what was seen of them (both in name order).
    std::vector<keptFolder> before = std::move(node.below);
    node.below.clear();
    size_t k = 0;
    for (const auto& e : node.listing.entries) {
      if (!e.is_dir) {
        node.holdsFiles = true;
        continue;
      }
      while (k < before.size() && before[k].name < e.name) ++k;
      if (k < before.size() && before[k].name == e.name) {
        node.below.push_back(std::move(before[k++]));
      } else {
        node.below.push_back(Unseen(e.name));
      }
    }
    return true;
  }

  // Depth first in name order below a folder that is not a root: `full`, found as `rel` below
  // the open folder `base`. A root's sub-folder (`top`) with many sub-folders of its own hands
  // them to the other tasks (see Spill) instead of walking them all itself.
  // `trusted`: the folder above was trusted or found unchanged, so `rel` still names this node's
  // folder.
  void Gather(keptFolder& node, const platform::OpenFolder& base, const std::string& rel, const std::string& full,
              std::vector<candidate>& out, bool trusted, bool top = false) {
    if (skipDirs_ && isSkippableTranscriptWalkDir(node.name)) return;
    if (trusted && node.clean) {
      // Nothing was told of it: its listing, with its files' sizes and times, is still true.
      listings_.fetch_add(1, std::memory_order_relaxed);
      size_t d = 0;
      for (const auto& e : node.listing.entries) {
        if (e.is_dir) {
          Gather(node.below[d++], base, Below(rel, e.name), Below(full, e.name), out, true);
        } else if (nameOK_(e.name)) {
          out.push_back({Below(full, e.name), e.size, e.mod_time});
        }
      }
      return;
    }
    Arm(node, full);
    if (node.listed && !node.holdsFiles && platform::FolderUnchangedAt(base, rel, node.listing)) {
      Verified(node);
      listings_.fetch_add(1, std::memory_order_relaxed);
      size_t d = 0;
      for (const auto& e : node.listing.entries) {
        if (!e.is_dir) continue;
        Gather(node.below[d++], base, Below(rel, e.name), Below(full, e.name), out, true);
      }
      return;
    }
    gFoldersOpened.fetch_add(1, std::memory_order_relaxed);
    auto folder = platform::OpenFolderAt(&base, rel, full);
    if (!folder) {
      node = Unseen(std::move(node.name));
      return;
    }
    if (!List(node, *folder)) return;
    Verified(node);
    const bool same = node.listing.names_kept;
    if (top && spill_ != nullptr && node.below.size() >= kSpillFolders) {
      spill_->Add(node, std::make_shared<platform::OpenFolder>(std::move(*folder)), full, out, same);
      return;
    }
    size_t d = 0;
    for (const auto& e : node.listing.entries) {
      if (e.is_dir) {
        Gather(node.below[d++], *folder, e.name, Below(full, e.name), out, same);
      } else if (nameOK_(e.name)) {
        out.push_back({Below(full, e.name), e.size, e.mod_time});
      }
    }
  }

  // A listed folder whose sub-folders are walked in slices by whichever tasks are free, each
  // slice into its own place; its candidates are put together in the order of a single walk
  // once every task has finished. In a large home one project can hold a quarter of all
  // sessions: walked by one task, it alone would take as long as all the others together.
  class Spill {
   public:
    Spill(treeWalk& walk, size_t tops) : walk_(walk), topsLeft_(tops) {}

    void Add(keptFolder& node, std::shared_ptr<platform::OpenFolder> folder, const std::string& full,
             std::vector<candidate>& out, bool trusted) {
      std::lock_guard lk(mu_);
      auto& f = folders_.emplace_back();
      f.node = &node;
      f.trusted = trusted;
      f.folder = std::move(folder);
      f.full = full;
      f.out = &out;
      for (size_t i = 0; i < node.listing.entries.size(); ++i) {
        if (node.listing.entries[i].is_dir) f.dirs.push_back(i);
      }
      f.below.resize(f.dirs.size());
      for (size_t from = 0; from < f.dirs.size(); from += kSliceFolders) {
        slices_.push_back({&f, from, std::min(f.dirs.size(), from + kSliceFolders)});
      }
      cv_.notify_all();
    }

    // A root's sub-folder was walked (or spilled).
    void TopDone() {
      std::lock_guard lk(mu_);
      if (--topsLeft_ == 0) cv_.notify_all();
    }

    // Walks one waiting slice, waiting for one while a root's sub-folder may still spill; false
    // once none waits and none can come.
    bool RunOne() {
      slice s;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return next_ < slices_.size() || topsLeft_ == 0; });
        if (next_ == slices_.size()) return false;
        s = slices_[next_++];
      }
      auto& f = *s.f;
      for (size_t d = s.from; d < s.to; ++d) {
        const auto& name = f.node->listing.entries[f.dirs[d]].name;
        walk_.Gather(f.node->below[d], *f.folder, name, Below(f.full, name), f.below[d], f.trusted);
      }
      return true;
    }

    // Once every task has finished: each folder's candidates in the order Gather gives them.
    void Finish() {
      for (auto& f : folders_) {
        size_t d = 0;
        for (const auto& e : f.node->listing.entries) {
          if (e.is_dir) {
            for (auto& c : f.below[d++]) f.out->push_back(std::move(c));
          } else if (walk_.nameOK_(e.name)) {
            f.out->push_back({Below(f.full, e.name), e.size, e.mod_time});
          }
        }
      }
      folders_.clear();
    }

   private:
    struct folder {
      keptFolder* node = nullptr;
      bool trusted = false;  // its sub-folders' names still lead where they did
      std::shared_ptr<platform::OpenFolder> folder;
      std::string full;
      std::vector<candidate>* out = nullptr;
      std::vector<size_t> dirs;                      // the listing's entries that are folders
      std::vector<std::vector<candidate>> below;     // one per sub-folder
    };
    struct slice {
      folder* f = nullptr;
      size_t from = 0, to = 0;
    };
    treeWalk& walk_;
    size_t topsLeft_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<folder> folders_;  // a deque: slices point into it while it grows
    std::vector<slice> slices_;
    size_t next_ = 0;
  };
  void SetSpill(Spill* spill) { spill_ = spill; }

  size_t Listings() const { return listings_.load(); }

#ifdef _WIN32
  static constexpr char kSeparator = '\\';
#else
  static constexpr char kSeparator = '/';
#endif
  // The path of the entry `name` of the folder `full`. A listed name holds no separator and is
  // never "." or "..", and `full` is clean already: joined as it is, without the clean-up of
  // JoinPath, which costs more than the look-up of the entry itself in a walk of thousands.
  static std::string Below(const std::string& full, const std::string& name) {
    std::string p;
    p.reserve(full.size() + 1 + name.size());
    p.append(full);
    if (p.empty() || (p.back() != kSeparator && p.back() != '/')) p.push_back(kSeparator);
    p.append(name);
    return p;
  }

 private:
  // A root's sub-folder with at least this many sub-folders is spilled, in slices of so many.
  static constexpr size_t kSpillFolders = 48;
  static constexpr size_t kSliceFolders = 16;
  bool skipDirs_;
  bool (*nameOK_)(std::string_view);
  Spill* spill_ = nullptr;
  std::chrono::nanoseconds settle_;
  walkNotices notices_;
  std::atomic<bool> watchFailed_{false};
  std::atomic<size_t> listings_{0};
};

// The look-ups a walk of the kept folder `f` makes, roughly: one per entry seen below it.
size_t Weight(const keptFolder& f) {
  size_t n = f.listing.entries.size();
  for (const auto& b : f.below) n += Weight(b);
  return n;
}

// Whether nothing was told of `f` and every folder below it.
bool AllClean(const keptFolder& f) {
  if (!f.clean) return false;
  for (const auto& b : f.below) {
    if (!AllClean(b)) return false;
  }
  return true;
}

// The tasks a root's sub-folders are walked by: a walk of a kept tree is its files' and
// folders' look-ups, which run side by side.
constexpr size_t kWalkTasks = 6;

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
    out_.push_back({std::move(path), size, modTime});
  }

  // Depth first in name order; links below the root are described as themselves, so a link to
  // a folder is never entered.
  // The root's sub-folders (one per project for Claude Code, per year for Codex) are walked by
  // a few tasks side by side: an unchanged re-scan is mostly these folders' file information.
  // The candidates are offered afterwards in the depth-first name order of a single walk.
  void Walk(const std::string& root, bool skipDirs, bool (*nameOK)(std::string_view)) {
    const std::string key = TreeKey(root, nameOK);
    std::unique_ptr<keptFolder> tree;
    {
      auto& kept = Kept();
      std::lock_guard lk(kept.mu);
      if (auto it = kept.byRoot.find(key); it != kept.byRoot.end()) {
        tree = std::move(it->second);
        kept.byRoot.erase(it);
      }
    }
    if (!tree) tree = std::make_unique<keptFolder>();
    treeWalk walk(skipDirs, nameOK, StartNotices(root, *tree));
    // The root is always looked at: above it nothing is watched, so its name may lead elsewhere.
    gFoldersOpened.fetch_add(1, std::memory_order_relaxed);
    auto folder = platform::OpenFolderAt(nullptr, root, root);
    if (!folder || !walk.List(*tree, *folder)) return;
    const bool rootSame = tree->listing.names_kept;
    const auto& entries = tree->listing.entries;
    std::vector<size_t> dirs;  // the entries that are folders
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].is_dir) dirs.push_back(i);
    }
    // A tree the system told nothing of since the last walk holds what that walk found below
    // its root: taken as it is, without walking the kept folders again.
    bool allClean = rootSame && tree->gatheredValid && tree->gathered.size() == dirs.size();
    for (size_t i = 0; allClean && i < dirs.size(); ++i) allClean = AllClean(tree->below[i]);
    if (allClean) {
      size_t d = 0;
      for (const auto& e : entries) {
        if (e.is_dir) {
          for (const auto& c : tree->gathered[d++]) Offer(c.path, c.size, c.modTime);
        } else if (nameOK(e.name)) {
          Offer(JoinPath(root, e.name), e);
        }
      }
      auto& kept = Kept();
      std::lock_guard lk(kept.mu);
      kept.byRoot[key] = std::move(tree);
      return;
    }
    std::vector<std::vector<candidate>> below(dirs.size());
    // The largest sub-folders first (by what the last walk saw of them), so that no task is
    // left with a large one at the end while the others have finished.
    std::vector<size_t> order(dirs.size());
    std::vector<size_t> weight(dirs.size());
    for (size_t i = 0; i < dirs.size(); ++i) {
      order[i] = i;
      weight[i] = Weight(tree->below[i]);
    }
    std::stable_sort(order.begin(), order.end(), [&weight](size_t a, size_t b) { return weight[a] > weight[b]; });
    std::atomic<size_t> next{0};
    treeWalk::Spill spill(walk, dirs.size());
    walk.SetSpill(&spill);
    // A task that finds no sub-folder left takes slices of spilled ones until every sub-folder
    // is done and no slice waits.
    auto work = [&] {
      for (;;) {
        if (size_t i = next.fetch_add(1); i < dirs.size()) {
          const size_t k = order[i];
          const auto& name = entries[dirs[k]].name;
          walk.Gather(tree->below[k], *folder, name, treeWalk::Below(root, name), below[k], rootSame, true);
          spill.TopDone();
        } else if (!spill.RunOne()) {
          return;
        }
      }
    };
    const size_t tasks = std::min<size_t>(dirs.size(), kWalkTasks);
    std::vector<std::future<void>> running;
    for (size_t t = 1; t < tasks; ++t) running.push_back(std::async(std::launch::async, work));
    work();
    for (auto& r : running) r.get();
    spill.Finish();
    walk.SetSpill(nullptr);
    // Where the folders are watched, what was found below the root is kept for the next walk.
    const bool keepFound = walk.Watching();
    size_t d = 0;
    for (const auto& e : entries) {
      if (e.is_dir) {
        for (auto& c : below[d++]) {
          if (keepFound) {
            Offer(c.path, c.size, c.modTime);
          } else {
            Offer(std::move(c.path), c.size, c.modTime);
          }
        }
      } else if (nameOK(e.name)) {
        Offer(JoinPath(root, e.name), e);
      }
    }
    tree->gatheredValid = keepFound;
    tree->gathered = keepFound ? std::move(below) : std::vector<std::vector<candidate>>{};
    if (walk.Listings() > kMaxKeptListings) return;
    auto& kept = Kept();
    std::lock_guard lk(kept.mu);
    kept.byRoot[key] = std::move(tree);
  }

  std::vector<discoveredFile> Take() {
    // A walk mostly offers its files in path order already; a path offered twice (by roots
    // that overlap) is listed once, as first offered.
    auto byPath = [](const discoveredFile& a, const discoveredFile& b) { return a.Path < b.Path; };
    if (!std::is_sorted(out_.begin(), out_.end(), byPath)) std::stable_sort(out_.begin(), out_.end(), byPath);
    out_.erase(std::unique(out_.begin(), out_.end(),
                           [](const discoveredFile& a, const discoveredFile& b) { return a.Path == b.Path; }),
               out_.end());
    return std::move(out_);
  }

 private:
  Time cutoff_;
  std::vector<discoveredFile> out_;
};

}  // namespace

void forgetFolderListings() {
  {
    std::lock_guard lk(Kept().mu);
    Kept().byRoot.clear();
  }
  auto& n = Notices();
  std::lock_guard lk(n.mu);
  n.changes.reset();
  n.changedAt.clear();
}

void watchFolderChanges(bool on) { gWatchFolders.store(on); }

void setListingSettleForTest(std::chrono::nanoseconds settle) { gListingSettleNanos.store(settle.count()); }

int64_t folderNamesReadForTest() { return gNamesRead.load(); }

int64_t foldersOpenedForTest() { return gFoldersOpened.load(); }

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
  static constexpr std::string_view kSkip[] = {"tmp",   ".git",         "cache",        "caches",      "debug",
                                               "todos", "file-history", "node_modules", "tool-results"};
  // Asked for every folder of a walk: an ASCII name is compared in place, without a lower-case
  // copy. Other names go through the full lower-casing, which maps a few letters to ASCII ones.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string lowered = ascii ? std::string() : str::ToLower(name);
  const std::string_view n = ascii ? name : std::string_view(lowered);
  for (auto s : kSkip) {
    if (s.size() != n.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < s.size(); ++i) {
      char c = n[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      same = c == s[i];
    }
    if (same) return true;
  }
  return false;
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

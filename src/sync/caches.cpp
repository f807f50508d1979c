// The backfill's process-wide caches. Scans repeat within one desktop process (the session
// list, sync runs, relay sharing, the initial sync); with nothing changed a repeated scan costs
// the stat calls of discovery and of the metadata fingerprints and a few map lookups: no
// transcript is read and no sqlite3 query runs.
//
// A parsed transcript is kept as the compact figures a listing needs (a few KiB per file, not
// its events), shared read-only with every hit, so the cache holds a large home whole.
//
// Agents append to their transcripts. For a file of an agent whose reader marks checkpoints
// the entry also keeps where its last turn starts, with the reader's values there and the
// figures of the events before it: when the file has grown, only the bytes from there on are
// read, and their events are folded onto those figures.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "sync/internal.h"
#include "sync/scan.h"

namespace tl::sync {

namespace {

constexpr auto kSettle = std::chrono::seconds(1);

// The agent, a NUL and the cleaned path. Hashed rather than ordered: the paths of a home share
// long prefixes, which an ordered map compares again at every level of each lookup.
using parsedCacheKey = std::string;

// Files whose last turn starts sooner than this are read whole when they grow: that read takes
// well under a millisecond, less than the figures kept to skip it are worth in memory (they are
// about as large as the file's own, and most files of a home are small).
constexpr int64_t kResumeMinOffset = 1 << 20;
std::atomic<int64_t> gResumeMin{-1};

int64_t ResumeMin() {
  const int64_t v = gResumeMin.load();
  return v < 0 ? kResumeMinOffset : v;
}

// What a read of the grown file starts from.
struct resumePoint {
  turnCheckpoint At;
  sourceFold Prefix;  // of the window's events before the checkpoint
  bool PrefixParsedAny = false;  // events before it, inside the window or not
  std::string FinishKey;  // what the reader's finish step wrote into those events

  size_t Bytes() const {
    return sizeof(*this) + At.SessionID.capacity() + At.CWD.capacity() + At.Model.capacity() +
           At.Parent.capacity() + At.Title.capacity() + FinishKey.capacity() + Prefix.Bytes();
  }
};
using resumePtr = std::shared_ptr<const resumePoint>;

struct parsedCacheEntry {
  int64_t fileSize = 0;
  int64_t modTimeNano = 0;
  std::string metaFingerprint;
  std::string cfgKey;
  int64_t cutoffNano = 0;
  int64_t endNano = 0;
  scannedFilePtr value;
  resumePtr resume;  // may be null
  size_t bytes = 0;
  // Stamped by hits under the read lock, so that the parse tasks of a scan look up side by
  // side; the counter hands out unique stamps all the same.
  mutable std::atomic<int64_t> lastUsed{0};
};

struct parsedCache {
  std::shared_mutex mu;
  std::unordered_map<parsedCacheKey, parsedCacheEntry> entries;
  size_t bytes = 0;
  std::atomic<int64_t> useCounter{0};
};

parsedCache& Parsed() {
  static parsedCache c;
  return c;
}

std::atomic<size_t> gBudget{0};
std::atomic<int64_t> gLookups{0};

size_t Budget() {
  const size_t b = gBudget.load();
  return b == 0 ? kScanCacheBudgetBytes : b;
}

template <typename M>
struct metaCacheEntry {
  std::string fingerprint;
  M meta;  // stored with its project cache cleared
};

struct metaCaches {
  std::shared_mutex mu;  // one lock for the three maps
  std::map<std::string, metaCacheEntry<parser::CodexMetadata>, std::less<>> codex;
  std::map<std::string, metaCacheEntry<parser::AntigravityMetadata>, std::less<>> antigravity;
  std::map<std::string, metaCacheEntry<parser::WorkBuddyMetadata>, std::less<>> workBuddy;
};

metaCaches& Meta() {
  static metaCaches c;
  return c;
}

// Files changed within the last second may still be being written: neither looked up nor
// stored (a future time counts as such a change too).
bool Settled(Time modTime, Time now) { return modTime == Time{} || now - modTime >= kSettle; }
bool Settled(Time modTime) { return Settled(modTime, Now()); }

bool Matches(const parsedCacheEntry& e, int64_t size, Time modTime, std::string_view fp, std::string_view cfgKey,
             Time cutoff, Time endExclusive) {
  return e.fileSize == size && e.modTimeNano == UnixNano(modTime) && e.metaFingerprint == fp && e.cfgKey == cfgKey &&
         e.cutoffNano == UnixNano(cutoff) && e.endNano == UnixNano(endExclusive);
}

// The key's agent part, to which a file's clean path is appended.
parsedCacheKey KeyHead(std::string_view agent) {
  std::string key(agent);
  key.push_back('\0');
  return key;
}

parsedCacheKey KeyOf(std::string_view agent, std::string_view path) { return KeyHead(agent) + platform::CleanPath(path); }

// The entry under `key` when it stands for the file as given (marked used), else null. The
// caller holds the cache's lock.
scannedFilePtr UsableLocked(parsedCache& c, const parsedCacheKey& key, int64_t size, Time modTime,
                            std::string_view fp, std::string_view cfgKey, Time cutoff, Time endExclusive) {
  auto it = c.entries.find(key);
  if (it == c.entries.end() || !Matches(it->second, size, modTime, fp, cfgKey, cutoff, endExclusive)) return nullptr;
  it->second.lastUsed.store(c.useCounter.fetch_add(1) + 1, std::memory_order_relaxed);
  return it->second.value;
}

// Under the write lock.
void evictHalfParsedCacheLocked(parsedCache& c) {
  const size_t n = c.entries.size();
  if (n == 0) return;
  std::vector<std::pair<int64_t, parsedCacheKey>> kv;
  kv.reserve(n);
  for (const auto& [k, e] : c.entries) kv.emplace_back(e.lastUsed.load(std::memory_order_relaxed), k);
  std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t drop = std::max<size_t>(n / 2, 1);
  for (size_t i = 0; i < drop; ++i) {
    auto it = c.entries.find(kv[i].second);
    c.bytes -= it->second.bytes;
    c.entries.erase(it);
  }
}

std::optional<fileStat> StatOf(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) return std::nullopt;
  return fileStat{info->size, info->mod_time, info->is_dir};
}

std::vector<std::string> NonBlank(std::initializer_list<std::string> paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (!str::TrimSpace(p).empty()) out.emplace_back(str::TrimSpace(p));
  }
  return out;
}

template <typename M, typename Map, typename FP, typename Loader>
metaLoad<M> LoadCached(Map metaCaches::*map, FP fingerprint, Loader loader, std::string_view userHome,
                       std::string_view customDir, std::shared_ptr<project::Cache> projCache) {
  auto [fp, stable] = fingerprint(userHome, customDir, Now());
  const std::string key = metaCacheKey(userHome, customDir);
  auto& caches = Meta();
  if (stable) {
    std::shared_lock lock(caches.mu);
    auto& m = caches.*map;
    if (auto it = m.find(key); it != m.end() && it->second.fingerprint == fp) {
      M copy = it->second.meta;
      copy.ProjectCache = std::move(projCache);
      return {std::move(copy), fp, true};
    }
  }
  M md = loader(userHome, std::vector<std::string>{std::string(customDir)});
  if (stable) {
    std::unique_lock lock(caches.mu);
    auto& m = caches.*map;
    if (m.size() >= kMetaCacheMaxKeys) m.clear();
    auto& entry = m[key];
    entry.fingerprint = fp;
    entry.meta = md;
    entry.meta.ProjectCache = nullptr;
  }
  md.ProjectCache = std::move(projCache);
  return {std::move(md), fp, stable};
}

}  // namespace

// ---- Parsed transcripts ---------------------------------------------------------------------

namespace {

void StoreEntry(std::string_view agent, std::string_view path, int64_t size, Time modTime, std::string_view fingerprint,
                std::string_view cfgKey, Time cutoff, Time endExclusive, scannedFilePtr value, resumePtr resume) {
  if (modTime == Time{} || !Settled(modTime) || !value) return;
  const size_t bytes = sizeof(parsedCacheEntry) + agent.size() + path.size() + fingerprint.size() + cfgKey.size() +
                       value->SessionID.capacity() + value->Fold.Bytes() + (resume ? resume->Bytes() : 0);
  auto key = KeyOf(agent, path);
  auto& c = Parsed();
  std::unique_lock lock(c.mu);
  if (auto old = c.entries.find(key); old != c.entries.end()) {
    c.bytes -= old->second.bytes;
    c.entries.erase(old);
  }
  if (c.bytes + bytes > Budget()) evictHalfParsedCacheLocked(c);
  // Filled in place: the entry's atomic stamp does not move.
  auto& e = c.entries.try_emplace(std::move(key)).first->second;
  e.fileSize = size;
  e.modTimeNano = UnixNano(modTime);
  e.metaFingerprint = std::string(fingerprint);
  e.cfgKey = std::string(cfgKey);
  e.cutoffNano = UnixNano(cutoff);
  e.endNano = UnixNano(endExclusive);
  e.value = std::move(value);
  e.resume = std::move(resume);
  e.bytes = bytes;
  e.lastUsed.store(c.useCounter.fetch_add(1) + 1, std::memory_order_relaxed);
  c.bytes += bytes;
}

// The resume point of the file's entry, when the entry was made for the same metadata,
// identity and window from fewer bytes than the file holds now. Looked up whether or not the
// file settled: the read from the checkpoint takes every byte the file holds now.
resumePtr LookupResume(std::string_view agent, std::string_view path, int64_t size, std::string_view fingerprint,
                       std::string_view cfgKey, Time cutoff, Time endExclusive) {
  const auto key = KeyOf(agent, path);
  auto& c = Parsed();
  std::shared_lock lock(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return nullptr;
  const auto& e = it->second;
  if (!e.resume || e.fileSize >= size || e.metaFingerprint != fingerprint || e.cfgKey != cfgKey ||
      e.cutoffNano != UnixNano(cutoff) || e.endNano != UnixNano(endExclusive)) {
    return nullptr;
  }
  return e.resume;
}

struct builtFigures {
  scannedFilePtr value;
  resumePtr resume;  // null: a growth of the file is read whole
};

// The figures of a read and the point a read of the grown file may start from. `from` is the
// point the read resumed at (its events follow that point's), or null for a whole read. None
// when the events cannot be folded onto the earlier figures (an id may repeat).
std::optional<builtFigures> Build(std::string_view path, parsedFileResult& r, const resumePtr& from,
                                  const cachedParseOptions& opts) {
  // The read kept its turns' figures (the scan's reads do) or, from another caller, events.
  const bool figures = !r.Figures.empty();
  const size_t count = figures ? r.Figures.size() : r.Session.events().size();
  auto fold = [&](sourceFold& into, size_t begin, size_t end) {
    if (figures) return foldMoreSourceTurns(into, r.Figures, begin, end, opts.Cutoff, opts.EndExclusive);
    return foldMoreSourceEvents(into, r.Session.events(), begin, end, opts.Cutoff, opts.EndExclusive);
  };
  auto out = std::make_shared<scannedFile>();
  out->SessionID = std::move(r.Session.SessionID);
  out->LastCodexTotal = r.Session.LastCodexTotal;
  out->ParsedAny = (from && from->PrefixParsedAny) || count > 0;
  builtFigures b;
  std::optional<turnCheckpoint> at = std::move(r.Checkpoint);
  if (at && (at->Offset < ResumeMin() || at->Events > count)) at.reset();
  if (at && from && at->Offset == from->At.Offset) {
    // The checkpoint stayed where it was, and so did the turns before it.
    out->Fold = from->Prefix;
    if (!fold(out->Fold, 0, count)) return std::nullopt;
    b.resume = from;
  } else if (at && checkpointBytesBefore(path, *at)) {
    auto point = std::make_shared<resumePoint>();
    if (from) point->Prefix = from->Prefix;
    const bool folded = fold(point->Prefix, 0, at->Events);
    out->Fold = point->Prefix;
    if (!folded || !fold(out->Fold, at->Events, count)) {
      if (from) return std::nullopt;
      // A repeated id across the checkpoint: the whole fold de-duplicates it, and a growth is
      // read whole.
      out->Fold = {};
      fold(out->Fold, 0, count);
    } else {
      point->PrefixParsedAny = (from && from->PrefixParsedAny) || at->Events > 0;
      point->FinishKey = std::move(r.FinishKey);
      point->At = std::move(*at);
      b.resume = std::move(point);
    }
  } else if (from) {
    out->Fold = from->Prefix;
    if (!fold(out->Fold, 0, count)) return std::nullopt;
  } else {
    out->Fold = {};
    fold(out->Fold, 0, count);
  }
  b.value = std::move(out);
  return b;
}

// The figures of the grown file read from the entry's checkpoint; null when that read cannot
// stand for a whole one (the bytes before the checkpoint or its line changed, the new lines
// rewrite what the finish step gave the earlier events, an id may repeat, a read error).
scannedFilePtr ResumeGrown(std::string_view agent, std::string_view path, int64_t size, Time modTime,
                           const resumePtr& from, const agentMetadata& meta, const cachedParseOptions& opts) {
  auto r = resumeTranscriptFile(agent, path, from->At, opts.Cutoff, modTime, meta, opts.Config, opts.Ctx,
                                turnSink::Figures);
  if (!r || r->FinishKey != from->FinishKey) return nullptr;
  auto built = Build(path, *r, from, opts);
  if (!built) return nullptr;
  StoreEntry(agent, path, size, modTime, opts.MetaFingerprint, opts.CfgKey, opts.Cutoff, opts.EndExclusive,
             built->value, std::move(built->resume));
  return built->value;
}

}  // namespace

scannedFilePtr lookupScanCache(std::string_view agent, std::string_view path, int64_t size, Time modTime,
                               std::string_view fingerprint, std::string_view cfgKey, Time cutoff,
                               Time endExclusive) {
  if (!Settled(modTime)) return nullptr;
  const auto key = KeyOf(agent, path);
  auto& c = Parsed();
  std::shared_lock lock(c.mu);
  return UsableLocked(c, key, size, modTime, fingerprint, cfgKey, cutoff, endExclusive);
}

std::vector<scannedFilePtr> lookupScanCacheAll(std::string_view agent, const std::vector<discoveredFile>& files,
                                               std::string_view fingerprint, std::string_view cfgKey, Time cutoff,
                                               Time endExclusive) {
  gLookups.fetch_add(static_cast<int64_t>(files.size()), std::memory_order_relaxed);
  std::vector<scannedFilePtr> out(files.size());
  const Time now = Now();
  parsedCacheKey key = KeyHead(agent);  // one buffer for every file's key
  const size_t head = key.size();
  auto& c = Parsed();
  std::shared_lock lock(c.mu);
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (!Settled(f.ModTime, now)) continue;
    key.resize(head);
    key += platform::CleanPath(f.Path);
    out[i] = UsableLocked(c, key, f.Size, f.ModTime, fingerprint, cfgKey, cutoff, endExclusive);
  }
  return out;
}

void storeScanCache(std::string_view agent, std::string_view path, int64_t size, Time modTime,
                    std::string_view fingerprint, std::string_view cfgKey, Time cutoff, Time endExclusive,
                    scannedFilePtr value) {
  StoreEntry(agent, path, size, modTime, fingerprint, cfgKey, cutoff, endExclusive, std::move(value), nullptr);
}

void setScanCacheBudgetForTest(size_t bytes) { gBudget.store(bytes); }

int64_t scanCacheLookupsForTest() { return gLookups.load(); }

void setResumeMinOffsetForTest(int64_t bytes) { gResumeMin.store(bytes); }

Result<scannedFilePtr> scanTranscriptCached(std::string_view agent, std::string_view path, int64_t size,
                                            Time modTime, const parser::AntigravityMetadata* antigravity,
                                            const cachedParseOptions& opts) {
  if (auto hit = lookupScanCache(agent, path, size, modTime, opts.MetaFingerprint, opts.CfgKey, opts.Cutoff,
                                 opts.EndExclusive)) {
    return hit;
  }
  agentMetadata meta{antigravity, opts.Codex, opts.WorkBuddy};
  const bool resumable = resumableAgent(agent);
  if (resumable) {
    if (auto from = LookupResume(agent, path, size, opts.MetaFingerprint, opts.CfgKey, opts.Cutoff,
                                 opts.EndExclusive)) {
      if (auto grown = ResumeGrown(agent, path, size, modTime, from, meta, opts)) return grown;
    }
  }
  auto r = parseTranscriptFileWithContext(agent, path, opts.Cutoff, modTime, meta, opts.Config, opts.Ctx,
                                          turnSink::Figures);
  if (!r) return Fail(r.error());
  // The turns live only while this file is folded: a scan never holds a whole home's turns.
  if (!resumable) r->Checkpoint.reset();
  auto built = Build(path, *r, nullptr, opts);
  StoreEntry(agent, path, size, modTime, opts.MetaFingerprint, opts.CfgKey, opts.Cutoff, opts.EndExclusive,
             built->value, std::move(built->resume));
  return built->value;
}

// ---- Fingerprints ---------------------------------------------------------------------------

fpBuilder::fpBuilder(Time now) : threshold_(now - kSettle) {}

fpBuilder newFPBuilder(Time now) { return fpBuilder(now); }

void fpBuilder::recordStat(const std::string& path, const std::optional<fileStat>& info) {
  if (!info) {
    lines_.push_back(path + "|missing");
    return;
  }
  if (info->ModTime > threshold_) stable_ = false;
  lines_.push_back(
      fmt::format("{}|{}|{}|{}", path, info->Size, UnixNano(info->ModTime), info->IsDir ? "true" : "false"));
}

void fpBuilder::statPath(const std::string& path) { recordStat(path, StatOf(path)); }

void fpBuilder::statWithWAL(const std::string& path) {
  statPath(path);
  statPath(path + "-wal");
}

std::pair<std::string, bool> fpBuilder::sum() const {
  std::string text;
  for (const auto& l : lines_) {
    text += l;
    text += '\n';
  }
  return {crypto::Sha256Hex(text), stable_};
}

std::string findLatestSQLiteForFP(const std::string& folder, std::string_view prefix) {
  // The metadata loader picks its databases by the same rule, so the fingerprint follows the
  // files it reads.
  return parser::newestVersionedDatabase(folder, prefix);
}

std::vector<std::string> antigravityGeminiRootsForCache(std::string_view userHome, std::string_view customDir) {
  return parser::antigravityGeminiRoots(userHome, {std::string(customDir)});
}

std::string metaCacheKey(std::string_view userHome, std::string_view customDir) {
  std::string home = platform::CleanPath(userHome);
  return home + '\0' + std::string(str::TrimSpace(customDir));
}

std::pair<std::string, bool> computeCodexMetaFingerprint(std::string_view userHome, std::string_view customDir,
                                                         Time now) {
  const std::string home(str::TrimSpace(userHome));
  auto roots = dedupStrings(
      NonBlank({std::string(customDir), home.empty() ? std::string() : platform::JoinPath(home, ".codex")}));
  if (roots.empty()) return {"", false};
  std::string stateDB, historyDB, metaRoot;
  for (const auto& r : roots) {
    if (stateDB.empty()) stateDB = findLatestSQLiteForFP(r, "state_");
    if (historyDB.empty()) historyDB = findLatestSQLiteForFP(r, "thread_history_");
    if (metaRoot.empty() && platform::Exists(platform::JoinPath(r, ".codex-global-state.json"))) metaRoot = r;
  }
  if (metaRoot.empty()) metaRoot = roots.front();
  auto b = newFPBuilder(now);
  b.statPath(platform::JoinPath(metaRoot, ".codex-global-state.json"));
  b.statPath(platform::JoinPath(metaRoot, "session_index.jsonl"));
  if (!stateDB.empty()) b.statWithWAL(stateDB);
  if (!historyDB.empty()) b.statWithWAL(historyDB);
  return b.sum();
}

std::pair<std::string, bool> computeAntigravityMetaFingerprint(std::string_view userHome, std::string_view customDir,
                                                               Time now) {
  const auto roots = antigravityGeminiRootsForCache(userHome, customDir);
  if (roots.empty()) return {"", false};
  auto b = newFPBuilder(now);
  std::string projects;
  for (const auto& r : roots) {
    auto p = platform::JoinPath(platform::JoinPath(r, "config"), "projects");
    if (platform::IsDir(p)) {
      projects = p;
      break;
    }
  }
  if (projects.empty()) projects = platform::JoinPath(platform::JoinPath(roots.front(), "config"), "projects");
  // The .json files of a folder, each with its own information, in name order.
  auto jsonFiles = [&b](const std::string& dir) {
    auto entries = platform::ReadDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (e.is_dir || !str::HasSuffix(e.name, ".json")) continue;
      b.recordStat(platform::JoinPath(dir, e.name), fileStat{e.size, e.mod_time, e.is_dir});
    }
  };
  b.statPath(projects);
  jsonFiles(projects);
  for (const auto& r : roots) {
    for (auto variant : {"antigravity", "antigravity-cli", "antigravity-ide"}) {
      const auto base = platform::JoinPath(r, variant);
      b.statWithWAL(platform::JoinPath(base, "conversation_summaries.db"));
      const auto brain = platform::JoinPath(base, "brain");
      b.statPath(brain);
      auto conversations = platform::ReadDir(brain);
      if (!conversations) continue;
      for (const auto& c : *conversations) {
        auto sub = platform::JoinPath(platform::JoinPath(platform::JoinPath(brain, c.name), ".system_generated"),
                                      "subagents");
        if (!platform::IsDir(sub)) continue;
        b.statPath(sub);
        jsonFiles(sub);
      }
    }
  }
  return b.sum();
}

std::pair<std::string, bool> computeWorkBuddyMetaFingerprint(std::string_view userHome, std::string_view customDir,
                                                             Time now) {
  const std::string home(str::TrimSpace(userHome));
  std::vector<std::string> candidates = {std::string(customDir)};
  if (!home.empty()) {
    for (auto f : {".workbuddy-ai", ".workbuddy", ".codebuddy"}) candidates.push_back(platform::JoinPath(home, f));
  }
  std::vector<std::string> nonBlank;
  for (const auto& c : candidates) {
    if (!str::TrimSpace(c).empty()) nonBlank.emplace_back(str::TrimSpace(c));
  }
  auto roots = dedupStrings(nonBlank);
  if (roots.empty()) return {"", false};
  auto b = newFPBuilder(now);
  for (const auto& r : roots) {
    b.statPath(platform::JoinPath(r, "workspace-display-names.json"));
    b.statWithWAL(platform::JoinPath(r, "workbuddy.db"));
  }
  return b.sum();
}

// ---- Metadata -------------------------------------------------------------------------------

metaLoad<parser::CodexMetadata> loadCodexMetadataCached(std::string_view userHome, std::string_view customDir,
                                                        std::shared_ptr<project::Cache> projCache) {
  return LoadCached<parser::CodexMetadata>(&metaCaches::codex, &computeCodexMetaFingerprint,
                                           &parser::LoadCodexMetadata, userHome, customDir, std::move(projCache));
}

metaLoad<parser::AntigravityMetadata> loadAntigravityMetadataCached(std::string_view userHome,
                                                                    std::string_view customDir,
                                                                    std::shared_ptr<project::Cache> projCache) {
  return LoadCached<parser::AntigravityMetadata>(&metaCaches::antigravity, &computeAntigravityMetaFingerprint,
                                                 &parser::LoadAntigravityMetadata, userHome, customDir,
                                                 std::move(projCache));
}

metaLoad<parser::WorkBuddyMetadata> loadWorkBuddyMetadataCached(std::string_view userHome, std::string_view customDir,
                                                                std::shared_ptr<project::Cache> projCache) {
  return LoadCached<parser::WorkBuddyMetadata>(&metaCaches::workBuddy, &computeWorkBuddyMetaFingerprint,
                                               &parser::LoadWorkBuddyMetadata, userHome, customDir,
                                               std::move(projCache));
}

// ---- For tests ------------------------------------------------------------------------------

cacheSizes cacheSizesForTest() {
  cacheSizes s;
  {
    std::shared_lock lock(Parsed().mu);
    s.Parsed = Parsed().entries.size();
    s.ParsedBytes = Parsed().bytes;
  }
  std::shared_lock lock(Meta().mu);
  s.Codex = Meta().codex.size();
  s.Antigravity = Meta().antigravity.size();
  s.WorkBuddy = Meta().workBuddy.size();
  return s;
}

void resetCachesForTest() {
  forgetListedItems();
  forgetFolderListings();
  {
    std::unique_lock lock(Parsed().mu);
    Parsed().entries.clear();
    Parsed().bytes = 0;
  }
  std::unique_lock lock(Meta().mu);
  Meta().codex.clear();
  Meta().antigravity.clear();
  Meta().workBuddy.clear();
}

}  // namespace tl::sync

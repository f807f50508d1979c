// The local session scan: per agent, the transcripts changed inside the window, parsed through
// the parsed-transcript cache by a small pool, sub-agent sources folded into their root
// session, one item per root. One task per agent; each writes only its own slot.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "config/config.h"
#include "parser/codex_records.h"
#include "parser/fields.h"
#include "parser/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "parser/parser.h"
#include "sync/internal.h"
#include "sync/scan.h"

namespace tl::sync {
namespace {

using idSet = std::set<std::string, std::less<>>;

std::atomic<int> gParseWorkers{0};

bool IsKnownAgent(std::string_view agent) {
  const auto& all = model::AllAgents();
  return std::find(all.begin(), all.end(), agent) != all.end();
}

std::string MetaText(const json::Value& meta, const char* key) {
  if (!meta.is_object()) return "";
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return "";
  return std::string(str::TrimSpace(it->get_ref<const std::string&>()));
}

// ---- The items answer scans keep ----------------------------------------------------------
//
// An answer scan keeps each session's item with what it was made from: the title, each
// source's cached figures (shared and never changed, so the same pointer is the same file
// read for the same fingerprint, identity and window) and path, and the information of each
// source's state file. The settings the items show (policy, identity, window, data home) make
// up the memo's context: when any of them changes every item is merged again. A session with
// a source that is not from the file cache, or with a state file changed within the settle
// time, is not kept.

constexpr auto kStateSettle = std::chrono::seconds(1);

struct stateStamp {
  bool Exists = false;
  bool Settled = true;
  int64_t Size = 0;
  int64_t ModNano = 0;
  bool operator==(const stateStamp& o) const {
    return Exists == o.Exists && Size == o.Size && ModNano == o.ModNano;
  }
};
// The state folder's files by name, read once per answer scan.
using stateStamps = std::unordered_map<std::string, stateStamp>;

// `whole` is set when the stamps hold every file of the folder: it was read, or it does not
// exist (no state file then).
stateStamps ReadStateStamps(const std::optional<std::string>& dir, Time now, bool& whole) {
  stateStamps out;
  whole = false;
  if (!dir) return out;
  auto entries = platform::ReadDir(*dir);
  if (!entries) {
    whole = entries.error().Is(platform::ErrNotExist);
    return out;
  }
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    stateStamp st{true, now - e.mod_time >= kStateSettle, e.size, UnixNano(e.mod_time)};
    out.emplace(e.name, st);
  }
  whole = true;
  return out;
}

struct memoSource {
  scannedFilePtr File;
  std::string Path;
  std::string StateName;  // the name of its state file; blank: it has none
  stateStamp State;
};

struct memoEntry {
  std::string Title;
  std::vector<memoSource> Sources;
  std::shared_ptr<const listedItem> Item;
  uint64_t Seen = 0;   // the memo's scan that last listed it
};

std::string StateFileName(const state::Store* store, std::string_view agent, const rawParsedSource& src) {
  if (store == nullptr) return "";
  auto key = parser::StateKey(src.RawSessionID, src.TranscriptPath);
  if (str::TrimSpace(key).empty()) return "";
  return std::string(platform::BaseName(store->PathFor(std::string(agent), key)));
}

stateStamp StampOf(const stateStamps* states, const std::string& name) {
  if (states == nullptr || name.empty()) return {};
  auto it = states->find(name);
  return it == states->end() ? stateStamp{} : it->second;
}

// The agent's whole previous answer: when its files are the same cache entries (the same
// pointers in the same order, so the same files with the same sizes and times) under the same
// metadata fingerprint and the state files of its sources are unchanged, its items are the
// same, in the same order, and neither grouping nor merging needs to run.
// What a listed file was when its figures were taken: a file found again at the same place of
// the listing with the same path (by its hash and length), size and time, settled then, has the
// same figures, and the file cache is not asked again.
struct listedStamp {
  size_t pathHash = 0;
  size_t pathSize = 0;
  int64_t size = -1;  // -1: not settled when listed, asked again
  int64_t modNano = 0;
};

struct agentListing {
  bool valid = false;
  std::string fingerprint;
  std::vector<scannedFilePtr> files;
  std::vector<listedStamp> stamps;  // of every file
  std::vector<std::pair<std::string, stateStamp>> states;  // of every source with a state file name
  std::vector<std::shared_ptr<const listedItem>> items;
  // How the files were grouped, kept when every source came from a file and each file kept
  // its own source: a file whose entry changed but whose session, parent and path are the same
  // stays in its group, and only its group is merged again.
  bool regroupable = false;
  // Kept in few blocks (a string per file would pin heap pages the scan frees around them).
  std::vector<size_t> pathHashes;         // of every file's path
  std::vector<int32_t> fileGroup;         // every file's item; -1: it gave no source
  std::string rootText;                   // every item's root, one after another
  std::vector<uint32_t> rootEnd;          // item i's root ends at rootText[rootEnd[i]]
  std::vector<uint32_t> groupBegin;       // item i's files: groupFiles[groupBegin[i] .. groupBegin[i + 1])
  std::vector<uint32_t> groupFiles;
  std::vector<uint32_t> stateBegin;       // item i's states: states[stateBegin[i] .. stateBegin[i + 1])
};

struct agentMemo {
  std::mutex mu;  // held for one agent's groups of one scan
  std::string context;
  uint64_t scan = 0;
  std::unordered_map<std::string, memoEntry> byRoot;
  agentListing last;
};

bool StatesAsListed(const agentListing& l, const stateStamps* states) {
  for (const auto& [name, stamp] : l.states) {
    const auto now = StampOf(states, name);
    if (!now.Settled || !(now == stamp)) return false;
  }
  return true;
}

bool SameListing(const agentListing& l, const std::vector<parsedFileOutcome>& outcomes, const std::string& fp,
                 const stateStamps* states) {
  if (!l.valid || l.fingerprint != fp || l.files.size() != outcomes.size()) return false;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].ok || !(outcomes[i].Listed || outcomes[i].Summary == l.files[i])) return false;
  }
  return StatesAsListed(l, states);
}


// Whether the files are those of the kept listing, grouped alike: the same files (by path, in
// the same order), each either the same cache entry or one whose session, parent and whether it
// gives a source at all are as before, and the sources' state files unchanged. `files` are the
// outcomes' figures. `changed` gets the files whose entries changed.
bool SameGrouping(const agentListing& l, const std::vector<parsedFileOutcome>& outcomes,
                  const std::vector<scannedFilePtr>& files, const std::string& fp, const stateStamps* states,
                  std::vector<uint32_t>& changed) {
  if (!l.valid || !l.regroupable || l.fingerprint != fp || l.files.size() != outcomes.size() ||
      files.size() != outcomes.size()) {
    return false;
  }
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const auto& o = outcomes[i];
    if (!o.ok || !files[i]) return false;
    if (o.Listed || files[i] == l.files[i]) continue;
    if (!l.files[i]) return false;
    const auto& was = *l.files[i];
    const auto& now = *files[i];
    if (std::hash<std::string_view>{}(o.File.Path) != l.pathHashes[i] || o.File.Path.empty() || o.File.Size <= 0 || now.SessionID != was.SessionID ||
        now.Fold.ParentID != was.Fold.ParentID || (now.Fold.RawCount == 0) != (was.Fold.RawCount == 0) ||
        now.ParsedAny != was.ParsedAny) {
      return false;
    }
    changed.push_back(static_cast<uint32_t>(i));
  }
  for (const auto& [name, stamp] : l.states) {
    const auto now = StampOf(states, name);
    if (!now.Settled || !(now == stamp)) return false;
  }
  return true;
}

std::mutex gMemosMu;
std::map<std::string, std::unique_ptr<agentMemo>, std::less<>> gMemos;  // by agent
std::atomic<int> gMerged{0}, gKept{0};
std::atomic<bool> gMergedSinceRelease{false};

agentMemo& MemoFor(const std::string& agent) {
  std::lock_guard lk(gMemosMu);
  auto& m = gMemos[agent];
  if (!m) m = std::make_unique<agentMemo>();
  return *m;
}

// What one agent's task shares with the others: read-only for the whole scan.
struct agentScanInput {
  std::string agent;
  std::string userHome;
  const state::Store* store = nullptr;
  scanParseContext* ctx = nullptr;
  std::string cfgKey;
  const idSet* ids = nullptr;  // null: no filter
  const ScanOptions* opts = nullptr;
  scanWindow window;
  const policy::Policy* pol = nullptr;
  bool listing = false;
  bool answer = false;  // keep and reuse the items (no ids)
  const stateStamps* states = nullptr;
  // The state folder as `states` saw it, when they hold all of it: a state file it does not
  // name is not looked for.
  const stateFilePresent* statePresent = nullptr;
  const std::string* memoContext = nullptr;
  // When set, kept items go here instead of into the returned sessions: an answer scan wants
  // only their pointers, and a session record per item is two dozen members to make and free.
  std::vector<std::shared_ptr<const listedItem>>* keptOut = nullptr;
};

struct poolInput {
  std::string agent;
  cachedParseOptions parse;
  const parser::AntigravityMetadata* antigravity = nullptr;
  bool listing = false;
};

// The listing's items as this scan's answer (into `keptOut` when given).
std::vector<scannedSession> KeptItems(const agentListing& l,
                                      std::vector<std::shared_ptr<const listedItem>>* keptOut = nullptr) {
  if (keptOut != nullptr) {
    *keptOut = l.items;
    gKept.fetch_add(static_cast<int>(l.items.size()), std::memory_order_relaxed);
    return {};
  }
  std::vector<scannedSession> out(l.items.size());
  for (size_t i = 0; i < out.size(); ++i) out[i].Listed = l.items[i];
  gKept.fetch_add(static_cast<int>(out.size()), std::memory_order_relaxed);
  return out;
}

bool AsListed(const listedStamp& st, const discoveredFile& f) {
  return st.size >= 0 && st.size == f.Size && st.modNano == UnixNano(f.ModTime) && st.pathSize == f.Path.size() &&
         st.pathHash == std::hash<std::string_view>{}(f.Path);
}

// Every file found is the listing's, in its place and as it was: the listing's figures stand
// for all of them.
bool AllAsListed(const agentListing& l, const std::vector<discoveredFile>& found, const std::string& fp) {
  if (!l.valid || l.fingerprint != fp || l.stamps.size() != found.size() || l.files.size() != found.size()) {
    return false;
  }
  for (size_t i = 0; i < found.size(); ++i) {
    if (!AsListed(l.stamps[i], found[i])) return false;
  }
  return true;
}

listedStamp StampOfFile(const discoveredFile& f, Time now) {
  listedStamp st;
  st.pathHash = std::hash<std::string_view>{}(f.Path);
  st.pathSize = f.Path.size();
  // As the file cache: a file changed within the last second may still be being written.
  if (f.ModTime != Time{} && now - f.ModTime >= kStateSettle) st.size = f.Size;
  st.modNano = UnixNano(f.ModTime);
  return st;
}

// `kept`: the agent's listing of the previous scan, whose figures stand for the files found
// again as they were.
std::vector<parsedFileOutcome> parseFilesInParallel(std::vector<discoveredFile> found, const poolInput& in,
                                                    agentListing* kept = nullptr) {
  std::vector<parsedFileOutcome> out(found.size());
  // A listing takes what the cache holds first, in this task: a re-scan of an unchanged home
  // hits for every file and starts no parse task at all.
  std::vector<size_t> files;  // the places still to read
  files.reserve(found.size());
  if (in.listing && kept != nullptr && kept->valid && kept->fingerprint == in.parse.MetaFingerprint &&
      kept->stamps.size() == kept->files.size()) {
    std::vector<discoveredFile> asked;
    std::vector<size_t> place;
    for (size_t i = 0; i < found.size(); ++i) {
      const auto& f = found[i];
      if (i < kept->stamps.size()) {
        // Moved, not copied: a shared count touched per file of thousands costs a cache miss each.
        if (AsListed(kept->stamps[i], f) && kept->files[i]) {
          out[i].Summary = std::move(kept->files[i]);
          out[i].ok = true;
          out[i].Listed = true;
          continue;
        }
      }
      asked.push_back(f);
      place.push_back(i);
    }
    auto hits = lookupScanCacheAll(in.agent, asked, in.parse.MetaFingerprint, in.parse.CfgKey, in.parse.Cutoff,
                                   in.parse.EndExclusive);
    for (size_t k = 0; k < asked.size(); ++k) {
      if (hits[k]) {
        out[place[k]].Summary = std::move(hits[k]);
        out[place[k]].ok = true;
      } else {
        files.push_back(place[k]);
      }
    }
  } else if (in.listing) {
    auto hits = lookupScanCacheAll(in.agent, found, in.parse.MetaFingerprint, in.parse.CfgKey, in.parse.Cutoff,
                                   in.parse.EndExclusive);
    for (size_t i = 0; i < found.size(); ++i) {
      if (hits[i]) {
        out[i].Summary = std::move(hits[i]);
        out[i].ok = true;
      } else {
        files.push_back(i);
      }
    }
  } else {
    for (size_t i = 0; i < found.size(); ++i) files.push_back(i);
  }
  for (size_t i = 0; i < found.size(); ++i) out[i].File = std::move(found[i]);
  auto parseOne = [&](size_t k) {
    const size_t i = files[k];
    const auto& f = out[i].File;
    if (in.listing) {
      auto r = scanTranscriptCached(in.agent, f.Path, f.Size, f.ModTime, in.antigravity, in.parse);
      if (r) {
        out[i].Summary = std::move(*r);
        out[i].ok = true;
      }
      return;
    }
    agentMetadata meta{in.antigravity, in.parse.Codex, in.parse.WorkBuddy};
    auto r = parseTranscriptFileWithContext(in.agent, f.Path, in.parse.Cutoff, f.ModTime, meta, in.parse.Config,
                                            in.parse.Ctx);
    if (r) {
      out[i].Result = std::make_unique<parsedFileResult>(std::move(*r));
      out[i].ok = true;
    }
  };
  if (files.empty()) return out;
  if (files.size() == 1) {
    parseOne(0);
    return out;
  }
  size_t width = static_cast<size_t>(gParseWorkers.load());
  if (width == 0) {
    const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    width = std::max<size_t>(2, std::min<size_t>(cpus, 6));
  }
  const size_t workers = std::min(files.size(), width);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) parseOne(i);
    });
  }
  for (auto& t : pool) t.join();
  return out;
}

std::vector<discoveredFile> discoverTargetedAntigravityFiles(const agentScanInput& in,
                                                             const parser::AntigravityMetadata* meta) {
  idSet wanted(in.ids->begin(), in.ids->end());
  if (meta) {
    for (const auto& [id, conv] : meta->Conversations) {
      if (in.ids->contains(meta->ResolveRootConversationID(id))) wanted.insert(id);
    }
  }
  std::set<std::string> seen;
  std::vector<discoveredFile> out;
  for (const auto& root : antigravityBrainRoots(in.userHome, &in.pol->AgentOverrides)) {
    for (const auto& id : wanted) {
      // An id from a session key is outside input: only a plain name may become a folder.
      if (!parser::isSafePathID(id)) continue;
      auto path = platform::JoinPath(
          platform::JoinPath(platform::JoinPath(platform::JoinPath(root, id), ".system_generated"), "logs"),
          "transcript.jsonl");
      if (seen.contains(path)) continue;
      auto st = platform::Stat(path);
      if (!st || st->is_dir || st->size < kMinTranscriptBytes || st->size > kMaxTranscriptBytes) continue;
      if (st->mod_time < in.window.cutoff) continue;
      seen.insert(path);
      out.push_back({path, st->size, st->mod_time});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

std::vector<discoveredFile> filterCodexFilesForTargets(const std::vector<discoveredFile>& files,
                                                       const agentScanInput& in, const parser::CodexMetadata* meta,
                                                       const std::string& fingerprint) {
  std::vector<discoveredFile> out;
  for (const auto& f : files) {
    std::string id, parent;
    if (auto hit = lookupScanCache(in.agent, f.Path, f.Size, f.ModTime, fingerprint, in.cfgKey, in.window.cutoff,
                                   in.window.endExclusive)) {
      id = std::string(str::TrimSpace(hit->SessionID));
      parent = hit->Fold.ParentID;
    } else {
      std::tie(id, parent) = peekCodexSessionHeader(f.Path);
    }
    parentMap pm;
    if (!id.empty() && !parent.empty()) pm[id] = parent;
    auto root = resolveRootSessionID(in.agent, id, nullptr, meta, pm);
    if (in.ids->contains(id) || in.ids->contains(root)) out.push_back(f);
  }
  return out;
}

// The folds of a group add up only while no event id repeats across its sources: then the
// group's transcripts are read again for their events (their figures stay cached).
void reloadEventsWhenFoldsOverlap(std::vector<rawParsedSource>& group, const poolInput& in) {
  std::vector<const sourceFold*> folds;
  for (const auto& src : group) {
    if (src.Summary) folds.push_back(&src.Summary->Fold);
  }
  if (!foldsShareEventIDs(folds)) return;
  agentMetadata meta{in.antigravity, in.parse.Codex, in.parse.WorkBuddy};
  for (auto& src : group) {
    if (src.Summary && src.Events.empty() && src.FileSize > 0) {
      Time modTime{};
      if (auto st = platform::Stat(src.TranscriptPath)) modTime = st->mod_time;
      auto r = parseTranscriptFileWithContext(in.agent, src.TranscriptPath, in.parse.Cutoff, modTime, meta,
                                              in.parse.Config, in.parse.Ctx);
      if (r) src.Events = filterEventsByWindow(r->Session.events(), in.parse.Cutoff, in.parse.EndExclusive);
    }
    src.Summary = nullptr;
  }
}

std::vector<scannedSession> scanAgentSessions(const agentScanInput& in) {
  const auto& agent = in.agent;
  const std::string customDir = customAgentConfigDir(&in.pol->AgentOverrides, agent);
  auto projCache = in.ctx ? in.ctx->projCache : nullptr;
  std::optional<parser::CodexMetadata> codex;
  std::optional<parser::AntigravityMetadata> antigravity;
  std::optional<parser::WorkBuddyMetadata> workbuddy;
  std::string fingerprint;
  bool metaStable = true;  // an agent without metadata has nothing that could move
  if (agent == model::AgentCodex) {
    auto m = loadCodexMetadataCached(in.userHome, customDir, projCache);
    codex = std::move(m.Meta);
    fingerprint = std::move(m.Fingerprint);
    metaStable = m.Stable;
  } else if (agent == model::AgentAntigravity) {
    auto m = loadAntigravityMetadataCached(in.userHome, customDir, projCache);
    antigravity = std::move(m.Meta);
    fingerprint = std::move(m.Fingerprint);
    metaStable = m.Stable;
  } else if (agent == model::AgentWorkBuddy) {
    auto m = loadWorkBuddyMetadataCached(in.userHome, customDir, projCache);
    workbuddy = std::move(m.Meta);
    fingerprint = std::move(m.Fingerprint);
    metaStable = m.Stable;
  }
  const auto* codexMeta = codex ? &*codex : nullptr;
  const auto* agMeta = antigravity ? &*antigravity : nullptr;

  poolInput pool;
  pool.agent = agent;
  pool.parse.Config = in.opts->Config;
  pool.parse.CfgKey = in.cfgKey;
  pool.parse.Cutoff = in.window.cutoff;
  pool.parse.EndExclusive = in.window.endExclusive;
  pool.listing = in.listing;
  pool.parse.MetaFingerprint = fingerprint;
  pool.parse.WorkBuddy = workbuddy ? &*workbuddy : nullptr;
  pool.parse.Codex = codexMeta;
  pool.parse.Ctx = in.ctx;
  pool.antigravity = agMeta;

  auto discover = [&] {
    return discoverTranscriptFileInfosWithOverrides(in.userHome, agent, in.window.cutoff, &in.pol->AgentOverrides);
  };
  agentMemo* memo = in.answer && in.ids == nullptr ? &MemoFor(agent) : nullptr;
  std::unique_lock<std::mutex> memoLock;
  if (memo) {
    memoLock = std::unique_lock(memo->mu);
    if (memo->context != *in.memoContext) {
      memo->byRoot.clear();
      memo->last = {};
      memo->context = *in.memoContext;
    }
  }
  // Taken before any file is looked at: a file settled by then is settled for the cache too.
  const Time listedAt = Now();
  std::vector<parsedFileOutcome> outcomes;
  if (in.ids == nullptr) {
    auto found = discover();
    if (memo && AllAsListed(memo->last, found, fingerprint) && StatesAsListed(memo->last, in.states)) {
      ++memo->scan;
      return KeptItems(memo->last, in.keptOut);
    }
    outcomes = parseFilesInParallel(std::move(found), pool, memo ? &memo->last : nullptr);
  } else if (agent == model::AgentAntigravity) {
    auto files = discoverTargetedAntigravityFiles(in, agMeta);
    if (files.empty()) files = discover();
    outcomes = parseFilesInParallel(std::move(files), pool);
  } else if (agent == model::AgentCodex) {
    outcomes = parseFilesInParallel(filterCodexFilesForTargets(discover(), in, codexMeta, fingerprint), pool);
  } else {
    std::vector<discoveredFile> preferred, others;
    for (auto& f : discover()) (in.ids->contains(fileStem(f.Path)) ? preferred : others).push_back(std::move(f));
    bool all = !preferred.empty();
    outcomes = parseFilesInParallel(std::move(preferred), pool);
    idSet found;
    for (const auto& o : outcomes) {
      if (o.ok) found.insert(o.Summary ? o.Summary->SessionID : o.Result->Session.SessionID);
    }
    for (const auto& id : *in.ids) all = all && found.contains(id);
    if (!all) {
      auto more = parseFilesInParallel(std::move(others), pool);
      for (auto& o : more) outcomes.push_back(std::move(o));
    }
  }

  if (memo) {
    ++memo->scan;
    if (SameListing(memo->last, outcomes, fingerprint, in.states)) {
      for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].Listed) memo->last.files[i] = std::move(outcomes[i].Summary);
      }
      return KeptItems(memo->last, in.keptOut);
    }
    gMergedSinceRelease.store(true);
  }
  // Whether this answer can stand for the agent's next one: every file from the cache.
  // Metadata written within the last second may change again under the same fingerprint; its
  // titles and parents are then looked at again on the next scan.
  bool wholeStorable = memo != nullptr && metaStable;
  for (const auto& o : outcomes) wholeStorable = wholeStorable && o.ok && o.Summary;
  agentListing listing;
  if (wholeStorable) {
    listing.fingerprint = fingerprint;
    listing.files.reserve(outcomes.size());
    listing.stamps.reserve(outcomes.size());
    // The outcomes' figures move here; from now on they are read from the listing.
    for (auto& o : outcomes) {
      listing.files.push_back(std::move(o.Summary));
      // A file found as listed kept its place, path, size and time: its stamp stands.
      const size_t i = listing.stamps.size();
      if (o.Listed && i < memo->last.stamps.size()) {
        listing.stamps.push_back(memo->last.stamps[i]);
      } else {
        listing.stamps.push_back(StampOfFile(o.File, listedAt));
      }
    }
  }
  const bool figuresInListing = wholeStorable;

  // One root's item in the memo's answer: the kept one when its sources are as kept, else
  // merged again (and kept when it can be).
  auto listRoot = [&](const std::string& root, std::vector<rawParsedSource>& group) -> scannedSession {
    auto title = lookupRootTitle(agent, root, agMeta, codexMeta);
    memoEntry* kept = nullptr;
    if (auto it = memo->byRoot.find(root); it != memo->byRoot.end()) kept = &it->second;
    bool same = kept && kept->Title == title && kept->Sources.size() == group.size();
    // Mostly every source is as kept: checked in place before anything is copied.
    bool allKept = same;
    for (size_t i = 0; i < group.size() && allKept; ++i) {
      const auto& src = group[i];
      const auto& was = kept->Sources[i];
      if (!src.Summary || was.File != src.Summary || was.Path != src.TranscriptPath) {
        allKept = false;
        break;
      }
      const auto now = StampOf(in.states, was.StateName);
      allKept = now.Settled && now == was.State;
    }
    bool storable = true;
    std::vector<memoSource> made;
    if (!allKept) made.reserve(group.size());
    for (size_t i = 0; i < group.size() && storable && !allKept; ++i) {
      const auto& src = group[i];
      if (!src.Summary) {
        storable = false;
        break;
      }
      memoSource m{src.Summary, src.TranscriptPath, "", {}};
      const bool sameFile = same && kept->Sources[i].File == src.Summary && kept->Sources[i].Path == src.TranscriptPath;
      // The state file's name is a digest of the session and path: made once per file.
      m.StateName = sameFile ? kept->Sources[i].StateName : StateFileName(in.store, agent, src);
      m.State = StampOf(in.states, m.StateName);
      storable = m.State.Settled;
      same = sameFile && m.State == kept->Sources[i].State;
      made.push_back(std::move(m));
    }
    if (allKept || (same && storable)) {
      kept->Seen = memo->scan;
      if (wholeStorable) {
        for (const auto& m : kept->Sources) {
          if (!m.StateName.empty()) listing.states.emplace_back(m.StateName, m.State);
        }
        listing.items.push_back(kept->Item);
      }
      scannedSession s;
      s.Listed = kept->Item;
      gKept.fetch_add(1, std::memory_order_relaxed);
      return s;
    }
    reloadEventsWhenFoldsOverlap(group, pool);
    auto merged = mergeSessionGroup(agent, root, title, std::move(group), in.store, *in.pol, in.statePresent);
    gMerged.fetch_add(1, std::memory_order_relaxed);
    gMergedSinceRelease.store(true);
    scannedSession s;
    s.Listed = std::make_shared<const listedItem>(makeListedItem(merged.Item));
    wholeStorable = wholeStorable && storable;
    if (wholeStorable) {
      for (const auto& m : made) {
        if (!m.StateName.empty()) listing.states.emplace_back(m.StateName, m.State);
      }
      listing.items.push_back(s.Listed);
    }
    if (storable) {
      auto& e = memo->byRoot[root];
      e.Title = std::move(title);
      e.Sources = std::move(made);
      e.Item = s.Listed;
      e.Seen = memo->scan;
    } else if (kept) {
      memo->byRoot.erase(root);
    }
    return s;
  };

  if (memo) {
    std::vector<uint32_t> changed;
    if (metaStable && wholeStorable && SameGrouping(memo->last, outcomes, listing.files, fingerprint, in.states, changed)) {
      // The files are grouped as before: the kept groups' items stand, the changed files'
      // groups are merged again, in the kept order.
      agentListing prev = std::move(memo->last);
      memo->last = {};
      std::vector<char> redo(prev.items.size(), 0);
      for (auto f : changed) {
        if (prev.fileGroup[f] >= 0) redo[static_cast<size_t>(prev.fileGroup[f])] = 1;
      }
      listing.regroupable = true;
      listing.pathHashes = std::move(prev.pathHashes);
      listing.fileGroup = std::move(prev.fileGroup);
      listing.rootText = std::move(prev.rootText);
      listing.rootEnd = std::move(prev.rootEnd);
      listing.groupBegin = std::move(prev.groupBegin);
      listing.groupFiles = std::move(prev.groupFiles);
      listing.items.reserve(prev.items.size());
      listing.states.reserve(prev.states.size());
      listing.stateBegin.reserve(prev.items.size() + 1);
      // An answer scan takes the items alone: a session record per item is two dozen members.
      std::vector<scannedSession> out(in.keptOut ? 0 : prev.items.size());
      if (in.keptOut) in.keptOut->assign(prev.items.size(), nullptr);
      auto place = [&](size_t g) -> std::shared_ptr<const listedItem>& {
        return in.keptOut ? (*in.keptOut)[g] : out[g].Listed;
      };
      int keptItems = 0;
      for (size_t g = 0; g < prev.items.size(); ++g) {
        listing.stateBegin.push_back(static_cast<uint32_t>(listing.states.size()));
        if (!redo[g]) {
          for (auto k = prev.stateBegin[g]; k < prev.stateBegin[g + 1]; ++k) {
            listing.states.push_back(std::move(prev.states[k]));
          }
          listing.items.push_back(prev.items[g]);
          place(g) = std::move(prev.items[g]);
          ++keptItems;
          continue;
        }
        std::vector<rawParsedSource> group;
        for (auto k = listing.groupBegin[g]; k < listing.groupBegin[g + 1]; ++k) {
          const auto& o = outcomes[listing.groupFiles[k]];
          const auto& sum = listing.files[listing.groupFiles[k]];
          rawParsedSource src{agent, std::string(str::TrimSpace(sum->SessionID)), o.File.Path, o.File.Size,
                              {}, sum->LastCodexTotal, nullptr};
          if (str::TrimSpace(src.TranscriptPath).empty()) src.TranscriptPath = sum->Fold.MetaTranscriptPath;
          src.Summary = sum;
          group.push_back(std::move(src));
        }
        const uint32_t from = g == 0 ? 0 : listing.rootEnd[g - 1];
        const std::string root = listing.rootText.substr(from, listing.rootEnd[g] - from);
        if (in.keptOut) {
          place(g) = listRoot(root, group).Listed;
        } else {
          out[g] = listRoot(root, group);
        }
      }
      listing.stateBegin.push_back(static_cast<uint32_t>(listing.states.size()));
      gKept.fetch_add(keptItems, std::memory_order_relaxed);
      if (wholeStorable) {
        listing.valid = true;
        memo->last = std::move(listing);
      }
      return out;
    }
    memo->last = {};
  }

  std::vector<rawParsedSource> sources;
  parentMap parents;
  auto collect = [&](std::string_view rawID, const std::vector<model::Event>& events,
                     const std::optional<model::TokenUsage>& total, std::string path, int64_t size) {
    auto evs = filterEventsByWindow(events, in.window.cutoff, in.window.endExclusive);
    std::string id(str::TrimSpace(rawID));
    if (id.empty() || evs.empty()) return;
    if (str::TrimSpace(path).empty()) path = MetaText(evs.front().RawMeta, "transcript_path");
    auto parent = extractParentSessionIDFromEvents(evs);
    if (!parent.empty() && parent != id && !parents.contains(id)) parents[id] = parent;
    sources.push_back({agent, id, std::move(path), size, std::move(evs), total, nullptr});
  };
  // A listed file's figures are already narrowed to the window.
  auto collectSummary = [&](scannedFilePtr sum, std::string path, int64_t size) {
    std::string id(str::TrimSpace(sum->SessionID));
    if (id.empty() || sum->Fold.RawCount == 0) return;
    if (str::TrimSpace(path).empty()) path = sum->Fold.MetaTranscriptPath;
    const auto& parent = sum->Fold.ParentID;
    if (!parent.empty() && parent != id && !parents.contains(id)) parents[id] = parent;
    rawParsedSource src{agent, id, std::move(path), size, {}, sum->LastCodexTotal, nullptr};
    src.Summary = std::move(sum);
    sources.push_back(std::move(src));
  };
  // Whether this grouping can be kept for a later scan whose files are grouped alike: every
  // source from a file (a database's sessions are those no rollout covers: with the same
  // files, sessions and metadata there are again none).
  bool regroupable = wholeStorable;
  std::vector<uint32_t> srcFile;  // every source's file while regroupable
  if (regroupable) {
    listing.pathHashes.reserve(outcomes.size());
    for (const auto& o : outcomes) listing.pathHashes.push_back(std::hash<std::string_view>{}(o.File.Path));
    srcFile.reserve(outcomes.size());
  }
  idSet covered;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    auto& o = outcomes[i];
    if (!o.ok) continue;
    // A kept listing holds the figures (the outcomes gave them up to it).
    scannedFilePtr sum = figuresInListing ? listing.files[i] : std::move(o.Summary);
    if (sum) {
      // Whether the rollout had events at all, inside the window or not, as the events would tell.
      const bool any = sum->ParsedAny;
      if (agent == model::AgentCodex && !str::TrimSpace(sum->SessionID).empty() && any) {
        covered.insert(sum->SessionID);
      }
      const size_t before = sources.size();
      collectSummary(std::move(sum), o.File.Path, o.File.Size);
      if (regroupable && sources.size() > before) srcFile.push_back(static_cast<uint32_t>(i));
      continue;
    }
    if (!o.Result) continue;
    const auto& s = o.Result->Session;
    collect(s.SessionID, s.events(), s.LastCodexTotal, o.File.Path, o.File.Size);
    if (agent == model::AgentCodex && !str::TrimSpace(s.SessionID).empty() && !s.events().empty()) {
      covered.insert(s.SessionID);
    }
    o.Result.reset();
  }
  outcomes.clear();
  if (agent == model::AgentCodex && codexMeta) {
    static const idSet kNone;
    for (const auto& s : backfillCodexFromSQLiteFiltered(codexMeta, covered, in.window.cutoff,
                                                         in.ids ? *in.ids : kNone, in.opts->Config)) {
      std::string path = s.events().empty() ? "" : MetaText(s.events().front().RawMeta, "transcript_path");
      const size_t before = sources.size();
      collect(s.SessionID, s.events(), s.LastCodexTotal, path, 0);
      if (in.listing && sources.size() > before) {
        // A database's session is folded on the spot (it is not cached); its events stay for
        // the rare merge that needs them.
        auto sum = std::make_shared<scannedFile>();
        sum->SessionID = sources.back().RawSessionID;
        sum->LastCodexTotal = sources.back().LastCodexTotal;
        sum->ParsedAny = true;
        sum->Fold = foldSourceEvents(sources.back().Events);
        sources.back().Summary = std::move(sum);
      }
    }
  }
  std::vector<const scannedFile*> undeduplicated;
  regroupable = regroupable && srcFile.size() == sources.size();
  if (regroupable) {
    undeduplicated.reserve(sources.size());
    for (const auto& src : sources) {
      undeduplicated.push_back(src.Summary.get());
      // An empty file yields to any other source of its session: not kept.
      regroupable = regroupable && src.FileSize > 0;
    }
  }
  sources = deduplicateRawSources(std::move(sources));
  if (regroupable) {
    // Kept only when no source was dropped: then every file keeps its own source, in an order
    // that follows from the files' order and session ids alone (a sub-agent's transcript that
    // carries its parent's id moves next to the parent's).
    regroupable = sources.size() == undeduplicated.size();
    bool inPlace = regroupable;
    for (size_t k = 0; k < sources.size() && inPlace; ++k) inPlace = sources[k].Summary.get() == undeduplicated[k];
    if (regroupable && !inPlace) {
      std::unordered_map<const scannedFile*, uint32_t> fileOf;
      fileOf.reserve(undeduplicated.size());
      for (size_t k = 0; k < undeduplicated.size(); ++k) fileOf.emplace(undeduplicated[k], srcFile[k]);
      regroupable = fileOf.size() == undeduplicated.size();
      for (size_t k = 0; k < sources.size() && regroupable; ++k) {
        auto it = fileOf.find(sources[k].Summary.get());
        regroupable = it != fileOf.end();
        if (regroupable) srcFile[k] = it->second;
      }
    }
  }

  std::vector<std::string> rootOrder;
  std::unordered_map<std::string, size_t> groupOf;  // root -> its place in rootOrder
  std::vector<std::vector<rawParsedSource>> groups;
  std::vector<std::vector<uint32_t>> groupFiles;  // while regroupable
  for (size_t k = 0; k < sources.size(); ++k) {
    auto& src = sources[k];
    auto root = resolveRootSessionID(agent, src.RawSessionID, agMeta, codexMeta, parents);
    if (root.empty()) root = src.RawSessionID;
    if (in.ids && !in.ids->contains(root)) continue;
    auto [it, added] = groupOf.try_emplace(root, groups.size());
    if (added) {
      rootOrder.push_back(root);
      groups.emplace_back();
      if (regroupable) groupFiles.emplace_back();
    }
    groups[it->second].push_back(std::move(src));
    if (regroupable) groupFiles[it->second].push_back(srcFile[k]);
  }
  std::vector<scannedSession> out;
  out.reserve(rootOrder.size());
  if (regroupable) {
    listing.fileGroup.assign(listing.files.size(), -1);
    listing.groupBegin.reserve(rootOrder.size() + 1);
    listing.stateBegin.reserve(rootOrder.size() + 1);
  }
  for (size_t g = 0; g < rootOrder.size(); ++g) {
    const auto& root = rootOrder[g];
    auto& group = groups[g];
    if (!memo) {
      auto title = lookupRootTitle(agent, root, agMeta, codexMeta);
      if (in.listing) reloadEventsWhenFoldsOverlap(group, pool);
      out.push_back(mergeSessionGroup(agent, root, title, std::move(group), in.store, *in.pol, in.statePresent));
      continue;
    }
    if (regroupable) {
      listing.groupBegin.push_back(static_cast<uint32_t>(listing.groupFiles.size()));
      for (auto f : groupFiles[g]) {
        listing.fileGroup[f] = static_cast<int32_t>(g);
        listing.groupFiles.push_back(f);
      }
      listing.stateBegin.push_back(static_cast<uint32_t>(listing.states.size()));
    }
    if (in.keptOut) {
      in.keptOut->push_back(listRoot(root, group).Listed);
    } else {
      out.push_back(listRoot(root, group));
    }
  }
  if (regroupable) {
    listing.groupBegin.push_back(static_cast<uint32_t>(listing.groupFiles.size()));
    listing.stateBegin.push_back(static_cast<uint32_t>(listing.states.size()));
    size_t text = 0;
    for (const auto& r : rootOrder) text += r.size();
    listing.rootText.reserve(text);
    listing.rootEnd.reserve(rootOrder.size());
    for (const auto& r : rootOrder) {
      listing.rootText += r;
      listing.rootEnd.push_back(static_cast<uint32_t>(listing.rootText.size()));
    }
    listing.regroupable = true;
  }
  if (memo) {
    // Sessions this scan did not list are gone from the memo (and their figures with them).
    std::erase_if(memo->byRoot, [&](const auto& kv) { return kv.second.Seen != memo->scan; });
    if (wholeStorable) {
      listing.valid = true;
      memo->last = std::move(listing);
    }
  }
  return out;
}

std::string HomeOf(const ScanOptions& opts, std::optional<Error>& err) {
  std::string h(str::TrimSpace(opts.UserHome));
  if (h.empty()) {
    auto sys = platform::UserHomeDir();
    if (!sys) {
      err = sys.error();
      return "";
    }
    h = std::string(str::TrimSpace(*sys));
  }
  return platform::CleanPath(h);
}

}  // namespace

void setParseWorkersForTest(int workers) { gParseWorkers.store(std::max(0, workers)); }

std::string configCacheKey(const config::Config& cfg) {
  const auto& e = cfg.Employee_;
  const std::string sep(1, '\0');
  return cfg.Org + sep + e.ID + sep + e.Name + sep + e.Email + sep + e.Department + sep + e.Org;
}

std::optional<sessionTargets> buildFilterSessionTargets(const std::vector<std::string>& keys) {
  sessionTargets t;
  bool any = false;
  for (const auto& raw : keys) {
    auto key = str::TrimSpace(raw);
    if (key.empty()) continue;
    auto colon = key.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string agent(str::TrimSpace(key.substr(0, colon)));
    std::string id(str::TrimSpace(key.substr(colon + 1)));
    if (id.empty() || !IsKnownAgent(agent)) return std::nullopt;
    t[agent].insert(id);
    any = true;
  }
  if (!any) return std::nullopt;
  return t;
}

std::string extractParentSessionIDFromEvents(const std::vector<model::Event>& events) {
  for (const auto& ev : events) {
    auto p = MetaText(ev.RawMeta, "parent_conversation_id");
    if (p.empty()) p = MetaText(ev.RawMeta, "parent_thread_id");
    if (!p.empty()) return p;
  }
  return "";
}

std::string resolveRootSessionID(std::string_view agent, std::string_view id,
                                 const parser::AntigravityMetadata* antigravity, const parser::CodexMetadata* codex,
                                 const parentMap& parents) {
  std::string cur(str::TrimSpace(id));
  if (cur.empty()) return cur;
  std::set<std::string> visited;  // filled once a parent is found: most sessions have none
  for (int step = 0; step < 8; ++step) {
    std::string parent;
    if (agent == model::AgentCodex && codex) {
      if (auto it = codex->Threads.find(cur); it != codex->Threads.end()) {
        parent = std::string(str::TrimSpace(it->second.ParentThreadID));
      }
      if (parent.empty()) {
        if (auto it = codex->ParentByChild.find(cur); it != codex->ParentByChild.end()) {
          parent = std::string(str::TrimSpace(it->second));
        }
      }
    } else if (agent == model::AgentAntigravity && antigravity) {
      if (auto it = antigravity->Conversations.find(cur); it != antigravity->Conversations.end()) {
        parent = std::string(str::TrimSpace(it->second.ParentConversationID));
      }
    }
    if (parent.empty()) {
      if (auto it = parents.find(cur); it != parents.end()) parent = std::string(str::TrimSpace(it->second));
    }
    if (parent.empty()) break;
    if (visited.empty()) visited.insert(cur);
    if (!visited.insert(parent).second) break;
    cur = parent;
  }
  return cur;
}

std::vector<rawParsedSource> deduplicateRawSources(std::vector<rawParsedSource> sources) {
  if (sources.size() < 2) return sources;
  {
    // Mostly no id repeats: then every source stays, in its place.
    std::unordered_set<std::string_view> ids;
    ids.reserve(sources.size());
    bool repeats = false;
    for (const auto& src : sources) {
      if (!ids.insert(src.RawSessionID).second) {
        repeats = true;
        break;
      }
    }
    if (!repeats) return sources;
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<rawParsedSource>, std::less<>> buckets;
  for (auto& src : sources) {
    auto [it, added] = buckets.try_emplace(src.RawSessionID);
    if (added) order.push_back(src.RawSessionID);
    auto& bucket = it->second;
    bool matched = false;
    for (auto& entry : bucket) {
      if (entry.FileSize == 0 && src.FileSize > 0) {
        entry = std::move(src);
        matched = true;
        break;
      }
      if (entry.FileSize > 0 && src.FileSize == 0) {
        matched = true;
        break;
      }
      const bool same = (entry.FileSize == 0 && src.FileSize == 0) ||
                        (!str::TrimSpace(entry.TranscriptPath).empty() && entry.TranscriptPath == src.TranscriptPath);
      if (same) {
        if (src.EventCount() > entry.EventCount()) entry = std::move(src);
        matched = true;
        break;
      }
    }
    if (!matched) bucket.push_back(std::move(src));
  }
  std::vector<rawParsedSource> out;
  for (const auto& id : order) {
    for (auto& s : buckets[id]) out.push_back(std::move(s));
  }
  return out;
}

std::string lookupRootTitle(std::string_view agent, std::string_view rootID,
                            const parser::AntigravityMetadata* antigravity, const parser::CodexMetadata* codex) {
  if (agent == model::AgentCodex && codex) {
    const parser::CodexThreadMeta* th = nullptr;
    if (auto it = codex->Threads.find(rootID); it != codex->Threads.end()) th = &it->second;
    if (th && !str::TrimSpace(th->Name).empty()) return std::string(str::TrimSpace(th->Name));
    if (auto it = codex->SessionIndexNames.find(rootID);
        it != codex->SessionIndexNames.end() && !str::TrimSpace(it->second).empty()) {
      return std::string(str::TrimSpace(it->second));
    }
    if (th) return std::string(str::TrimSpace(th->Title));
    return "";
  }
  if (agent == model::AgentAntigravity && antigravity) {
    if (auto it = antigravity->Conversations.find(rootID); it != antigravity->Conversations.end()) {
      return std::string(str::TrimSpace(it->second.Title));
    }
  }
  return "";
}

std::pair<std::string, std::string> peekCodexSessionHeader(const std::string& path) {
  const std::string fallback = fileStem(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return {fallback, ""};
  parser::JSONDoc doc;
  std::string line;
  for (int n = 0; n < 16 && std::getline(in, line); ++n) {
    auto text = str::TrimSpace(parser::StripBOM(line));
    if (!str::Contains(text, "\"session_meta\"")) continue;
    auto obj = doc.ParseObject(text);
    if (!obj) continue;
    auto type = parser::AsString(parser::Get(obj, "type"));
    if (!type || *type != "session_meta") continue;
    auto payload = parser::AsObject(parser::Get(obj, "payload"));
    if (!payload) payload = obj;
    auto id = parser::FirstStr(payload, {"id", "session_id"});
    if (id.empty()) id = fallback;
    auto parent = parser::ExtractCodexParentThreadID(parser::Get(payload, "source"));
    if (parent.empty()) parent = parser::FirstStr(payload, {"parent_thread_id", "parentThreadId"});
    return {id, parent};
  }
  return {fallback, ""};
}

Result<std::pair<std::vector<scannedSession>, scanWindow>> scanAllLocalSessionsFiltered(
    const std::vector<std::string>& sessionKeys, const ScanOptions& opts, scanDetail detail,
    std::vector<std::shared_ptr<const listedItem>>* listed) {
  auto window = resolveScanWindow(opts);
  if (!window) return Fail(window.error());
  std::optional<Error> homeErr;
  const std::string home = HomeOf(opts, homeErr);
  if (homeErr) return Fail(*homeErr);
  if (opts.SkipLocalScan) return std::make_pair(std::vector<scannedSession>{}, *window);

  const std::vector<std::string>& targets = opts.Targets.empty() ? model::AllAgents() : opts.Targets;
  std::optional<state::Store> store;
  if (auto dir = config::StateDir(opts.HomeDir)) store = state::NewStore(*dir);
  const policy::Policy pol = policy::LoadFrom(opts.HomeDir).policy;
  auto ctx = newScanParseContext(home);
  const std::string cfgKey = configCacheKey(opts.Config);
  const auto filter = buildFilterSessionTargets(sessionKeys);

  const bool answer = detail == scanDetail::Answer && !filter;
  stateStamps states;
  bool statesWhole = false;
  const stateFilePresent statePresent = [&states](const std::string& name) { return states.contains(name); };
  std::string memoContext;
  if (answer) {
    std::optional<std::string> dir;
    if (auto d = config::StateDir(opts.HomeDir)) dir = *d;
    states = ReadStateStamps(dir, Now(), statesWhole);  // file times: the real clock, as the file cache
    const std::string sep(1, '\0');
    memoContext = home + sep + cfgKey + sep + std::to_string(UnixNano(window->cutoff)) + sep +
                  std::to_string(UnixNano(window->endExclusive)) + sep + dir.value_or("") + sep +
                  json::Marshal(policy::ToJSON(pol));
  }

  std::vector<std::vector<scannedSession>> slots(targets.size());
  const bool listedOnly = listed != nullptr && answer;
  std::vector<std::vector<std::shared_ptr<const listedItem>>> listedSlots(listedOnly ? targets.size() : 0);
  std::vector<std::future<void>> tasks;
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& agent = targets[i];
    if (!IsKnownAgent(agent)) continue;
    const idSet* ids = nullptr;
    if (filter) {
      auto it = filter->find(agent);
      if (it == filter->end() || it->second.empty()) continue;
      ids = &it->second;
    }
    agentScanInput in{agent,
                      home,
                      store ? &*store : nullptr,
                      ctx.get(),
                      cfgKey,
                      ids,
                      &opts,
                      *window,
                      &pol,
                      detail != scanDetail::Events,
                      answer,
                      &states,
                      statesWhole ? &statePresent : nullptr,
                      &memoContext};
    if (listedOnly) in.keptOut = &listedSlots[i];
    tasks.push_back(std::async(std::launch::async, [in, &slots, &listedSlots, listedOnly, i] {
      auto found = scanAgentSessions(in);
      if (!listedOnly) {
        slots[i] = std::move(found);
        return;
      }
      auto& items = listedSlots[i];
      items.reserve(items.size() + found.size());
      for (auto& s : found) items.push_back(std::move(s.Listed));
    }));
  }
  for (auto& t : tasks) t.get();
  if (listedOnly) {
    size_t total = 0;
    for (const auto& s : listedSlots) total += s.size();
    listed->clear();
    listed->reserve(total);
    for (auto& s : listedSlots) {
      for (auto& x : s) listed->push_back(std::move(x));
    }
  }
  // An item is two dozen members and a large home has thousands: they are moved once, into
  // a place made once.
  std::vector<scannedSession> all;
  size_t total = 0;
  for (const auto& s : slots) total += s.size();
  if (slots.size() == 1) {
    all = std::move(slots[0]);
  } else {
    all.reserve(total);
    for (auto& s : slots) {
      for (auto& x : s) all.push_back(std::move(x));
    }
  }
  slots.clear();
  // The parse tasks' buffers are free now: hand them back so the idle program shrinks again.
  // An answer scan does so once its items are written, and only when it merged any.
  if (!answer) platform::ReleaseFreeMemory();
  return std::make_pair(std::move(all), *window);
}

Result<ScanResult> ScanLocalSessions(const ScanOptions& opts) {
  auto scanned = scanAllLocalSessionsFiltered({}, opts, scanDetail::Listing);
  if (!scanned) return Fail(scanned.error());
  auto& [sessions, window] = *scanned;
  const std::string projectFilter = str::ToLower(str::TrimSpace(opts.Project));
  const std::string query = str::ToLower(str::TrimSpace(opts.Query));
  ScanResult r;
  r.StartDate = window.startDate;
  r.EndDate = window.endDate;
  r.Days = window.days;
  std::set<std::string> projects;
  for (auto& s : sessions) {
    const auto& it = s.Item;
    if (!projectFilter.empty()) {
      const bool hit = str::Contains(str::ToLower(it.ProjectKey), projectFilter) ||
                       str::Contains(str::ToLower(it.ProjectName), projectFilter) ||
                       str::Contains(str::ToLower(str::ReplaceAll(it.WorkspacePath, "\\", "/")), projectFilter);
      if (!hit) continue;
    }
    if (!query.empty()) {
      bool hit = false;
      for (const auto* f : {&it.Title, &it.FirstPrompt, &it.LatestSummary, &it.ProjectName, &it.ProjectKey,
                            &it.WorkspacePath, &it.SessionID, &it.Model}) {
        if (str::Contains(str::ToLower(*f), query)) {
          hit = true;
          break;
        }
      }
      if (!hit) continue;
    }
    r.ByAgent[it.AgentType] += 1;
    std::string label(str::TrimSpace(it.ProjectName));
    if (label.empty()) label = std::string(str::TrimSpace(it.ProjectKey));
    if (!label.empty()) projects.insert(label);
    r.Sessions.push_back(std::move(s.Item));
  }
  // Sorted by position, then moved once each: an item is two dozen members, and a large home
  // has thousands of them.
  std::vector<size_t> order(r.Sessions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&r](size_t x, size_t y) {
    const auto& a = r.Sessions[x];
    const auto& b = r.Sessions[y];
    if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
    return a.SessionKey < b.SessionKey;
  });
  std::vector<LocalSessionItem> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(r.Sessions[i]));
  r.Sessions = std::move(sorted);
  r.Projects.assign(projects.begin(), projects.end());
  r.Total = static_cast<int>(r.Sessions.size());
  return r;
}

}  // namespace tl::sync

namespace tl::sync {

ScanAnswer::ScanAnswer(std::string whole) : head_(std::move(whole)), size_(head_.size()) {}

ScanAnswer::ScanAnswer(std::string head, std::vector<std::shared_ptr<const listedItem>> items)
    : head_(std::move(head)), items_(std::move(items)) {
  size_ = head_.size() + 2;  // with the closing "]}"
  for (const auto& it : items_) size_ += it->JSON.size();
  if (!items_.empty()) size_ += items_.size() - 1;  // the commas
}

namespace {

// The answer's text is gathered into pieces of a few hundred KiB: a piece per item would cost a
// system call each.
constexpr size_t kAnswerPiece = size_t{256} << 10;
// An answer of more pieces than this is gathered by a helper while the caller's write of the
// piece before waits on the connection: copying a large answer together costs about as long as
// a fifth of sending it.
constexpr size_t kAnswerGatherAhead = 2;
// Pieces gathered ahead of the one being written, at most.
constexpr size_t kAnswerPiecesAhead = 2;

// One piece to write: a gathered buffer, or an item too large to gather, written in place.
struct answerPiece {
  std::string buf;
  std::string_view whole;
  std::string_view text() const { return whole.empty() ? std::string_view(buf) : whole; }
};

// Gathers the texts `each` hands it into pieces and hands each full piece to `flush` (false:
// stop), in order.
template <class Sink>
class answerGather {
 public:
  explicit answerGather(Sink flush) : flush_(std::move(flush)) {}
  bool Put(std::string_view text) {
    if (piece_.buf.size() + text.size() > kAnswerPiece && !piece_.buf.empty() && !Flush()) return false;
    if (text.size() >= kAnswerPiece) {
      answerPiece big;
      big.whole = text;
      return flush_(big);
    }
    if (piece_.buf.capacity() < kAnswerPiece) piece_.buf.reserve(kAnswerPiece);
    piece_.buf.append(text);
    return true;
  }
  bool Flush() {
    if (piece_.buf.empty()) return true;
    return flush_(piece_);  // leaves `piece_` empty, with a buffer to reuse or none
  }

 private:
  Sink flush_;
  answerPiece piece_;
};

}  // namespace

bool ScanAnswer::WriteTo(const std::function<bool(std::string_view)>& write) const {
  if (items_.empty() && size_ == head_.size()) return write(head_);
  auto each = [this](auto& gather) {
    if (!gather.Put(head_)) return false;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i && !gather.Put(",")) return false;
      if (!gather.Put(items_[i]->JSON)) return false;
    }
    return gather.Put("]}") && gather.Flush();
  };
  auto direct = [&] {
    auto flush = [&write](answerPiece& p) {
      const bool ok = write(p.text());
      p.buf.clear();
      return ok;
    };
    answerGather<decltype(flush)> gather(flush);
    return each(gather);
  };
  if (size_ <= kAnswerGatherAhead * kAnswerPiece) return direct();

  // The helper gathers, this thread writes: the pieces pass through a short queue and their
  // buffers come back for reuse, so at most kAnswerPiecesAhead + 2 buffers exist at once.
  struct handOff {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<answerPiece> full;
    std::vector<std::string> spare;
    bool gathered = false;  // the helper has handed on its last piece
    bool failed = false;    // the helper could not gather the text (out of memory)
    bool stop = false;      // the writes have ended: the helper stops
  } h;
  auto flush = [&h](answerPiece& p) {
    std::unique_lock lk(h.mu);
    h.cv.wait(lk, [&h] { return h.stop || h.full.size() < kAnswerPiecesAhead; });
    if (h.stop) return false;
    h.full.push_back(std::move(p));
    p = {};
    if (!h.spare.empty()) {
      p.buf = std::move(h.spare.back());
      h.spare.pop_back();
    }
    h.cv.notify_all();
    return true;
  };
  std::thread helper;
  try {
    helper = std::thread([&h, &each, &flush] {
      bool failed = false;
      try {
        answerGather<decltype(flush)> gather(flush);
        each(gather);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      std::lock_guard lk(h.mu);
      h.gathered = true;
      h.failed = failed;
      h.cv.notify_all();
    });
  } catch (const std::system_error&) {
    return direct();  // no thread to be had: gathered between the writes
  }
  struct joinHelper {
    handOff& h;
    std::thread& t;
    ~joinHelper() {
      {
        std::lock_guard lk(h.mu);
        h.stop = true;
      }
      h.cv.notify_all();
      t.join();
    }
  } joined{h, helper};
  for (;;) {
    answerPiece p;
    {
      std::unique_lock lk(h.mu);
      h.cv.wait(lk, [&h] { return !h.full.empty() || h.gathered; });
      if (h.full.empty()) return !h.failed;
      p = std::move(h.full.front());
      h.full.pop_front();
      h.cv.notify_all();
    }
    const bool ok = write(p.text());
    if (!ok) return false;
    if (p.whole.empty()) {
      p.buf.clear();
      std::lock_guard lk(h.mu);
      h.spare.push_back(std::move(p.buf));
    }
  }
}

std::string ScanAnswer::Text() const {
  std::string out;
  out.reserve(size_);
  WriteTo([&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

namespace {

// The last answer with the window and the items (in the scan's order) it was made of: the same
// items in the same order give the same text, so it is neither sorted nor counted again. The
// answer holds its items, so their addresses cannot be taken by others while it is kept.
// With it, the counts its head was made from, so that an answer whose items changed in a few
// places is made from the kept order by taking out the items gone and putting in the new ones.
struct keptAnswer {
  std::string window;
  std::vector<const listedItem*> items;
  ScanAnswerPtr answer;
  std::map<std::string, int> byAgent;
  std::map<std::string, int, std::less<>> labels;  // items per project label
  bool ties = false;  // two items of the answer share their time and key: only a whole sort places them
};
std::mutex gAnswerMu;
std::shared_ptr<const keptAnswer> gAnswer;  // guarded by gAnswerMu

// The answer's order: the latest activity first, then by key; equal items keep the scan's order.
bool ListedBefore(const listedItem& a, const listedItem& b) {
  if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
  return a.SessionKey < b.SessionKey;
}
bool ListedTie(const listedItem& a, const listedItem& b) {
  return a.LastActivityAt == b.LastActivityAt && a.SessionKey == b.SessionKey;
}

using listedItems = std::vector<std::shared_ptr<const listedItem>>;

// The whole answer's items, sorted, with their counts in `k`.
listedItems WholeAnswer(keptAnswer& k, listedItems items) {
  for (const auto& it : items) {
    k.byAgent[it->AgentType] += 1;
    if (!it->ProjectLabel.empty()) k.labels[it->ProjectLabel] += 1;
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return ListedBefore(*a, *b); });
  for (size_t i = 1; i < items.size() && !k.ties; ++i) k.ties = ListedTie(*items[i - 1], *items[i]);
  return items;
}

// The items of the answer `was` with those of `gone` taken out and those of `added` put in, with
// their counts in `k`; none when only a whole sort can place them (items of equal time and key,
// whose order is the scan's).
std::optional<listedItems> AmendedAnswer(keptAnswer& k, const keptAnswer& was, const std::vector<const listedItem*>& gone,
                                         listedItems added) {
  if (was.ties) return std::nullopt;
  k.byAgent = was.byAgent;
  k.labels = was.labels;
  auto count = [](auto& m, const std::string& key, int by) {
    auto it = m.find(key);
    if (it == m.end()) it = m.emplace(key, 0).first;
    if ((it->second += by) <= 0) m.erase(it);
  };
  for (const auto* it : gone) {
    count(k.byAgent, it->AgentType, -1);
    if (!it->ProjectLabel.empty()) count(k.labels, it->ProjectLabel, -1);
  }
  for (const auto& it : added) {
    count(k.byAgent, it->AgentType, 1);
    if (!it->ProjectLabel.empty()) count(k.labels, it->ProjectLabel, 1);
  }
  std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return ListedBefore(*a, *b); });
  for (size_t i = 1; i < added.size(); ++i) {
    if (ListedTie(*added[i - 1], *added[i])) return std::nullopt;
  }
  std::vector<const listedItem*> out(gone);
  std::sort(out.begin(), out.end());
  const auto& before = was.answer->Items();
  listedItems items;
  items.reserve(before.size() + added.size());
  size_t a = 0;
  for (const auto& it : before) {
    if (!out.empty() && std::binary_search(out.begin(), out.end(), it.get())) continue;
    while (a < added.size() && ListedBefore(*added[a], *it)) items.push_back(std::move(added[a++]));
    if (a < added.size() && ListedTie(*added[a], *it)) return std::nullopt;
    items.push_back(it);
  }
  while (a < added.size()) items.push_back(std::move(added[a++]));
  return items;
}

}  // namespace

namespace {
std::atomic<int> gAnswerScansRunning{0};
}  // namespace

Result<ScanAnswerPtr> ScanLocalSessionsAnswer(const ScanOptions& opts) {
  gAnswerScansRunning.fetch_add(1);
  struct leave {
    ~leave() { gAnswerScansRunning.fetch_sub(1); }
  } running;
  if (!str::TrimSpace(opts.Query).empty() || !str::TrimSpace(opts.Project).empty()) {
    // A filtered answer is made whole: its items are matched on their fields.
    auto r = ScanLocalSessions(opts);
    if (!r) return Fail(r.error());
    std::string out;
    AppendScanResultJSON(out, *r);
    return std::make_shared<const ScanAnswer>(std::move(out));
  }
  std::vector<std::shared_ptr<const listedItem>> items;
  auto scanned = scanAllLocalSessionsFiltered({}, opts, scanDetail::Answer, &items);
  if (!scanned) return Fail(scanned.error());
  const auto& window = scanned->second;
  const std::string windowKey =
      window.startDate + '\n' + window.endDate + '\n' + std::to_string(window.days);
  std::vector<const listedItem*> order;
  order.reserve(items.size());
  for (const auto& it : items) order.push_back(it.get());
  std::shared_ptr<const keptAnswer> was;
  {
    std::lock_guard lk(gAnswerMu);
    if (gAnswer && gAnswer->window == windowKey) was = gAnswer;
  }
  if (was && was->items == order) return was->answer;
  auto now = std::make_shared<keptAnswer>();
  std::optional<listedItems> sorted;
  if (was) {
    // Mostly one session changed: the items differ from the kept ones in a few places.
    std::vector<const listedItem*> gone;
    std::vector<std::shared_ptr<const listedItem>> added;
    const size_t most = std::max<size_t>(16, order.size() / 8);
    if (was->items.size() == order.size()) {
      for (size_t i = 0; i < order.size() && gone.size() <= most; ++i) {
        if (order[i] == was->items[i]) continue;
        gone.push_back(was->items[i]);
        added.push_back(items[i]);
      }
      // An item that only moved within the scan's order is in both lists.
      std::vector<const listedItem*> both;
      if (gone.size() > 1) {
        std::vector<const listedItem*> a(gone), b;
        for (const auto& it : added) b.push_back(it.get());
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
      }
      if (!both.empty()) {
        std::erase_if(gone, [&](const listedItem* p) { return std::binary_search(both.begin(), both.end(), p); });
        std::erase_if(added, [&](const auto& p) { return std::binary_search(both.begin(), both.end(), p.get()); });
      }
    } else {
      std::unordered_set<const listedItem*> kept(was->items.begin(), was->items.end());
      std::unordered_set<const listedItem*> listed(order.begin(), order.end());
      for (const auto* p : was->items) {
        if (!listed.contains(p)) gone.push_back(p);
      }
      for (const auto& it : items) {
        if (!kept.contains(it.get())) added.push_back(it);
      }
    }
    if (gone.size() <= most && added.size() <= most) sorted = AmendedAnswer(*now, *was, gone, std::move(added));
  }
  if (!sorted) {
    *now = {};
    sorted = WholeAnswer(*now, std::move(items));
  }
  now->window = windowKey;
  now->items = std::move(order);
  ScanResult head;
  head.StartDate = window.startDate;
  head.EndDate = window.endDate;
  head.Days = window.days;
  head.ByAgent = now->byAgent;
  head.Projects.reserve(now->labels.size());
  for (const auto& [label, n] : now->labels) head.Projects.push_back(label);
  head.Total = static_cast<int>(sorted->size());
  std::string text;
  appendScanAnswerHead(text, head);
  now->answer = std::make_shared<const ScanAnswer>(std::move(text), std::move(*sorted));
  auto answer = now->answer;
  std::lock_guard lk(gAnswerMu);
  gAnswer = std::move(now);
  return answer;
}

Result<std::string> ScanLocalSessionsJSON(const ScanOptions& opts) {
  auto answer = ScanLocalSessionsAnswer(opts);
  if (!answer) return Fail(answer.error());
  std::string out = (*answer)->Text();
  answer->reset();
  ReleaseScanMemory();
  return out;
}

void ReleaseScanMemory() {
  // The items of a first answer were made by the scan's tasks: give back what they freed.
  if (gMergedSinceRelease.exchange(false)) platform::ReleaseFreeMemory();
}

namespace {

// Runs ReleaseScanMemory once no answer scan has started or ended for a while. Handing pages
// back is cheap, but the next scan faults them in again: a scan right behind another (the page
// asks for several in a row) finds its memory still there. The thread sleeps without a timeout
// while nothing is due.
class laterRelease {
 public:
  ~laterRelease() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void After(std::chrono::milliseconds quiet) {
    std::lock_guard lk(mu_);
    if (stop_) return;
    quiet_ = quiet;
    due_ = std::chrono::steady_clock::now() + quiet;
    pending_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (!pending_) {
        cv_.wait(lk);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now < due_) {
        cv_.wait_until(lk, due_);  // asked again meanwhile: the new time holds
        continue;
      }
      if (gAnswerScansRunning.load() > 0) {
        due_ = now + quiet_;  // a scan is on its way; its end asks again anyway
        continue;
      }
      pending_ = false;
      lk.unlock();
      ReleaseScanMemory();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  std::chrono::milliseconds quiet_{0};
  std::chrono::steady_clock::time_point due_{};
  bool pending_ = false;
  bool stop_ = false;
};

laterRelease& Later() {
  static laterRelease l;
  return l;
}

}  // namespace

void ReleaseScanMemoryAfter(std::chrono::milliseconds quiet) { Later().After(quiet); }

void WatchFolderChanges(bool on) { watchFolderChanges(on); }

listedCounts listedCountsForTest() { return {gMerged.load(), gKept.load()}; }

void forgetListedItems() {
  std::lock_guard lk(gMemosMu);
  for (auto& [agent, memo] : gMemos) {
    std::lock_guard ml(memo->mu);
    memo->byRoot.clear();
    memo->context.clear();
  }
  {
    std::lock_guard al(gAnswerMu);
    gAnswer = {};
  }
  gMerged.store(0);
  gKept.store(0);
}

}  // namespace tl::sync

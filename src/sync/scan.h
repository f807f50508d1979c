// The local session scan and what is built on it: the past sessions of the agents in a window of
// days, one item per root session with its sub-agents folded in, its sync status and the
// decision the consent policy would take; the redacted preview of one session; and the backfill
// of chosen sessions, or of every eligible one, into the upload queue.
//
// The scan writes nothing. The two syncs write queue files, state files and, once per run,
// the sessions' "allow" decisions into policy.json (through policy::UpdatePolicy).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "model/event.h"
#include "policy/policy.h"
#include "state/state.h"
#include "sync/sync.h"

namespace tl::sync {

// ---- Records --------------------------------------------------------------------------------

// One root session of a scan; its JSON has 23 keys in this order ("subagent_count" left out at 0).
struct LocalSessionItem {
  std::string SessionKey;      // "session_key": agent ":" id
  std::string AgentType;       // "agent_type"
  std::string SessionID;       // "session_id": the root session id
  std::string Title;           // "title"
  std::string FirstPrompt;     // "first_prompt"
  std::string LatestSummary;   // "latest_summary"
  std::string ProjectKey;      // "project_key"
  std::string ProjectName;     // "project_name"
  std::string WorkspacePath;   // "workspace_path"
  std::string GitRepo;         // "git_repo"
  std::string GitBranch;       // "git_branch"
  std::string Model;           // "model"
  int TurnCount = 0;           // "turn_count"
  int SyncedTurns = 0;         // "synced_turns"
  int SubagentCount = 0;       // "subagent_count", omitted when 0
  std::string SyncStatus;      // "sync_status": "synced", "partial" or "unsynced"
  std::string PolicyDecision;  // "policy_decision": "allow", "ask" or "deny"
  model::TokenUsage Tokens;    // "tokens"
  std::vector<std::string> ToolsUsed;     // "tools_used", never null
  std::vector<std::string> FilesTouched;  // "files_touched", never null
  std::string FirstActivityAt;  // "first_activity_at"
  std::string LastActivityAt;   // "last_activity_at"
  std::string TranscriptPath;   // "transcript_path"
};

// What a scan is asked for; filled by its callers.
struct ScanOptions {
  std::string HomeDir;      // the data home; blank: the default one
  std::string UserHome;     // where the agents keep their files; blank: the account's home
  config::Config Config;    // its identity keys the parsed-transcript cache
  int Days = 0;             // window length; below 1 means 30
  std::string StartDate;    // YYYY-MM-DD or blank
  std::string EndDate;      // YYYY-MM-DD or blank
  int TzOffsetMin = 0;      // minutes UTC is ahead of local time (-480 for UTC+8); 0: the clock's zone
  std::vector<std::string> Targets;  // agents to scan; empty: all five in table order
  bool SkipLocalScan = false;        // resolve the window only
  std::string Query;                 // free-text filter
  std::string Project;               // project filter
  Clock Now;                         // null: the system clock
};

struct ScanResult {
  std::string StartDate;                // "start_date"
  std::string EndDate;                  // "end_date"
  int Days = 0;                         // "days"
  int Total = 0;                        // "total"
  std::map<std::string, int> ByAgent;   // "by_agent"
  std::vector<std::string> Projects;    // "projects", never null
  std::vector<LocalSessionItem> Sessions;  // "sessions", never null
};

struct AgentStats {
  int Sessions = 0;      // "sessions"
  int Turns = 0;         // "turns"
  int EventsQueued = 0;  // "events_queued"
};

// The result of a backfill run.
struct Summary {
  int Days = 0;            // "days"
  int SessionsScanned = 0; // "sessions_scanned": sessions persisted
  int TurnsParsed = 0;     // "turns_parsed": their events
  int EventsQueued = 0;    // "events_queued"
  std::map<std::string, AgentStats> ByAgent;  // "by_agent"
};

struct SubagentPreviewSummary {
  std::string SubagentKey;    // "subagent_key", omitted when empty
  std::string SubagentName;   // "subagent_name"
  std::string Model;          // "model", omitted when empty
  int TurnCount = 0;          // "turn_count"
  int64_t TotalTokens = 0;    // "total_tokens"
  std::vector<std::string> ToolsUsed;  // "tools_used", omitted when empty
  std::string LatestSummary;  // "latest_summary", omitted when empty
};

struct LocalSessionPreview {
  LocalSessionItem Session;                           // "session"
  std::vector<model::Event> Turns;                    // "turns", never null
  std::vector<SubagentPreviewSummary> SubagentSummaries;  // "subagent_summaries", omitted when empty
};

// Custom redaction terms: absent means the policy's own, an empty list means none.
using CustomTermList = std::optional<std::vector<std::string>>;

struct SelectiveSyncOptions : ScanOptions {
  std::vector<std::string> SessionKeys;
  CustomTermList CustomTerms;
};

struct SyncAllOptions : ScanOptions {
  CustomTermList CustomTerms;
};

json::Value ToJSON(const LocalSessionItem& item);
json::Value ToJSON(const ScanResult& r);
// The same text as json::Marshal(ToJSON(r)), written in one pass onto the end of `out`: a large
// home's answer is several MiB, and the tree of values would cost as much again.
void AppendScanResultJSON(std::string& out, const ScanResult& r);
json::Value ToJSON(const AgentStats& s);
json::Value ToJSON(const Summary& s);
json::Value ToJSON(const SubagentPreviewSummary& s);
json::Value ToJSON(const LocalSessionPreview& p);

// ---- Entry points ---------------------------------------------------------------------------

struct listedItem;

// The Sessions tab's answer as its pieces: the head, the items' texts in their order and the
// end. A large home's answer is megabytes, so it is neither joined nor copied on its way out:
// WriteTo hands it on in pieces of a few hundred KiB. Read-only once made, and shared: a home
// whose items are all the same is answered by the same object again.
class ScanAnswer {
 public:
  explicit ScanAnswer(std::string whole);  // an answer written out elsewhere
  ScanAnswer(std::string head, std::vector<std::shared_ptr<const listedItem>> items);
  size_t Size() const { return size_; }
  // The items in the answer's order.
  const std::vector<std::shared_ptr<const listedItem>>& Items() const { return items_; }
  // Hands the text to `write` in order; stops at the first piece it refuses (then false).
  bool WriteTo(const std::function<bool(std::string_view)>& write) const;
  std::string Text() const;

 private:
  std::string head_;
  std::vector<std::shared_ptr<const listedItem>> items_;
  size_t size_ = 0;
};
using ScanAnswerPtr = std::shared_ptr<const ScanAnswer>;

// The text AppendScanResultJSON gives for ScanLocalSessions(opts), from the items the previous
// answers left: a session whose files, metadata, state files, settings and window are as they
// were is not merged or written again, and an unchanged home costs its listing. Errors: the
// scan's. The memory its scan's tasks freed is handed back before it returns.
Result<std::string> ScanLocalSessionsJSON(const ScanOptions& opts);
// The same answer as its pieces. It leaves the freed memory to ReleaseScanMemory, which the
// caller runs once the answer is out of its way (handing memory back costs milliseconds).
Result<ScanAnswerPtr> ScanLocalSessionsAnswer(const ScanOptions& opts);
// Hands back the memory the answer scans' tasks freed, when any merged since the last call.
void ReleaseScanMemory();
// The same, on a thread of its own once no answer scan has run for `quiet`: each call moves
// that moment on, so scans close behind each other keep their memory.
void ReleaseScanMemoryAfter(std::chrono::milliseconds quiet);
// Whether the scans' folder walks keep watches on the folders they keep (off by default): a
// long-running process that scans the same home again and again, where the system tells of
// changes, then looks again only at the folders it was told of. A short-lived one would spend
// more on setting the watches than it saves.
void WatchFolderChanges(bool on);

// The window's sessions of the target agents, filtered by project and query, newest
// last_activity_at first (ties by session_key). Errors: the window's, the home folder's.
Result<ScanResult> ScanLocalSessions(const ScanOptions& opts);
// One session as it would be uploaded. Errors: "session_key is required"; "session <key>: "
// wrapping platform::ErrNotExist when the scan holds no such session; the scan's.
Result<LocalSessionPreview> PreviewLocalSession(std::string_view sessionKey, const CustomTermList& customTerms,
                                                const ScanOptions& opts);
// The error of a sync that had events to queue and could queue none of them; its message is
// the first failure of the queue.
inline constexpr ErrorCode ErrNothingQueued{"no event could be queued"};

// Queues the chosen sessions whatever their status or decision, advances their state and
// records "allow" for each session at least one of whose events was queued. The summary so far
// is returned beside an error; when events were due and none was queued the error is
// ErrNothingQueued.
std::pair<Summary, std::optional<Error>> SyncSelectedSessions(const SelectiveSyncOptions& opts);
// Queues every session of the window with events that is not synced, not denied and not
// deleted on the server, for the agents the policy does not disable.
std::pair<Summary, std::optional<Error>> SyncAllLocalSessions(const SyncAllOptions& opts);

// ---- Merge and items (inside the package; declared for its tests) ---------------------------

struct scannedFile;
using scannedFilePtr = std::shared_ptr<const scannedFile>;

// One parsed source before grouping.
struct rawParsedSource {
  std::string Agent;
  std::string RawSessionID;    // the root's own id or a sub-agent's
  std::string TranscriptPath;  // may be blank
  int64_t FileSize = 0;        // 0 for a source read from a database
  std::vector<model::Event> Events;  // already narrowed to the window
  std::optional<model::TokenUsage> LastCodexTotal;
  // A listing's compact figures of the window's events. With them a transcript's source holds
  // no events (a database's source keeps its few), and the merge works from the folds.
  scannedFilePtr Summary;
  int EventCount() const;
};

struct sessionSource {
  std::string RawSessionID;
  std::string TranscriptPath;
  int64_t FileSize = 0;
  int TurnCount = 0;
  int SyncedTurns = 0;
  std::optional<model::TokenUsage> LastCodexTotal;
};

// One item of an answer as its text and the fields the answer is ordered and counted by; kept
// between answers while its session's inputs stay the same.
struct listedItem {
  std::string JSON;  // the item's object as AppendScanResultJSON writes it
  std::string SessionKey;
  std::string AgentType;
  std::string LastActivityAt;
  std::string ProjectLabel;  // its project name, else its project key (blank: none)
};
listedItem makeListedItem(const LocalSessionItem& item);
// The answer's text up to and with the "[" of its "sessions" (r.Sessions is not read).
void appendScanAnswerHead(std::string& out, const ScanResult& r);

struct scannedSession {
  LocalSessionItem Item;  // left empty when Listed is set
  std::shared_ptr<const listedItem> Listed;  // an answer scan's item
  std::vector<model::Event> Events;
  std::vector<sessionSource> Sources;
  std::optional<model::TokenUsage> LastCodexTotal;
  int64_t FileSize = 0;
};

// Whether the state folder holds a file of this name, as a listing of the folder read once for
// the whole scan saw it; the files of names it does not hold are not looked for (an unsynced
// home has a state file for none of its thousands of transcripts).
using stateFilePresent = std::function<bool(const std::string& fileName)>;

// Takes the sources by value: the scan hands its groups over, so their events are moved, not
// copied, into the merged session. `present`, when given, stands for the state folder: a source
// whose state file it does not hold reads as one without a state file.
scannedSession mergeSessionGroup(std::string_view agent, std::string_view rootID, std::string_view rootTitle,
                                 std::vector<rawParsedSource> sources, const state::Store* store,
                                 const policy::Policy& pol, const stateFilePresent* present = nullptr);
LocalSessionItem buildLocalSessionItem(std::string_view agent, std::string_view rootID, std::string_view rootTitle,
                                       const std::vector<model::Event>& events, std::string_view transcriptPath,
                                       int syncedTurns, bool anyRecorded, int subagentCount,
                                       const policy::Policy& pol);
// (synced turns, whether the state recorded them).
std::pair<int, bool> computeSourceSyncedTurns(const state::Store* store, std::string_view agent,
                                              std::string_view rawSessionID, std::string_view transcriptPath,
                                              int64_t fileSize, int turnCount,
                                              const stateFilePresent* present = nullptr);
std::string resolvePolicyDecision(std::string_view sessionKey, const policy::Policy& pol,
                                  const model::Project& project);
// The event's RFC 3339 timestamp; none when it does not read.
std::optional<Time> parseEventTimestamp(const model::Event& ev);

// ---- Compact per-file figures (inside the package; declared for its tests) ------------------
//
// A listing needs of a transcript only what its item shows, so the scan keeps per file the
// fold of its window's events instead of the events: counts, sums, the first and last texts
// with the place each came from, and digests of the event ids for the merge's de-duplication.
// Folds of several files merge into the same item the events would give.

// Where an event stands in a merged session's order; the root flag and the source's position
// in its group complete it when folds meet.
struct turnKey {
  bool HasTime = false;
  int64_t Nanos = 0;
  std::string Timestamp;
  std::string UID;
  int Index = 0;  // the event's position in its file, after de-duplication
  bool operator==(const turnKey&) const = default;
};

// One pick of a fold: a value and the key (an index into the fold's keys) of its event.
struct foldPick {
  std::string Value;
  int Key = -1;  // -1: none
  bool operator==(const foldPick&) const = default;
};
struct foldProject {
  model::Project Value;
  int Key = -1;
  bool operator==(const foldProject&) const = default;
};
struct foldName {
  std::string Name;
  int Key = 0;
  int Sub = 0;  // its position in the event's list
  bool operator==(const foldName&) const = default;
};

// The events of one session id within one file, de-duplicated by event id in file order.
struct turnFold {
  std::string SessionID;
  int Count = 0;
  model::TokenUsage Tokens;
  std::string FirstActivity, LastActivity;
  foldPick FirstConvTitle, FirstPrompt, LastSummary, FirstModel, LastModel;
  foldProject FirstReal, FirstKeyed;
  std::vector<foldName> Tools, Files;  // each name once, at its first place
  std::vector<turnKey> Keys;
  bool operator==(const turnFold&) const = default;
};

// One source as the listing keeps it.
struct sourceFold {
  int RawCount = 0;  // the window's events before de-duplication
  std::string ParentID;       // the first parent id named by its events' raw_meta
  std::string MetaTranscriptPath;  // the first event's raw_meta transcript_path
  std::vector<turnFold> Folds;     // in order of first appearance
  std::vector<uint64_t> UIDDigests;  // sorted digests of its non-blank event ids
  size_t Bytes() const;  // about what it holds in memory
  bool operator==(const sourceFold&) const = default;
};

sourceFold foldSourceEvents(const std::vector<model::Event>& events);
// Folds events that follow those already in `fold` in their file: the fold of all of them at
// once. False when an event's id may repeat one folded before (its digest is among them); the
// fold is then half-done and only good to be dropped.
bool foldMoreSourceEvents(sourceFold& fold, const std::vector<model::Event>& events);
// The same over the events of [from, to) that fall in the window (an event without a readable
// time is kept, as filterEventsByWindow keeps it), without copying them.
bool foldMoreSourceEvents(sourceFold& fold, const std::vector<model::Event>& events, size_t from, size_t to,
                          Time cutoff, Time endExclusive);
// The same over turns' figures: the fold their events would give.
bool foldMoreSourceTurns(sourceFold& fold, const std::vector<turnFigures>& turns, size_t from, size_t to, Time cutoff,
                         Time endExclusive);
// The item of a root session from its sources' folds, given in group order: equal to
// buildLocalSessionItem over the merged, de-duplicated and sorted events, provided no event id
// repeats across the sources (see foldsShareEventIDs).
LocalSessionItem buildLocalSessionItemFromFolds(std::string_view agent, std::string_view rootID,
                                                std::string_view rootTitle,
                                                const std::vector<const sourceFold*>& sources,
                                                std::string_view transcriptPath, int syncedTurns, bool anyRecorded,
                                                int subagentCount, const policy::Policy& pol);
// Whether an event id (by digest) appears in two of the sources; the caller then merges the
// events themselves.
bool foldsShareEventIDs(const std::vector<const sourceFold*>& sources);

// ---- The scanned-transcript cache (inside the package; declared for its tests) -------------
//
// What a listing keeps of one transcript, for the window it was read for. The cache holds one
// per file, keyed by agent and cleaned path, valid while the file's size and modification time,
// the agent's metadata fingerprint, the reporting identity and the window stay the same. Its
// size is bounded by memory, not by a count: the compact entries of a large home all fit. A
// Claude Code or Codex transcript that grew is read from where its last turn started (when that
// lies 1 MiB or more into the file and the bytes before it are the same), else whole.
struct scannedFile {
  std::string SessionID;
  std::optional<model::TokenUsage> LastCodexTotal;
  bool ParsedAny = false;  // the parse gave events, inside the window's end or not
  sourceFold Fold;         // of the window's events
};
using scannedFilePtr = std::shared_ptr<const scannedFile>;

// About 64 MiB of entries; past it the least recently used half goes.
inline constexpr size_t kScanCacheBudgetBytes = size_t{64} << 20;
// The cached figures when the file, fingerprint, identity and window allow, else a parse whose
// figures are stored (unless the file changed within the last second). Parse errors are
// returned and not stored.
Result<scannedFilePtr> scanTranscriptCached(std::string_view agent, std::string_view path, int64_t size,
                                            Time modTime, const parser::AntigravityMetadata* antigravity,
                                            const cachedParseOptions& opts);
scannedFilePtr lookupScanCache(std::string_view agent, std::string_view path, int64_t size, Time modTime,
                               std::string_view fingerprint, std::string_view cfgKey, Time cutoff,
                               Time endExclusive);
// lookupScanCache for each file, under one hold of the cache's lock: the figures of the files
// that hit, null for the others.
std::vector<scannedFilePtr> lookupScanCacheAll(std::string_view agent, const std::vector<discoveredFile>& files,
                                               std::string_view fingerprint, std::string_view cfgKey, Time cutoff,
                                               Time endExclusive);
void storeScanCache(std::string_view agent, std::string_view path, int64_t size, Time modTime,
                    std::string_view fingerprint, std::string_view cfgKey, Time cutoff, Time endExclusive,
                    scannedFilePtr value);
// For tests: how many files listings have asked the cache for (lookupScanCacheAll).
int64_t scanCacheLookupsForTest();
// For tests: a smaller budget (0 restores the default).
void setScanCacheBudgetForTest(size_t bytes);
// For tests: where a file's last turn must start at the least for a growth to be read from
// there (-1 restores the default, 1 MiB).
void setResumeMinOffsetForTest(int64_t bytes);
// For tests: how many sessions answer scans merged afresh and took as they were, since the
// last reset (resetCachesForTest also forgets the items).
struct listedCounts {
  int Merged = 0;
  int Kept = 0;
};
listedCounts listedCountsForTest();
// Drops the kept items (with the counts): the next answer scan merges every session.
void forgetListedItems();

// ---- The scan (inside the package; declared for its tests) ----------------------------------

struct scanWindow {
  int days = 0;
  std::string startDate;
  std::string endDate;
  Time cutoff{};        // midnight starting the first day
  Time endExclusive{};  // midnight after the last day
};

// Agent -> root session ids; none: no filter.
using sessionTargets = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

Result<scanWindow> resolveScanWindow(const ScanOptions& opts);
std::vector<model::Event> filterEventsByWindow(const std::vector<model::Event>& events, Time cutoff,
                                               Time endExclusive);
std::optional<sessionTargets> buildFilterSessionTargets(const std::vector<std::string>& keys);
// The scan without the query and project filters and unsorted; with keys, only their agents
// and root sessions (unless a key is malformed).
// A listing (ScanLocalSessions) keeps no events: its sessions carry items and sources only and
// its transcripts go through the scanned-transcript cache. Otherwise every session has its
// events and the transcripts are read afresh.
// An Answer scan is a listing whose sessions carry only their Listed items, taken from the
// previous answer scan where the session's inputs are the same.
enum class scanDetail { Events, Listing, Answer };
// Given `listed`, an Answer scan puts there only its sessions' Listed items (in the same order)
// and returns no sessions: a large home's thousands of sessions are not moved about whole.
Result<std::pair<std::vector<scannedSession>, scanWindow>> scanAllLocalSessionsFiltered(
    const std::vector<std::string>& sessionKeys, const ScanOptions& opts, scanDetail detail = scanDetail::Events,
    std::vector<std::shared_ptr<const listedItem>>* listed = nullptr);
std::string extractParentSessionIDFromEvents(const std::vector<model::Event>& events);
using parentMap = std::map<std::string, std::string, std::less<>>;
std::string resolveRootSessionID(std::string_view agent, std::string_view id,
                                 const parser::AntigravityMetadata* antigravity, const parser::CodexMetadata* codex,
                                 const parentMap& parents);
std::vector<rawParsedSource> deduplicateRawSources(std::vector<rawParsedSource> sources);
std::string lookupRootTitle(std::string_view agent, std::string_view rootID,
                            const parser::AntigravityMetadata* antigravity, const parser::CodexMetadata* codex);
std::string configCacheKey(const config::Config& cfg);
// (session id, parent id) from the first 16 lines of a Codex rollout.
std::pair<std::string, std::string> peekCodexSessionHeader(const std::string& path);

struct parsedFileOutcome {
  discoveredFile File;
  // The events (when not listing); a listing of thousands of files holds none, and its
  // outcomes stay small.
  std::unique_ptr<parsedFileResult> Result;
  scannedFilePtr Summary;   // a listing's figures
  bool ok = false;
  // Summary is the kept listing's entry for this place, moved out of it (the file is as listed).
  bool Listed = false;
};
// The parse pool's width: at most six tasks, at least two (one file: the calling task). Tests
// set it to check the outcome does not depend on it; 0 restores the default.
void setParseWorkersForTest(int workers);

// ---- Preview and sync helpers (inside the package; declared for its tests) ------------------

std::vector<std::string> targetsForSessionKeys(const std::vector<std::string>& targets,
                                               const std::vector<std::string>& keys);
model::Event applyRedactionToEvent(const std::vector<std::string>& terms, model::Event ev);
bool isPlaceholderWorkSummary(std::string_view text);
bool isSubagentEventForPreview(std::string_view rootSessionID, const model::Event& ev);
// One summary per sub-agent of the (already redacted) sub-agent events, in order of first
// appearance.
std::vector<SubagentPreviewSummary> summarizeSubagentsForPreview(std::string_view rootSessionID,
                                                                 const std::vector<model::Event>& subEvents);
using persistFilter = std::function<bool(const scannedSession&, const policy::Policy&)>;
std::pair<Summary, std::optional<Error>> persistScannedSessions(const std::string& homeDir, int days,
                                                                const std::vector<scannedSession>& sessions,
                                                                const CustomTermList& customTerms, const Clock& now,
                                                                const persistFilter& filter);

}  // namespace tl::sync

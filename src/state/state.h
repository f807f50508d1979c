// Per-session state files: what one hook call must know of the previous calls of the same
// session. Optional members are absent until set; readers test presence, not value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/event.h"
#include "platform/fs.h"
#include "platform/held_lock.h"

namespace tl::state {

// What a Codex hook call learnt of its thread's ancestry in the state database, for the next call
// of the same session: the threads the ancestry read reached (the session's own thread first),
// so that a later call reads those rows again by id instead of walking the tree anew. Valid
// only for the database it names. With it, what that read returned ("rows"), the database's
// change stamp taken before it ("db_stamp") and its query's digest ("rows_query"), so that a
// call that finds the database unchanged uses those rows instead of querying again; all three or
// none.
struct CodexAncestry {
  std::string StateDB;                 // "state_db"
  std::vector<std::string> ThreadIDs;  // "thread_ids"
  std::string DBStamp;                 // "db_stamp"
  std::string RowsQuery;               // "rows_query"
  std::string Rows;                    // "rows"

  bool operator==(const CodexAncestry&) const = default;
};

// The parent thread a Codex rollout's head names ("" for none), kept once the head can no longer
// change (it named a parent, or all the lines the reader looks at are written): the rollout is
// only ever appended to.
struct CodexHead {
  std::string Rollout;  // "rollout": the file it was read from
  std::string Parent;   // "parent"

  bool operator==(const CodexHead&) const = default;
};

// The name the Codex session index gave the session's thread ("" for none), with the index file's
// size and modification time when it was read ("stamp"), so that a later call that finds the
// file as it was takes the name from here instead of searching the index again. Kept only for
// a file that had not changed for a while when it was read (a change after that moves its time).
struct CodexIndexName {
  std::string Index;   // "index": the session index file
  std::string Thread;  // "thread": the thread looked up
  std::string Stamp;   // "stamp"
  std::string Name;    // "name"

  bool operator==(const CodexIndexName&) const = default;
};

// What the Codex hook asked of Codex's global state file and its answers ("answers", kept
// compactly: each question's kind, its key and the answer, every field as "<length>:<bytes>"),
// with the file's size and modification time when it was read ("stamp"), so that a later call
// that finds the file as it was and asks only those questions takes the answers from here
// instead of decoding the file. Kept only for a file that had not changed for a while.
struct CodexGlobalAnswers {
  std::string File;     // "file": the global state file
  std::string Stamp;    // "stamp"
  std::string Answers;  // "answers"

  bool operator==(const CodexGlobalAnswers&) const = default;
};

// Who reported a part of a Codex turn: the hook or the desktop's session watcher.
inline constexpr std::string_view kCodexByHook = "hook";
inline constexpr std::string_view kCodexByWatcher = "watcher";

// One turn of a Codex session in the record that the hook and the desktop's watcher share, so
// that whichever of them reads a turn first reports it and the other does not. Each names the
// turn its own way: the hook by Codex's turn id, the watcher by its prompt; the record ties the
// two names together.
struct CodexTurn {
  int Seq = 0;           // "seq": the turn's place in the record, from 1, never reused
  std::string TurnID;    // "turn_id": Codex's id of the turn, once the hook saw it
  std::string Prompt;    // "prompt": CodexPromptDigest of the turn's prompt, when known
  bool Hook = false;     // "hook": the hook has seen the turn
  bool Watch = false;    // "watch": the watcher has seen the turn
  std::string PromptBy;  // "prompt_by": who reported the prompt ("hook", "watcher"; empty: nobody)
  std::string DoneBy;    // "done_by": who reported the turn's end

  bool operator==(const CodexTurn&) const = default;
};

// The newest turns kept in the record; older turns are long reported by both.
inline constexpr size_t kCodexTurnsKept = 32;

struct SessionState {
  std::string TranscriptPath;                       // "transcript_path", when not empty
  int64_t TranscriptOffset = 0;                     // "transcript_offset", always
  std::string LastUserInput;                        // "last_user_input", when not empty
  std::optional<model::TokenUsage> LastCodexTotal;  // "last_codex_total", when present
  int64_t LastPromptUnixMs = 0;                     // "last_prompt_unix_ms", when not 0
  int TurnCount = 0;                                // "turn_count", when not 0
  std::optional<int> SyncedTurns;                   // "synced_turns", when present
  std::optional<CodexAncestry> CodexThreads;        // "codex_ancestry", when present
  std::optional<CodexHead> CodexRolloutHead;        // "codex_head", when present
  std::optional<CodexIndexName> CodexIndex;         // "codex_index", when present
  std::optional<CodexGlobalAnswers> CodexGlobal;    // "codex_global", when present
  std::vector<CodexTurn> CodexTurns;                // "codex_turns", oldest first, when not empty

  void SetSyncedTurns(int n) { SyncedTurns = n < 0 ? 0 : n; }
};

// The short digest by which hook and watcher recognise a turn's prompt: 16 hex digits of the
// SHA-256 of the trimmed text; empty for a blank prompt. A digest, so the record holds no text.
std::string CodexPromptDigest(std::string_view prompt);

// The turn with this Codex turn id, or none (a blank id matches nothing).
CodexTurn* FindCodexTurnByID(SessionState& s, std::string_view turnID);
// The turn with this place in the record, or none.
CodexTurn* FindCodexTurnBySeq(SessionState& s, int seq);
// The earliest turn after place `afterSeq` with this prompt digest that the given side ("hook"
// or "watcher") has not seen yet: the same prompt seen first by the other side. Both sides meet
// the turns of a session in the same order, so the earliest unseen one is this one even when a
// prompt repeats. None for a blank digest.
CodexTurn* ClaimCodexTurn(SessionState& s, std::string_view side, std::string_view digest, int afterSeq);
// The place of the last turn the side has seen, 0 when none.
int LastCodexTurnSeenBy(const SessionState& s, std::string_view side);
// A new turn at the end of the record, seen by the side; the session's turn count grows by one,
// since the record holds every turn once, whoever saw it first. The oldest turns beyond
// kCodexTurnsKept are dropped.
CodexTurn& AddCodexTurn(SessionState& s, std::string_view side, std::string digest);

json::Value ToJSON(const SessionState& s);
// The compact JSON text of ToJSON(s), the state file's bytes.
std::string Marshal(const SessionState& s);
SessionState SessionStateFromJSON(const json::Value& v);
// A state file's text as Store::Load reads it: SessionStateFromJSON of the parsed text, and a
// fresh record for a damaged one.
SessionState ParseSessionState(const std::string& text);

namespace internal {
// The same read without a JSON tree; none when it cannot tell (then only the tree reads it).
std::optional<SessionState> ReadSessionStateFast(const std::string& text);
// The same read of the exact bytes Marshal writes, straight from the text; none for any other
// text (then ReadSessionStateFast reads it).
std::optional<SessionState> ReadSessionStateOwn(std::string_view text);
}  // namespace internal

class Store {
 public:
  Store() = default;
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  // The file of (agent, key): lower-case hex SHA-256 of "agent:key" plus ".json".
  std::string PathFor(const std::string& agent, const std::string& key) const;
  Result<SessionState> Load(const std::string& agent, const std::string& key) const;
  // Flushed to disk before the rename, unless `durable` is false: then a crash may leave the
  // earlier state (or none, which reads as a fresh session), for a caller whose every effect
  // the earlier state repeats rather than loses.
  Status Save(const std::string& agent, const std::string& key, const SessionState& s, bool durable = true) const;
  // A non-durable Save written ahead: the bytes are on file under a hidden name, and the
  // state changes only at the returned replacement's Commit() (an empty key stages nothing).
  Result<platform::StagedReplace> StageSave(const std::string& agent, const std::string& key, const SessionState& s) const;
  // The lock of the Codex turn records, which the hook and the desktop's watcher both change:
  // each holds it from its Load to its Save, so that neither reports a turn the other reported
  // in between. Not Held() when `wait` passed first; the caller then goes on without it.
  Result<platform::HeldLock> LockCodexTurns(std::chrono::milliseconds wait) const;

 private:
  std::string dir_;
};
inline Store NewStore(std::string dir) { return Store(std::move(dir)); }

}  // namespace tl::state

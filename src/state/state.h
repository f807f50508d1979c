// Per-session state files: what one hook call must know of the previous calls of the same
// session. Optional members are absent until set; readers test presence, not value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/event.h"

namespace tl::state {

// What a Codex hook call learnt of its thread's ancestry in the state database, for the next call
// of the same session: the threads the ancestry read reached (the session's own thread first),
// so that a later call reads those rows again by id instead of walking the tree anew. Valid
// only for the database it names.
struct CodexAncestry {
  std::string StateDB;                 // "state_db"
  std::vector<std::string> ThreadIDs;  // "thread_ids"

  bool operator==(const CodexAncestry&) const = default;
};

struct SessionState {
  std::string TranscriptPath;                       // "transcript_path", when not empty
  int64_t TranscriptOffset = 0;                     // "transcript_offset", always
  std::string LastUserInput;                        // "last_user_input", when not empty
  std::optional<model::TokenUsage> LastCodexTotal;  // "last_codex_total", when present
  int64_t LastPromptUnixMs = 0;                     // "last_prompt_unix_ms", when not 0
  int TurnCount = 0;                                // "turn_count", when not 0
  std::optional<int> SyncedTurns;                   // "synced_turns", when present
  std::optional<CodexAncestry> CodexThreads;        // "codex_ancestry", when present

  void SetSyncedTurns(int n) { SyncedTurns = n < 0 ? 0 : n; }
};

json::Value ToJSON(const SessionState& s);
SessionState SessionStateFromJSON(const json::Value& v);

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

 private:
  std::string dir_;
};
inline Store NewStore(std::string dir) { return Store(std::move(dir)); }

}  // namespace tl::state

// Per-session state files. Each hook call is its own process, so what it must remember of the
// session's earlier calls lives here, one small compact-JSON file per (agent, session key).
// The store takes no lock: every save replaces the whole file by a rename, so readers always
// see one complete record and the last writer wins.
#include "state/state.h"

#include <climits>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/fs.h"

namespace tl::state {

namespace {

// The member as an int when it is an integer; counts beyond int's range are clamped rather
// than wrapped, so a damaged file never yields a negative count.
std::optional<int> IntMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
  }
  auto n = v->get<int64_t>();
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

bool seenBy(const CodexTurn& t, std::string_view side) { return side == kCodexByHook ? t.Hook : t.Watch; }

void markSeen(CodexTurn& t, std::string_view side) {
  if (side == kCodexByHook) {
    t.Hook = true;
  } else {
    t.Watch = true;
  }
}

json::Value codexTurnJSON(const CodexTurn& t) {
  json::Value v = json::Value::object();
  v["seq"] = t.Seq;
  if (!t.TurnID.empty()) v["turn_id"] = t.TurnID;
  if (!t.Prompt.empty()) v["prompt"] = t.Prompt;
  if (t.Hook) v["hook"] = true;
  if (t.Watch) v["watch"] = true;
  if (!t.PromptBy.empty()) v["prompt_by"] = t.PromptBy;
  if (!t.DoneBy.empty()) v["done_by"] = t.DoneBy;
  return v;
}

bool boolMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::Find(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::string CodexPromptDigest(std::string_view prompt) {
  auto text = str::TrimSpace(prompt);
  if (text.empty()) return {};
  return crypto::Sha256Hex(text).substr(0, 16);
}

CodexTurn* FindCodexTurnByID(SessionState& s, std::string_view turnID) {
  if (str::TrimSpace(turnID).empty()) return nullptr;
  for (auto it = s.CodexTurns.rbegin(); it != s.CodexTurns.rend(); ++it) {
    if (it->TurnID == turnID) return &*it;
  }
  return nullptr;
}

CodexTurn* FindCodexTurnBySeq(SessionState& s, int seq) {
  for (auto& t : s.CodexTurns) {
    if (t.Seq == seq) return &t;
  }
  return nullptr;
}

CodexTurn* ClaimCodexTurn(SessionState& s, std::string_view side, std::string_view digest, int afterSeq) {
  if (digest.empty()) return nullptr;
  for (auto& t : s.CodexTurns) {
    if (t.Seq > afterSeq && !seenBy(t, side) && t.Prompt == digest) {
      markSeen(t, side);
      return &t;
    }
  }
  return nullptr;
}

int LastCodexTurnSeenBy(const SessionState& s, std::string_view side) {
  for (auto it = s.CodexTurns.rbegin(); it != s.CodexTurns.rend(); ++it) {
    if (seenBy(*it, side)) return it->Seq;
  }
  return 0;
}

CodexTurn& AddCodexTurn(SessionState& s, std::string_view side, std::string digest) {
  CodexTurn t;
  t.Seq = s.CodexTurns.empty() ? 1 : s.CodexTurns.back().Seq + 1;
  t.Prompt = std::move(digest);
  markSeen(t, side);
  s.CodexTurns.push_back(std::move(t));
  if (s.CodexTurns.size() > kCodexTurnsKept) {
    s.CodexTurns.erase(s.CodexTurns.begin(), s.CodexTurns.end() - static_cast<std::ptrdiff_t>(kCodexTurnsKept));
  }
  if (s.TurnCount < INT_MAX) s.TurnCount++;
  return s.CodexTurns.back();
}

json::Value ToJSON(const SessionState& s) {
  json::Value v = json::Value::object();
  if (!s.TranscriptPath.empty()) v["transcript_path"] = s.TranscriptPath;
  v["transcript_offset"] = s.TranscriptOffset;
  if (!s.LastUserInput.empty()) v["last_user_input"] = s.LastUserInput;
  if (s.LastCodexTotal) v["last_codex_total"] = model::ToJSON(*s.LastCodexTotal);
  if (s.LastPromptUnixMs != 0) v["last_prompt_unix_ms"] = s.LastPromptUnixMs;
  if (s.TurnCount != 0) v["turn_count"] = s.TurnCount;
  if (s.SyncedTurns) v["synced_turns"] = *s.SyncedTurns;
  if (s.CodexThreads) {
    const CodexAncestry& a = *s.CodexThreads;
    v["codex_ancestry"] = json::Value{{"state_db", a.StateDB}, {"thread_ids", a.ThreadIDs}};
    if (!a.DBStamp.empty() && !a.RowsQuery.empty()) {
      v["codex_ancestry"]["db_stamp"] = a.DBStamp;
      v["codex_ancestry"]["rows_query"] = a.RowsQuery;
      v["codex_ancestry"]["rows"] = a.Rows;
    }
  }
  if (s.CodexRolloutHead) {
    v["codex_head"] = json::Value{{"rollout", s.CodexRolloutHead->Rollout}, {"parent", s.CodexRolloutHead->Parent}};
  }
  if (!s.CodexTurns.empty()) {
    json::Value turns = json::Value::array();
    for (const auto& t : s.CodexTurns) turns.push_back(codexTurnJSON(t));
    v["codex_turns"] = std::move(turns);
  }
  return v;
}

SessionState SessionStateFromJSON(const json::Value& v) {
  SessionState s;
  s.TranscriptPath = json::GetString(v, "transcript_path");
  s.TranscriptOffset = json::GetInt64(v, "transcript_offset");
  s.LastUserInput = json::GetString(v, "last_user_input");
  // Presence is the point: an object of zeros is a recorded total, a missing one is not.
  if (const json::Value* t = json::Find(v, "last_codex_total"); t != nullptr && t->is_object()) {
    s.LastCodexTotal = model::TokenUsageFromJSON(*t);
  }
  s.LastPromptUnixMs = json::GetInt64(v, "last_prompt_unix_ms");
  s.TurnCount = IntMember(v, "turn_count").value_or(0);
  s.SyncedTurns = IntMember(v, "synced_turns");
  // Kept only when whole: a damaged record is no record, and the next Codex call reads afresh.
  if (const json::Value* a = json::Find(v, "codex_ancestry"); a != nullptr && a->is_object()) {
    const json::Value* ids = json::Find(*a, "thread_ids");
    CodexAncestry kept;
    kept.StateDB = json::GetString(*a, "state_db");
    bool whole = ids != nullptr && ids->is_array() && !ids->empty() && !kept.StateDB.empty();
    for (size_t i = 0; whole && i < ids->size(); ++i) {
      whole = (*ids)[i].is_string();
      if (whole) kept.ThreadIDs.push_back((*ids)[i].get<std::string>());
    }
    if (whole) {
      // The kept rows only with their stamp and query; a part of them is none of them.
      const json::Value* stamp = json::Find(*a, "db_stamp");
      const json::Value* query = json::Find(*a, "rows_query");
      const json::Value* rows = json::Find(*a, "rows");
      if (stamp && query && rows && stamp->is_string() && query->is_string() && rows->is_string() &&
          !stamp->get_ref<const std::string&>().empty() && !query->get_ref<const std::string&>().empty()) {
        kept.DBStamp = stamp->get<std::string>();
        kept.RowsQuery = query->get<std::string>();
        kept.Rows = rows->get<std::string>();
      }
      s.CodexThreads = std::move(kept);
    }
  }
  if (const json::Value* h = json::Find(v, "codex_head"); h != nullptr && h->is_object()) {
    const json::Value* rollout = json::Find(*h, "rollout");
    const json::Value* parent = json::Find(*h, "parent");
    if (rollout && parent && rollout->is_string() && parent->is_string() && !rollout->get_ref<const std::string&>().empty()) {
      s.CodexRolloutHead = CodexHead{rollout->get<std::string>(), parent->get<std::string>()};
    }
  }
  // Entries without a place of their own, or out of order, are left out: the places are what
  // the watcher's reading position in the record refers to.
  if (const json::Value* turns = json::Find(v, "codex_turns"); turns != nullptr && turns->is_array()) {
    for (const auto& e : *turns) {
      if (!e.is_object()) continue;
      CodexTurn t;
      t.Seq = IntMember(e, "seq").value_or(0);
      if (t.Seq < 1 || (!s.CodexTurns.empty() && t.Seq <= s.CodexTurns.back().Seq)) continue;
      t.TurnID = json::GetString(e, "turn_id");
      t.Prompt = json::GetString(e, "prompt");
      t.Hook = boolMember(e, "hook");
      t.Watch = boolMember(e, "watch");
      t.PromptBy = json::GetString(e, "prompt_by");
      t.DoneBy = json::GetString(e, "done_by");
      s.CodexTurns.push_back(std::move(t));
    }
  }
  return s;
}

std::string Store::PathFor(const std::string& agent, const std::string& key) const {
  return platform::JoinPath(dir_, crypto::Sha256Hex(agent + ":" + key) + ".json");
}

Result<SessionState> Store::Load(const std::string& agent, const std::string& key) const {
  if (key.empty()) return SessionState{};
  auto data = platform::ReadFile(PathFor(agent, key));
  if (!data) {
    if (data.error().Is(platform::ErrNotExist)) return SessionState{};
    return Fail(data.error());
  }
  if (data->empty()) return SessionState{};
  auto parsed = json::Parse(*data);
  // A damaged file is treated as a fresh session; the next Save overwrites it.
  if (!parsed || !parsed->is_object()) return SessionState{};
  return SessionStateFromJSON(*parsed);
}

Result<platform::HeldLock> Store::LockCodexTurns(std::chrono::milliseconds wait) const {
  const std::string path = dir_ + "/codex.lock";
  auto lock = platform::HeldLock::Acquire(path, wait);
  if (lock) return lock;
  // The folder is made on the first save; a first call may come before it.
  if (auto made = platform::MkdirAll(dir_); !made) return Fail(made.error());
  return platform::HeldLock::Acquire(path, wait);
}

Status Store::Save(const std::string& agent, const std::string& key, const SessionState& s, bool durable) const {
  if (key.empty()) return {};
  if (auto st = platform::MkdirAll(dir_); !st) return st;
  using Sync = platform::AtomicWriteOptions::Sync;
  // Saved on every hook call: the folder's stale temporary files are left to the flush.
  return platform::WriteFileAtomic(PathFor(agent, key), json::Marshal(ToJSON(s)),
                                   {.sync = durable ? Sync::kBeforeRename : Sync::kNone, .sweep_stale = false});
}

}  // namespace tl::state

// Per-session state files. Each hook call is its own process, so what it must remember of the
// session's earlier calls lives here, one small compact-JSON file per (agent, session key).
// The store takes no lock: every save replaces the whole file by a rename, so readers always
// see one complete record and the last writer wins.
#include "state/state.h"

#include <array>
#include <charconv>
#include <climits>

#include <simdjson.h>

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
  if (s.CodexIndex) {
    const CodexIndexName& n = *s.CodexIndex;
    v["codex_index"] = json::Value{{"index", n.Index}, {"thread", n.Thread}, {"stamp", n.Stamp}, {"name", n.Name}};
  }
  if (!s.CodexTurns.empty()) {
    json::Value turns = json::Value::array();
    for (const auto& t : s.CodexTurns) turns.push_back(codexTurnJSON(t));
    v["codex_turns"] = std::move(turns);
  }
  return v;
}

namespace {

// The keys are this file's own plain names, which quoting leaves as they are.
void appendMember(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":", 2);
}

void appendStringMember(std::string& out, bool& first, std::string_view key, std::string_view value) {
  appendMember(out, first, key);
  json::AppendQuoted(out, value);
}

void appendIntMember(std::string& out, bool& first, std::string_view key, int64_t value) {
  appendMember(out, first, key);
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, size_t(end - digits));
}

}  // namespace

// Written on every hook call: the bytes of json::Marshal(ToJSON(s)), built straight from the
// record instead of through a JSON tree.
std::string Marshal(const SessionState& s) {
  std::string out;
  out.reserve(512 + s.TranscriptPath.size() + s.CodexTurns.size() * 96 +
              (s.CodexThreads ? s.CodexThreads->Rows.size() + s.CodexThreads->RowsQuery.size() : 0));
  out.push_back('{');
  bool first = true;
  if (!s.TranscriptPath.empty()) appendStringMember(out, first, "transcript_path", s.TranscriptPath);
  appendIntMember(out, first, "transcript_offset", s.TranscriptOffset);
  if (!s.LastUserInput.empty()) appendStringMember(out, first, "last_user_input", s.LastUserInput);
  if (s.LastCodexTotal) {
    const model::TokenUsage& t = *s.LastCodexTotal;
    appendMember(out, first, "last_codex_total");
    out.push_back('{');
    bool inner = true;
    appendIntMember(out, inner, "input_tokens", t.InputTokens);
    appendIntMember(out, inner, "output_tokens", t.OutputTokens);
    appendIntMember(out, inner, "cache_read_tokens", t.CacheReadTokens);
    appendIntMember(out, inner, "cache_creation_tokens", t.CacheCreationTokens);
    appendIntMember(out, inner, "reasoning_tokens", t.ReasoningTokens);
    appendIntMember(out, inner, "total_tokens", t.TotalTokens);
    out.push_back('}');
  }
  if (s.LastPromptUnixMs != 0) appendIntMember(out, first, "last_prompt_unix_ms", s.LastPromptUnixMs);
  if (s.TurnCount != 0) appendIntMember(out, first, "turn_count", s.TurnCount);
  if (s.SyncedTurns) appendIntMember(out, first, "synced_turns", *s.SyncedTurns);
  if (s.CodexThreads) {
    const CodexAncestry& a = *s.CodexThreads;
    appendMember(out, first, "codex_ancestry");
    out.push_back('{');
    bool inner = true;
    appendStringMember(out, inner, "state_db", a.StateDB);
    appendMember(out, inner, "thread_ids");
    out.push_back('[');
    for (size_t i = 0; i < a.ThreadIDs.size(); ++i) {
      if (i != 0) out.push_back(',');
      json::AppendQuoted(out, a.ThreadIDs[i]);
    }
    out.push_back(']');
    if (!a.DBStamp.empty() && !a.RowsQuery.empty()) {
      appendStringMember(out, inner, "db_stamp", a.DBStamp);
      appendStringMember(out, inner, "rows_query", a.RowsQuery);
      appendStringMember(out, inner, "rows", a.Rows);
    }
    out.push_back('}');
  }
  if (s.CodexRolloutHead) {
    appendMember(out, first, "codex_head");
    out.push_back('{');
    bool inner = true;
    appendStringMember(out, inner, "rollout", s.CodexRolloutHead->Rollout);
    appendStringMember(out, inner, "parent", s.CodexRolloutHead->Parent);
    out.push_back('}');
  }
  if (s.CodexIndex) {
    const CodexIndexName& n = *s.CodexIndex;
    appendMember(out, first, "codex_index");
    out.push_back('{');
    bool inner = true;
    appendStringMember(out, inner, "index", n.Index);
    appendStringMember(out, inner, "thread", n.Thread);
    appendStringMember(out, inner, "stamp", n.Stamp);
    appendStringMember(out, inner, "name", n.Name);
    out.push_back('}');
  }
  if (!s.CodexTurns.empty()) {
    appendMember(out, first, "codex_turns");
    out.push_back('[');
    for (size_t i = 0; i < s.CodexTurns.size(); ++i) {
      const CodexTurn& t = s.CodexTurns[i];
      if (i != 0) out.push_back(',');
      out.push_back('{');
      bool inner = true;
      appendIntMember(out, inner, "seq", t.Seq);
      if (!t.TurnID.empty()) appendStringMember(out, inner, "turn_id", t.TurnID);
      if (!t.Prompt.empty()) appendStringMember(out, inner, "prompt", t.Prompt);
      if (t.Hook) {
        appendMember(out, inner, "hook");
        out.append("true");
      }
      if (t.Watch) {
        appendMember(out, inner, "watch");
        out.append("true");
      }
      if (!t.PromptBy.empty()) appendStringMember(out, inner, "prompt_by", t.PromptBy);
      if (!t.DoneBy.empty()) appendStringMember(out, inner, "done_by", t.DoneBy);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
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
  // Kept only when whole: the file, the thread and the stamp named, the name a text.
  if (const json::Value* n = json::Find(v, "codex_index"); n != nullptr && n->is_object()) {
    const json::Value* fields[4] = {json::Find(*n, "index"), json::Find(*n, "thread"), json::Find(*n, "stamp"),
                                    json::Find(*n, "name")};
    bool whole = true;
    for (const json::Value* f : fields) whole = whole && f != nullptr && f->is_string();
    if (whole && !fields[0]->get_ref<const std::string&>().empty() && !fields[1]->get_ref<const std::string&>().empty() &&
        !fields[2]->get_ref<const std::string&>().empty()) {
      s.CodexIndex = CodexIndexName{fields[0]->get<std::string>(), fields[1]->get<std::string>(),
                                    fields[2]->get<std::string>(), fields[3]->get<std::string>()};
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

namespace {

// The state file read without a JSON tree: one pass over each object the record holds, with
// the answers of SessionStateFromJSON(json::Parse(text)) for every text it takes. Like that
// parser, a member named twice counts with its last value and a null member counts as absent.
// A number that is not an integer (the tree reads some, "-0", as integers) makes it give up, as
// does anything simdjson cannot parse; the caller then reads the file through the tree.
namespace dom = simdjson::dom;
using Member = std::optional<dom::element>;

struct GiveUp {};

template <size_t N>
std::array<Member, N> lastMembers(dom::object obj, const std::array<std::string_view, N>& keys) {
  std::array<Member, N> found;
  for (auto field : obj) {
    for (size_t i = 0; i < N; ++i) {
      if (field.key == keys[i]) {
        found[i] = field.value;
        break;
      }
    }
  }
  for (auto& m : found) {
    if (m && m->is_null()) m.reset();
  }
  return found;
}

// Integers as the tree keeps them: signed, or unsigned beyond int64's range.
std::optional<dom::element_type> numberKind(const dom::element& e) {
  switch (e.type()) {
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
      return e.type();
    case dom::element_type::DOUBLE:
      throw GiveUp{};
    default:
      return std::nullopt;
  }
}

std::string fastString(const Member& m) {
  if (!m || !m->is_string()) return {};
  return std::string(std::string_view(*m));
}

int64_t fastInt64(const Member& m) {
  if (!m) return 0;
  auto kind = numberKind(*m);
  if (!kind) return 0;
  if (*kind == dom::element_type::INT64) return int64_t(*m);
  uint64_t u = uint64_t(*m);
  return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
}

std::optional<int> fastInt(const Member& m) {
  if (!m) return std::nullopt;
  auto kind = numberKind(*m);
  if (!kind) return std::nullopt;
  if (*kind == dom::element_type::UINT64) return INT_MAX;  // beyond int64, so beyond int
  int64_t n = int64_t(*m);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

bool fastBool(const Member& m) { return m && m->is_bool() && bool(*m); }

SessionState fastSessionState(dom::object v) {
  static constexpr std::array<std::string_view, 11> kKeys = {
      "transcript_path", "transcript_offset", "last_user_input", "last_codex_total", "last_prompt_unix_ms",
      "turn_count",      "synced_turns",      "codex_ancestry",  "codex_head",       "codex_turns",
      "codex_index"};
  auto m = lastMembers(v, kKeys);
  SessionState s;
  s.TranscriptPath = fastString(m[0]);
  s.TranscriptOffset = fastInt64(m[1]);
  s.LastUserInput = fastString(m[2]);
  if (m[3] && m[3]->is_object()) {
    static constexpr std::array<std::string_view, 6> kTokens = {"input_tokens",          "output_tokens",
                                                                "cache_read_tokens",     "cache_creation_tokens",
                                                                "reasoning_tokens",      "total_tokens"};
    auto t = lastMembers(dom::object(*m[3]), kTokens);
    s.LastCodexTotal = model::TokenUsage{fastInt64(t[0]), fastInt64(t[1]), fastInt64(t[2]),
                                         fastInt64(t[3]), fastInt64(t[4]), fastInt64(t[5])};
  }
  s.LastPromptUnixMs = fastInt64(m[4]);
  s.TurnCount = fastInt(m[5]).value_or(0);
  s.SyncedTurns = fastInt(m[6]);
  if (m[7] && m[7]->is_object()) {
    static constexpr std::array<std::string_view, 5> kAncestry = {"state_db", "thread_ids", "db_stamp", "rows_query",
                                                                  "rows"};
    auto a = lastMembers(dom::object(*m[7]), kAncestry);
    CodexAncestry kept;
    kept.StateDB = fastString(a[0]);
    bool whole = a[1] && a[1]->is_array() && dom::array(*a[1]).size() != 0 && !kept.StateDB.empty();
    if (whole) {
      for (auto id : dom::array(*a[1])) {
        if (!id.is_string()) {
          whole = false;
          break;
        }
        kept.ThreadIDs.emplace_back(std::string_view(id));
      }
    }
    if (whole) {
      if (a[2] && a[3] && a[4] && a[2]->is_string() && a[3]->is_string() && a[4]->is_string() &&
          !std::string_view(*a[2]).empty() && !std::string_view(*a[3]).empty()) {
        kept.DBStamp = std::string(std::string_view(*a[2]));
        kept.RowsQuery = std::string(std::string_view(*a[3]));
        kept.Rows = std::string(std::string_view(*a[4]));
      }
      s.CodexThreads = std::move(kept);
    }
  }
  if (m[8] && m[8]->is_object()) {
    static constexpr std::array<std::string_view, 2> kHead = {"rollout", "parent"};
    auto h = lastMembers(dom::object(*m[8]), kHead);
    if (h[0] && h[1] && h[0]->is_string() && h[1]->is_string() && !std::string_view(*h[0]).empty()) {
      s.CodexRolloutHead = CodexHead{std::string(std::string_view(*h[0])), std::string(std::string_view(*h[1]))};
    }
  }
  if (m[10] && m[10]->is_object()) {
    static constexpr std::array<std::string_view, 4> kIndex = {"index", "thread", "stamp", "name"};
    auto n = lastMembers(dom::object(*m[10]), kIndex);
    bool whole = true;
    for (const auto& f : n) whole = whole && f && f->is_string();
    if (whole && !std::string_view(*n[0]).empty() && !std::string_view(*n[1]).empty() &&
        !std::string_view(*n[2]).empty()) {
      s.CodexIndex = CodexIndexName{std::string(std::string_view(*n[0])), std::string(std::string_view(*n[1])),
                                    std::string(std::string_view(*n[2])), std::string(std::string_view(*n[3]))};
    }
  }
  if (m[9] && m[9]->is_array()) {
    static constexpr std::array<std::string_view, 7> kTurn = {"seq",   "turn_id",   "prompt", "hook",
                                                              "watch", "prompt_by", "done_by"};
    const dom::array turns(*m[9]);
    s.CodexTurns.reserve(turns.size());
    for (auto e : turns) {
      if (!e.is_object()) continue;
      auto f = lastMembers(dom::object(e), kTurn);
      CodexTurn t;
      t.Seq = fastInt(f[0]).value_or(0);
      if (t.Seq < 1 || (!s.CodexTurns.empty() && t.Seq <= s.CodexTurns.back().Seq)) continue;
      t.TurnID = fastString(f[1]);
      t.Prompt = fastString(f[2]);
      t.Hook = fastBool(f[3]);
      t.Watch = fastBool(f[4]);
      t.PromptBy = fastString(f[5]);
      t.DoneBy = fastString(f[6]);
      s.CodexTurns.push_back(std::move(t));
    }
  }
  return s;
}

}  // namespace

std::optional<SessionState> internal::ReadSessionStateFast(const std::string& text) {
  dom::parser parser;
  dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS) return std::nullopt;
  if (!root.is_object()) return SessionState{};
  try {
    return fastSessionState(dom::object(root));
  } catch (const GiveUp&) {
    return std::nullopt;
  }
}

SessionState ParseSessionState(const std::string& text) {
  if (auto fast = internal::ReadSessionStateFast(text)) return std::move(*fast);
  auto parsed = json::Parse(text);
  // A damaged file is treated as a fresh session; the next Save overwrites it.
  if (!parsed || !parsed->is_object()) return SessionState{};
  return SessionStateFromJSON(*parsed);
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
  return ParseSessionState(*data);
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
  return platform::WriteFileAtomic(PathFor(agent, key), Marshal(s),
                                   {.sync = durable ? Sync::kBeforeRename : Sync::kNone, .sweep_stale = false});
}

Result<platform::StagedReplace> Store::StageSave(const std::string& agent, const std::string& key,
                                                 const SessionState& s) const {
  if (key.empty()) return platform::StagedReplace{};
  if (auto st = platform::MkdirAll(dir_); !st) return Fail(st.error());
  return platform::StageReplace(PathFor(agent, key), Marshal(s), {.make_folder = false});
}

}  // namespace tl::state

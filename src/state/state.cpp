// Per-session state files. Each hook call is its own process, so what it must remember of the
// session's earlier calls lives here, one small compact-JSON file per (agent, session key).
// The store takes no lock: every save replaces the whole file by a rename, so readers always
// see one complete record and the last writer wins.
#include "state/state.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstring>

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
  // The answer has three outcomes: nullopt for a member that is missing or no integer (a text, or
  // 3.0), the number itself, or a limit of int. 3000000000 comes back as INT_MAX, 2147483647.
  // Callers choose what nullopt means: turn_count takes 0, synced_turns stays unset.
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // The unsigned case goes first, since a value above int64's range read as int64_t would turn
  // negative and slip past the INT_MAX test below.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
  }
  auto n = v->get<int64_t>();
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// There are two sides, and every name other than kCodexByHook is taken as the watcher. markSeen
// below makes the same choice, so the two must change together.
bool seenBy(const CodexTurn& t, std::string_view side) { return side == kCodexByHook ? t.Hook : t.Watch; }

void markSeen(CodexTurn& t, std::string_view side) {
  if (side == kCodexByHook) {
    t.Hook = true;
  } else {
    t.Watch = true;
  }
}

// Only seq is written unconditionally. An empty text or a false flag is left out, and
// SessionStateFromJSON gives the same turn back because it starts from those defaults. Marshal
// writes the same members by hand, so a change here needs its twin there.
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

// Only a JSON true counts. A number 1 or the text "true" reads as false, as a missing member does.
bool boolMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::Find(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

// Space around the prompt does not change the digest, so both sides get the same one even when
// only one of them trimmed the text. 16 hex digits are the first 64 bits of the hash. A blank
// prompt has an empty digest, which ClaimCodexTurn refuses to match.
std::string CodexPromptDigest(std::string_view prompt) {
  auto text = str::TrimSpace(prompt);
  if (text.empty()) return {};
  return crypto::Sha256Hex(text).substr(0, 16);
}

// A blank id finds nothing, because turns stored without an id hold an empty TurnID and would
// otherwise match it. The search runs from the newest turn, so of two turns with one id the later
// is returned. The pointer goes into the CodexTurns vector and is no longer valid once
// AddCodexTurn has pushed or trimmed.
CodexTurn* FindCodexTurnByID(SessionState& s, std::string_view turnID) {
  if (str::TrimSpace(turnID).empty()) return nullptr;
  for (auto it = s.CodexTurns.rbegin(); it != s.CodexTurns.rend(); ++it) {
    if (it->TurnID == turnID) return &*it;
  }
  return nullptr;
}

// Seq values rise strictly through the list, so at most one turn can match. A turn already trimmed
// from the front gives null.
CodexTurn* FindCodexTurnBySeq(SessionState& s, int seq) {
  for (auto& t : s.CodexTurns) {
    if (t.Seq == seq) return &t;
  }
  return nullptr;
}

// Pairs a prompt that this side has just met with a turn the other side recorded first. The oldest
// fitting turn wins and is marked at once, so the same prompt sent twice, as turns 4 and 5, is
// claimed as 4 and then as 5. The mark is made in memory only; it lasts once the caller saves the
// state.
CodexTurn* ClaimCodexTurn(SessionState& s, std::string_view side, std::string_view digest, int afterSeq) {
  // Turns recorded without a prompt have an empty digest too, so an empty one would claim an
  // unrelated turn.
  if (digest.empty()) return nullptr;
  for (auto& t : s.CodexTurns) {
    if (t.Seq > afterSeq && !seenBy(t, side) && t.Prompt == digest) {
      markSeen(t, side);
      return &t;
    }
  }
  return nullptr;
}

// Gives 0 when the side has seen no kept turn. Places start at 1, so 0 passed on as
// ClaimCodexTurn's afterSeq shuts out no turn.
int LastCodexTurnSeenBy(const SessionState& s, std::string_view side) {
  for (auto it = s.CodexTurns.rbegin(); it != s.CodexTurns.rend(); ++it) {
    if (seenBy(*it, side)) return it->Seq;
  }
  return 0;
}

// Appends a turn without looking for an equal one, so a caller that wants to join a turn of the
// other side tries ClaimCodexTurn first. The returned reference points into the vector and holds
// only until the list next changes.
CodexTurn& AddCodexTurn(SessionState& s, std::string_view side, std::string digest) {
  CodexTurn t;
  // Numbering goes on from the last kept turn, not from the list's size. Trimming takes turns from
  // the front, so a list holding 8, 9 and 10 continues with 11 and no place is given out twice.
  t.Seq = s.CodexTurns.empty() ? 1 : s.CodexTurns.back().Seq + 1;
  t.Prompt = std::move(digest);
  markSeen(t, side);
  s.CodexTurns.push_back(std::move(t));
  if (s.CodexTurns.size() > kCodexTurnsKept) {
    // Drops the oldest turns and keeps the last kCodexTurnsKept. The excess is worked out rather
    // than taken as one, since the JSON readers do not trim and a loaded list may be longer than
    // the bound.
    s.CodexTurns.erase(s.CodexTurns.begin(), s.CodexTurns.end() - static_cast<std::ptrdiff_t>(kCodexTurnsKept));
  }
  // Counts every turn added, also those since trimmed, so it can exceed the size of the list. It
  // stops at INT_MAX because going past it would be signed overflow.
  if (s.TurnCount < INT_MAX) s.TurnCount++;
  return s.CodexTurns.back();
}

// The tree form of the record, and the model for Marshal, which must write the same members in the
// same order under the same conditions. A new member has to be added here, in Marshal, in
// SessionStateFromJSON, in fastSessionState's kKeys and in kOwnOrder with a case in ownMember;
// left out of one reader, it would be lost or kept depending on which reader took the file.
json::Value ToJSON(const SessionState& s) {
  json::Value v = json::Value::object();
  if (!s.TranscriptPath.empty()) v["transcript_path"] = s.TranscriptPath;
  v["transcript_offset"] = s.TranscriptOffset;
  if (!s.LastUserInput.empty()) v["last_user_input"] = s.LastUserInput;
  if (s.LastCodexTotal) v["last_codex_total"] = model::ToJSON(*s.LastCodexTotal);
  if (s.LastPromptUnixMs != 0) v["last_prompt_unix_ms"] = s.LastPromptUnixMs;
  if (s.TurnCount != 0) v["turn_count"] = s.TurnCount;
  // The test is for presence, not for zero as with turn_count above: a recorded 0 is written and
  // comes back as 0, while an unset value stays unset.
  if (s.SyncedTurns) v["synced_turns"] = *s.SyncedTurns;
  if (s.CodexThreads) {
    const CodexAncestry& a = *s.CodexThreads;
    v["codex_ancestry"] = json::Value{{"state_db", a.StateDB}, {"thread_ids", a.ThreadIDs}};
    // The three row members go out together or not at all. Rows itself may be empty: a query that
    // found nothing is still an answer, as long as its stamp and query are known.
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
  if (s.CodexGlobal) {
    const CodexGlobalAnswers& g = *s.CodexGlobal;
    v["codex_global"] = json::Value{{"file", g.File}, {"stamp", g.Stamp}, {"answers", g.Answers}};
  }
  // The list is left out when empty, which reads back as an empty list.
  if (!s.CodexTurns.empty()) {
    json::Value turns = json::Value::array();
    for (const auto& t : s.CodexTurns) turns.push_back(codexTurnJSON(t));
    v["codex_turns"] = std::move(turns);
  }
  return v;
}

namespace {

// The keys are this file's own plain names, which quoting leaves as they are. Each is written
// from one literal that starts with its separator (`,"key":`), so a member costs one append.
template <size_t N>
void appendKey(std::string& out, bool& first, const char (&key)[N]) {
  static_assert(N > 2);  // the separator, the quoted name and the colon
  // The first member drops the comma its literal starts with. For `,"codex_head":` N is 15 with
  // the closing NUL: 14 bytes are appended as a later member, 13 as the first.
  if (first) {
    out.append(key + 1, N - 2);
  } else {
    out.append(key, N - 1);
  }
  first = false;
}

// For string literals only: the length comes from the array's type, and N - 1 leaves out the
// closing NUL.
template <size_t N>
void appendLiteral(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

void appendInt(std::string& out, int64_t value) {
  // The longest int64 value, -9223372036854775808, takes 20 characters, so to_chars cannot run out
  // of room and its error code needs no check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, size_t(end - digits));
}

// The key goes out as it stands while the value is quoted and escaped, so a key passed here must
// need no escaping.
template <size_t N>
void appendStringMember(std::string& out, bool& first, const char (&key)[N], std::string_view value) {
  appendKey(out, first, key);
  json::AppendQuoted(out, value);
}

template <size_t N>
void appendIntMember(std::string& out, bool& first, const char (&key)[N], int64_t value) {
  appendKey(out, first, key);
  appendInt(out, value);
}

}  // namespace

// Written on every hook call: the bytes of json::Marshal(ToJSON(s)), built straight from the
// record instead of through a JSON tree.
std::string Marshal(const SessionState& s) {
  std::string out;
  // An estimate that spares regrowing the string. It need not be exact: escapes make the text
  // longer than the sizes added here, and the string then simply grows.
  size_t size = 512 + s.TranscriptPath.size() + s.LastUserInput.size() + s.CodexTurns.size() * 112;
  if (s.CodexThreads) {
    size += s.CodexThreads->StateDB.size() + s.CodexThreads->DBStamp.size() + s.CodexThreads->Rows.size() +
            s.CodexThreads->RowsQuery.size() + s.CodexThreads->ThreadIDs.size() * 48;
  }
  if (s.CodexRolloutHead) size += s.CodexRolloutHead->Rollout.size() + s.CodexRolloutHead->Parent.size();
  if (s.CodexIndex) size += s.CodexIndex->Index.size() + s.CodexIndex->Thread.size() + s.CodexIndex->Name.size();
  if (s.CodexGlobal) size += s.CodexGlobal->File.size() + s.CodexGlobal->Stamp.size() + s.CodexGlobal->Answers.size();
  out.reserve(size);
  out.push_back('{');
  // Decides only whether the next top-level member drops its comma. As transcript_offset is
  // written unconditionally, it is false from there on; with an empty path the text begins
  // `{"transcript_offset":`.
  bool first = true;
  // From here to the end the order of members is a contract with OwnReader, which takes them only
  // in this order and spelling. Swapping two of them without changing kOwnOrder would leave the
  // file readable, but through the slower readers.
  if (!s.TranscriptPath.empty()) appendStringMember(out, first, ",\"transcript_path\":", s.TranscriptPath);
  appendIntMember(out, first, ",\"transcript_offset\":", s.TranscriptOffset);
  if (!s.LastUserInput.empty()) appendStringMember(out, first, ",\"last_user_input\":", s.LastUserInput);
  if (s.LastCodexTotal) {
    const model::TokenUsage& t = *s.LastCodexTotal;
    appendKey(out, first, ",\"last_codex_total\":");
    // All six counts are written, zeros included, because ownMember asks for each of them. The
    // commas of the nested objects sit in the literals, so they need no `first` of their own.
    appendLiteral(out, "{\"input_tokens\":");
    appendInt(out, t.InputTokens);
    appendLiteral(out, ",\"output_tokens\":");
    appendInt(out, t.OutputTokens);
    appendLiteral(out, ",\"cache_read_tokens\":");
    appendInt(out, t.CacheReadTokens);
    appendLiteral(out, ",\"cache_creation_tokens\":");
    appendInt(out, t.CacheCreationTokens);
    appendLiteral(out, ",\"reasoning_tokens\":");
    appendInt(out, t.ReasoningTokens);
    appendLiteral(out, ",\"total_tokens\":");
    appendInt(out, t.TotalTokens);
    out.push_back('}');
  }
  if (s.LastPromptUnixMs != 0) appendIntMember(out, first, ",\"last_prompt_unix_ms\":", s.LastPromptUnixMs);
  if (s.TurnCount != 0) appendIntMember(out, first, ",\"turn_count\":", s.TurnCount);
  if (s.SyncedTurns) appendIntMember(out, first, ",\"synced_turns\":", *s.SyncedTurns);
  if (s.CodexThreads) {
    const CodexAncestry& a = *s.CodexThreads;
    appendKey(out, first, ",\"codex_ancestry\":");
    appendLiteral(out, "{\"state_db\":");
    json::AppendQuoted(out, a.StateDB);
    appendLiteral(out, ",\"thread_ids\":[");
    for (size_t i = 0; i < a.ThreadIDs.size(); ++i) {
      if (i != 0) out.push_back(',');
      json::AppendQuoted(out, a.ThreadIDs[i]);
    }
    out.push_back(']');
    // The same condition as in ToJSON. Were a stamp written without its query, ownMember would
    // refuse the whole text and the other readers would drop the rows.
    if (!a.DBStamp.empty() && !a.RowsQuery.empty()) {
      appendLiteral(out, ",\"db_stamp\":");
      json::AppendQuoted(out, a.DBStamp);
      appendLiteral(out, ",\"rows_query\":");
      json::AppendQuoted(out, a.RowsQuery);
      appendLiteral(out, ",\"rows\":");
      json::AppendQuoted(out, a.Rows);
    }
    out.push_back('}');
  }
  if (s.CodexRolloutHead) {
    appendKey(out, first, ",\"codex_head\":");
    appendLiteral(out, "{\"rollout\":");
    json::AppendQuoted(out, s.CodexRolloutHead->Rollout);
    appendLiteral(out, ",\"parent\":");
    json::AppendQuoted(out, s.CodexRolloutHead->Parent);
    out.push_back('}');
  }
  if (s.CodexIndex) {
    const CodexIndexName& n = *s.CodexIndex;
    appendKey(out, first, ",\"codex_index\":");
    appendLiteral(out, "{\"index\":");
    json::AppendQuoted(out, n.Index);
    appendLiteral(out, ",\"thread\":");
    json::AppendQuoted(out, n.Thread);
    appendLiteral(out, ",\"stamp\":");
    json::AppendQuoted(out, n.Stamp);
    appendLiteral(out, ",\"name\":");
    json::AppendQuoted(out, n.Name);
    out.push_back('}');
  }
  if (s.CodexGlobal) {
    const CodexGlobalAnswers& g = *s.CodexGlobal;
    appendKey(out, first, ",\"codex_global\":");
    appendLiteral(out, "{\"file\":");
    json::AppendQuoted(out, g.File);
    appendLiteral(out, ",\"stamp\":");
    json::AppendQuoted(out, g.Stamp);
    appendLiteral(out, ",\"answers\":");
    json::AppendQuoted(out, g.Answers);
    out.push_back('}');
  }
  if (!s.CodexTurns.empty()) {
    appendKey(out, first, ",\"codex_turns\":");
    out.push_back('[');
    for (size_t i = 0; i < s.CodexTurns.size(); ++i) {
      const CodexTurn& t = s.CodexTurns[i];
      if (i != 0) out.push_back(',');
      // seq comes first in each turn and is never left out, so every optional member after it can
      // carry a fixed leading comma.
      appendLiteral(out, "{\"seq\":");
      appendInt(out, t.Seq);
      if (!t.TurnID.empty()) {
        appendLiteral(out, ",\"turn_id\":");
        json::AppendQuoted(out, t.TurnID);
      }
      if (!t.Prompt.empty()) {
        appendLiteral(out, ",\"prompt\":");
        json::AppendQuoted(out, t.Prompt);
      }
      // A false flag is left out rather than written as false; ownTurn knows only the true form.
      if (t.Hook) appendLiteral(out, ",\"hook\":true");
      if (t.Watch) appendLiteral(out, ",\"watch\":true");
      if (!t.PromptBy.empty()) {
        appendLiteral(out, ",\"prompt_by\":");
        json::AppendQuoted(out, t.PromptBy);
      }
      if (!t.DoneBy.empty()) {
        appendLiteral(out, ",\"done_by\":");
        json::AppendQuoted(out, t.DoneBy);
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

// The reader the two faster ones must agree with. Each part is judged by itself, so a damaged
// codex_head costs that head alone and the rest of the record survives. The caller has already
// checked that v is an object.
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
  // Kept as an optional, so that a missing synced_turns stays distinct from a recorded 0.
  s.SyncedTurns = IntMember(v, "synced_turns");
  // Kept only when whole: a damaged record is no record, and the next Codex call reads afresh.
  if (const json::Value* a = json::Find(v, "codex_ancestry"); a != nullptr && a->is_object()) {
    const json::Value* ids = json::Find(*a, "thread_ids");
    CodexAncestry kept;
    kept.StateDB = json::GetString(*a, "state_db");
    // An ancestry needs its database and at least one thread id; an empty list counts as damage.
    bool whole = ids != nullptr && ids->is_array() && !ids->empty() && !kept.StateDB.empty();
    for (size_t i = 0; whole && i < ids->size(); ++i) {
      // One entry that is no text ends the loop and spoils the whole ancestry. The ids gathered so
      // far go away with `kept`.
      whole = (*ids)[i].is_string();
      if (whole) kept.ThreadIDs.push_back((*ids)[i].get<std::string>());
    }
    if (whole) {
      // The kept rows only with their stamp and query; a part of them is none of them.
      const json::Value* stamp = json::Find(*a, "db_stamp");
      const json::Value* query = json::Find(*a, "rows_query");
      const json::Value* rows = json::Find(*a, "rows");
      // Failing this test costs only the rows: the database and the thread ids are stored all the
      // same. The text of rows is not tested for emptiness, which agrees with what ToJSON writes.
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
    // The parent may be an empty text, but it must be there; only the rollout must be non-empty.
    if (rollout && parent && rollout->is_string() && parent->is_string() && !rollout->get_ref<const std::string&>().empty()) {
      s.CodexRolloutHead = CodexHead{rollout->get<std::string>(), parent->get<std::string>()};
    }
  }
  // Kept only when whole: the file, the thread and the stamp named, the name a text.
  if (const json::Value* n = json::Find(v, "codex_index"); n != nullptr && n->is_object()) {
    const json::Value* fields[4] = {json::Find(*n, "index"), json::Find(*n, "thread"), json::Find(*n, "stamp"),
                                    json::Find(*n, "name")};
    bool whole = true;
    // `whole` is tested first, so after one missing field the rest are skipped. The get_ref calls
    // below rely on this check, as they need a text behind every pointer.
    for (const json::Value* f : fields) whole = whole && f != nullptr && f->is_string();
    // Only the first three must be non-empty; an empty name is kept as an answer.
    if (whole && !fields[0]->get_ref<const std::string&>().empty() && !fields[1]->get_ref<const std::string&>().empty() &&
        !fields[2]->get_ref<const std::string&>().empty()) {
      s.CodexIndex = CodexIndexName{fields[0]->get<std::string>(), fields[1]->get<std::string>(),
                                    fields[2]->get<std::string>(), fields[3]->get<std::string>()};
    }
  }
  // Kept only when whole: the file and the stamp named, the answers a text.
  if (const json::Value* g = json::Find(v, "codex_global"); g != nullptr && g->is_object()) {
    const json::Value* fields[3] = {json::Find(*g, "file"), json::Find(*g, "stamp"), json::Find(*g, "answers")};
    bool whole = true;
    for (const json::Value* f : fields) whole = whole && f != nullptr && f->is_string();
    if (whole && !fields[0]->get_ref<const std::string&>().empty() && !fields[1]->get_ref<const std::string&>().empty()) {
      s.CodexGlobal = CodexGlobalAnswers{fields[0]->get<std::string>(), fields[1]->get<std::string>(),
                                         fields[2]->get<std::string>()};
    }
  }
  // Entries without a place of their own, or out of order, are left out: the places are what
  // the watcher's reading position in the record refers to.
  if (const json::Value* turns = json::Find(v, "codex_turns"); turns != nullptr && turns->is_array()) {
    for (const auto& e : *turns) {
      if (!e.is_object()) continue;
      CodexTurn t;
      t.Seq = IntMember(e, "seq").value_or(0);
      // A missing or non-integer seq became 0 and is dropped here. Each kept seq must exceed the
      // last kept one: 3, 5, 5, 4, 6 loads as 3, 5, 6. FindCodexTurnBySeq and the numbering in
      // AddCodexTurn build on this rising order.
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

// Thrown by numberKind from deep inside the reading and caught in ReadSessionStateFast, so the
// helpers between them need no error path.
struct GiveUp {};

template <size_t N>
std::array<Member, N> lastMembers(dom::object obj, const std::array<std::string_view, N>& keys) {
  // found[i] belongs to keys[i], and callers pick their values by that index. Keys not asked for
  // are passed over, and a later duplicate overwrites an earlier one.
  std::array<Member, N> found;
  for (auto field : obj) {
    for (size_t i = 0; i < N; ++i) {
      if (field.key == keys[i]) {
        found[i] = field.value;
        break;
      }
    }
  }
  // Nulls are cleared only after the whole object has been read. With `"a":1,"a":null` the last
  // value wins and is null, so the member is absent; skipping nulls inside the loop would wrongly
  // bring back the 1.
  for (auto& m : found) {
    if (m && m->is_null()) m.reset();
  }
  return found;
}

// Integers as the tree keeps them: signed, or unsigned beyond int64's range.
std::optional<dom::element_type> numberKind(const dom::element& e) {
  // Three outcomes: the integer's kind, nullopt for a value that is no number and so counts as
  // absent, or GiveUp for a double. Only members that are asked for get here, so a fraction under
  // an unknown key does no harm.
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
  // The text is copied out because the view points into the parser's buffer, which is gone when
  // ReadSessionStateFast returns.
  return std::string(std::string_view(*m));
}

int64_t fastInt64(const Member& m) {
  if (!m) return 0;
  auto kind = numberKind(*m);
  if (!kind) return 0;
  if (*kind == dom::element_type::INT64) return int64_t(*m);
  uint64_t u = uint64_t(*m);
  // Too large a value becomes 0 here, whereas fastInt clamps a count to INT_MAX:
  // 9223372036854775808 gives 0 as an offset and 2147483647 as a turn count.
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

// Members are reached by their index in kKeys, so a new key belongs at the end or every m[...]
// after it shifts. This order is not that of kOwnOrder: codex_turns is 9 here and 11 there.
SessionState fastSessionState(dom::object v) {
  static constexpr std::array<std::string_view, 12> kKeys = {
      "transcript_path", "transcript_offset", "last_user_input", "last_codex_total", "last_prompt_unix_ms",
      "turn_count",      "synced_turns",      "codex_ancestry",  "codex_head",       "codex_turns",
      "codex_index",     "codex_global"};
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
    // Filled by position, so kTokens must follow the order in which TokenUsage declares its
    // fields. A count missing from the object becomes 0.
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
    // The same conditions as in SessionStateFromJSON. The type is tested before the conversion to
    // an array, which would throw a simdjson error on another type.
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
  // The index and the global answers are read before the turns at m[9]. That order is free, as
  // each block fills only its own field.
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
  if (m[11] && m[11]->is_object()) {
    static constexpr std::array<std::string_view, 3> kGlobal = {"file", "stamp", "answers"};
    auto g = lastMembers(dom::object(*m[11]), kGlobal);
    bool whole = true;
    for (const auto& f : g) whole = whole && f && f->is_string();
    if (whole && !std::string_view(*g[0]).empty() && !std::string_view(*g[1]).empty()) {
      s.CodexGlobal = CodexGlobalAnswers{std::string(std::string_view(*g[0])), std::string(std::string_view(*g[1])),
                                         std::string(std::string_view(*g[2]))};
    }
  }
  if (m[9] && m[9]->is_array()) {
    static constexpr std::array<std::string_view, 7> kTurn = {"seq",   "turn_id",   "prompt", "hook",
                                                              "watch", "prompt_by", "done_by"};
    const dom::array turns(*m[9]);
    // Room for every entry of the array, including those the loop then leaves out.
    s.CodexTurns.reserve(turns.size());
    for (auto e : turns) {
      if (!e.is_object()) continue;
      auto f = lastMembers(dom::object(e), kTurn);
      CodexTurn t;
      t.Seq = fastInt(f[0]).value_or(0);
      // The rule of SessionStateFromJSON again: a bad entry is skipped here, while ownTurn refuses
      // the whole text for it.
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

namespace {

// The bytes Marshal writes, read straight from the text: its members in its order, compact, each
// object whole as a reader keeps it. Anything else (another order, a repeated or null member, a
// number that is no plain integer, a surrogate escape, a part a reader drops) makes it give up,
// and the simdjson reader takes the text.
class OwnReader {
 public:
  // Holds two pointers into the caller's text and copies nothing at this point, so the text must
  // outlive the reader.
  explicit OwnReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool AtEnd() const { return p_ == end_; }
  bool Next(char c) {
    // A mismatch leaves the position where it was, which lets callers probe for an optional part.
    // Literal keeps the same rule. Key, String and Int may have moved on before they fail, so
    // after a false from them the reading has to be abandoned.
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  template <size_t N>
  bool Literal(const char (&s)[N]) {
    // The length is compared first, so memcmp does not read beyond the end of the text.
    if (size_t(end_ - p_) < N - 1 || std::memcmp(p_, s, N - 1) != 0) return false;
    p_ += N - 1;
    return true;
  }
  // A key of plain letters and underscores, with its colon.
  bool Key(std::string_view& key) {
    if (!Next('"')) return false;
    const char* start = p_;
    while (p_ != end_ && ((*p_ >= 'a' && *p_ <= 'z') || *p_ == '_')) ++p_;
    // A view into the text, not a copy. Any other character, such as a digit or a backslash, ends
    // the run and fails the test for the closing quote.
    key = std::string_view(start, size_t(p_ - start));
    return Next('"') && Next(':');
  }
  bool String(std::string& out) {
    if (!Next('"')) return false;
    out.clear();
    // `run` marks the start of plain bytes not yet copied; they are appended in one go when
    // something else turns up. For `ab\ncd"` that means "ab", then the newline from Escape, then
    // "cd" at the closing quote.
    const char* run = p_;
    while (p_ != end_) {
      while (end_ - p_ >= 8 && PlainWord(p_)) p_ += 8;
      if (p_ == end_) break;
      // As unsigned, since a plain char may be signed and bytes from 0x80 up would then compare as
      // negative.
      const auto b = static_cast<unsigned char>(*p_);
      if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
        ++p_;
        continue;
      }
      // The pending run is copied before the special byte is dealt with, which keeps the output in
      // order.
      out.append(run, size_t(p_ - run));
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b == '\\') {
        if (!Escape(out)) return false;
      } else if (b >= 0x80) {
        const std::string_view rest(p_, size_t(end_ - p_));
        const str::Rune r = str::DecodeRune(rest, 0);
        if (r.size < 2) return false;  // not UTF-8
        out.append(p_, r.size);
        p_ += r.size;
      } else {
        return false;  // a control byte
      }
      // Escape or the rune has already written its own bytes, so the next run starts behind them;
      // without this they would be copied a second time.
      run = p_;
    }
    return false;
  }
  // A plain integer within int64's range: "0", or no leading zero; never "-0".
  bool Int(int64_t& v) {
    const char* sign = p_;
    const bool negative = Next('-');
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t digits = size_t(p_ - start);
    // Tests digits == 0 first, so *start is not read at the end of the text. "007" and "-0" are
    // refused, "0" is taken. INT64_MAX has 19 digits, so anything longer cannot fit.
    if (digits == 0 || digits > 19 || (*start == '0' && (digits > 1 || negative))) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    // Starts at the sign so that the minus is included. Some 19-digit numbers are still too large,
    // such as 9223372036854775808, and from_chars reports those as an error.
    auto [end, ec] = std::from_chars(sign, p_, v);
    return ec == std::errc() && end == p_;
  }
  bool SmallInt(int& v) {
    int64_t n = 0;
    // A count outside int's range is refused, not clamped; clamping is left to the readers that
    // follow.
    if (!Int(n) || n < INT_MIN || n > INT_MAX) return false;
    v = int(n);
    return true;
  }

 private:
  // Whether the 8 bytes at `at` are all plain: printable ASCII other than the quote and the
  // backslash (each test is true for a word that holds such a byte anywhere).
  static bool PlainWord(const char* at) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    uint64_t w;
    // Copied with memcpy because the text may sit at any alignment. Byte order does not matter, as
    // the only question is whether any byte is flagged.
    std::memcpy(&w, at, sizeof w);
    const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
    // Each term sets a byte's top bit for one kind: below 0x20, a quote, a backslash, or 0x80 and
    // above. A quote XORs to 0x00, and 0x00 - 1 = 0xFF has the top bit; 'a' gives 0x43, then 0x42
    // & ~0x43 = 0. A borrow may flag a neighbouring byte too, but it arises only from a byte that
    // is itself a match, so the verdict for the word stands.
    const uint64_t bad = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | w;
    return (bad & kHigh) == 0;
  }

  // Called with the position on the backslash; on success it has appended the character and stands
  // behind the escape.
  bool Escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    // All four hex digits must be there before the loop, which reads them without testing for the
    // end.
    if (end_ - p_ < 4) return false;
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      uint32_t d;
      if (h >= '0' && h <= '9') {
        d = uint32_t(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        d = uint32_t(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        d = uint32_t(h - 'A' + 10);
      } else {
        return false;
      }
      cp = cp << 4 | d;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are left to the full readers
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  // The next byte to read. It only moves forward, up to end_, which stays fixed.
  const char* p_;
  const char* end_;
};

// The members of the record in the order Marshal writes them.
constexpr std::array<std::string_view, 12> kOwnOrder = {
    "transcript_path", "transcript_offset", "last_user_input", "last_codex_total", "last_prompt_unix_ms",
    "turn_count",      "synced_turns",      "codex_ancestry",  "codex_head",       "codex_index",
    "codex_global",    "codex_turns"};

bool ownTurn(OwnReader& r, std::vector<CodexTurn>& turns) {
  CodexTurn t;
  if (!r.Literal("{\"seq\":") || !r.SmallInt(t.Seq)) return false;
  // An out-of-order turn fails the text as a whole instead of being skipped, so that the decision
  // which entries to drop stays with the other readers.
  if (t.Seq < 1 || (!turns.empty() && t.Seq <= turns.back().Seq)) return false;
  // If the literal is absent the member was left out, and the position has not moved. If it is
  // present, a non-empty text must follow, since Marshal does not write an empty one.
  if (r.Literal(",\"turn_id\":") && (!r.String(t.TurnID) || t.TurnID.empty())) return false;
  if (r.Literal(",\"prompt\":") && (!r.String(t.Prompt) || t.Prompt.empty())) return false;
  // `"hook":false` does not match, stays unread, and then fails at the closing brace below, which
  // sends the text to the next reader.
  t.Hook = r.Literal(",\"hook\":true");
  t.Watch = r.Literal(",\"watch\":true");
  if (r.Literal(",\"prompt_by\":") && (!r.String(t.PromptBy) || t.PromptBy.empty())) return false;
  if (r.Literal(",\"done_by\":") && (!r.String(t.DoneBy) || t.DoneBy.empty())) return false;
  if (!r.Next('}')) return false;
  turns.push_back(std::move(t));
  return true;
}

// The case numbers are the indexes of kOwnOrder, so the two must be changed together. True means
// the value has been read to its end. On false, s may be half filled, and ReadSessionStateOwn
// throws it away.
bool ownMember(OwnReader& r, size_t member, SessionState& s) {
  switch (member) {
    case 0: return r.String(s.TranscriptPath);
    case 1: return r.Int(s.TranscriptOffset);
    case 2: return r.String(s.LastUserInput);
    case 3: {
      model::TokenUsage t;
      if (!r.Literal("{\"input_tokens\":") || !r.Int(t.InputTokens) || !r.Literal(",\"output_tokens\":") ||
          !r.Int(t.OutputTokens) || !r.Literal(",\"cache_read_tokens\":") || !r.Int(t.CacheReadTokens) ||
          !r.Literal(",\"cache_creation_tokens\":") || !r.Int(t.CacheCreationTokens) ||
          !r.Literal(",\"reasoning_tokens\":") || !r.Int(t.ReasoningTokens) || !r.Literal(",\"total_tokens\":") ||
          !r.Int(t.TotalTokens) || !r.Next('}')) {
        return false;
      }
      s.LastCodexTotal = t;
      return true;
    }
    case 4: return r.Int(s.LastPromptUnixMs);
    case 5: return r.SmallInt(s.TurnCount);
    case 6: {
      int n = 0;
      if (!r.SmallInt(n)) return false;
      s.SyncedTurns = n;
      return true;
    }
    case 7: {
      CodexAncestry a;
      if (!r.Literal("{\"state_db\":") || !r.String(a.StateDB) || a.StateDB.empty() || !r.Literal(",\"thread_ids\":[")) {
        return false;
      }
      // The loop asks for a text before it looks for a comma, so an empty thread_ids fails here,
      // as the other readers do not keep such an ancestry.
      do {
        if (!r.String(a.ThreadIDs.emplace_back())) return false;
      } while (r.Next(','));
      if (!r.Next(']')) return false;
      // Once a stamp is there, the query and the rows must follow it in this order; without a
      // stamp the object must close at once.
      if (r.Literal(",\"db_stamp\":")) {
        if (!r.String(a.DBStamp) || a.DBStamp.empty() || !r.Literal(",\"rows_query\":") || !r.String(a.RowsQuery) ||
            a.RowsQuery.empty() || !r.Literal(",\"rows\":") || !r.String(a.Rows)) {
          return false;
        }
      }
      if (!r.Next('}')) return false;
      s.CodexThreads = std::move(a);
      return true;
    }
    case 8: {
      CodexHead h;
      // The rollout must be non-empty while the parent may be empty, as in the other two readers.
      if (!r.Literal("{\"rollout\":") || !r.String(h.Rollout) || h.Rollout.empty() || !r.Literal(",\"parent\":") ||
          !r.String(h.Parent) || !r.Next('}')) {
        return false;
      }
      s.CodexRolloutHead = std::move(h);
      return true;
    }
    case 9: {
      CodexIndexName n;
      if (!r.Literal("{\"index\":") || !r.String(n.Index) || n.Index.empty() || !r.Literal(",\"thread\":") ||
          !r.String(n.Thread) || n.Thread.empty() || !r.Literal(",\"stamp\":") || !r.String(n.Stamp) ||
          n.Stamp.empty() || !r.Literal(",\"name\":") || !r.String(n.Name) || !r.Next('}')) {
        return false;
      }
      s.CodexIndex = std::move(n);
      return true;
    }
    case 10: {
      CodexGlobalAnswers g;
      if (!r.Literal("{\"file\":") || !r.String(g.File) || g.File.empty() || !r.Literal(",\"stamp\":") ||
          !r.String(g.Stamp) || g.Stamp.empty() || !r.Literal(",\"answers\":") || !r.String(g.Answers) ||
          !r.Next('}')) {
        return false;
      }
      s.CodexGlobal = std::move(g);
      return true;
    }
    case 11: {
      if (!r.Next('[')) return false;
      s.CodexTurns.reserve(kCodexTurnsKept);
      // An empty list is accepted although Marshal would leave the member out; the result is the
      // same.
      if (r.Next(']')) return true;
      do {
        if (!ownTurn(r, s.CodexTurns)) return false;
      } while (r.Next(','));
      return r.Next(']');
    }
  }
  // Reached only for an index beyond the table, which ReadSessionStateOwn has already ruled out.
  return false;
}

}  // namespace

// Nullopt means only that the text is not in Marshal's exact form, not that it is damaged. What
// has been read so far is dropped, and the next reader starts from the beginning.
std::optional<SessionState> internal::ReadSessionStateOwn(std::string_view text) {
  OwnReader r(text);
  SessionState s;
  if (!r.Next('{')) return std::nullopt;
  size_t next = 0;  // the first member that may still come
  if (!r.Next('}')) {
    do {
      std::string_view key;
      if (!r.Key(key)) return std::nullopt;
      // The search starts behind the last member read, which allows gaps but no step back. After
      // turn_count (5), codex_head is found at 8 with 6 and 7 left out; a transcript_path or a
      // second turn_count after that is not found, and the reader gives up.
      size_t member = next;
      while (member < kOwnOrder.size() && kOwnOrder[member] != key) ++member;
      if (member == kOwnOrder.size() || !ownMember(r, member, s)) return std::nullopt;
      next = member + 1;
    } while (r.Next(','));
    if (!r.Next('}')) return std::nullopt;
  }
  // Nothing may follow the closing brace; even a final newline passes the text on to the next
  // reader.
  if (!r.AtEnd()) return std::nullopt;
  return s;
}

std::optional<SessionState> internal::ReadSessionStateFast(const std::string& text) {
  // Owns the memory that every element and view below points into, so it must live until
  // fastSessionState has copied its texts.
  dom::parser parser;
  dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS) return std::nullopt;
  // Valid JSON that is no object, such as `[]`, is settled here as a fresh session, with the same
  // result as the tree path; nullopt would only have it parsed again.
  if (!root.is_object()) return SessionState{};
  try {
    return fastSessionState(dom::object(root));
  } catch (const GiveUp&) {
    return std::nullopt;
  }
}

SessionState ParseSessionState(const std::string& text) {
  // Three readers from the narrowest to the most general, each called only if the one before gave
  // nullopt. They must agree on every text that more than one accepts, or a session would change
  // with the path its file took.
  if (auto own = internal::ReadSessionStateOwn(text)) return std::move(*own);
  if (auto fast = internal::ReadSessionStateFast(text)) return std::move(*fast);
  auto parsed = json::Parse(text);
  // A damaged file is treated as a fresh session; the next Save overwrites it.
  if (!parsed || !parsed->is_object()) return SessionState{};
  return SessionStateFromJSON(*parsed);
}

std::string Store::PathFor(const std::string& agent, const std::string& key) const {
  // Hashing gives a file name of 64 hex digits plus ".json" whatever the key's length or
  // characters, so a slash in a key does not become a folder. Load, Save and StageSave all take
  // their path from here.
  return platform::JoinPath(dir_, crypto::Sha256Hex(agent + ":" + key) + ".json");
}

Result<SessionState> Store::Load(const std::string& agent, const std::string& key) const {
  // Without a session key there is nothing to look up. Save and StageSave skip an empty key as
  // well, so sessions without one do not share a file.
  if (key.empty()) return SessionState{};
  auto data = platform::ReadFile(PathFor(agent, key));
  if (!data) {
    // A missing file is the normal first call of a session. Any other failure is passed on, so
    // that the caller does not mistake an unreadable record for a new session and overwrite it.
    if (data.error().Is(platform::ErrNotExist)) return SessionState{};
    return Fail(data.error());
  }
  if (data->empty()) return SessionState{};
  return ParseSessionState(*data);
}

Result<platform::HeldLock> Store::LockCodexTurns(std::chrono::milliseconds wait) const {
  // One lock file for the whole folder, whatever the agent or session. Load and Save do not take
  // it, so a caller who must read, change and write the turns as one step holds it around both.
  const std::string path = dir_ + "/codex.lock";
  auto lock = platform::HeldLock::Acquire(path, wait);
  // The first try goes ahead without creating the folder, which keeps the usual case to one step.
  // The second try after MkdirAll gets the full wait again.
  if (lock) return lock;
  // The folder is made on the first save; a first call may come before it.
  if (auto made = platform::MkdirAll(dir_); !made) return Fail(made.error());
  return platform::HeldLock::Acquire(path, wait);
}

// An empty key counts as success with nothing written. `durable` picks whether the data is synced
// to disk before the rename.
Status Store::Save(const std::string& agent, const std::string& key, const SessionState& s, bool durable) const {
  if (key.empty()) return {};
  if (auto st = platform::MkdirAll(dir_); !st) return st;
  using Sync = platform::AtomicWriteOptions::Sync;
  // Saved on every hook call: the folder's stale temporary files are left to the flush.
  return platform::WriteFileAtomic(PathFor(agent, key), Marshal(s),
                                   {.sync = durable ? Sync::kBeforeRename : Sync::kNone, .sweep_stale = false});
}

// Like Save, but returns the prepared replacement to the caller. The text is made from s at this
// moment, so later changes to s are not in it. An empty key gives a default StagedReplace with no
// file behind it.
Result<platform::StagedReplace> Store::StageSave(const std::string& agent, const std::string& key,
                                                 const SessionState& s) const {
  if (key.empty()) return platform::StagedReplace{};
  if (auto st = platform::MkdirAll(dir_); !st) return Fail(st.error());
  // The folder has just been made above, so StageReplace is told not to make it.
  return platform::StageReplace(PathFor(agent, key), Marshal(s), {.make_folder = false});
}

}  // namespace tl::state

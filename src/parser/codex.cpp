// Codex's hooks hand over the thread id, the rollout path, the working folder and, at prompt
// time, the prompt; the rest lives in the rollout file. At the end of a turn the records
// appended since the last turn are folded into the response, tools, files, model and tokens.
// Codex reports tokens as cumulative totals of the session, so a turn's usage is the difference
// to the total saved at the end of the previous fold.
#include "parser/codex.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <functional>

#include "base/strings.h"
#include "parser/codex_meta.h"
#include "parser/codex_records.h"
#include "parser/paths.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tl::parser {

namespace {

constexpr int kSessionMetaLines = 8;
constexpr int64_t kHeadChunk = 64 << 10;
// An ancestry that reaches more threads than this (a tree grown wide) is not kept.
constexpr size_t kMaxKeptThreads = 64;

// The parent named by a "session_meta" payload: its `source`, else its own parent keys.
std::string SessionMetaParent(const MaybeObject& meta) {
  if (auto p = ExtractCodexParentThreadID(Get(meta, "source")); !p.empty()) return p;
  return FirstStr(meta, {"parent_thread_id", "parentThreadId"});
}

std::string TurnContextModel(const MaybeObject& p) {
  if (auto m = FirstStr(p, {"model"}); !m.empty()) return m;
  return FirstStr(MapVal(MapVal(p, {"base_instructions"}), {"provenance"}), {"model"});
}

// The first keys of a rollout line, read from its bytes as far as the fold's choice needs them:
// the record's first "type" and its first "payload" object's first "type" (each trimmed, as the
// decoded lookups trim). Keys and those values must hold no escape, the payload must be an
// object and both must be found; otherwise nothing is said and the line is decoded whole. The
// rest of a line is never looked at, so a line that would not decode is either passed over
// here or refused by the decoder: the fold ignores it either way.
class RolloutLineHead {
 public:
  explicit RolloutLineHead(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  struct Kinds {
    std::string_view type, payloadType;
  };

  std::optional<Kinds> Read() {
    Kinds k;
    bool haveType = false, havePayload = false;
    Space();
    if (!Eat('{')) return std::nullopt;
    while (true) {
      auto key = MemberKey();
      if (!key) return std::nullopt;
      if (*key == "type" && !haveType) {
        auto v = PlainString();
        if (!v) return std::nullopt;
        k.type = str::TrimSpace(*v);
        haveType = true;
      } else if (*key == "payload" && !havePayload) {
        auto t = FirstTypeOfObject();
        if (!t) return std::nullopt;
        k.payloadType = *t;
        havePayload = true;
      } else if (!SkipValue()) {
        return std::nullopt;
      }
      if (haveType && havePayload) return k;
      Space();
      if (!Eat(',')) return std::nullopt;
    }
  }

 private:
  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Eat(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string without escapes: its bytes are its value.
  std::optional<std::string_view> PlainString() {
    if (p_ >= end_ || *p_ != '"') return std::nullopt;
    const char* from = p_ + 1;
    const auto* close = static_cast<const char*>(std::memchr(from, '"', size_t(end_ - from)));
    if (close == nullptr || std::memchr(from, '\\', size_t(close - from)) != nullptr) return std::nullopt;
    p_ = close + 1;
    return std::string_view(from, size_t(close - from));
  }
  // A member's key and its colon, with the space around them; the value comes next.
  std::optional<std::string_view> MemberKey() {
    Space();
    auto key = PlainString();
    if (!key) return std::nullopt;
    Space();
    if (!Eat(':')) return std::nullopt;
    Space();
    return key;
  }
  bool SkipString() {
    ++p_;
    while (true) {
      const auto* q = static_cast<const char*>(std::memchr(p_, '"', size_t(end_ - p_)));
      if (q == nullptr) return false;
      const char* b = q;
      while (b > p_ && b[-1] == '\\') --b;
      p_ = q + 1;
      if ((q - b) % 2 == 0) return true;  // not escaped
    }
  }
  bool SkipValue() {
    if (p_ >= end_) return false;
    if (*p_ == '"') return SkipString();
    if (*p_ != '{' && *p_ != '[') {
      while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\t' && *p_ != '\n' &&
             *p_ != '\r') {
        ++p_;
      }
      return true;
    }
    int depth = 0;
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        if (!SkipString()) return false;
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }
  // The object's first "type", trimmed; empty when it has none.
  std::optional<std::string_view> FirstTypeOfObject() {
    if (!Eat('{')) return std::nullopt;
    Space();
    if (Eat('}')) return std::string_view{};
    while (true) {
      auto key = MemberKey();
      if (!key) return std::nullopt;
      if (*key == "type") {
        auto v = PlainString();
        if (!v) return std::nullopt;
        return str::TrimSpace(*v);
      }
      if (!SkipValue()) return std::nullopt;
      Space();
      if (Eat('}')) return std::string_view{};
      if (!Eat(',')) return std::nullopt;
    }
  }

  const char* p_;
  const char* end_;
};

// Whether the fold would take nothing from the line: a response item or event message of a kind
// it does not read (a command's output, reasoning, a notice), told without decoding the line,
// whose bulk such lines are. Every other line, and any line whose head is not plain, is decoded.
bool FoldIgnores(std::string_view line) {
  auto k = RolloutLineHead(line).Read();
  if (!k) return false;
  const std::string_view kind = k->payloadType;
  if (k->type == "response_item") {
    return kind != "message" && kind != "tool_call" && kind != "function_call" && kind != "custom_tool_call";
  }
  if (k->type == "event_msg") return kind != "agent_message" && kind != "user_message" && kind != "token_count";
  return false;
}

// What the rollout delta of one turn says. Kept apart from the payload's facts so that a read
// that fails half-way can be dropped whole.
struct CodexFold {
  std::string sessionID;  // from session_meta, for a payload that named none
  std::string parent;     // from session_meta
  std::string response;   // the latest assistant text
  std::string prompt;     // the latest prompt of the user, to recognise the turn by
  std::string model;      // the last model named
  std::vector<std::string> tools;
  std::vector<std::string> files;
  std::optional<model::TokenUsage> latestTotal;
  model::TokenUsage lastSum;
  bool lastAdded = false;
  JSONDoc doc;

  // `text` is a line of readTranscriptDelta, padded for the decoder: decoded where it lies.
  void Line(std::string_view text) {
    if (FoldIgnores(text)) return;
    auto record = doc.ParseObject(text, true);
    if (!record) return;
    const std::string_view type = FirstStrView(record, {"type"});
    MaybeObject p = MapVal(record, {"payload"});
    if (!p) p = record;
    if (type == "session_meta") {
      if (sessionID.empty()) sessionID = FirstStr(p, {"id", "session_id"});
      if (parent.empty()) parent = SessionMetaParent(p);
      SetModel(TurnContextModel(p));
    } else if (type == "turn_context") {
      SetModel(TurnContextModel(p));
    } else if (type == "response_item") {
      ResponseItem(p);
    } else if (type == "event_msg") {
      EventMsg(p);
    }
  }

  void SetModel(std::string m) {
    if (!m.empty()) model = std::move(m);
  }

  void ResponseItem(const MaybeObject& p) {
    const std::string_view kind = FirstStrView(p, {"type"});
    if (kind == "message") {
      const std::string_view role = FirstStrView(p, {"role"});
      if (role == "user") {
        if (auto text = ExtractCodexMessageText(Get(p, "content")); !text.empty() && !IsCodexInjectedBoilerplate(text)) {
          prompt = std::move(text);
        }
        return;
      }
      if (role != "assistant") return;
      if (auto text = ExtractCodexMessageText(Get(p, "content")); !text.empty()) response = std::move(text);
    } else if (kind == "tool_call" || kind == "function_call" || kind == "custom_tool_call") {
      AddUnique(tools, FirstStr(p, {"name", "tool_name"}));
      if (auto args = Get(p, "arguments")) ExtractFilesFromValue(args, files);
      if (auto input = Get(p, "input")) ExtractFilesFromValue(input, files);
    }
  }

  void EventMsg(const MaybeObject& p) {
    const std::string_view kind = FirstStrView(p, {"type"});
    if (kind == "agent_message") {
      if (auto text = FirstStr(p, {"message", "text"}); !text.empty()) response = std::move(text);
      return;
    }
    if (kind == "user_message") {
      if (auto text = FirstStr(p, {"message", "text"}); !text.empty() && !IsCodexInjectedBoilerplate(text)) {
        prompt = std::move(text);
      }
      return;
    }
    if (kind != "token_count") return;
    MaybeObject usage = MapVal(p, {"info"});
    if (!usage) usage = p;
    SetModel(FirstStr(usage, {"model"}));
    bool repeated = false;
    if (auto total = MapVal(usage, {"total_token_usage"})) {
      model::TokenUsage t = ExtractUsage(total);
      t.Normalize();
      // Codex repeats the last snapshot (for example after a rate-limit notice); its
      // last_token_usage was already counted with the first copy.
      repeated = latestTotal && TokensEqual(t, *latestTotal);
      latestTotal = t;
    }
    if (auto last = MapVal(usage, {"last_token_usage"}); last && !repeated) {
      model::TokenUsage l = ExtractUsage(last);
      l.Normalize();
      lastSum.Add(l);
      lastAdded = true;
    }
  }

  // The turn's tokens against the total saved at the end of the previous fold; replaces the
  // saved total when this fold saw one.
  model::TokenUsage Tokens(std::optional<model::TokenUsage>& savedTotal) const {
    model::TokenUsage tokens;
    if (latestTotal) {
      if (savedTotal) {
        tokens = DiffTokenUsage(*latestTotal, *savedTotal);
      } else {
        tokens = lastAdded ? lastSum : *latestTotal;
      }
      savedTotal = latestTotal;
    } else if (lastAdded) {
      tokens = lastSum;
    }
    return tokens;
  }
};

// Hands on the first non-blank lines of a file (byte-order mark removed, trimmed) until the
// callback says stop; a last line without a line feed only when it is whole JSON. Reads the
// head only, so a rollout file of any size costs about one chunk.
void ReadHeadLines(const std::string& path, const std::function<bool(std::string_view)>& onLine) {
  std::string line;
  bool overlong = false;
  int64_t pos = 0;
  while (true) {
    auto chunk = platform::ReadRegularFileRange(path, pos, kHeadChunk);
    if (!chunk || chunk->empty()) break;
    pos += int64_t(chunk->size());
    std::string_view rest = *chunk;
    for (size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
      if (!overlong) line.append(rest.substr(0, lf));
      auto text = str::TrimSpace(StripBOM(line));
      bool more = overlong || text.empty() || onLine(text);
      line.clear();
      overlong = false;
      if (!more) return;
    }
    if (!overlong) line.append(rest);
    if (int64_t(line.size()) > kMaxTranscriptLine) {
      overlong = true;
      line.clear();
      line.shrink_to_fit();
    }
  }
  if (overlong) return;
  if (auto text = str::TrimSpace(StripBOM(line)); !text.empty()) {
    JSONDoc doc;
    if (doc.Parse(text)) onLine(text);
  }
}

std::string WalkForTranscript(const std::string& dir, std::string_view id) {
  auto entries = platform::ReadDir(dir);
  if (!entries) return {};
  for (const auto& e : *entries) {
    std::string path = platform::JoinPath(dir, e.name);
    if (e.is_dir) {
      if (auto found = WalkForTranscript(path, id); !found.empty()) return found;
      continue;
    }
    if (e.name.ends_with(".jsonl") && str::Contains(e.name, id) && platform::IsRegularFile(path)) return path;
  }
  return {};
}

std::string HomeOf(const ParseInput& in) {
  std::string home(str::TrimSpace(in.UserHome));
  if (home.empty()) home = std::string(str::TrimSpace(platform::UserHomeDir().value_or("")));
  return home;
}

// The hook's side of the turn record it shares with the desktop's watcher (state::CodexTurn).
// Returns false when the watcher has already reported this part of the turn, so the hook
// reports nothing for it.
bool recordCodexPromptByHook(state::SessionState& st, std::string_view turnID, std::string_view prompt) {
  state::CodexTurn* turn = state::FindCodexTurnByID(st, turnID);
  const std::string digest = state::CodexPromptDigest(prompt);
  if (turn == nullptr) {
    turn = state::ClaimCodexTurn(st, state::kCodexByHook, digest, state::LastCodexTurnSeenBy(st, state::kCodexByHook));
  }
  if (turn == nullptr) turn = &state::AddCodexTurn(st, state::kCodexByHook, digest);
  turn->Hook = true;
  if (!turnID.empty()) turn->TurnID = std::string(turnID);
  if (turn->Prompt.empty()) turn->Prompt = digest;
  if (turn->PromptBy == state::kCodexByWatcher) return false;
  turn->PromptBy = std::string(state::kCodexByHook);
  return true;
}

// A turn's end: the turn is found by Codex's id, else by the prompt read in this turn's lines,
// else it is the session's latest turn when that has not ended yet (a Stop without a turn id).
bool recordCodexTurnEndByHook(state::SessionState& st, std::string_view turnID, std::string_view foldedPrompt) {
  state::CodexTurn* turn = state::FindCodexTurnByID(st, turnID);
  const std::string digest = state::CodexPromptDigest(foldedPrompt);
  if (turn == nullptr && !digest.empty()) {
    for (auto it = st.CodexTurns.rbegin(); it != st.CodexTurns.rend() && turn == nullptr; ++it) {
      if (it->Prompt == digest) turn = &*it;
    }
  }
  if (turn == nullptr && !st.CodexTurns.empty() && st.CodexTurns.back().DoneBy.empty() &&
      (turnID.empty() || st.CodexTurns.back().TurnID.empty())) {
    turn = &st.CodexTurns.back();
  }
  if (turn == nullptr) {
    // A turn whose prompt neither side saw: recorded, so the watcher recognises it later, but
    // not counted, as the hook counts the prompts it is given.
    const int turns = st.TurnCount;
    turn = &state::AddCodexTurn(st, state::kCodexByHook, digest);
    st.TurnCount = turns;
  }
  turn->Hook = true;
  if (!turnID.empty() && turn->TurnID.empty()) turn->TurnID = std::string(turnID);
  if (turn->Prompt.empty()) turn->Prompt = digest;
  if (turn->DoneBy == state::kCodexByWatcher) return false;
  turn->DoneBy = std::string(state::kCodexByHook);
  return true;
}

}  // namespace

bool isSafeCodexFileID(std::string_view id) { return isSafePathID(id); }

namespace {

// The parent the rollout's head names, and whether the head is whole (a parent found, or every
// line looked at written), so that reading it again could give nothing else.
struct HeadParent {
  std::string parent;
  bool whole = false;
};

HeadParent ReadHeadParent(std::string_view rolloutPath) {
  std::string path(str::TrimSpace(rolloutPath));
  if (path.empty()) return {};
  std::string parent;
  int seen = 0;
  JSONDoc doc;
  ReadHeadLines(path, [&](std::string_view line) {
    ++seen;
    auto record = doc.ParseObject(line);
    if (FirstStr(record, {"type"}) == "session_meta") {
      MaybeObject p = MapVal(record, {"payload"});
      if (!p) p = record;
      parent = SessionMetaParent(p);
    }
    return parent.empty() && seen < kSessionMetaLines;
  });
  const bool whole = !parent.empty() || seen >= kSessionMetaLines;
  return {std::move(parent), whole};
}

}  // namespace

std::string readCodexParentFromSessionMetaFile(std::string_view rolloutPath) { return ReadHeadParent(rolloutPath).parent; }

std::string findCodexTranscriptBySessionID(std::string_view userHome, std::string_view sessionID) {
  auto id = str::TrimSpace(sessionID);
  if (!isSafeCodexFileID(id)) return {};
  std::string home(str::TrimSpace(userHome));
  if (home.empty()) home = std::string(str::TrimSpace(platform::UserHomeDir().value_or("")));
  if (home.empty()) return {};
  return WalkForTranscript(platform::JoinPath(platform::JoinPath(home, ".codex"), "sessions"), id);
}

Status parseCodex(std::string_view rawEvent, const MaybeObject& payload, Time now, ParseResult& result,
                  const ParseInput& in) {
  const model::HookEvent hook = normalizeHookEvent(rawEvent);
  std::string sessionID = FirstStr(
      payload, {"session_id", "sessionId", "thread_id", "threadId", "thread-id", "conversation_id", "conversationId"});
  const std::string payloadPath = FirstStr(payload, {"transcript_path", "transcriptPath", "rollout_path"});
  const std::string cwd = FirstStr(payload, {"cwd", "workspace_path", "workspacePath"});
  const std::string payloadTurnID = FirstStr(payload, {"turn_id", "turnId"});
  int64_t duration = firstInt64(payload, {"duration_ms", "durationMs"});
  std::string parent = FirstStr(payload, {"parent_thread_id", "parentThreadId"});
  if (auto source = Get(payload, "source"); parent.empty() && source && !source->is_null()) {
    parent = ExtractCodexParentThreadID(source);
  }

  FinalizeInput fin;
  fin.CWD = cwd;
  fin.Prompt = FirstStr(payload, {"prompt", "user_prompt"});
  fin.Response = FirstStr(payload, {"last_assistant_message", "last-assistant-message", "response"});
  fin.Model = FirstStr(payload, {"model"});
  fin.Status = FirstStr(payload, {"status"});
  fin.Config = in.Config;
  fin.Timestamp = now;
  const std::string home = HomeOf(in);

  // Parse state. The rollout path may come from the payload, the saved state or a search of
  // the sessions folder; a different file than the saved one starts over, and its totals are
  // not comparable with the saved total.
  const std::string key = StateKey(sessionID, payloadPath);
  state::SessionState st = loadState(in.Store, std::string(model::AgentCodex), key);
  std::string rolloutPath = payloadPath;
  if (rolloutPath.empty()) rolloutPath = st.TranscriptPath;
  if (rolloutPath.empty() && !sessionID.empty()) rolloutPath = findCodexTranscriptBySessionID(home, sessionID);
  if (!st.TranscriptPath.empty() && !rolloutPath.empty() && st.TranscriptPath != rolloutPath) {
    st.TranscriptOffset = 0;
    st.LastCodexTotal.reset();
  }
  if (st.CodexRolloutHead && st.CodexRolloutHead->Rollout != rolloutPath) st.CodexRolloutHead.reset();
  if (!rolloutPath.empty()) st.TranscriptPath = rolloutPath;
  const int64_t nowMs = UnixMilli(now);
  bool reported = true;

  if (hook == model::HookPromptSubmit) {
    if (str::TrimSpace(fin.Prompt).empty()) {
      result.Emit = false;
      return {};
    }
    st.LastPromptUnixMs = nowMs;
    // The record counts the session's turns: a prompt the watcher already took is not a new one.
    reported = recordCodexPromptByHook(st, payloadTurnID, fin.Prompt);
  } else {
    if (duration < 1 && st.LastPromptUnixMs > 0) duration = std::max<int64_t>(nowMs - st.LastPromptUnixMs, 0);
    CodexFold fold;
    auto next = readTranscriptDelta(rolloutPath, st.TranscriptOffset, [&fold](std::string_view line) { fold.Line(line); });
    if (next) {
      // A rollout shorter than the offset was replaced: its head is read anew too.
      if (*next < st.TranscriptOffset) st.CodexRolloutHead.reset();
      fin.Tokens = fold.Tokens(st.LastCodexTotal);
      st.TranscriptOffset = *next;
      fin.ToolsUsed = std::move(fold.tools);
      fin.FilesTouched = std::move(fold.files);
      if (fin.Response.empty()) fin.Response = std::move(fold.response);
      if (fin.Model.empty()) fin.Model = std::move(fold.model);
      if (sessionID.empty()) sessionID = std::move(fold.sessionID);
      if (parent.empty() || parent == sessionID) parent = std::move(fold.parent);
    }
    if (hook == model::HookTurnComplete) reported = recordCodexTurnEndByHook(st, payloadTurnID, fold.prompt);
  }
  if (!reported) {
    // The watcher reported this already: the state moves on, nothing is reported twice.
    finishState(in, std::string(model::AgentCodex), key, std::move(st), result);
    result.StateKey = key;
    result.Emit = false;
    return {};
  }

  std::string turnID = payloadTurnID;
  if (turnID.empty() && st.TurnCount > 0) turnID = fmt::format("turn-{}", st.TurnCount);

  fin.RawMeta = BaseRawMeta(rawEvent, rolloutPath);
  const std::vector<std::string> extra{in.AgentConfigDir};
  // The session index's name of the thread, kept in the state file while the index is unchanged.
  // The global state file's answers too, kept while the file is unchanged.
  CodexMetadata projects = LoadCodexProjectsFor(home, extra, sessionID, &st.CodexIndex, &st.CodexGlobal);
  CodexResolved resolved = projects.ResolveProject(sessionID, cwd);
  model::Project project = std::move(resolved.Project);
  if (!resolved.Thread.Name.empty()) fin.RawMeta["conversation_title"] = resolved.Thread.Name;

  // The parent: each source only while none is known, a thread never being its own parent.
  if (parent == sessionID) parent.clear();
  // The head of a rollout is written once: what an earlier call read of a whole head holds.
  if (parent.empty() && !rolloutPath.empty()) {
    if (st.CodexRolloutHead) {
      parent = st.CodexRolloutHead->Parent;
    } else if (HeadParent head = ReadHeadParent(rolloutPath); head.whole) {
      parent = head.parent;
      st.CodexRolloutHead = state::CodexHead{rolloutPath, std::move(head.parent)};
    } else {
      parent = std::move(head.parent);
    }
  }
  if (parent == sessionID) parent.clear();
  std::optional<CodexMetadata> full;
  std::optional<state::CodexAncestry> keep;  // what the next call of this session can reuse
  if ((!projects.UserHome.empty() || !str::TrimSpace(in.AgentConfigDir).empty()) &&
      (!parent.empty() || !projects.StateDBPath.empty())) {
    full = std::move(projects);
    // The database's projects matter only to a folded thread without a project of its own.
    const bool needsRoot = project.WorkspacePath.empty() || project.Key == project::kGeneral;
    bool withProjects = true;
    bool answered = false;
    std::vector<std::string> reached;
    CodexRowsMemo memo;
    // The threads an earlier call reached are read again by id (their rows change during a
    // turn), or taken from that read's rows while the database is unchanged since; the tree is
    // walked anew only when they no longer hold the ancestry. Then only this
    // thread's ancestry is read; the whole database only when that read cannot answer.
    if (const auto& kept = st.CodexThreads; kept && kept->StateDB == full->StateDBPath && !kept->ThreadIDs.empty() &&
                                            kept->ThreadIDs.front() == str::TrimSpace(sessionID)) {
      withProjects = needsRoot && (!parent.empty() || kept->ThreadIDs.size() > 1);
      memo = {kept->DBStamp, kept->RowsQuery, kept->Rows};
      answered = loadCodexKeptAncestry(*full, sessionID, kept->ThreadIDs, withProjects, &reached, &memo);
    }
    if (!answered) {
      withProjects = true;
      memo = {};
      answered = loadCodexThreadAncestry(*full, sessionID, &reached);
    }
    if (!answered) {
      loadCodexStateDatabase(*full);
    } else if (!str::TrimSpace(sessionID).empty() && reached.size() <= kMaxKeptThreads) {
      keep = state::CodexAncestry{full->StateDBPath, std::move(reached), std::move(memo.Stamp), std::move(memo.Query),
                                  std::move(memo.Rows)};
    }
    if (parent.empty() && !sessionID.empty()) {
      if (auto it = full->Threads.find(sessionID); it != full->Threads.end()) parent = it->second.ParentThreadID;
      if (parent.empty()) {
        if (auto it = full->ParentByChild.find(sessionID); it != full->ParentByChild.end()) parent = it->second;
      }
      if (parent == sessionID) parent.clear();
    }
    // A parent the kept threads did not foretell, on a thread that needs its root's project.
    if (!withProjects && needsRoot && !parent.empty()) loadCodexStateProjects(*full);
  }
  // Saved once, with what this call learnt of the ancestry and asked of the global state file.
  st.CodexThreads = std::move(keep);
  st.CodexGlobal = keepCodexGlobalAnswers(full ? *full : projects);
  finishState(in, std::string(model::AgentCodex), key, std::move(st), result);
  result.StateKey = key;

  std::string eventSessionID = sessionID;
  const bool folded = !parent.empty() && !sessionID.empty();
  if (!parent.empty()) fin.RawMeta["parent_thread_id"] = parent;
  if (folded) {
    std::string root;
    if (full) root = full->ResolveRootThreadID(sessionID);
    if (root.empty() || root == sessionID) root = parent;
    eventSessionID = root;
    fin.RawMeta["subagent_session_id"] = sessionID;
    if (full && (project.WorkspacePath.empty() || project.Key == project::kGeneral)) {
      addCodexSessionIndexName(*full, root);
      model::Project rootProject = full->ResolveProject(root, cwd).Project;
      if (!rootProject.WorkspacePath.empty() || (!rootProject.Key.empty() && rootProject.Key != project::kGeneral)) {
        project = std::move(rootProject);
      }
    }
  }

  model::Event ev = FinalizeEventWithProject(model::AgentCodex, hook, eventSessionID, turnID, duration, fin, project);
  if (folded) {
    ev.EventUID = foldedSubagentEventUID(ev, sessionID);
  }
  result.Event = std::move(ev);
  return {};
}

}  // namespace tl::parser

// Inside the parser package: the contract of the per-agent parsers and the turn skeleton they
// share. Not for use outside src/parser.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "model/event.h"
#include "parser/fields.h"
#include "parser/parser.h"
#include "state/state.h"

namespace tl::parser {

// An agent parser gets the raw event name, the decoded payload, the current time and the result
// to fill (Emit true and Stdout already set). It sets Event, StateKey and, when nothing is to be
// recorded, Emit false; it never touches Stdout.
using AgentParseFunc = Status (*)(std::string_view rawEvent, const MaybeObject& payload, Time now,
                                  ParseResult& result, const ParseInput& in);

// One entry per agent parser written so far, in parser.cpp's table.
Status parseClaude(std::string_view rawEvent, const MaybeObject& payload, Time now, ParseResult& result,
                   const ParseInput& in);

// The normalised hook event of an agent's event name.
model::HookEvent normalizeHookEvent(std::string_view name);

// The session's parse state: the zero state without a store, a key or a readable file.
state::SessionState loadState(const std::optional<state::Store>& store, const std::string& agent,
                              const std::string& key);
// Saves when there is a store and a key; a failure is ignored.
void saveState(const std::optional<state::Store>& store, const std::string& agent, const std::string& key,
               const state::SessionState& s);

// Called with each complete, non-blank line appended to a transcript (byte-order mark removed,
// trimmed). The view is valid only during the call and is followed by at least kLinePadding
// readable bytes, so a decoder may read it in place (JSONDoc::Parse with `padded`).
using LineFunc = std::function<void(std::string_view line)>;

// Lines longer than this are consumed but not handed on: they cannot be held without
// unbounded memory in the process the agent waits for.
inline constexpr int64_t kMaxTranscriptLine = 64 << 20;

// Streams the lines appended to the transcript since `offset` and returns the new offset: the
// end of the last complete line (a last line without a line feed counts when it is already
// valid JSON). An offset outside the file restarts at 0. An empty path or a missing file gives
// no lines and the offset unchanged. On an error some lines may already have been handed on;
// the caller drops what it folded from them and keeps its offset.
Result<int64_t> readTranscriptDelta(std::string_view path, int64_t offset, const LineFunc& onLine,
                                    int64_t maxLine = kMaxTranscriptLine);

// The end-of-parse save: saveState, or with in.DeferStateSave the state handed to the caller in
// result (when there is a store and a key). A caller done with its state hands it over.
void finishState(const ParseInput& in, const std::string& agent, const std::string& key,
                 const state::SessionState& s, ParseResult& result);
void finishState(const ParseInput& in, const std::string& agent, const std::string& key, state::SessionState&& s,
                 ParseResult& result);

// The turn skeleton's bookkeeping of one hook call: the state key and the state, the
// transcript switch, the prompt stamp, the duration, the delta read, the turn id and the save.
class TurnSession {
 public:
  TurnSession(const ParseInput& in, std::string agent, std::string_view sessionID,
              std::string_view transcriptPath, Time now);

  const std::string& Key() const { return key_; }
  state::SessionState& State() { return state_; }
  int64_t NowMs() const { return nowMs_; }

  // A submitted prompt: stamps its time and counts the turn.
  void MarkPrompt();
  // The payload's duration when it is at least 1, else the time since the stored prompt.
  int64_t Duration(int64_t payloadDurationMs) const;
  // Streams the transcript delta to onLine. True when it was read (the offset moves); false on
  // a read error, after which the caller builds the event from the payload alone.
  bool ReadDelta(const LineFunc& onLine);
  // The payload's turn id, else "turn-<count>" once a prompt was counted, else "".
  std::string TurnID(std::string_view payloadTurnID) const;
  void Save() const;
  // The end of the bookkeeping: saves the state, names its key in result and gives TurnID.
  std::string Finish(std::string_view payloadTurnID, ParseResult& result) const;

 private:
  const ParseInput& in_;
  std::string agent_;
  std::string transcriptPath_;
  std::string key_;
  state::SessionState state_;
  int64_t nowMs_;
};

// The stop half of the turn skeleton: the duration from the payload or the stored prompt time,
// then the transcript delta folded into a Fold (a type with Line(std::string_view) and the
// members prompt, response and model). When the delta was read, the prompt, response and model
// the payload left empty come from the fold, and merge(fold) takes what is the agent's own; on
// a read error the event is built from the payload alone.
template <class Fold, class Merge>
void foldTurnDelta(TurnSession& turn, FinalizeInput& fin, int64_t& duration, Merge&& merge) {
  duration = turn.Duration(duration);
  Fold fold;
  if (!turn.ReadDelta([&fold](std::string_view line) { fold.Line(line); })) return;
  if (fin.Prompt.empty()) fin.Prompt = std::move(fold.prompt);
  if (fin.Response.empty()) fin.Response = std::move(fold.response);
  if (fin.Model.empty()) fin.Model = std::move(fold.model);
  merge(fold);
}

// The prompt/stop step of a parser whose prompt event needs nothing of its own. A submitted
// prompt that is blank records nothing: Emit false in result, and false for the caller to
// return at once. Any other submitted prompt is stamped; every other event folds the delta as
// foldTurnDelta does.
template <class Fold, class Merge>
bool stepTurn(TurnSession& turn, model::HookEvent hook, FinalizeInput& fin, int64_t& duration, ParseResult& result,
              Merge&& merge) {
  if (hook == model::HookPromptSubmit) {
    if (str::TrimSpace(fin.Prompt).empty()) {
      result.Emit = false;
      return false;
    }
    turn.MarkPrompt();
    return true;
  }
  foldTurnDelta<Fold>(turn, fin, duration, std::forward<Merge>(merge));
  return true;
}

// The raw facts every hook event starts with.
json::Value BaseRawMeta(std::string_view rawEvent, std::string_view transcriptPath);

}  // namespace tl::parser

// The turn skeleton that the agent parsers share: per-session state, the transcript switch, the
// prompt stamp, the duration and the turn id.
#include <fmt/format.h>

#include "parser/skeleton.h"

namespace tl::parser {

state::SessionState loadState(const std::optional<state::Store>& store, const std::string& agent,
                              const std::string& key) {
  if (!store || key.empty()) return {};
  auto s = store->Load(agent, key);
  if (!s) return {};
  return std::move(*s);
}

void saveState(const std::optional<state::Store>& store, const std::string& agent, const std::string& key,
               const state::SessionState& s) {
  if (!store || key.empty()) return;
  (void)store->Save(agent, key, s);  // a lost save only costs re-reading part of the transcript
}

void finishState(const ParseInput& in, const std::string& agent, const std::string& key,
                 const state::SessionState& s, ParseResult& result) {
  // Deferred, nothing is written here: the state and its agent leave in result, and without a
  // store or a key both fields stay untouched.
  if (in.DeferStateSave) {
    if (!in.Store || key.empty()) return;
    result.State = s;
    result.StateAgent = agent;
    return;
  }
  saveState(in.Store, agent, key, s);
}

void finishState(const ParseInput& in, const std::string& agent, const std::string& key, state::SessionState&& s,
                 ParseResult& result) {
  if (in.DeferStateSave) {
    if (!in.Store || key.empty()) return;
    result.State = std::move(s);
    result.StateAgent = agent;
    return;
  }
  saveState(in.Store, agent, key, s);
}

// The initialisers run in declaration order, so agent_ and key_ must stay declared before state_,
// which is loaded with both. The input is held by reference and has to outlive the session.
TurnSession::TurnSession(const ParseInput& in, std::string agent, std::string_view sessionID,
                         std::string_view transcriptPath, Time now)
    : in_(in),
      agent_(std::move(agent)),
      transcriptPath_(transcriptPath),
      key_(StateKey(sessionID, transcriptPath)),
      state_(loadState(in.Store, agent_, key_)),
      nowMs_(UnixMilli(now)) {
  // A new transcript file restarts reading at its first byte; a payload without a path keeps
  // the stored one.
  if (!state_.TranscriptPath.empty() && !transcriptPath_.empty() && state_.TranscriptPath != transcriptPath_) {
    // Only the offset is reset: the prompt time and the turn count carry over, so turn numbers go
    // on across the switch.
    state_.TranscriptOffset = 0;
  }
  if (!transcriptPath_.empty()) state_.TranscriptPath = transcriptPath_;
}

void TurnSession::MarkPrompt() {
  state_.LastPromptUnixMs = nowMs_;
  state_.TurnCount++;
}

int64_t TurnSession::Duration(int64_t payloadDurationMs) const {
  // A payload of 0 with a prompt stored at 1000 and now at 4500 gives 3500; without a stored
  // prompt the payload's value is returned as it came, even 0 or less.
  if (payloadDurationMs >= 1 || state_.LastPromptUnixMs <= 0) return payloadDurationMs;
  int64_t d = nowMs_ - state_.LastPromptUnixMs;
  // The wall clock can be set back between two hook calls; that gives 0, not a negative time.
  return d < 0 ? 0 : d;
}

bool TurnSession::ReadDelta(const LineFunc& onLine) {
  auto next = readTranscriptDelta(transcriptPath_, state_.TranscriptOffset, onLine);
  if (!next) return false;
  // Moved only after a successful read, so after an error the next read starts at the same offset
  // again.
  state_.TranscriptOffset = *next;
  return true;
}

std::string TurnSession::TurnID(std::string_view payloadTurnID) const {
  if (!payloadTurnID.empty()) return std::string(payloadTurnID);
  // The count is part of the stored state, so once saved after the first MarkPrompt, a later call
  // without a payload id also gives "turn-1".
  if (state_.TurnCount > 0) return fmt::format("turn-{}", state_.TurnCount);
  return {};
}

void TurnSession::Save() const { saveState(in_.Store, agent_, key_, state_); }

std::string TurnSession::Finish(std::string_view payloadTurnID, ParseResult& result) const {
  std::string turnID = TurnID(payloadTurnID);
  // state_ is const in this method, which selects the copying overload: the session keeps its
  // state.
  finishState(in_, agent_, key_, state_, result);
  result.StateKey = key_;
  return turnID;
}

json::Value BaseRawMeta(std::string_view rawEvent, std::string_view transcriptPath) {
  json::Value raw = json::Value::object();
  raw["raw_event"] = std::string(rawEvent);
  raw["transcript_path"] = std::string(transcriptPath);
  return raw;
}

}  // namespace tl::parser

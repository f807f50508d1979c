// Codex: the hook parser and the rollout-file lookups it shares with the backfill. A Codex
// session (thread) writes a JSON Lines rollout file of typed records: "session_meta" (id,
// parent, model), "turn_context" (model), "response_item" (messages and tool calls) and
// "event_msg" (cumulative token counts, agent messages). A sub-agent thread's turns are
// folded into its root thread's session.
#pragma once

#include <string>
#include <string_view>

#include "parser/fields.h"
#include "parser/skeleton.h"

namespace tl::parser {

// The hook parser for the agent "codex". Never fails.
Status parseCodex(std::string_view rawEvent, const MaybeObject& payload, Time now, ParseResult& result,
                  const ParseInput& in);

// The parent thread named by the first "session_meta" record among the first 8 non-blank
// lines of the rollout file that names one (its `source`, else parent_thread_id /
// parentThreadId); "" when none does or the file cannot be read. Reads only the file's head.
std::string readCodexParentFromSessionMetaFile(std::string_view rolloutPath);

// The first regular file, walking <home>/.codex/sessions in lexical order, whose name ends in
// ".jsonl" and contains the session id; "". A blank home means the account's home folder. An
// id that is not a plain name ([A-Za-z0-9._-]+, not "." or "..") is never looked for.
std::string findCodexTranscriptBySessionID(std::string_view userHome, std::string_view sessionID);

// True for an id that may appear in a file name we look for: [A-Za-z0-9._-]+, not "." or "..".
bool isSafeCodexFileID(std::string_view id);

}  // namespace tl::parser

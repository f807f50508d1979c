// The few shapes every reader of Codex data meets: message content as a string or a list of
// typed parts, user-role text that Codex injects itself (instructions, environment blocks) and
// that must never count as the user's prompt, cumulative token totals from which one turn's
// usage is the difference, and the `source` value naming a sub-agent thread's parent. The hook
// parser, the metadata and history readers, the backfill, the watcher and the scanner all read
// them through these functions so that they agree. None of them fails or touches a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/event.h"
#include "parser/fields.h"

namespace tl::parser {

// A string gives itself trimmed; a list gives, for each object element, its "text", else its
// "output_text" (the first non-blank string), the non-empty ones joined by line feeds and
// trimmed. Anything else gives "".
std::string ExtractCodexMessageText(const MaybeValue& value);

// True when the text, trimmed and lower-cased, starts with one of the tags Codex wraps its own
// user-role messages in (AGENTS.md instructions, environment context, permissions, ...).
bool IsCodexInjectedBoilerplate(std::string_view text);

// One turn's usage from two cumulative totals. A total or input counter that fell (a new
// session or a reset) gives the current usage unchanged; otherwise each counter is the
// difference, never below 0, and a total below 1 becomes the sum of the other five.
model::TokenUsage DiffTokenUsage(const model::TokenUsage& current, const model::TokenUsage& previous);

// The parent thread named by a `source` value. An object: subagent.thread_spawn.parent_thread_id
// (else .parentThreadId), else its own parent_thread_id / parentThreadId. A string beginning
// with "{" is decoded and gives only subagent.thread_spawn.parent_thread_id. Else "".
std::string ExtractCodexParentThreadID(const MaybeValue& source);

// The record type of a rollout line, and its payload's type, read from the line's first bytes
// when they have the shape Codex writes every line in:
//   {"timestamp":"…","type":"…","payload":{"type":"…"
// As a decoder's reading of the first "type" members would give them; the payload's is none
// when the payload does not begin with its type or it has blanks around it. None at all when
// the line begins otherwise, or a string there holds an escape or the type has blanks around
// it: the caller then decodes the line.
struct CodexRecordTypes {
  std::string_view Type;
  std::optional<std::string_view> PayloadType;
};
std::optional<CodexRecordTypes> CodexRecordLead(std::string_view line);

// The state database's `source` column: JSON text giving subagent.thread_spawn.parent_thread_id,
// trimmed; any other text gives "".
std::string extractCodexParentFromSource(std::string_view text);

}  // namespace tl::parser

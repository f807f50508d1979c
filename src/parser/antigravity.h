// Antigravity's hook parser and the reading of its planner tool calls, which the backfill of
// Antigravity transcripts shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "parser/fields.h"
#include "parser/parser.h"

namespace tl::parser {

// Antigravity calls the hook when a prompt is submitted and when the agent stops. A prompt
// hook that repeats the session's last prompt is dropped (Antigravity may fire it again for
// one prompt); the project comes from Antigravity's own metadata; a sub-agent conversation is
// recorded under its root conversation with an id derived from its content. Never fails.
// Inside src/parser only; Parse dispatches to it for the agent "antigravity".
Status parseAntigravity(std::string_view rawEvent, const MaybeObject& payload, Time now, ParseResult& result,
                        const ParseInput& in);

// Adds the tool names and touched files of a list of tool calls (objects naming the tool in
// `name`, `tool_name`, `toolName` or an OpenAI-style `function`, with their arguments). Values
// that are not lists, and elements that are not objects, are ignored.
void ExtractAntigravityToolCalls(const MaybeValue& value, std::vector<std::string>& tools,
                                 std::vector<std::string>& files);

}  // namespace tl::parser

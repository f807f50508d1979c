// Cursor's hook parser. Inside src/parser only; Parse dispatches to it for the agent "cursor".
#pragma once

#include <string_view>

#include "parser/skeleton.h"

namespace tl::parser {

// Cursor's hooks carry most facts themselves (conversation and generation ids, often the
// response, model, token counts, tools and files); the agent transcript fills what the payload
// leaves out. Never fails.
Status parseCursor(std::string_view rawEvent, const MaybeObject& payload, Time now, ParseResult& result,
                   const ParseInput& in);

}  // namespace tl::parser

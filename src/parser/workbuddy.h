// WorkBuddy (and its CodeBuddy variant): the hook parser and the transcript entry readers it
// shares with the backfill of WorkBuddy transcripts. Transcripts are JSONL files of typed
// entries: messages with a role and typed content parts, function calls with their arguments,
// bookkeeping entries, and a "providerData" object with the model, the provider's raw token
// usage and the message id.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "model/event.h"
#include "parser/fields.h"
#include "parser/skeleton.h"

namespace tl::parser {

// The hook parser for the agent "workbuddy". Never fails.
Status parseWorkBuddy(std::string_view rawEvent, const MaybeObject& payload, Time now, ParseResult& result,
                      const ParseInput& in);

// The entry's role in lower case: its "role" when its "type" is "message" (any case), else the
// first non-blank of "type" and "role". None gives "".
std::string WorkBuddyEntryRole(const MaybeObject& entry);
// True when the entry's "isMeta", or its "providerData" object's, is the boolean true.
bool IsWorkBuddyMetaMessage(const MaybeObject& entry);
// A string trimmed; for a list of parts, the non-blank "text" of the parts typed "",
// "input_text", "output_text" or "text" (any case), joined by line feeds and trimmed.
std::string ExtractWorkBuddyText(const MaybeValue& content);
// The provider's usage of a "providerData" object (its "rawUsage", else its "usage"),
// normalised so that the input excludes cache hits and a missing total is the parts' sum.
model::TokenUsage ExtractWorkBuddyUsage(const MaybeObject& providerData);
// Adds the usage of a "providerData" object to `sum`, once per provider message id: a usage
// without tokens is ignored and does not claim its id; one without an id always counts.
void AddWorkBuddyProviderUsage(const MaybeObject& providerData, std::set<std::string, std::less<>>& seenIDs,
                               model::TokenUsage& sum);
// For an array, the sum of firstInt64(element, keys) over its object elements; else 0.
int64_t extractDetailSliceInt64(const MaybeValue& value, Keys keys);

}  // namespace tl::parser

// The one JSON writer of our own records. It reproduces Go's encoding/json wire form so that
// files and uploads stay byte-compatible: compact, or indented by two spaces (no final
// newline: callers add the one the file format wants); "<", ">", "&", U+2028 and U+2029
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 replaced by U+FFFD;
// object members in the value's own order (records build ordered_json member by member, maps
// from sorted std::map). Never throws.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tl::json {

using Value = nlohmann::ordered_json;

std::string Marshal(const Value& v);
std::string MarshalIndent(const Value& v);
// Writes a string the way Go's encoder does, quotes included.
void AppendQuoted(std::string& out, std::string_view s);

// Parses JSON text without throwing.
Result<Value> Parse(std::string_view text);

// Accessors for decoders that never throw and ignore members of the wrong kind.
std::string GetString(const Value& obj, std::string_view key);
int64_t GetInt64(const Value& obj, std::string_view key);
bool GetBool(const Value& obj, std::string_view key);
// The member when present (and not null); nullptr otherwise.
const Value* Find(const Value& obj, std::string_view key);

}  // namespace tl::json

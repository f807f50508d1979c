// Reading the agents' loosely shaped JSON: the same fact under several key names, token counts
// under a dozen synonyms, content as a string or a list of typed blocks, prompts wrapped in the
// agent's own tags. Every parser and backfill consumer reads through these helpers, so all of
// them read a key list, a token block, a file path or a prompt the same way. None of them fails:
// a missing key or a value of the wrong kind gives the empty result and the next key is tried.
//
// Values are simdjson DOM handles. They point into the memory of the JSONDoc (or
// simdjson::dom::parser) that decoded them and stay valid until it decodes the next text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "model/event.h"

namespace tl::parser {

using JSONValue = simdjson::dom::element;
using JSONObject = simdjson::dom::object;
// An object or none; none behaves as an empty object everywhere below.
using MaybeObject = std::optional<JSONObject>;
using MaybeValue = std::optional<JSONValue>;
// Synonym keys in order of preference (snake case before camel case).
using Keys = std::initializer_list<std::string_view>;

// A decoder that owns the memory of what it decoded. Reuse one for many lines: its buffers
// grow to the largest text and are not reallocated for each line.
class JSONDoc {
 public:
  // Decodes one JSON text. Invalid UTF-8 bytes and lone surrogate escapes, which the agents'
  // writers can produce when they cut text, are read as U+FFFD rather than failing the text.
  // `padded`: at least simdjson::SIMDJSON_PADDING readable bytes follow the text (a line of the line
  // reader), so it is decoded where it lies rather than copied first.
  Result<JSONValue> Parse(std::string_view text, bool padded = false);
  // The text as a JSON object; none when it does not decode or is not an object.
  MaybeObject ParseObject(std::string_view text, bool padded = false);
  // The longest text the decoder holds buffers for.
  size_t Capacity() const { return parser_.capacity(); }

 private:
  simdjson::dom::parser parser_;
  std::string repaired_;
};

// A thread's decoder for the length of one use (a file streamed line by line, a tool's
// arguments decoded once), kept for the thread's next use: the decoder's buffers grow with the
// texts and are otherwise allocated again, and touched page by page, for every file of a scan.
// A use inside another use gets a decoder of its own; buffers grown past a MiB of text are
// dropped when the use ends, so an idle thread keeps little.
class ThreadJSONDoc {
 public:
  ThreadJSONDoc();
  ~ThreadJSONDoc();
  ThreadJSONDoc(const ThreadJSONDoc&) = delete;
  ThreadJSONDoc& operator=(const ThreadJSONDoc&) = delete;
  JSONDoc& operator*() { return *doc_; }
  JSONDoc* operator->() { return doc_; }

 private:
  std::optional<JSONDoc> own_;
  JSONDoc* doc_ = nullptr;
  int slot_ = -1;
};

// The value as an object (none for anything else, null included).
MaybeObject AsObject(const MaybeValue& v);
// The member `key` of the object, null values included; none when absent.
MaybeValue Get(const MaybeObject& obj, std::string_view key);
// The string value, untrimmed; none for any other kind.
std::optional<std::string_view> AsString(const MaybeValue& v);
// The boolean value; none for any other kind.
std::optional<bool> AsBool(const MaybeValue& v);

// Key lookups.
// The trimmed value of the first key holding a non-blank string.
std::string FirstStr(const MaybeObject& obj, Keys keys);
// FirstStr without a copy: a view into the decoder's memory, valid as the object is.
std::string_view FirstStrView(const MaybeObject& obj, Keys keys);
// The first key holding an array with at least one non-blank string element: those elements,
// trimmed, in order (other elements skipped). Else empty.
std::vector<std::string> FirstSliceStr(const MaybeObject& obj, Keys keys);
// The first key holding an object (not null).
MaybeObject MapVal(const MaybeObject& obj, Keys keys);
// The first key for which Int64Val succeeds; else 0.
int64_t firstInt64(const MaybeObject& obj, Keys keys);

// A JSON number carried as its digits, as decoders that keep number text hand it over.
struct NumberText {
  std::string_view Digits;
};

// An integer unchanged; a double truncated toward zero (clamped to the 64-bit range); anything
// else fails.
std::optional<int64_t> Int64Val(const MaybeValue& v);
// Number text parsed as a whole base-10 signed integer (so "12.5" and "1e3" fail).
std::optional<int64_t> Int64Val(NumberText n);

// The bytes without one leading UTF-8 byte-order mark.
std::string_view StripBOM(std::string_view s);

// Token counts.
// Each counter from its synonym list; none gives all zero. Not normalised.
model::TokenUsage ExtractUsage(const MaybeObject& usage);
bool HasAnyToken(const model::TokenUsage& t);
bool TokensEqual(const model::TokenUsage& a, const model::TokenUsage& b);

// Lists.
// Appends the trimmed text unless it is blank or already present (exact comparison).
void AddUnique(std::vector<std::string>& list, std::string_view text);
// The file paths named by a tool's arguments (an object, or an object written as a JSON
// string), added with AddUnique. Nested objects are not searched.
void ExtractFilesFromValue(const MaybeValue& value, std::vector<std::string>& files);

// Message content.
// A string trimmed; for a list of blocks, the non-blank "text" of the blocks of type exactly
// "text", joined by line feeds and trimmed; else empty.
std::string ExtractAnthropicContentText(const MaybeValue& content);

struct AssistantContent {
  std::string Text;
  std::vector<std::string> Tools;
  std::vector<std::string> Files;
};
// The text as ExtractAnthropicContentText gives it, plus the names of the "tool_use" blocks and
// the file paths of their inputs, in first-seen order.
AssistantContent ExtractAnthropicAssistantContent(const MaybeValue& content);
// The same into a reader's running values: `text` becomes the content's text when it has any,
// and the tool names and file paths are added to `tools` and `files` (each once, after those
// already there), with no lists of their own to build and copy.
void AddAnthropicAssistantContent(const MaybeValue& content, std::string& text, std::vector<std::string>& tools,
                                  std::vector<std::string>& files);

// Prompt cleaners.
// Removes Claude Code's injected blocks; a prompt that is only a slash command gives "".
std::string CleanClaudePrompt(std::string_view text);
// Removes WorkBuddy's injected blocks and unwraps its user_query block.
std::string CleanWorkBuddyPrompt(std::string_view text);
// Removes Antigravity's metadata blocks and unwraps its USER_REQUEST block.
std::string CleanAntigravityPrompt(std::string_view text);

// Folder patterns shared by the metadata readers.
// True when the path, written with forward slashes, holds a dated folder under a documents
// folder named codex (any letter case).
bool MatchesCodexScratchFolder(std::string_view slashPath);
// True when the name is a date and a time of day, six numbers joined by "-".
bool MatchesWorkBuddyPlaygroundName(std::string_view name);

}  // namespace tl::parser

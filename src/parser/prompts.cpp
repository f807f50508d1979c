// The agents' prompt wrappers and the folder patterns of their metadata. The expressions are
// compiled on first use, not at start-up: most hook calls need one of them or none.
#include <re2/re2.h>

#include "base/strings.h"
#include "parser/fields.h"

namespace tl::parser {

namespace {

// Compiled once, on first use, and shared read-only (RE2 is safe for concurrent matching).
template <const char* Text>
const RE2& Pattern() {
  static const RE2* re = new RE2(Text);
  return *re;
}

constexpr char kAntigravityMetadataBlock[] = R"((?is)<ADDITIONAL_METADATA>.*?</ADDITIONAL_METADATA>)";
constexpr char kAntigravityRequestBlock[] = R"((?is)<USER_REQUEST>\s*(.*?)\s*</USER_REQUEST>)";
constexpr char kAntigravityStrayTags[] = R"((?i)</?(?:USER_REQUEST|ADDITIONAL_METADATA)>)";
constexpr char kWorkBuddyInjectedBlock[] = R"((?is)<(?:system-reminder|system_instruction|local-command-caveat|cb_summary)(?:\s[^>]*)?>.*?</(?:system-reminder|system_instruction|local-command-caveat|cb_summary)>)";
constexpr char kWorkBuddyQueryBlock[] = R"((?is)<user_query(?:\s[^>]*)?>\s*(.*?)\s*</user_query>)";
constexpr char kWorkBuddyStrayQueryTags[] = R"((?i)</?user_query(?:\s[^>]*)?>)";
constexpr char kClaudeInjectedBlock[] = R"((?is)<(?:local-command-caveat|local-command-stdout|system-reminder)(?:\s[^>]*)?>.*?</(?:local-command-caveat|local-command-stdout|system-reminder)>)";
constexpr char kClaudeSlashCommandBlock[] = R"((?is)<(?:command-name|command-message|command-args)(?:\s[^>]*)?>.*?</(?:command-name|command-message|command-args)>)";
constexpr char kCodexScratchFolder[] = R"((?i)/documents/codex/\d{4}-\d{2}-\d{2}(?:/|$))";
constexpr char kWorkBuddyPlaygroundName[] = R"(^\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}$)";

// Every pattern the cleaners pass to RemoveAll and FirstGroup matches only text holding a '<':
// without one there is nothing to match, and the search is skipped. The cleaners pass the
// pattern's accessor, not the pattern, so that a text without a tag never compiles it (the
// compile costs more than the rest of a prompt hook's parsing).
bool MayHoldTag(std::string_view text) { return text.find('<') != std::string_view::npos; }

using PatternFn = const RE2& (*)();

std::string RemoveAll(std::string_view text, PatternFn re) {
  std::string s(text);
  if (!MayHoldTag(text)) return s;
  RE2::GlobalReplace(&s, re(), "");
  return s;
}

// The trimmed first group of the first match, when there is a match.
std::optional<std::string> FirstGroup(std::string_view text, PatternFn re) {
  re2::StringPiece group;
  if (!MayHoldTag(text)) return std::nullopt;
  if (!RE2::PartialMatch(text, re(), &group)) return std::nullopt;
  return std::string(str::TrimSpace(std::string_view(group)));
}

// Shared shape of the WorkBuddy and Antigravity cleaners: drop the injected blocks, then take
// the wrapped request when there is one, else the text without stray wrapper tags.
std::string Unwrap(std::string_view text, PatternFn injected, PatternFn wrapper, PatternFn stray) {
  if (text.empty()) return {};
  std::string cleaned = RemoveAll(text, injected);
  if (auto inner = FirstGroup(cleaned, wrapper)) return *inner;
  return std::string(str::TrimSpace(RemoveAll(cleaned, stray)));
}

}  // namespace

std::string CleanClaudePrompt(std::string_view text) {
  if (text.empty()) return {};
  // Both blocks end in a closing tag: a prompt without "</" (most of them, a '<' of code or
  // prose aside) holds neither, and is only trimmed.
  if (text.find("</") == std::string_view::npos) return std::string(str::TrimSpace(text));
  std::string cleaned = RemoveAll(text, &Pattern<kClaudeInjectedBlock>);
  if (str::TrimSpace(RemoveAll(cleaned, &Pattern<kClaudeSlashCommandBlock>)).empty()) return {};
  return std::string(str::TrimSpace(cleaned));
}

std::string CleanWorkBuddyPrompt(std::string_view text) {
  return Unwrap(text, &Pattern<kWorkBuddyInjectedBlock>, &Pattern<kWorkBuddyQueryBlock>, &Pattern<kWorkBuddyStrayQueryTags>);
}

std::string CleanAntigravityPrompt(std::string_view text) {
  return Unwrap(text, &Pattern<kAntigravityMetadataBlock>, &Pattern<kAntigravityRequestBlock>, &Pattern<kAntigravityStrayTags>);
}

bool MatchesCodexScratchFolder(std::string_view slashPath) {
  // Only a path holding "/codex/" in some letter case can match (no other letter folds to those
  // of "codex"): the others need no compiled pattern.
  if (!str::Contains(str::ToLowerASCII(slashPath), "/codex/")) return false;
  return RE2::PartialMatch(slashPath, Pattern<kCodexScratchFolder>());
}

bool MatchesWorkBuddyPlaygroundName(std::string_view name) {
  if (name.size() != 19) return false;  // "YYYY-MM-DD-hh-mm-ss" and nothing else
  return RE2::PartialMatch(name, Pattern<kWorkBuddyPlaygroundName>());
}

}  // namespace tl::parser

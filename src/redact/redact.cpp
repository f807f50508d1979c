#include "redact/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/strings.h"

namespace tl::redact {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kRedactedPrivateKey = "[REDACTED_PRIVATE_KEY]";
constexpr std::string_view kRedactedBearer = "Bearer [REDACTED]";

// User patterns are compiled inside the hook and the Control Center: keep a hostile or careless
// "re:" term from taking much memory or time to compile. Longer patterns are skipped like
// invalid ones.
constexpr size_t kMaxCustomPatternBytes = 1000;
constexpr int64_t kCustomPatternMaxMem = int64_t{1} << 20;

// The fixed words that provider keys begin with, and the begin line's first word.
constexpr std::string_view kBeginLine = "-----BEGIN ";
constexpr std::string_view kAnthropicPrefix = "sk-ant-";
constexpr std::string_view kOpenAIPrefix = "sk-";
constexpr std::string_view kGooglePrefix = "AIza";
constexpr std::string_view kSlackStem = "xox";
constexpr std::string_view kAWSPrefix = "AKIA";

constexpr std::array<std::string_view, 6> kSecretWords = {"password", "passwd", "secret",
                                                          "key",      "token",  "credential"};
constexpr std::array<std::string_view, 6> kGitHubPrefixes = {"ghp_", "gho_", "ghu_",
                                                             "ghs_", "ghr_", "github_pat_"};

// The field-name ending shared by the JSON-member and the pair rules.
#define TL_REDACT_FIELD_ENDING                                                   \
  "(?:password|passwd|secret|api_?key|access_?token|auth_?token|refresh_?token|" \
  "private_?key|client_?secret|credential|bearer_?token|token)"

constexpr const char* kPrivateKeyBlock =
    "(?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----";
constexpr const char* kPrivateKeyTail = "(?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*";
constexpr const char* kBearer = R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{8,})";
constexpr const char* kAnthropicKey = R"(\bsk-ant-[A-Za-z0-9_-]{12,})";
constexpr const char* kOpenAIKey = R"(\bsk-[A-Za-z0-9_-]{16,})";
constexpr const char* kGoogleKey = R"(\bAIza[A-Za-z0-9_-]{20,})";
constexpr const char* kGitHubToken =
    R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}|\bgithub_pat_[A-Za-z0-9_]{20,})";
constexpr const char* kSlackToken = R"(\bxox[baprs]-[A-Za-z0-9-]{10,})";
constexpr const char* kAWSAccessKeyID = R"(\bAKIA[A-Z0-9]{16}\b)";
constexpr const char* kJSONMember =
    R"re((?i)("([a-z0-9_]*)re" TL_REDACT_FIELD_ENDING R"re()"\s*:\s*)"([^"\n]*)")re";
constexpr const char* kPair = R"re((?i)\b([a-z0-9_]*)re" TL_REDACT_FIELD_ENDING
                              R"re()(\s*[:=]\s*)(?:"([^"\n]*)"|'([^'\n]*)'|([^\s,;'"]+)))re";

#undef TL_REDACT_FIELD_ENDING

// Built-in patterns are compiled on first use, one at a time, so a process that redacts a
// plain prompt compiles nothing. They are never freed: other threads may still redact while
// the process exits.
const RE2& mustCompile(const char* pattern, RE2::Options::Encoding encoding) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(encoding);
  const auto* re = new RE2(pattern, options);
  if (!re->ok()) {
    std::fprintf(stderr, "redact: built-in pattern %s does not compile: %s\n", pattern,
                 re->error().c_str());
    std::abort();
  }
  return *re;
}

const RE2& utf8Pattern(const char* pattern) {
  return mustCompile(pattern, RE2::Options::EncodingUTF8);
}

// The private-key patterns are plain ASCII, so matching them byte by byte is the same as
// matching characters in valid UTF-8; in Latin-1 mode "." also crosses a stray invalid byte,
// so a damaged key body is still masked whole instead of up to that byte.
const RE2& privateKeyBlockRe() {
  static const RE2& re = mustCompile(kPrivateKeyBlock, RE2::Options::EncodingLatin1);
  return re;
}
const RE2& privateKeyTailRe() {
  static const RE2& re = mustCompile(kPrivateKeyTail, RE2::Options::EncodingLatin1);
  return re;
}
const RE2& bearerRe() {
  static const RE2& re = utf8Pattern(kBearer);
  return re;
}
const RE2& anthropicKeyRe() {
  static const RE2& re = utf8Pattern(kAnthropicKey);
  return re;
}
const RE2& openAIKeyRe() {
  static const RE2& re = utf8Pattern(kOpenAIKey);
  return re;
}
const RE2& googleKeyRe() {
  static const RE2& re = utf8Pattern(kGoogleKey);
  return re;
}
const RE2& gitHubTokenRe() {
  static const RE2& re = utf8Pattern(kGitHubToken);
  return re;
}
const RE2& slackTokenRe() {
  static const RE2& re = utf8Pattern(kSlackToken);
  return re;
}
const RE2& awsAccessKeyIDRe() {
  static const RE2& re = utf8Pattern(kAWSAccessKeyID);
  return re;
}
const RE2& jsonMemberRe() {
  static const RE2& re = utf8Pattern(kJSONMember);
  return re;
}
const RE2& pairRe() {
  static const RE2& re = utf8Pattern(kPair);
  return re;
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Where the lower-case needle first occurs at or after `from`, with only A-Z of the text folded.
// Candidates for the first character are found with memchr, one pointer per letter case, so a
// plain text costs a few fast scans rather than a byte-by-byte loop.
size_t findFoldASCII(std::string_view text, std::string_view needle, size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  if (needle.size() > text.size() - from) return std::string_view::npos;
  const char lower = needle[0];
  const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
  const char* const end = text.data() + (text.size() - needle.size() + 1);  // past the last start
  auto next = [end](const char* at, char c) {
    const void* p = std::memchr(at, c, static_cast<size_t>(end - at));
    return p != nullptr ? static_cast<const char*>(p) : end;
  };
  const char* nextLower = next(text.data() + from, lower);
  const char* nextUpper = upper == lower ? end : next(text.data() + from, upper);
  while (true) {
    const char* hit = std::min(nextLower, nextUpper);
    if (hit == end) return std::string_view::npos;
    size_t j = 1;
    while (j < needle.size() && lowerASCII(hit[j]) == needle[j]) ++j;
    if (j == needle.size()) return static_cast<size_t>(hit - text.data());
    if (hit == nextLower) {
      nextLower = next(hit + 1, lower);
    } else {
      nextUpper = next(hit + 1, upper);
    }
  }
}

// True when the needle, given in lower case, occurs in the text with A-Z folded.
bool containsFoldASCII(std::string_view text, std::string_view needle) {
  return findFoldASCII(text, needle) != std::string_view::npos;
}

template <size_t N>
bool containsAnySubstring(std::string_view text, const std::array<std::string_view, N>& subs) {
  for (std::string_view sub : subs) {
    if (text.find(sub) != std::string_view::npos) return true;
  }
  return false;
}

bool hasAnySecretKeywordFold(std::string_view text) {
  for (std::string_view word : kSecretWords) {
    if (containsFoldASCII(text, word)) return true;
  }
  return false;
}

// Appends the replacement of one match to the output.
using Replacer = std::function<void(std::string& out, std::string_view match)>;

// Where a match could begin at or after `from`, or npos. Rules whose matches always begin with
// a fixed word are searched only at that word's occurrences, with an anchored match: a \b at
// the front of a pattern keeps RE2 from skipping ahead by itself, and an unanchored search
// would scan the rest of the text after every false hit such as the "sk-" of "task-list".
using Candidates = size_t (*)(std::string_view text, size_t from);

// The leftmost match that starts at or after `from`, searched with the whole text as context.
bool findMatch(const RE2& re, const re2::StringPiece& text, size_t from, Candidates candidates,
               re2::StringPiece& match) {
  if (candidates == nullptr) {
    return re.Match(text, from, text.size(), RE2::UNANCHORED, &match, 1);
  }
  const std::string_view all(text.data(), text.size());
  for (size_t at = candidates(all, from); at != std::string_view::npos;
       at = candidates(all, at + 1)) {
    if (re.Match(text, at, text.size(), RE2::ANCHOR_START, &match, 1)) return true;
  }
  return false;
}

// Replaces every match in text the way Go's regexp.ReplaceAll* do: matches are leftmost-first
// and never overlap, the search resumes where the last match ended (at least one character
// further), and an empty match right after a previous match is not replaced. The search keeps
// the whole text as context, so \b and ^ see the characters before the resume point.
void replaceAll(const RE2& re, std::string& text, const Replacer& replace,
                Candidates candidates = nullptr) {
  const re2::StringPiece input(text);
  std::string out;
  bool matched = false;
  size_t lastMatchEnd = 0;
  size_t searchPos = 0;
  while (searchPos <= text.size()) {
    re2::StringPiece m;
    if (!findMatch(re, input, searchPos, candidates, m)) break;
    const size_t start = static_cast<size_t>(m.data() - input.data());
    const size_t end = start + m.size();
    if (!matched) {
      out.reserve(text.size());
      matched = true;
    }
    out.append(text, lastMatchEnd, start - lastMatchEnd);
    if (end > lastMatchEnd || start == 0) replace(out, view(m));
    lastMatchEnd = end;
    const size_t width = searchPos < text.size() ? str::DecodeRune(text, searchPos).size : 0;
    if (searchPos + width > end) {
      searchPos += width;
    } else if (searchPos + 1 > end) {
      searchPos++;
    } else {
      searchPos = end;
    }
  }
  if (!matched) return;
  out.append(text, lastMatchEnd);
  text = std::move(out);
}

void replaceAllLiteral(const RE2& re, std::string& text, std::string_view replacement,
                       Candidates candidates = nullptr) {
  replaceAll(
      re, text, [replacement](std::string& out, std::string_view) { out += replacement; },
      candidates);
}

// Candidate starts of the rules that begin with a fixed word.
template <const std::string_view& Word>
size_t startsOf(std::string_view text, size_t from) {
  return text.find(Word, from);
}
size_t bearerStarts(std::string_view text, size_t from) {
  return findFoldASCII(text, "bearer", from);
}
// The three-letter GitHub prefixes all begin "gh"; the fine-grained one is "github_pat_".
size_t gitHubStarts(std::string_view text, size_t from) {
  for (size_t at = text.find('g', from); at != std::string_view::npos;
       at = text.find('g', at + 1)) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("gh") || rest.starts_with("github_pat_")) return at;
  }
  return std::string_view::npos;
}

// Each callback matches its pattern again on the match alone to read the groups, as Go's
// ReplaceAllStringFunc hands the callback only the matched text.
void replaceJSONMember(std::string& out, std::string_view match) {
  std::array<re2::StringPiece, 4> g;
  if (!jsonMemberRe().Match(match, 0, match.size(), RE2::UNANCHORED, g.data(), g.size())) {
    out += match;
    return;
  }
  const std::string_view value = view(g[3]);
  if (value.empty() || value == kRedacted) {
    out += match;
    return;
  }
  out += view(g[1]);
  out += '"';
  out += kRedacted;
  out += '"';
}

void replacePair(std::string& out, std::string_view match) {
  std::array<re2::StringPiece, 6> g;
  if (!pairRe().Match(match, 0, match.size(), RE2::UNANCHORED, g.data(), g.size())) {
    out += match;
    return;
  }
  const std::string_view name = view(g[1]);
  const std::string_view sep = view(g[2]);
  const std::string_view doubleQuoted = view(g[3]);
  const std::string_view singleQuoted = view(g[4]);
  const std::string_view bare = view(g[5]);
  auto masked = [&](std::string_view quote) {
    out += name;
    out += sep;
    out += quote;
    out += kRedacted;
    out += quote;
  };
  if (!doubleQuoted.empty()) {
    if (doubleQuoted == kRedacted) {
      out += match;
    } else {
      masked("\"");
    }
  } else if (!singleQuoted.empty()) {
    if (singleQuoted == kRedacted) {
      out += match;
    } else {
      masked("'");
    }
  } else if (bare.empty() || bare == kRedacted || bare.front() == '"' || bare.front() == '\'') {
    out += match;
  } else {
    masked("");
  }
}

// The custom-pattern cache: process-wide, only ever grown. A key whose pattern does not
// compile is stored with no pattern, so an invalid term in the policy costs one compilation per
// process rather than one per redacted text. Never freed, like the built-in patterns.
struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct CustomCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::unique_ptr<const RE2>, TransparentHash, std::equal_to<>>
      entries;
};

CustomCache& customCache() {
  static auto* cache = new CustomCache;
  return *cache;
}

// Returns the compiled pattern for the key, or nullptr when the pattern does not compile.
// "re:" keys hold the user's own expressions and compile within a small memory budget; literal
// terms ("lit:") are plain escaped text and get RE2's usual budget, so a long literal is never
// dropped for size.
const RE2* cachedCustomRegexp(std::string_view key, std::string_view pattern) {
  CustomCache& cache = customCache();
  {
    std::shared_lock lock(cache.mu);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second.get();
  }
  RE2::Options options;
  options.set_log_errors(false);
  if (key.starts_with("re:")) options.set_max_mem(kCustomPatternMaxMem);
  auto compiled = std::make_unique<const RE2>(pattern, options);
  if (!compiled->ok()) compiled.reset();
  std::unique_lock lock(cache.mu);
  // Insert-if-absent: when another thread stored the key meanwhile, its entry wins.
  auto [it, inserted] = cache.entries.try_emplace(std::string(key), std::move(compiled));
  return it->second.get();
}

void applyTerm(std::string& text, std::string_view rawTerm) {
  const std::string_view term = str::TrimSpace(rawTerm);
  if (term.empty()) return;
  if (term.starts_with("re:")) {
    const std::string_view expr = str::TrimSpace(term.substr(3));
    if (expr.empty() || expr.size() > kMaxCustomPatternBytes) return;
    std::string key = "re:";
    key += expr;
    if (const RE2* re = cachedCustomRegexp(key, expr)) replaceAllLiteral(*re, text, kRedacted);
    return;
  }
  // The pre-test folds ASCII letters only, so it may skip only terms made of ASCII alone.
  if (isASCII(term) && !containsFoldASCII(text, str::ToLowerASCII(term))) return;
  std::string key = "lit:";
  key += term;
  const std::string pattern = "(?i)" + RE2::QuoteMeta(re2::StringPiece(term));
  if (const RE2* re = cachedCustomRegexp(key, pattern)) replaceAllLiteral(*re, text, kRedacted);
}

}  // namespace

std::string Text(std::string_view text) {
  if (text.empty()) return {};
  std::string out(text);

  if (out.find("PRIVATE KEY-----") != std::string::npos) {
    replaceAllLiteral(privateKeyBlockRe(), out, kRedactedPrivateKey, startsOf<kBeginLine>);
    replaceAllLiteral(privateKeyTailRe(), out, kRedactedPrivateKey, startsOf<kBeginLine>);
  }
  if (containsFoldASCII(out, "bearer")) {
    replaceAllLiteral(bearerRe(), out, kRedactedBearer, bearerStarts);
  }
  if (out.find(kAnthropicPrefix) != std::string::npos) {
    replaceAllLiteral(anthropicKeyRe(), out, kRedacted, startsOf<kAnthropicPrefix>);
  }
  if (out.find(kOpenAIPrefix) != std::string::npos) {
    replaceAllLiteral(openAIKeyRe(), out, kRedacted, startsOf<kOpenAIPrefix>);
  }
  if (out.find(kGooglePrefix) != std::string::npos) {
    replaceAllLiteral(googleKeyRe(), out, kRedacted, startsOf<kGooglePrefix>);
  }
  if (containsAnySubstring(out, kGitHubPrefixes)) {
    replaceAllLiteral(gitHubTokenRe(), out, kRedacted, gitHubStarts);
  }
  if (out.find(kSlackStem) != std::string::npos) {
    replaceAllLiteral(slackTokenRe(), out, kRedacted, startsOf<kSlackStem>);
  }
  if (out.find(kAWSPrefix) != std::string::npos) {
    replaceAllLiteral(awsAccessKeyIDRe(), out, kRedacted, startsOf<kAWSPrefix>);
  }

  // The secret-word scan is the costliest pre-test: make it at most once. The JSON-member rule
  // keeps every field name it matched, so its answer still holds for the pair rule.
  std::optional<bool> secretWord;
  auto hasSecretWord = [&] {
    if (!secretWord) secretWord = hasAnySecretKeywordFold(out);
    return *secretWord;
  };
  const bool hasColon = out.find(':') != std::string::npos;
  if (hasColon && out.find('"') != std::string::npos && hasSecretWord()) {
    replaceAll(jsonMemberRe(), out, replaceJSONMember);
  }
  if ((hasColon || out.find('=') != std::string::npos) && hasSecretWord()) {
    replaceAll(pairRe(), out, replacePair);
  }
  return out;
}

std::string TextWithTerms(std::string_view text, const std::vector<std::string>& terms) {
  std::string out = Text(text);
  if (out.empty() || terms.empty()) return out;
  for (const std::string& term : terms) applyTerm(out, term);
  return out;
}

}  // namespace tl::redact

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
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytesearch.h"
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
constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kEndLine = "-----END ";

constexpr std::array<std::string_view, 6> kSecretWords = {"password", "passwd", "secret",
                                                          "key",      "token",  "credential"};
constexpr std::array<std::string_view, 6> kGitHubPrefixes = {"ghp_", "gho_", "ghu_",
                                                             "ghs_", "ghr_", "github_pat_"};

// The field-name ending shared by the JSON-member and the pair rules.
#define TL_REDACT_FIELD_ENDING                                                   \
  "(?:password|passwd|secret|api_?key|access_?token|auth_?token|refresh_?token|" \
  "private_?key|client_?secret|secret_?access_?key|credential|bearer_?token|token)"

constexpr const char* kBearer = R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{8,})";
constexpr const char* kAnthropicKey = R"(\bsk-ant-[A-Za-z0-9_-]{12,})";
constexpr const char* kOpenAIKey = R"(\bsk-[A-Za-z0-9_-]{16,})";
constexpr const char* kGoogleKey = R"(\bAIza[A-Za-z0-9_-]{20,})";
constexpr const char* kGitHubToken =
    R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}|\bgithub_pat_[A-Za-z0-9_]{20,})";
constexpr const char* kSlackToken = R"(\bxox[baprs]-[A-Za-z0-9-]{10,})";
constexpr const char* kAWSAccessKeyID = R"(\bAKIA[A-Z0-9]{16}\b)";
// The password of a URL's user part, from the "://" on: the user (possibly empty, as in
// "redis://:pw@host"), then the password up to the last "@" before the host's path, so a
// password with an "@" of its own is masked whole.
constexpr const char* kURLPassword = R"re(://([^\s:/?#@"'<>]*):([^\s/?#"'<>]+)@)re";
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
const RE2& urlPasswordRe() {
  static const RE2& re = utf8Pattern(kURLPassword);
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
// plain text costs a few fast scans rather than a byte-by-byte loop. Each memchr looks at most
// one window ahead: a caller that searches again and again (the Bearer rule's candidates) would
// otherwise have the letter case that never occurs scanned to the end of the text every time.
size_t findFoldASCII(std::string_view text, std::string_view needle, size_t from = 0) {
  static constexpr size_t kWindow = 4096;
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  if (needle.size() > text.size() - from) return std::string_view::npos;
  const char lower = needle[0];
  const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
  const char* const end = text.data() + (text.size() - needle.size() + 1);  // past the last start
  // The next place of one letter case: a hit, or the end of the window looked at (not a hit).
  struct Next {
    const char* at;
    bool hit;
  };
  auto next = [end](const char* at, char c) {
    const size_t room = std::min(kWindow, static_cast<size_t>(end - at));
    const void* p = std::memchr(at, c, room);
    return p != nullptr ? Next{static_cast<const char*>(p), true} : Next{at + room, false};
  };
  Next nextLower = next(text.data() + from, lower);
  Next nextUpper = upper == lower ? Next{end, false} : next(text.data() + from, upper);
  while (true) {
    // A case at the end has no more candidates; the nearer one at the end means both are.
    const bool lowerFirst = nextLower.at <= nextUpper.at;
    Next& first = lowerFirst ? nextLower : nextUpper;
    const char c = lowerFirst ? lower : upper;
    if (first.at >= end) return std::string_view::npos;
    if (!first.hit) {
      first = next(first.at, c);
      continue;
    }
    const char* hit = first.at;
    size_t j = 1;
    while (j < needle.size() && lowerASCII(hit[j]) == needle[j]) ++j;
    if (j == needle.size()) return static_cast<size_t>(hit - text.data());
    first = next(hit + 1, c);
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
// The Bearer rule's credential bytes and RE2's \s.
bool isBearerCredentialByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("._~+/=-").find(c) != std::string_view::npos;
}
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Only a "bearer" followed by blanks and at least eight credential bytes is handed to the
// pattern: a text of "Bearer Bearer ..." would otherwise cost a pattern search per word.
size_t bearerStarts(std::string_view text, size_t from) {
  constexpr std::string_view kWord = "bearer";
  constexpr size_t kMinCredential = 8;
  for (size_t at = findFoldASCII(text, kWord, from); at != std::string_view::npos;
       at = findFoldASCII(text, kWord, at + 1)) {
    size_t i = at + kWord.size();
    const size_t blanks = i;
    while (i < text.size() && isPatternSpace(text[i])) ++i;
    if (i == blanks) continue;
    size_t n = 0;
    while (n < kMinCredential && i + n < text.size() && isBearerCredentialByte(text[i + n])) ++n;
    if (n == kMinCredential) return at;
  }
  return std::string_view::npos;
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

// The private-key rule: from "-----BEGIN <label>PRIVATE KEY-----" to the first
// "-----END <label>PRIVATE KEY-----" after it, or to the end of the text when none follows (a
// key pasted without its end is still a key), where a label is made of A-Z, 0-9 and blanks.
// Matched by hand so that it stays linear in the text: a text of openers without an end would
// have a pattern search from every opener to the end of the text. Each marker line is read
// once, and the search for an end line never goes back over text it has passed. Byte by byte:
// a stray invalid byte in a damaged key body does not stop the mask.
bool isKeyLabelByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; }

// Where the marker line that `word` begins at `at` ends, or npos when it is not one. The label
// is the whole run of label bytes after the word: "PRIVATE KEY" is made of label bytes and the
// dashes after it are not, so the run must end with it.
size_t keyMarkerEnd(std::string_view text, size_t at, std::string_view word) {
  constexpr std::string_view kLabelEnd = "PRIVATE KEY";
  constexpr std::string_view kDashes = "-----";
  const size_t label = at + word.size();
  size_t i = label;
  while (i < text.size() && isKeyLabelByte(text[i])) ++i;
  if (i - label < kLabelEnd.size() || text.substr(i - kLabelEnd.size(), kLabelEnd.size()) != kLabelEnd) {
    return std::string_view::npos;
  }
  if (text.substr(i, kDashes.size()) != kDashes) return std::string_view::npos;
  return i + kDashes.size();
}

bool maskPrivateKeys(std::string& text) {
  const std::string_view in(text);
  constexpr size_t npos = std::string_view::npos;
  // The first end line at or after endFrom, once searched: [endAt, endStop), or endAt npos.
  size_t endFrom = 0;
  size_t endAt = 0;
  size_t endStop = 0;
  bool endSearched = false;
  auto endLineFrom = [&](size_t from) {
    if (!endSearched || (endAt != npos && endAt < from)) {
      endSearched = true;
      endAt = npos;
      for (size_t at = in.find(kEndLine, std::max(from, endFrom)); at != npos; at = in.find(kEndLine, at + 1)) {
        if (size_t stop = keyMarkerEnd(in, at, kEndLine); stop != npos) {
          endAt = at;
          endStop = stop;
          break;
        }
      }
      endFrom = endAt == npos ? in.size() : endAt;
    }
    return endAt;
  };
  std::string out;
  size_t copied = 0;
  size_t at = in.find(kBeginLine);
  while (at != npos) {
    const size_t header = keyMarkerEnd(in, at, kBeginLine);
    if (header == npos) {
      at = in.find(kBeginLine, at + 1);
      continue;
    }
    if (out.empty()) out.reserve(in.size());
    out.append(in, copied, at - copied);
    out += kRedactedPrivateKey;
    if (endLineFrom(header) == npos) {
      copied = in.size();
      break;
    }
    copied = endStop;
    at = in.find(kBeginLine, copied);
  }
  if (copied == 0) return false;
  out.append(in, copied);
  text = std::move(out);
  return true;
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

void replaceURLPassword(std::string& out, std::string_view match) {
  std::array<re2::StringPiece, 3> g;
  if (!urlPasswordRe().Match(match, 0, match.size(), RE2::ANCHOR_START, g.data(), g.size())) {
    out += match;
    return;
  }
  out += kSchemeEnd;
  out += view(g[1]);
  out += ':';
  out += kRedacted;
  out += '@';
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

// Which of the words the rules' guards in Text look for a text holds, in a few passes over it
// (a part of a word stands for it: "KEY-----" for the private-key line, "passw" for both
// password spellings). A rule runs only when its guard finds a word every match holds, so a
// text without any is returned as it is, and the guards of words it lacks are skipped. Most
// texts of a transcript hold none, and the guards' dozen scans one after the other were the
// cost of redacting them.
struct ruleWords {
  bool marks = false;       // a private-key line, a provider key prefix or a URL scheme
  bool gitHub = false;
  bool bearer = false;
  bool secretWord = false;  // with a ':' or '=' in the text as well
  bool any() const { return marks || gitHub || bearer || secretWord; }
};

// A-Z of eight bytes folded to a-z.
uint64_t FoldEight(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t low7 = w & (0x7f * kOnes);
  const uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;
  const uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;
  const uint64_t upper = atLeastA & ~aboveZ & ~w & (0x80 * kOnes);
  return w | (upper >> 2);
}

ruleWords FindRuleWords(std::string_view text) {
  static constexpr std::string_view kMarks[] = {"KEY-----", "sk-", "AIza", "xox", "AKIA", kSchemeEnd};
  static constexpr std::string_view kGitHub[] = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"};
  static constexpr std::string_view kBearer[] = {"bearer"};
  static constexpr std::string_view kWords[] = {"passw", "secret", "key", "token", "credential"};
  ruleWords w;
  w.marks = bytes::ContainsAny(text, kMarks);
  w.gitHub = bytes::ContainsAny(text, kGitHub);
  // The JSON-member and pair rules need a ':' or '=' besides a secret word.
  const bool separator = text.find(':') != std::string_view::npos || text.find('=') != std::string_view::npos;
  // The bearer rule and the secret words fold A-Z only, as findFoldASCII does: the text is
  // folded a block at a time, the blocks overlapping by the longest word but one, so that every
  // place is looked at.
  constexpr size_t kBlock = 4096;
  constexpr size_t kOverlap = std::string_view("credential").size() - 1;
  char block[kBlock];
  for (size_t at = 0; at < text.size() && !(w.bearer && (w.secretWord || !separator));) {
    const size_t n = std::min(kBlock, text.size() - at);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, text.data() + at + i, 8);
      v = FoldEight(v);
      std::memcpy(block + i, &v, 8);
    }
    for (; i < n; ++i) block[i] = lowerASCII(text[at + i]);
    const std::string_view folded(block, n);
    if (!w.bearer) w.bearer = bytes::ContainsAny(folded, kBearer);
    if (separator && !w.secretWord) w.secretWord = bytes::ContainsAny(folded, kWords);
    if (at + n == text.size()) break;
    at += n - kOverlap;
  }
  return w;
}

}  // namespace

std::string Text(std::string_view text) {
  if (text.empty()) return {};
  const ruleWords words = FindRuleWords(text);
  if (!words.any()) return std::string(text);
  std::string out(text);

  // The mask's "[REDACTED_PRIVATE_KEY]" holds a secret word of its own: after it the words are
  // looked for in the masked text, as the rules see it.
  bool masked = false;
  if (words.marks && out.find("PRIVATE KEY-----") != std::string::npos) masked = maskPrivateKeys(out);
  if (words.bearer && containsFoldASCII(out, "bearer")) {
    replaceAllLiteral(bearerRe(), out, kRedactedBearer, bearerStarts);
  }
  if (words.marks) {
    if (out.find(kAnthropicPrefix) != std::string::npos) {
      replaceAllLiteral(anthropicKeyRe(), out, kRedacted, startsOf<kAnthropicPrefix>);
    }
    if (out.find(kOpenAIPrefix) != std::string::npos) {
      replaceAllLiteral(openAIKeyRe(), out, kRedacted, startsOf<kOpenAIPrefix>);
    }
    if (out.find(kGooglePrefix) != std::string::npos) {
      replaceAllLiteral(googleKeyRe(), out, kRedacted, startsOf<kGooglePrefix>);
    }
  }
  if (words.gitHub && containsAnySubstring(out, kGitHubPrefixes)) {
    replaceAllLiteral(gitHubTokenRe(), out, kRedacted, gitHubStarts);
  }
  if (words.marks) {
    if (out.find(kSlackStem) != std::string::npos) {
      replaceAllLiteral(slackTokenRe(), out, kRedacted, startsOf<kSlackStem>);
    }
    if (out.find(kAWSPrefix) != std::string::npos) {
      replaceAllLiteral(awsAccessKeyIDRe(), out, kRedacted, startsOf<kAWSPrefix>);
    }
    if (out.find(kSchemeEnd) != std::string::npos) {
      replaceAll(urlPasswordRe(), out, replaceURLPassword, startsOf<kSchemeEnd>);
    }
  }
  if (!masked && !words.secretWord) return out;

  // The secret-word scan is the costliest pre-test: make it at most once. The JSON-member rule
  // keeps every field name it matched, so its answer still holds for the pair rule.
  std::optional<bool> secretWord;
  if (!masked) secretWord = true;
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

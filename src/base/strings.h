// Text helpers with Go's semantics: white space is Unicode white space as Go's unicode.IsSpace
// defines it, case mapping is Unicode simple case mapping, and invalid UTF-8 bytes count as one
// character each (as Go's range over a string does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tl::str {

// Decodes the UTF-8 sequence at s[i]: the code point (U+FFFD for an invalid byte) and its
// length in bytes (1 for an invalid byte). i must be < s.size().
struct Rune {
  char32_t cp;
  size_t size;
};
Rune DecodeRune(std::string_view s, size_t i);
// The rune that ends at s[end-1] (Go's utf8.DecodeLastRune); end must be > 0.
Rune DecodeLastRune(std::string_view s, size_t end);
void AppendRune(std::string& out, char32_t cp);

bool IsSpace(char32_t cp);  // Go's unicode.IsSpace
// Most texts trimmed start and end with a byte that is plainly no space: they are handed back
// without a call, which the hook's many trims of ids and paths would otherwise each pay for.
std::string_view TrimSpaceSlow(std::string_view s);
inline std::string_view TrimSpace(std::string_view s) {
  auto maybeSpace = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == ' ' || (b >= '\t' && b <= '\r') || b >= 0x80;
  };
  if (!s.empty() && !maybeSpace(s.front()) && !maybeSpace(s.back())) return s;
  return TrimSpaceSlow(s);
}
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Go's strings.Fields: the pieces between runs of white space.
std::vector<std::string_view> Fields(std::string_view s);
// Fields joined by one blank.
std::string CollapseSpace(std::string_view s);

std::string ToLower(std::string_view s);  // Unicode, as Go's strings.ToLower
std::string ToUpper(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // Go's strings.EqualFold

size_t RuneCount(std::string_view s);
// The first n characters of s (all of s when it holds fewer).
std::string_view FirstRunes(std::string_view s, size_t n);
bool ValidUTF8(std::string_view s);
// Replaces every invalid byte by U+FFFD.
std::string ToValidUTF8(std::string_view s);

std::vector<std::string_view> Split(std::string_view s, std::string_view sep);  // Go's strings.Split
std::vector<std::string> SplitCopy(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
inline bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }
inline bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }
std::string_view TrimPrefix(std::string_view s, std::string_view p);
std::string_view TrimSuffix(std::string_view s, std::string_view p);
// Removes every leading/trailing byte found in `cutset` (ASCII cutsets).
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);

// Go's strconv.Quote, as %q prints a string: double quotes, backslash escapes.
std::string Quote(std::string_view s);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses a whole decimal integer (optional sign); false on anything else or overflow.
bool ParseInt64(std::string_view s, int64_t& out);

}  // namespace tl::str

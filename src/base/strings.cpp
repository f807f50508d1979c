/*
 * Walks UTF-8 text one rune at a time to trim, split, fold, count, cut and quote it, and parses
 * decimal integers. DecodeRune is the base of the Unicode-aware helpers: it consumes at least one
 * byte per call, so their loops advance, and it reports a malformed byte as U+FFFD with size 1.
 * ASCII bytes often take a shortcut around it, which must give the same answer as the decode.
 * Trimming, cutting and Split return views into the caller's text, so that text must outlive them,
 * while the functions returning std::string build new storage. No state is kept between calls.
 */
#include "base/strings.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include <utf8proc.h>

namespace tl::str {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Go's simple case folding keeps the Turkish dotted and dotless i apart from i and I;
// everything else folds through upper then lower case, which joins the same orbits as
// unicode.SimpleFold (k, K and the Kelvin sign; s, S and long s; the three sigmas; ...).
char32_t Fold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (cp == 0x130 || cp == 0x131) return cp;
  auto up = utf8proc_toupper(static_cast<utf8proc_int32_t>(cp));
  return static_cast<char32_t>(utf8proc_tolower(up));
}

// Map must give an ASCII result for an ASCII input, since that branch stores the result as a
// single byte. An invalid byte reaches map as U+FFFD and is written as three bytes, so the output
// can outgrow the reserved size.
template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    AppendRune(out, map(r.cp));
    i += r.size;
  }
  return out;
}

bool InCutset(char c, std::string_view cutset) { return cutset.find(c) != std::string_view::npos; }

}  // namespace

// Size tells an error from a real U+FFFD: the encoded character EF BF BD gives size 3, a bad byte
// gives size 1. The length is checked before any following byte is read, so a sequence cut off by
// the end of s is an error at its first byte, and the caller goes on with the next one.
Rune DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // C0 and C1 are left out because they could only encode values below 0x80, which is overlong.
  // For C3 A9 the result is (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && IsCont(at(1))) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2};
    return {kRuneError, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return {kRuneError, 1};
    unsigned char b1 = at(1);
    // Reject overlong forms (E0 80..9F) and surrogates (ED A0..BF) as Go does.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !IsCont(at(2))) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (at(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return {kRuneError, 1};
    unsigned char b1 = at(1);
    // The second byte carries the range limits: after F0 a value under 0x90 would be overlong, and
    // after F4 one over 0x8F would pass U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !IsCont(at(2)) || !IsCont(at(3))) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                                  (at(3) & 0x3F)),
            4};
  }
  // Lead bytes 80 to C1 and F5 to FF end up here: stray continuation bytes, overlong leads and
  // leads beyond the Unicode range.
  return {kRuneError, 1};
}

// Surrogates and values above U+10FFFF are swapped for U+FFFD first, so the bytes appended are
// always valid UTF-8. U+4E2D, for example, takes the three-byte branch and becomes E4 B8 AD.
void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsSpace(char32_t cp) {
  if (cp <= 0xFF) {
    switch (cp) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  // The range stops at U+200A, so the zero-width space U+200B is not trimmed or split on.
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

namespace {

// The white space among single bytes (Go's IsSpace of an ASCII rune): most texts trimmed begin
// and end with a letter, and are answered without a rune decode.
bool AsciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

}  // namespace

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!AsciiSpace(b)) break;
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // An invalid byte decodes to U+FFFD, which is not white space, so trimming stops there and
    // keeps the byte.
    if (!IsSpace(r.cp)) break;
    i += r.size;
  }
  return s.substr(i);
}

// Go's utf8.DecodeLastRune: the rune ending at s[end-1] and its size; an invalid ending is one
// byte of U+FFFD.
Rune DecodeLastRune(std::string_view s, size_t end) {
  unsigned char last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // A sequence has at most four bytes, so the search for its lead byte goes no further back than
  // end - 4. The test for end >= 4 keeps the unsigned subtraction from wrapping.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(s, start);
  // The decode must end exactly at end, or the last byte does not belong to a whole sequence. In
  // "x\x80\xa0" with end 3 the search backs up to x, whose size 1 ends at 1 rather than 3, so the
  // last byte alone is reported as invalid.
  if (start + r.size != end) return {0xFFFD, 1};
  return r;
}

std::string_view TrimRightSpace(std::string_view s) {
  // Backwards, so that trimming a long text costs only its trailing white space.
  size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!AsciiSpace(b)) break;
      --end;
      continue;
    }
    Rune r = DecodeLastRune(s, end);
    if (!IsSpace(r.cp)) break;
    end -= r.size;
  }
  return s.substr(0, end);
}

std::string_view TrimSpaceSlow(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise start is the offset where the current field began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (IsSpace(r.cp)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  // A field that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string CollapseSpace(std::string_view s) {
  // Fields joined by one space, in one pass without the list of fields.
  std::string out;
  // The result never exceeds this size, because each blank written stands for at least one byte of
  // white space in s.
  out.reserve(s.size());
  size_t start = std::string_view::npos;
  // Closes the field that began at start. A field holds at least one byte, so a non-empty out
  // means an earlier field was written and a blank is due. Bytes are copied as they are, invalid
  // ones included.
  auto field = [&](size_t end) {
    if (!out.empty()) out.push_back(' ');
    out.append(s.substr(start, end - start));
    start = std::string_view::npos;
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // ASCII bytes other than the white space ones are never space: no decode.
    if (b < 0x80 && b > ' ') {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    // White space, control bytes and non-ASCII bytes get this far; only the decode can tell
    // whether a multi-byte sequence is a space.
    Rune r = DecodeRune(s, i);
    if (IsSpace(r.cp)) {
      if (start != std::string_view::npos) field(i);
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) field(s.size());
  return out;
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t c) -> char32_t {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t c) -> char32_t {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    if (c == 0xDF) return c;  // utf8proc maps ß to ẞ; Unicode's simple mapping (and Go) keeps it
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
  });
}

// Bytes of multi-byte sequences lie outside A to Z and stay as they are, so the length is kept and
// invalid bytes survive, unlike in ToLower.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each text has its own offset because matching runes can differ in length: k is one byte and
  // the Kelvin sign three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a, i);
    Rune rb = DecodeRune(b, j);
    i += ra.size;
    j += rb.size;
    // Invalid bytes decode to the same U+FFFD, so two different bad bytes count as equal here.
    if (ra.cp == rb.cp) continue;
    if (Fold(ra.cp) != Fold(rb.cp)) return false;
  }
  // One text may be a prefix of the other, as with "abc" and "abcd"; they match only when both are
  // used up.
  return i == a.size() && j == b.size();
}

namespace {

// Eight bytes at `p` that are all ASCII, each one rune: the long texts cut and counted here
// (responses, tool output) are mostly ASCII, and decoding them byte by byte is the cost.
bool EightASCII(const char* p) {
  // The caller must have checked that eight bytes are left. The copy permits any alignment, and
  // byte order does not matter because the mask is the same for each byte.
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    // A block with any non-ASCII byte falls through to a single decode, and the block test is
    // tried again from the next rune.
    if (s.size() - i >= 8 && EightASCII(s.data() + i)) {
      i += 8;
      n += 8;
      continue;
    }
    i += DecodeRune(s, i).size;
    ++n;
  }
  return n;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  // Every rune takes at least one byte.
  if (s.size() <= n) return s;
  size_t i = 0;
  size_t k = 0;
  while (k < n && i < s.size()) {
    // Needing eight runes still to take keeps a block from overshooting n: for n = 10 on ASCII
    // text, one block is taken and then two single runes.
    if (n - k >= 8 && s.size() - i >= 8 && EightASCII(s.data() + i)) {
      i += 8;
      k += 8;
      continue;
    }
    i += DecodeRune(s, i).size;
    ++k;
  }
  return s.substr(0, i);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // ASCII bytes were passed above, so size 1 can only mean an invalid byte; a properly encoded
    // U+FFFD has size 3 and is accepted.
    if (r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// With a non-empty separator there is one piece more than there are matches, so an empty s gives
// one empty piece. With an empty separator, an empty s gives no pieces.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    // Go splits into single UTF-8 sequences (an invalid byte stands alone).
    for (size_t i = 0; i < s.size();) {
      size_t n = DecodeRune(s, i).size;
      out.push_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.push_back(s.substr(start, pos - start));
    // The search goes on behind the match, so matches do not overlap: "aaa" split by "aa" gives ""
    // and "a".
    start = pos + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> SplitCopy(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (auto p : Split(s, sep)) out.emplace_back(p);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Go inserts `to` before every character and at the end.
    out.append(to);
    for (size_t i = 0; i < s.size();) {
      size_t n = DecodeRune(s, i).size;
      out.append(s.substr(i, n));
      out.append(to);
      i += n;
    }
    return out;
  }
  // The search runs over s and not over out, so text that was put in is never matched again:
  // replacing "a" by "aa" ends.
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string_view TrimPrefix(std::string_view s, std::string_view p) {
  if (s.starts_with(p)) s.remove_prefix(p.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view p) {
  if (s.ends_with(p)) s.remove_suffix(p.size());
  return s;
}

// Works on single bytes, so a non-ASCII cutset could cut a multi-byte character apart.
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty() && InCutset(s.front(), cutset)) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && InCutset(s.back(), cutset)) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

namespace {

// strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the high digit first and pads with zeros to the given width: 0xA0 with 4 digits uses
// shifts 12, 8, 4 and 0 and gives 00a0.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    auto b = static_cast<unsigned char>(s[i]);
    i += r.size;
    // The original byte is written, not the U+FFFD it decoded to, so the quoted text still shows
    // which byte was there.
    if (r.size == 1 && b >= 0x80) {
      out.append("\\x");
      AppendHex(out, b, 2);
      continue;
    }
    char32_t c = r.cp;
    // Must come before the IsPrint test, which accepts both characters and would write them
    // without a backslash.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (IsPrint(c)) {
      AppendRune(out, c);
      continue;
    }
    switch (c) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < ' ' || c == 0x7F) {
          out.append("\\x");
          AppendHex(out, c, 2);
        } else if (c < 0x10000) {
          out.append("\\u");
          AppendHex(out, c, 4);
        } else {
          out.append("\\U");
          AppendHex(out, c, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

// out is written only on success. A sign with no digits after it fails, as does an empty text.
bool ParseInt64(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // The negative range reaches one further than the positive one, so the limit on the magnitude
  // depends on the sign.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against limit before computing it, so v cannot overflow. With v =
    // 922337203685477580 and no minus sign, d = 7 passes, while d = 8 makes the right side
    // 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // The negation is done unsigned because a magnitude of 2^63 has no positive int64_t; 0 - v is
  // again 2^63, which converts to INT64_MIN.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace tl::str

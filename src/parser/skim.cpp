/*
 * Walks the top level of one JSON object or array by pointer and hands out views into the caller's
 * bytes, so nothing is decoded or copied and the text must outlive the views. WalkMembers and
 * WalkElements hold the grammar of keys, colons and commas, and step over values with SkipValue,
 * which nests no calls however deep the value is. The four public walks differ in who finds a
 * value's end: the plain ones find it before the callback, the Ahead ones let the callback decide.
 * Bytes after the closing bracket are not looked at.
 */
#include "parser/skim.h"

#include <cstring>

namespace tl::parser::skim {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// p is at an opening quote: the byte after the closing one, or null.
const char* SkipString(const char* p, const char* end) {
  const char* q = p + 1;
  while (q < end) {
    q = static_cast<const char*>(std::memchr(q, '"', size_t(end - q)));
    if (!q) return nullptr;
    // A quote after an odd run of backslashes is escaped.
    size_t slashes = 0;
    // The count stops at the opening quote. In "a\" the one backslash escapes the quote and the
    // search goes on; in "a\\" the two are a pair and the quote closes the string.
    for (const char* b = q - 1; b > p && *b == '\\'; --b) ++slashes;
    if (slashes % 2 == 0) return q + 1;
    ++q;
  }
  return nullptr;
}

// p is at the first byte of a value: the byte after it, or null.
const char* SkipValue(const char* p, const char* end) {
  if (p >= end) return nullptr;
  if (*p == '"') return SkipString(p, end);
  if (*p == '{' || *p == '[') {
    // One depth serves both bracket kinds, without checking that they pair up: {"a":[1,2]} goes 1,
    // 2, 1, 0. Strings are skipped whole, so a bracket inside one never counts.
    size_t depth = 0;
    while (p < end) {
      const char c = *p;
      if (c == '"') {
        p = SkipString(p, end);
        if (!p) return nullptr;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return nullptr;
  }
  // A number or literal runs to the next blank, comma or closing bracket and is not checked. An
  // empty run, as in {"a":,}, is no value.
  const char* start = p;
  while (p < end && !IsSpace(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
  return p == start ? nullptr : p;
}

}  // namespace

namespace {

// The walks of both kinds: fn(key, valueStart) says whether to go on past the value.
template <typename Fn>
bool WalkMembers(std::string_view object, Fn&& fn, size_t* span = nullptr) {
  const char* const begin = object.data();
  const char* p = begin;
  const char* end = p + object.size();
  auto closed = [&](const char* close) {
    if (span) *span = size_t(close + 1 - begin);
    return true;
  };
  p = SkipSpace(p, end);
  if (p >= end || *p != '{') return false;
  p = SkipSpace(p + 1, end);
  if (p < end && *p == '}') return closed(p);
  while (p < end) {
    if (*p != '"') return false;
    const char* keyEnd = SkipString(p, end);
    if (!keyEnd) return false;
    // keyEnd is one past the closing quote, so both quotes come off: for "id" it is p + 4 and the
    // length is 2.
    const std::string_view key(p + 1, size_t(keyEnd - p - 2));
    if (key.find('\\') != std::string_view::npos) return false;
    p = SkipSpace(keyEnd, end);
    if (p >= end || *p != ':') return false;
    p = SkipSpace(p + 1, end);
    const char* valueEnd = nullptr;
    // A stop by fn counts as success and leaves span unset; the public wrappers use their own flag
    // to tell it from a bad value.
    if (!fn(key, p, end, valueEnd)) return true;
    if (!valueEnd) valueEnd = SkipValue(p, end);
    if (!valueEnd) return false;
    p = SkipSpace(valueEnd, end);
    if (p < end && *p == '}') return closed(p);
    if (p >= end || *p != ',') return false;
    // After a comma the loop requires another key, so {"a":1,} fails at the brace and a text cut
    // off here falls out of the loop to false.
    p = SkipSpace(p + 1, end);
  }
  return false;
}

template <typename Fn>
bool WalkElements(std::string_view array, Fn&& fn, size_t* span = nullptr) {
  const char* const begin = array.data();
  const char* p = begin;
  const char* end = p + array.size();
  auto closed = [&](const char* close) {
    // Counted from the first byte of the text, so blanks before the bracket are included.
    if (span) *span = size_t(close + 1 - begin);
    return true;
  };
  p = SkipSpace(p, end);
  if (p >= end || *p != '[') return false;
  p = SkipSpace(p + 1, end);
  if (p < end && *p == ']') return closed(p);
  while (p < end) {
    const char* valueEnd = nullptr;
    if (!fn(p, end, valueEnd)) return true;
    if (!valueEnd) valueEnd = SkipValue(p, end);
    if (!valueEnd) return false;
    p = SkipSpace(valueEnd, end);
    if (p < end && *p == ']') return closed(p);
    if (p >= end || *p != ',') return false;
    p = SkipSpace(p + 1, end);
  }
  return false;
}

}  // namespace

bool Members(std::string_view object, callback<bool(std::string_view key, std::string_view value)> fn) {
  bool bad = false;
  const bool ok = WalkMembers(object, [&](std::string_view key, const char* p, const char* end, const char*& valueEnd) {
    valueEnd = SkipValue(p, end);
    if (!valueEnd) {
      bad = true;
      return false;
    }
    return fn(key, std::string_view(p, size_t(valueEnd - p)));
  });
  return ok && !bad;
}

bool Elements(std::string_view array, callback<bool(std::string_view element)> fn) {
  bool bad = false;
  const bool ok = WalkElements(array, [&](const char* p, const char* end, const char*& valueEnd) {
    valueEnd = SkipValue(p, end);
    if (!valueEnd) {
      bad = true;
      return false;
    }
    return fn(std::string_view(p, size_t(valueEnd - p)));
  });
  return ok && !bad;
}

namespace {

// Whether a walk goes on past a value after fn's answer; a length longer than the text left
// is no value (and stops the walk as a bad one).
bool Ahead(int64_t answer, const char* p, const char* end, const char*& valueEnd, bool& bad) {
  // kStep leaves valueEnd null, which makes the walk call SkipValue itself.
  if (answer == kStop) return false;
  if (answer > 0) {
    // Compared before the addition, so valueEnd cannot pass the end: with 5 bytes left an answer
    // of 6 is bad, while 5 is accepted.
    if (uint64_t(answer) > uint64_t(end - p)) {
      bad = true;
      return false;
    }
    valueEnd = p + answer;
  }
  return true;
}

}  // namespace

bool MembersAhead(std::string_view object, callback<int64_t(std::string_view key, std::string_view rest)> fn,
                  size_t* span) {
  bool bad = false;
  const bool ok = WalkMembers(
      object,
      [&](std::string_view key, const char* p, const char* end, const char*& valueEnd) {
        // fn sees the value before its end is known, so stopping here saves the scan over a large
        // value.
        return Ahead(fn(key, std::string_view(p, size_t(end - p))), p, end, valueEnd, bad);
      },
      span);
  return ok && !bad;
}

bool ElementsAhead(std::string_view array, callback<int64_t(std::string_view rest)> fn, size_t* span) {
  bool bad = false;
  const bool ok = WalkElements(
      array,
      [&](const char* p, const char* end, const char*& valueEnd) {
        return Ahead(fn(std::string_view(p, size_t(end - p))), p, end, valueEnd, bad);
      },
      span);
  return ok && !bad;
}

std::string_view Value(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  // Leading blanks are not skipped: a text that begins with one gives an empty view.
  const char* valueEnd = SkipValue(p, end);
  return valueEnd ? std::string_view(p, size_t(valueEnd - p)) : std::string_view();
}

StringKind StringValue(std::string_view value, std::string_view& text) {
  // The size check keeps a lone quote, which is both front and back, from passing as a string. On
  // NotString text is left as it was.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return StringKind::NotString;
  text = value.substr(1, value.size() - 2);
  // For Escaped, text holds the raw bytes between the quotes, still to be decoded.
  return text.find('\\') == std::string_view::npos ? StringKind::Plain : StringKind::Escaped;
}

}  // namespace tl::parser::skim

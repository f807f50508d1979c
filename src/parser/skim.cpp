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
  const char* start = p;
  while (p < end && !IsSpace(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
  return p == start ? nullptr : p;
}

}  // namespace

bool Members(std::string_view object, const std::function<bool(std::string_view key, std::string_view value)>& fn) {
  const char* p = object.data();
  const char* end = p + object.size();
  p = SkipSpace(p, end);
  if (p >= end || *p != '{') return false;
  p = SkipSpace(p + 1, end);
  if (p < end && *p == '}') return true;
  while (p < end) {
    if (*p != '"') return false;
    const char* keyEnd = SkipString(p, end);
    if (!keyEnd) return false;
    const std::string_view key(p + 1, size_t(keyEnd - p - 2));
    if (key.find('\\') != std::string_view::npos) return false;
    p = SkipSpace(keyEnd, end);
    if (p >= end || *p != ':') return false;
    p = SkipSpace(p + 1, end);
    const char* valueEnd = SkipValue(p, end);
    if (!valueEnd) return false;
    if (!fn(key, std::string_view(p, size_t(valueEnd - p)))) return true;
    p = SkipSpace(valueEnd, end);
    if (p < end && *p == '}') return true;
    if (p >= end || *p != ',') return false;
    p = SkipSpace(p + 1, end);
  }
  return false;
}

bool Elements(std::string_view array, const std::function<bool(std::string_view element)>& fn) {
  const char* p = array.data();
  const char* end = p + array.size();
  p = SkipSpace(p, end);
  if (p >= end || *p != '[') return false;
  p = SkipSpace(p + 1, end);
  if (p < end && *p == ']') return true;
  while (p < end) {
    const char* valueEnd = SkipValue(p, end);
    if (!valueEnd) return false;
    if (!fn(std::string_view(p, size_t(valueEnd - p)))) return true;
    p = SkipSpace(valueEnd, end);
    if (p < end && *p == ']') return true;
    if (p >= end || *p != ',') return false;
    p = SkipSpace(p + 1, end);
  }
  return false;
}

StringKind StringValue(std::string_view value, std::string_view& text) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return StringKind::NotString;
  text = value.substr(1, value.size() - 2);
  return text.find('\\') == std::string_view::npos ? StringKind::Plain : StringKind::Escaped;
}

}  // namespace tl::parser::skim

#include "base/posixpath.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tl::posixpath {

namespace {

// The high bit of each byte of `w` equal to the byte that `pattern` repeats, and no other bit.
inline uint64_t BytesEqual(uint64_t w, uint64_t pattern) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  const uint64_t y = w ^ pattern;
  return ~(((y & kLow7) + kLow7) | y | kLow7);
}

// Whether two separators follow each other somewhere in the text.
bool HasDoubleSeparator(const char* s, size_t n) {
  bool prev = false;  // the byte before the current one is a separator
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes a step: a separator whose next byte is one too, also across the steps.
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      const uint64_t m = BytesEqual(w, 0x2f2f2f2f2f2f2f2full);
      if ((m & (m >> 8)) != 0 || (prev && (m & 0x80) != 0)) return true;
      prev = (m >> 63) != 0;
    }
  }
  for (; i < n; ++i) {
    const bool sep = s[i] == '/';
    if (sep && prev) return true;
    prev = sep;
  }
  return false;
}

}  // namespace

// The paths a program joins from listings mostly are clean. A path is clean when no element is
// empty, "." or "..", and it does not end in a separator: an empty element is two separators in
// a row, and a dot element starts with a dot, so only the dots are looked at one by one.
bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p.size() == 1 && p[0] == '/') return true;
  if (p.back() == '/') return false;
  const char* const s = p.data();
  const char* const end = s + p.size();
  for (const char* d = static_cast<const char*>(std::memchr(s, '.', p.size())); d != nullptr;
       d = static_cast<const char*>(std::memchr(d + 1, '.', size_t(end - d - 1)))) {
    if (d != s && d[-1] != '/') continue;  // not the start of an element
    const char* e = d + 1;
    if (e != end && *e == '.') ++e;
    if (e == end || *e == '/') return false;
  }
  return !HasDoubleSeparator(s, p.size());
}

std::string Clean(std::string_view p) {
  if (IsClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  if (rooted) out.push_back('/');
  // dotdot: the length of out below which ".." may not back up.
  size_t r = rooted ? 1 : 0;
  size_t dotdot = r;
  while (r < n) {
    if (p[r] == '/') {
      ++r;  // empty element
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;  // "."
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;  // ".."
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Cannot back up: keep the "..".
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A real element: add a separator unless at the start.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace tl::posixpath

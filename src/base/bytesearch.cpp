#include "base/bytesearch.h"

#include <cstdint>
#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define TL_BYTESEARCH_SSE2 1
#endif

namespace tl::bytes {

namespace {

constexpr size_t kMaxNeedles = 8;

bool MatchesAt(std::string_view text, size_t pos, std::string_view n) {
  return text.size() - pos >= n.size() && std::memcmp(text.data() + pos, n.data(), n.size()) == 0;
}

// The places of [from, text.size()) one by one, for the tail of a block loop and for more
// needles than a block test holds.
bool ScanFrom(std::string_view text, size_t from, std::initializer_list<std::string_view> needles) {
  for (size_t i = from; i < text.size(); ++i) {
    for (auto n : needles) {
      if (text[i] == n[0] && MatchesAt(text, i, n)) return true;
    }
  }
  return false;
}

}  // namespace

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (n.empty()) return true;
  }
  if (needles.size() == 0 || text.empty()) return false;
  // One-byte needles and more needles than a block test holds: memchr per needle, or byte by
  // byte, are the plain answers.
  bool pairs = needles.size() <= kMaxNeedles;
  for (auto n : needles) {
    if (n.size() < 2) pairs = false;
  }
  if (!pairs) {
    if (needles.size() == 1) {
      return std::memchr(text.data(), static_cast<unsigned char>((*needles.begin())[0]), text.size()) != nullptr;
    }
    return ScanFrom(text, 0, needles);
  }
  size_t i = 0;
#if defined(TL_BYTESEARCH_SSE2)
  __m128i first[kMaxNeedles], second[kMaxNeedles];
  size_t k = 0;
  for (auto n : needles) {
    first[k] = _mm_set1_epi8(static_cast<char>(n[0]));
    second[k] = _mm_set1_epi8(static_cast<char>(n[1]));
    ++k;
  }
  const char* p = text.data();
  // Each block reads bytes i .. i+16: the place i+15 needs the byte after it.
  for (; i + 17 <= text.size(); i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    __m128i hit = _mm_setzero_si128();
    for (size_t j = 0; j < k; ++j) {
      hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(a, first[j]), _mm_cmpeq_epi8(b, second[j])));
    }
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      const size_t at = i + size_t(std::countr_zero(mask));
      for (auto n : needles) {
        if (p[at] == n[0] && p[at + 1] == n[1] && MatchesAt(text, at, n)) return true;
      }
      mask &= mask - 1;
    }
  }
#endif
  return ScanFrom(text, i, needles);
}

}  // namespace tl::bytes

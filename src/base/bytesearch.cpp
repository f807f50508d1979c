#include "base/bytesearch.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define TL_BYTESEARCH_SSE2 1
// The wider blocks are built for the processors that have them and chosen at run time.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define TL_BYTESEARCH_AVX2 1
#endif
#endif

namespace tl::bytes {

namespace {

constexpr size_t kMaxNeedles = 8;

bool MatchesAt(std::string_view text, size_t pos, std::string_view n) {
  return text.size() - pos >= n.size() && std::memcmp(text.data() + pos, n.data(), n.size()) == 0;
}

// The places of [from, text.size()) one by one, for the tail of a block loop and for more
// needles than a block test holds.
bool ScanFrom(std::string_view text, size_t from, std::span<const std::string_view> needles) {
  for (size_t i = from; i < text.size(); ++i) {
    for (auto n : needles) {
      if (text[i] == n[0] && MatchesAt(text, i, n)) return true;
    }
  }
  return false;
}

#if defined(TL_BYTESEARCH_SSE2)
// The first three bytes of the needles, tested at every place of a block at once: `a` holds the
// bytes at the places, `b` and `c` the bytes one and two after them (a two-byte needle tests its
// second byte twice, at the offset it has, so c is read only when every needle has three bytes).
// Needles that share their first byte (the quoted names of the prefilters all start with a
// quote) are tested with one comparison for it; three bytes keep the places compared whole few
// in JSON, where a quote and one letter begin most names.
struct heads {
  char first[kMaxNeedles];
  char second[kMaxNeedles];
  char third[kMaxNeedles];  // repeats the second byte for a two-byte needle
  size_t count = 0;
  bool sameFirst = true;
  bool wide = true;  // every needle has three bytes or more
};

heads HeadsOf(std::span<const std::string_view> needles) {
  heads h;
  for (auto n : needles) {
    if (n.size() < 3) h.wide = false;
    bool dup = false;
    const char third = n.size() > 2 ? n[2] : n[1];
    for (size_t j = 0; j < h.count; ++j) {
      dup = dup || (h.first[j] == n[0] && h.second[j] == n[1] && h.third[j] == third);
    }
    if (dup) continue;
    h.first[h.count] = n[0];
    h.second[h.count] = n[1];
    h.third[h.count] = third;
    if (h.first[h.count] != h.first[0]) h.sameFirst = false;
    ++h.count;
  }
  // With a two-byte needle among them, the third test reads the second byte again: every needle
  // then tests its own second byte there.
  if (!h.wide) {
    for (size_t j = 0; j < h.count; ++j) h.third[j] = h.second[j];
  }
  return h;
}

// Whether a needle starts at one of the places a mask marks (bit k: place i+k).
bool CheckMask(std::string_view text, size_t i, uint64_t mask, std::span<const std::string_view> needles) {
  while (mask != 0) {
    const size_t at = i + size_t(std::countr_zero(mask));
    for (auto n : needles) {
      if (text[at + 1] == n[1] && MatchesAt(text, at, n)) return true;
    }
    mask &= mask - 1;
  }
  return false;
}

// Blocks of 16 places; returns the first place left unsearched, or npos on a match. A text of a
// block or more ends with a block laid over the end of the one before it, so that no place is
// left for a byte-by-byte search: a place tested twice is only compared twice.
size_t Blocks16(std::string_view text, const heads& h, std::span<const std::string_view> needles) {
  __m128i first[kMaxNeedles], second[kMaxNeedles], third[kMaxNeedles];
  for (size_t j = 0; j < h.count; ++j) {
    first[j] = _mm_set1_epi8(h.first[j]);
    second[j] = _mm_set1_epi8(h.second[j]);
    third[j] = _mm_set1_epi8(h.third[j]);
  }
  const size_t c = h.wide ? 2 : 1;
  const char* p = text.data();
  if (text.size() < 16 + c) return 0;
  // Each block reads bytes i .. i+15+c: the last place needs the bytes after it, and the last
  // block's places end where the shortest needle still fits.
  const size_t last = text.size() - 16 - c;
  for (size_t i = 0;; i = std::min(i + 16, last)) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + c));
    __m128i hit = _mm_setzero_si128();
    for (size_t j = 0; j < h.count; ++j) {
      __m128i m = _mm_and_si128(_mm_cmpeq_epi8(b, second[j]), _mm_cmpeq_epi8(d, third[j]));
      if (!h.sameFirst) m = _mm_and_si128(m, _mm_cmpeq_epi8(a, first[j]));
      hit = _mm_or_si128(hit, m);
    }
    if (h.sameFirst) hit = _mm_and_si128(hit, _mm_cmpeq_epi8(a, first[0]));
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hit));
    if (mask != 0 && CheckMask(text, i, mask, needles)) return std::string_view::npos;
    if (i == last) return text.size();
  }
}
#endif

#if defined(TL_BYTESEARCH_AVX2)
// The same with blocks of 32 places, for processors that have AVX2.
__attribute__((target("avx2"))) size_t Blocks32(std::string_view text, const heads& h,
                                                 std::span<const std::string_view> needles) {
  __m256i first[kMaxNeedles], second[kMaxNeedles], third[kMaxNeedles];
  for (size_t j = 0; j < h.count; ++j) {
    first[j] = _mm256_set1_epi8(h.first[j]);
    second[j] = _mm256_set1_epi8(h.second[j]);
    third[j] = _mm256_set1_epi8(h.third[j]);
  }
  const size_t c = h.wide ? 2 : 1;
  const char* p = text.data();
  if (text.size() < 32 + c) return Blocks16(text, h, needles);
  const size_t last = text.size() - 32 - c;
  for (size_t i = 0;; i = std::min(i + 32, last)) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + c));
    __m256i hit = _mm256_setzero_si256();
    for (size_t j = 0; j < h.count; ++j) {
      __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(b, second[j]), _mm256_cmpeq_epi8(d, third[j]));
      if (!h.sameFirst) m = _mm256_and_si256(m, _mm256_cmpeq_epi8(a, first[j]));
      hit = _mm256_or_si256(hit, m);
    }
    if (h.sameFirst) hit = _mm256_and_si256(hit, _mm256_cmpeq_epi8(a, first[0]));
    const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
    if (mask != 0 && CheckMask(text, i, mask, needles)) return std::string_view::npos;
    if (i == last) return text.size();
  }
}

// Asked of the processor here, on the first search, rather than through
// __builtin_cpu_supports: that links the compiler's processor probe, which runs before main at
// every start of the program (each hook call among them), a dozen cpuid instructions that a
// virtual machine traps one by one.
bool HaveAVX2() {
  static const bool have = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    // AVX, and a system that saves the wide registers (OSXSAVE, and XCR0's SSE and AVX state).
    if ((c & bit_AVX) == 0 || (c & bit_OSXSAVE) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u) return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & bit_AVX2) != 0;
  }();
  return have;
}
#endif

}  // namespace

bool ContainsAny(std::string_view text, std::span<const std::string_view> needles) {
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
      return std::memchr(text.data(), static_cast<unsigned char>(needles[0][0]), text.size()) != nullptr;
    }
    return ScanFrom(text, 0, needles);
  }
  size_t i = 0;
#if defined(TL_BYTESEARCH_SSE2)
  const heads h = HeadsOf(needles);
#if defined(TL_BYTESEARCH_AVX2)
  i = HaveAVX2() ? Blocks32(text, h, needles) : Blocks16(text, h, needles);
#else
  i = Blocks16(text, h, needles);
#endif
  if (i == std::string_view::npos) return true;
#endif
  return ScanFrom(text, i, needles);
}

}  // namespace tl::bytes

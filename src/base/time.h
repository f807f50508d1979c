// Time values and their text forms. Records carry RFC 3339 in UTC with whole seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tl {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Clock = std::function<Time()>;

Time Now();
inline int64_t UnixNano(Time t) { return t.time_since_epoch().count(); }
inline int64_t UnixMilli(Time t) { return UnixNano(t) / 1'000'000; }
inline int64_t Unix(Time t) { return UnixNano(t) / 1'000'000'000; }
// The widest Unix seconds and milliseconds a Time holds (its nanoseconds span the years 1678 to
// 2262); values beyond them are no time.
inline constexpr int64_t kMaxUnixSeconds = 9'223'372'035;
inline constexpr int64_t kMaxUnixMilli = 9'223'372'036'853;
inline bool UnixSecondsFit(int64_t s) { return s >= -kMaxUnixSeconds && s <= kMaxUnixSeconds; }
inline bool UnixMilliFit(int64_t ms) { return ms >= -kMaxUnixMilli && ms <= kMaxUnixMilli; }
Time FromUnixMilli(int64_t ms);
Time FromUnix(int64_t s, int64_t ns = 0);

// "2006-01-02T15:04:05Z": UTC, whole seconds (the fraction is dropped).
std::string FormatRFC3339(Time t);
// "2006-01-02T15:04:05.999999999Z" as Go's RFC3339Nano (trailing zeros of the fraction dropped).
std::string FormatRFC3339Nano(Time t);
// Accepts RFC 3339 with or without a fraction, with "Z" or a numeric offset.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace tl

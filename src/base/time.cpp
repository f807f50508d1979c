/*
 * Converts between a 64-bit count of nanoseconds since 1970 and RFC 3339 text. Formatting splits
 * the count into UTC calendar fields, writes the nineteen-character base from them and then
 * appends the fraction, if wanted, and the "Z". Parsing runs the other way: it checks fixed
 * columns, turns the date into a day number, subtracts the zone offset and refuses a result the
 * count cannot hold. No state is kept between calls.
 */
#include "base/time.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace tl {

namespace {

using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

// Howard Hinnant's days-from-civil and its inverse; valid for the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Civil ToCivil(Time t) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // The remainder takes the sign of ns, so times before 1970 are floored here. For -500'000'000
  // ns, secs 0 and frac -500'000'000 become -1 and 500'000'000; the day split below then turns -1
  // into day -1, second 86399.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. On the last day of an era, doe 146096, plain
  // division would give year 400; the corrected 145999 / 365 gives 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, which belong to the next calendar
  // year; hence the 1 added to y below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return Civil{y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
               static_cast<unsigned>(rem % 60), frac};
}

// The digits of v, zero-padded to `width`, written backwards from `end`.
void PutDigits(char* end, uint64_t v, int width) {
  // Digits beyond width are lost, so the caller must pass a value that fits.
  for (int i = 0; i < width; ++i) {
    *--end = char('0' + v % 10);
    v /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS" and what follows: written by hand for the years of four digits, since
// every back-filled turn formats its time (twice) and a format string is parsed on each call.
std::string FormatBase(const Civil& c, size_t reserve = 0) {
  if (c.year < 0 || c.year > 9999) {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                       c.second);
  }
  char b[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0'};
  PutDigits(b + 4, uint64_t(c.year), 4);
  PutDigits(b + 7, c.month, 2);
  PutDigits(b + 10, c.day, 2);
  PutDigits(b + 13, c.hour, 2);
  PutDigits(b + 16, c.minute, 2);
  PutDigits(b + 19, c.second, 2);
  std::string out;
  // The caller's reserve covers its own suffix: 1 for "Z", 11 for a dot, nine digits and "Z".
  out.reserve(sizeof(b) + reserve);
  out.append(b, sizeof(b));
  return out;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(unsigned m, int64_t y) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must lie in 1 to 12, since it indexes the table.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A fixed-width decimal field within [lo, hi].
bool Field(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
  int64_t v = 0;
  for (char c : s) {
    if (!Digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  // out is written only on success. Callers pass two or four characters, so v cannot overflow.
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

Time FromUnixMilli(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

// Both parts are summed as 64-bit nanoseconds, so s must be in the range UnixSecondsFit accepts or
// the multiplication overflows.
Time FromUnix(int64_t s, int64_t ns) { return Time(std::chrono::seconds(s) + std::chrono::nanoseconds(ns)); }

std::string FormatRFC3339(Time t) {
  std::string out = FormatBase(ToCivil(t), 1);
  out += 'Z';
  return out;
}

std::string FormatRFC3339Nano(Time t) {
  Civil c = ToCivil(t);
  std::string out = FormatBase(c, 11);
  if (c.nanos != 0) {
    char frac[10] = {'.'};
    PutDigits(frac + 10, uint64_t(c.nanos), 9);
    // The loop that trims zeros ends because nanos is not zero: 120'000'000 is written as
    // ".120000000" and cut to ".12".
    size_t n = sizeof(frac);
    while (frac[n - 1] == '0') --n;
    out.append(frac, n);
  }
  out += 'Z';
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail(Errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": invalid syntax", str::Quote(s)));
  };
  std::string_view in = s;
  // This length makes the fixed columns and separator positions below valid to read.
  if (in.size() < 19) return bad();
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Field(in.substr(0, 4), 0, 9999, year) || !Field(in.substr(5, 2), 1, 12, month)) return bad();
  // Month and year must be parsed first, as they set the last day: 2023-02-29 fails, 2024-02-29
  // passes.
  if (!Field(in.substr(8, 2), 1, DaysIn(static_cast<unsigned>(month), year), day)) return bad();
  if (!Field(in.substr(11, 2), 0, 23, hour) || !Field(in.substr(14, 2), 0, 59, minute) ||
      !Field(in.substr(17, 2), 0, 59, second)) {
    return bad();
  }
  if (in[4] != '-' || in[7] != '-' || in[10] != 'T' || in[13] != ':' || in[16] != ':') return bad();
  in.remove_prefix(19);

  int64_t nanos = 0;
  // A dot without a digit stays in the input, where the zone check refuses it.
  if (in.size() >= 2 && in[0] == '.' && Digit(in[1])) {
    size_t n = 1;
    while (n < in.size() && Digit(in[n])) ++n;
    // Digits past the ninth are dropped, not rounded, as Go does.
    int64_t scale = 100'000'000;
    for (size_t i = 1; i < n && i <= 9; ++i, scale /= 10) nanos += (in[i] - '0') * scale;
    in.remove_prefix(n);
  }

  int64_t offset = 0;
  if (in != "Z") {
    if (in.size() != 6 || (in[0] != '+' && in[0] != '-') || in[3] != ':') return bad();
    int64_t oh = 0, om = 0;
    if (!Field(in.substr(1, 2), 0, 23, oh) || !Field(in.substr(4, 2), 0, 59, om)) return bad();
    offset = (oh * 60 + om) * 60;
    if (in[0] == '-') offset = -offset;
  }
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The text gives local time, so the offset is subtracted: 08:04:05-07:00 has offset -25200 and
  // becomes 15:04:05 UTC.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Time counts nanoseconds in 64 bits: years 1678 to 2262 only.
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  // The limit stays a second inside the range, which leaves room for nanos to be added.
  if (secs < -kMaxSecs || secs > kMaxSecs) {
    return Fail(Errorf("parsing time {}: year out of range", str::Quote(s)));
  }
  return FromUnix(secs, nanos);
}

}  // namespace tl

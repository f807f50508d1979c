// The window of days a scan covers, in the caller's zone (a browser's offset) or the clock's.
// Calendar days are counted on civil dates, so a day that a daylight-saving change shortens
// is still one day.
#include <ctime>

#include "base/strings.h"
#include "sync/scan.h"

namespace tl::sync {
namespace {

struct civilDate {
  int y = 1970;
  unsigned m = 1, d = 1;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(civilDate c) {
  // Years are counted from March so that a leap day falls at the very end; January and February
  // therefore belong to the year before.
  int64_t y = c.y - (c.m <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted by 399 first to round down to
  // their 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (c.m + 9) % 12;
  // `mp` is 0 for March up to 11 for February, and (153 * mp + 2) / 5 is the number of days before
  // that month: 0, 31, 61 and so on.
  const int64_t doy = (153 * mp + 2) / 5 + c.d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day zero from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself the era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

civilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. The last term matters only on an era's final
  // day, 146096, which would otherwise come out as year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  civilDate c;
  c.d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  c.y = static_cast<int>(yoe + era * 400 + (c.m <= 2 ? 1 : 0));
  return c;
}

// Going through the day count carries over months and years in either direction: 2025-03-05 with n
// = -29 gives 2025-02-04.
civilDate AddDays(civilDate c, int64_t n) { return CivilFromDays(DaysFromCivil(c) + n); }

// The process's own zone (the clock's), or a fixed offset east of UTC.
struct zone {
  // When this is true, offsetSec is ignored.
  bool local = true;
  int64_t offsetSec = 0;
};

civilDate CivilOf(Time t, const zone& z) {
  const int64_t secs = Unix(t) - (UnixNano(t) < 0 && UnixNano(t) % 1'000'000'000 != 0 ? 1 : 0);
  if (!z.local) {
    int64_t s = secs + z.offsetSec;
    // Rounds down for times before 1970: s = -1 gives day -1, which is 1969-12-31, where plain
    // division would give day 0.
    int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    return CivilFromDays(days);
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
#ifdef _WIN32
  // The two platform calls take their arguments in opposite order.
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

Time Midnight(civilDate c, const zone& z) {
  // Local midnight east of UTC comes earlier in UTC, hence the subtraction: at two hours east,
  // 2025-03-05 starts at 22:00 UTC on the 4th.
  if (!z.local) return FromUnix(DaysFromCivil(c) * 86400 - z.offsetSec);
  std::tm tm{};
  tm.tm_year = c.y - 1900;
  tm.tm_mon = static_cast<int>(c.m) - 1;
  tm.tm_mday = static_cast<int>(c.d);
  // A negative value makes mktime work out whether daylight saving applies on that date; a fixed 0
  // or 1 could put midnight an hour off for part of the year.
  tm.tm_isdst = -1;
  return FromUnix(static_cast<int64_t>(std::mktime(&tm)));
}

std::string FormatDate(civilDate c) { return fmt::format("{:04d}-{:02d}-{:02d}", c.y, c.m, c.d); }

// The length test comes first, so ParseDate can ask about positions beyond the end of a short
// string.
bool Digits(std::string_view s, size_t from, size_t n) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// A date in the layout 2006-01-02, with the parse errors worded as the time library of the
// system's other tools words them.
Result<civilDate> ParseDate(std::string_view s) {
  // Quotes the input from the failing element to its end: "2025/03/05" reports "/03/05" as not
  // matching "-".
  auto cannot = [&](size_t from, std::string_view elem) {
    return Errorf("parsing time {} as \"2006-01-02\": cannot parse {} as \"{}\"", str::Quote(s),
                  str::Quote(s.substr(std::min(from, s.size()))), elem);
  };
  // The checks run left to right, so the first bad element is the one reported. Once they have all
  // passed, the string is exactly ten characters long and the fixed indexes below are in range.
  if (!Digits(s, 0, 4)) return Fail(cannot(0, "2006"));
  if (s.size() < 5 || s[4] != '-') return Fail(cannot(4, "-"));
  if (!Digits(s, 5, 2)) return Fail(cannot(5, "01"));
  if (s.size() < 8 || s[7] != '-') return Fail(cannot(7, "-"));
  if (!Digits(s, 8, 2)) return Fail(cannot(8, "02"));
  if (s.size() > 10) return Fail(Errorf("parsing time {}: extra text: {}", str::Quote(s), str::Quote(s.substr(10))));
  civilDate c;
  c.y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  c.m = static_cast<unsigned>((s[5] - '0') * 10 + (s[6] - '0'));
  c.d = static_cast<unsigned>((s[8] - '0') * 10 + (s[9] - '0'));
  // Must come before the kDays lookup, since month 0 would wrap the unsigned index.
  if (c.m < 1 || c.m > 12) return Fail(Errorf("parsing time {}: month out of range", str::Quote(s)));
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (c.y % 4 == 0 && c.y % 100 != 0) || c.y % 400 == 0;
  const unsigned maxDay = kDays[c.m - 1] + (c.m == 2 && leap ? 1 : 0);
  if (c.d < 1 || c.d > maxDay) return Fail(Errorf("parsing time {}: day out of range", str::Quote(s)));
  return c;
}

}  // namespace

// With neither date given, the window is the last `days` days including today. An end date alone
// counts `days` back from it, and a start date alone runs to today and ignores Days. Blank dates
// count as absent, and a malformed or reversed range returns an error.
Result<scanWindow> resolveScanWindow(const ScanOptions& opts) {
  const Time now = opts.Now ? opts.Now() : tl::Now();
  const zone clockZone{true, 0};
  // TzOffsetMin is positive west of UTC, as browsers report it, so the sign is flipped: -120
  // becomes 7200 seconds east. Zero means the clock's own zone.
  const zone winZone = opts.TzOffsetMin == 0 ? clockZone : zone{false, -int64_t{opts.TzOffsetMin} * 60};
  const int days = opts.Days < 1 ? 30 : opts.Days;
  const std::string start(str::TrimSpace(opts.StartDate));
  const std::string end(str::TrimSpace(opts.EndDate));

  civilDate first, last;
  scanWindow w;
  if (start.empty() && end.empty()) {
    last = CivilOf(now, winZone);
    // One less than `days`, because the last day is itself part of the window.
    first = AddDays(last, -(days - 1));
    w.days = days;
  } else {
    if (!end.empty()) {
      auto e = ParseDate(end);
      if (!e) return Fail(Wrap(e.error(), "invalid end_date {}", str::Quote(end)));
      last = *e;
    } else {
      last = CivilOf(now, clockZone);
    }
    if (!start.empty()) {
      auto s = ParseDate(start);
      if (!s) return Fail(Wrap(s.error(), "invalid start_date {}", str::Quote(start)));
      first = *s;
    } else {
      first = AddDays(last, -(days - 1));
    }
    const Time a = Midnight(first, winZone), b = Midnight(last, winZone);
    // Equal dates pass and make a one-day window.
    if (a > b) return Fail(Errorf("start_date {} must not be after end_date {}", FormatDate(first), FormatDate(last)));
    const int64_t periods = (b - a) / std::chrono::hours(24);
    w.days = static_cast<int>(std::max<int64_t>(1, periods + 1));
  }
  w.startDate = FormatDate(first);
  w.endDate = FormatDate(last);
  w.cutoff = Midnight(first, winZone);
  // The bound is the midnight after the last day, reached by a calendar step instead of adding 24
  // hours, so a last day of 23 or 25 hours is covered exactly.
  w.endExclusive = Midnight(AddDays(last, 1), winZone);
  return w;
}

// Keeps events from `cutoff` up to but not including `endExclusive`, in their original order.
std::vector<model::Event> filterEventsByWindow(const std::vector<model::Event>& events, Time cutoff,
                                               Time endExclusive) {
  std::vector<model::Event> out;
  out.reserve(events.size());
  for (const auto& ev : events) {
    // An event whose timestamp cannot be parsed skips both tests and is kept.
    if (auto t = parseEventTimestamp(ev)) {
      if (*t < cutoff) continue;
      // A default-constructed Time means there is no upper bound.
      if (endExclusive != Time{} && *t >= endExclusive) continue;
    }
    out.push_back(ev);
  }
  return out;
}

}  // namespace tl::sync

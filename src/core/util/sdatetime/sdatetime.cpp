/*
 * Turns photo date text into checked calendar fields and instants, and instants back into text.
 * Parse is the one reader of text: Of, Validate, ToTime, FixTimeZone and the local conversions go
 * through it, and it yields plain fields without a zone. AsUtc or AsLocal then decides which zone
 * those fields mean. The way back runs through LocalFields and ColonLayout, which write whole
 * seconds, so a fraction is lost on a round trip. FromTime falls back to Now for an instant it
 * cannot write.
 */
#include "core/util/sdatetime/sdatetime.h"

#include <ctime>
#include <utility>

#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubtime/clock.h"

namespace sdatetime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char kInvalid[] = "invalid date time";

struct WallTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int millis = 0;  // of the fraction, truncated
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `month` must be 1..12, since it indexes the table. Century years are leap only when divisible by
// 400: February has 29 days in 2000 and 28 in 1900.
int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Strict reading of the colon layout; the year range is the caller's.
std::optional<WallTime> Parse(std::string_view s) {
  // Cursor shared by both lambdas below. A failed read may leave it advanced, so there is no
  // backtracking: Parse gives up at the first mismatch.
  size_t i = 0;
  auto number = [&](size_t minDigits, size_t maxDigits, int& out) {
    size_t n = 0;
    out = 0;
    while (n < maxDigits && i < s.size() && IsDigit(s[i])) {
      out = out * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    return n >= minDigits;
  };
  auto literal = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  WallTime w;
  if (!number(4, 4, w.year) || !literal(':') || !number(2, 2, w.month) || !literal(':') ||
      !number(2, 2, w.day) || !literal(' ') || !number(1, 2, w.hour) || !literal(':') ||
      !number(2, 2, w.minute) || !literal(':') || !number(2, 2, w.second)) {
    return std::nullopt;
  }
  // A separator with no digit after it is not consumed, so "08:05:09." fails the end-of-text check
  // below.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    ++i;
    // The weights run 100, 10, 1, then 0, so digits past the third are read but add nothing:
    // ".1239" gives 100 + 20 + 3 = 123.
    int scale = 100;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      w.millis += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  if (i != s.size()) return std::nullopt;
  // The month test must come before DaysIn, which would otherwise index outside its table.
  // Negative values cannot occur because number accepts digits alone.
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > DaysIn(w.year, w.month) || w.hour > 23 ||
      w.minute > 59 || w.second > 59) {
    return std::nullopt;
  }
  return w;
}

Time AsUtc(const WallTime& w) {
  using namespace std::chrono;
  sys_days date{year{w.year} / month{static_cast<unsigned>(w.month)} / day{static_cast<unsigned>(w.day)}};
  return time_point_cast<milliseconds>(date) + hours{w.hour} + minutes{w.minute} + seconds{w.second} +
         milliseconds{w.millis};
}

Time AsLocal(const WallTime& w) {
  struct tm tm {};
  tm.tm_year = w.year - 1900;
  tm.tm_mon = w.month - 1;
  tm.tm_mday = w.day;
  tm.tm_hour = w.hour;
  tm.tm_min = w.minute;
  tm.tm_sec = w.second;
  // Lets mktime work out whether summer time applies on that date; 0 would declare the fields to
  // be standard time.
  tm.tm_isdst = -1;
  time_t secs = mktime(&tm);
  return Time{seconds{secs}} + milliseconds{w.millis};
}

// The local calendar fields of the whole second of `t`; false when the C
// library cannot represent it.
bool LocalFields(Time t, struct tm* out) {
  // floor, not a truncating cast: 1 ms before the epoch belongs to second -1, while truncation
  // would give second 0.
  time_t secs = std::chrono::floor<seconds>(t).time_since_epoch().count();
  return localtime_r(&secs, out) != nullptr;
}

// The calendar fields in the colon layout; nullopt for a year outside
// 1970..2100 or a leap second, which Of would refuse. Written digit by digit:
// lists of tasks and photos format thousands of these.
std::optional<StrDateTime> ColonLayout(const struct tm& tm) {
  const int year = tm.tm_year + 1900;
  // The year bound also keeps the year at four digits, which the fixed-width writing below relies
  // on.
  if (year < 1970 || year > 2100 || tm.tm_sec > 59) return std::nullopt;
  char text[] = "0000:00:00 00:00:00";
  // Writes exactly two digits, so `v` must be 0..99. The year goes in as two halves: 2024 becomes
  // 20 and 24.
  auto two = [&text](size_t at, int v) {
    text[at] = static_cast<char>('0' + v / 10);
    text[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, year / 100);
  two(2, year % 100);
  two(5, tm.tm_mon + 1);
  two(8, tm.tm_mday);
  two(11, tm.tm_hour);
  two(14, tm.tm_min);
  two(17, tm.tm_sec);
  return StrDateTime{std::string(text, sizeof text - 1), year, tm.tm_mon + 1, tm.tm_mday};
}

// "2006-01-02 15:04:05.000 +0800 CST", for log lines.
std::string LogText(Time t) {
  struct tm tm {};
  if (!LocalFields(t, &tm)) return hubfmt::Sprintf("%d ms after the epoch", t.time_since_epoch().count());
  auto ms = (t - std::chrono::floor<seconds>(t)).count();
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before splitting into hours and minutes: -12600 seconds is -210 minutes,
  // printed as "-0330".
  if (off < 0) off = -off;
  return hubfmt::Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%03d %c%02d%02d %s", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, sign, off / 60, off % 60,
                         tm.tm_zone != nullptr ? tm.tm_zone : "");
}

}  // namespace

hubmodel::Result<StrDateTime> Of(std::string_view text) {
  std::optional<WallTime> w = Parse(text);
  if (!w || w->year < 1970 || w->year > 2100) return hubmodel::Fail(hubmodel::Error(kInvalid));
  // Content keeps the caller's spelling, including a one-digit hour or a fraction, so two
  // spellings of the same second compare unequal.
  return StrDateTime{std::string(text), w->year, w->month, w->day};
}

StrDateTime Now() {
  struct tm tm {};
  Time now = std::chrono::time_point_cast<milliseconds>(hubtime::SystemNow());
  // A clock that cannot be written gives a default value with empty Content. Calling FromTime here
  // instead would recurse, because FromTime falls back to Now.
  if (!LocalFields(now, &tm)) return {};
  return ColonLayout(tm).value_or(StrDateTime{});
}

StrDateTime FromTime(Time t) {
  struct tm tm {};
  if (LocalFields(t, &tm)) {
    if (auto d = ColonLayout(tm)) return std::move(*d);
  }
  hublog::Errorf("invalid date time: %v", LogText(t));
  return Now();
}

StrDateTime FixTimeZone(const StrDateTime& dateTime, int hours) {
  std::optional<WallTime> w = Parse(dateTime.Content);
  // kZeroTime lies outside the years ColonLayout accepts, so unparsable Content ends up logged and
  // replaced by the current time.
  if (!w) return FromTime(kZeroTime);
  // A zone ahead of UTC reaches a wall time earlier, hence the subtraction: 08:00 with `hours` 8
  // is 00:00 UTC.
  return FromTime(AsUtc(*w) - std::chrono::hours{hours});
}

// Weaker than Of: a text with year 1969 passes here, yet Of refuses it.
bool Validate(std::string_view text) { return Parse(text).has_value(); }

std::optional<Time> ToTime(std::string_view text) {
  std::optional<WallTime> w = Parse(text);
  if (!w) return std::nullopt;
  return AsUtc(*w);
}

Time ToTimeWithTimeZone(const StrDateTime& dateTime) { return ToTimeWithTimeZonePoint(dateTime.Content); }

Time ToTimeWithTimeZonePoint(std::string_view text) {
  std::optional<WallTime> w = Parse(text);
  if (!w) return kZeroTime;
  return AsLocal(*w);
}

}  // namespace sdatetime

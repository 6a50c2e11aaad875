/*
 * Computes an age in three steps: DatesOf turns the inputs into two valid calendar days, AgeAt
 * picks the counting rule and adds the day number, and the labelled variant derives milestones
 * from that result. AgeAt relies on the photo day not preceding the birthday, which DatesOf
 * ensures for both public functions.
 */
#include "core/common/baby_age.h"

#include <cstdint>
#include <optional>

namespace common {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

unsigned DayOf(const year_month_day& d) { return static_cast<unsigned>(d.day()); }
unsigned MonthOf(const year_month_day& d) { return static_cast<unsigned>(d.month()); }

unsigned DaysIn(std::chrono::year y, std::chrono::month m) {
  return static_cast<unsigned>((y / m / std::chrono::last).day());
}

// The photo date with month and day rolled over; std::nullopt when it leaves
// the calendar's range.
std::optional<year_month_day> PhotoDate(int year, int month, int day) {
  // Months are counted from year 0 in 64 bits, so no int input overflows. Month 13 of 2023 gives
  // 24288, which splits into year 2024 and month 1.
  int64_t months = static_cast<int64_t>(year) * 12 + (static_cast<int64_t>(month) - 1);
  // Division truncates toward zero, so negative counts need explicit rounding down: -1 must give
  // year -1, month 12.
  int64_t y = months >= 0 ? months / 12 : -((-months + 11) / 12);
  int64_t m = months - y * 12 + 1;
  constexpr int kMinYear = static_cast<int>(std::chrono::year::min());
  constexpr int kMaxYear = static_cast<int>(std::chrono::year::max());
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  sys_days first = std::chrono::year(static_cast<int>(y)) / std::chrono::month(static_cast<unsigned>(m)) / 1;
  int64_t count = static_cast<int64_t>(first.time_since_epoch().count()) + day - 1;
  sys_days lowest = std::chrono::year(kMinYear) / std::chrono::January / 1;
  sys_days highest = std::chrono::year(kMaxYear) / std::chrono::December / 31;
  // The range is checked on the plain count, before a date is built from a value the calendar
  // types cannot hold.
  if (count < lowest.time_since_epoch().count() || count > highest.time_since_epoch().count()) return std::nullopt;
  return year_month_day(sys_days(days(count)));
}

// Steps from the first of the month, which exists in every month, then clamps the day: 31 January
// plus one month is 28 or 29 February.
year_month_day AddMonths(const year_month_day& date, int n) {
  year_month_day moved = date.year() / date.month() / 1 + std::chrono::months(n);
  unsigned last = DaysIn(moved.year(), moved.month());
  unsigned d = DayOf(date) < last ? DayOf(date) : last;
  return moved.year() / moved.month() / std::chrono::day(d);
}

int DaysBetween(const year_month_day& from, const year_month_day& to) {
  return static_cast<int>((sys_days(to) - sys_days(from)).count());
}

// For births on 29 February. In a common year the anniversary falls on 1 March: born 2020-02-29,
// the age on 2021-02-28 is 0 years, 11 months, 30 days, and on 2021-03-01 it is 1 year, 0 months,
// 1 day.
BabyAge LeapDayAge(const year_month_day& b, const year_month_day& t) {
  BabyAge age;
  unsigned t_month = MonthOf(t);
  unsigned t_day = DayOf(t);
  age.years = static_cast<int>(t.year()) - static_cast<int>(b.year());
  if (t_month < 2 || (t_month == 2 && t_day < 29)) --age.years;
  age.months = static_cast<int>(t_month) - 2;
  if (t_day < 29) --age.months;
  if (age.months < 0) age.months += 12;
  if (t_day >= 29) {
    age.days = static_cast<int>(t_day) - 29;
  } else {
    year_month_day before = t.year() / t.month() / 1 - std::chrono::months(1);
    age.days = static_cast<int>(t_day + DaysIn(before.year(), before.month())) - 29;
  }
  // Zero days before the 29th arises only on 1 March after a 28-day February (1 + 28 - 29), and is
  // counted as day 1.
  if (age.days == 0 && t_day != 29) age.days = 1;
  return age;
}

BabyAge CalendarAge(const year_month_day& b, const year_month_day& t) {
  // First guess from year and month alone; it is one too high when the day of the month has not
  // been reached.
  int n = (static_cast<int>(t.year()) - static_cast<int>(b.year())) * 12 + static_cast<int>(MonthOf(t)) -
          static_cast<int>(MonthOf(b));
  year_month_day a = AddMonths(b, n);
  bool b_is_month_end = DayOf(b) == DaysIn(b.year(), b.month());
  // A clamped day completes the month only for a month-end birthday. On 28 February 2023, a birth
  // on 31 January is 1 month old, but one on 30 January is 0 months and 29 days.
  if (sys_days(a) > sys_days(t) || (DayOf(a) < DayOf(b) && !b_is_month_end)) {
    --n;
    a = AddMonths(b, n);
  }
  BabyAge age;
  age.years = n / 12;
  age.months = n % 12;
  age.days = DaysBetween(a, t);
  return age;
}

// The age between birthday b and photo date t, t not before b.
BabyAge AgeAt(const year_month_day& b, const year_month_day& t) {
  // CalendarAge would treat 29 February as a month end and complete the year on 28 February, hence
  // the separate rule.
  BabyAge age = (MonthOf(b) == 2 && DayOf(b) == 29) ? LeapDayAge(b, t) : CalendarAge(b, t);
  age.dayNumber = DaysBetween(b, t) + 1;
  return age;
}

struct Dates {
  year_month_day birthday;
  year_month_day photo;
};

// Both calendar days; std::nullopt when the photo date is before the
// birthday or out of range.
std::optional<Dates> DatesOf(int year, int month, int day, std::chrono::system_clock::time_point birthday) {
  std::optional<year_month_day> t = PhotoDate(year, month, day);
  if (!t) return std::nullopt;
  // Rounding down keeps times before 1970 on their own day; truncation would move 1969-12-31 18:00
  // to 1 January 1970.
  year_month_day b(std::chrono::floor<days>(birthday));
  if (sys_days(*t) < sys_days(b)) return std::nullopt;
  return Dates{b, *t};
}

}  // namespace

BabyAge CalculateYearMonthDay(int year, int month, int day, std::chrono::system_clock::time_point birthday) {
  std::optional<Dates> d = DatesOf(year, month, day, birthday);
  return d ? AgeAt(d->birthday, d->photo) : BabyAge{};
}

BabyAgeWithLabels CalculateYearMonthDayAndSpecialNode(int year, int month, int day,
                                                      std::chrono::system_clock::time_point birthday) {
  std::optional<Dates> d = DatesOf(year, month, day, birthday);
  if (!d) return {};
  BabyAge age = AgeAt(d->birthday, d->photo);
  if (age.dayNumber <= 0 || age.years < 0 || age.months < 0 || age.days < 0) return {};
  BabyAgeWithLabels out{age.years, age.months, age.days, age.dayNumber, {}};
  if (age.years == 0 && age.months == 0 && age.days == 0) out.labels.emplace_back("birth");
  if (age.dayNumber == 30) out.labels.emplace_back("month");
  if (age.dayNumber == 100) out.labels.emplace_back("hundred");
  // The day comparison limits the label to the anniversary itself, since months stays 0 for weeks
  // after it. A 29 February birthday therefore gets it only in leap years.
  if (age.years > 0 && age.months == 0 && DayOf(d->photo) == DayOf(d->birthday)) out.labels.emplace_back("birthday");
  // Day 30 carries both "month" and "30", while day 100 carries "hundred" without a number.
  if (age.dayNumber < 100) out.labels.emplace_back(std::to_string(age.dayNumber));
  return out;
}

}  // namespace common

#include "core/common/baby_age.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace common {
namespace {

using namespace std::chrono;
using Labels = std::vector<std::string>;

system_clock::time_point Born(int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / day(d)); }

struct Case {
  system_clock::time_point birthday;
  int year, month, day;
  int years, months, days, dayNumber;
  Labels labels;
};

std::string DateText(int y, unsigned m, unsigned d) {
  return std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d);
}

void ExpectCase(const Case& c) {
  year_month_day b(floor<std::chrono::days>(c.birthday));
  std::string where = DateText(c.year, c.month, c.day) + " born " +
                      DateText(int(b.year()), unsigned(b.month()), unsigned(b.day()));
  BabyAge age = CalculateYearMonthDay(c.year, c.month, c.day, c.birthday);
  EXPECT_EQ(age.years, c.years) << where;
  EXPECT_EQ(age.months, c.months) << where;
  EXPECT_EQ(age.days, c.days) << where;
  EXPECT_EQ(age.dayNumber, c.dayNumber) << where;
  BabyAgeWithLabels full = CalculateYearMonthDayAndSpecialNode(c.year, c.month, c.day, c.birthday);
  EXPECT_EQ(full.years, c.years) << where;
  EXPECT_EQ(full.months, c.months) << where;
  EXPECT_EQ(full.days, c.days) << where;
  EXPECT_EQ(full.dayNumber, c.dayNumber) << where;
  EXPECT_EQ(full.labels, c.labels) << where;
}

TEST(BabyAgeTest, OrdinaryBirthdays) {
  Case cases[] = {
      {Born(2024, 3, 10), 2024, 3, 10, 0, 0, 0, 1, {"birth", "1"}},
      {Born(2024, 3, 10), 2024, 3, 11, 0, 0, 1, 2, {"2"}},
      {Born(2024, 3, 10), 2024, 4, 8, 0, 0, 29, 30, {"month", "30"}},  // day 30 before the first month is full
      {Born(2024, 3, 10), 2024, 4, 10, 0, 1, 0, 32, {"32"}},
      {Born(2024, 3, 10), 2024, 6, 17, 0, 3, 7, 100, {"hundred"}},
      {Born(2024, 3, 10), 2024, 6, 18, 0, 3, 8, 101, {}},
      {Born(2024, 3, 10), 2025, 3, 9, 0, 11, 27, 365, {}},  // 27 days from 2025-02-10
      {Born(2024, 3, 10), 2025, 3, 10, 1, 0, 0, 366, {"birthday"}},
      {Born(2024, 3, 10), 2026, 3, 10, 2, 0, 0, 731, {"birthday"}},
      {Born(2024, 3, 10), 2026, 3, 11, 2, 0, 1, 732, {}},  // months 0 but not the day of birth
      {Born(2024, 3, 10), 2026, 4, 10, 2, 1, 0, 762, {}},  // the day of birth, but not months 0
      {Born(2023, 12, 15), 2024, 1, 14, 0, 0, 30, 31, {"31"}},  // across the year end
      {Born(2023, 12, 15), 2024, 1, 15, 0, 1, 0, 32, {"32"}},
  };
  for (const Case& c : cases) ExpectCase(c);
}

TEST(BabyAgeTest, MonthEndClamping) {
  Case cases[] = {
      // Born on the last day of January: the clamped 29 February counts as a full month.
      {Born(2024, 1, 31), 2024, 2, 29, 0, 1, 0, 30, {"month", "30"}},
      {Born(2024, 1, 31), 2024, 3, 30, 0, 1, 30, 60, {"60"}},
      {Born(2024, 1, 31), 2024, 3, 31, 0, 2, 0, 61, {"61"}},
      {Born(2023, 1, 31), 2023, 2, 28, 0, 1, 0, 29, {"29"}},
      {Born(2024, 3, 31), 2024, 4, 30, 0, 1, 0, 31, {"31"}},
      // Not the last day of its month: a clamped date does not complete the month.
      {Born(2024, 1, 30), 2024, 2, 29, 0, 0, 30, 31, {"31"}},
      // 30 March is past 1 March, so one month back: the clamped 29 February, one day before.
      {Born(2024, 1, 30), 2024, 3, 1, 0, 1, 1, 32, {"32"}},
      {Born(2023, 1, 29), 2023, 2, 28, 0, 0, 30, 31, {"31"}},
      {Born(2024, 5, 30), 2024, 6, 30, 0, 1, 0, 32, {"32"}},
  };
  for (const Case& c : cases) ExpectCase(c);
}

TEST(BabyAgeTest, BornOnLeapDay) {
  system_clock::time_point born = Born(2024, 2, 29);
  Case cases[] = {
      {born, 2024, 2, 29, 0, 0, 0, 1, {"birth", "1"}},
      {born, 2024, 3, 1, 0, 0, 1, 2, {"2"}},
      {born, 2024, 3, 28, 0, 0, 28, 29, {"29"}},
      {born, 2024, 3, 29, 0, 1, 0, 30, {"month", "30"}},
      {born, 2024, 3, 30, 0, 1, 1, 31, {"31"}},
      {born, 2025, 1, 31, 0, 11, 2, 338, {}},
      {born, 2025, 2, 28, 0, 11, 30, 366, {}},  // 28 + 31 (January) - 29
      {born, 2025, 3, 1, 1, 0, 1, 367, {}},  // 1 + 28 - 29 = 0 days, shown as 1
      {born, 2025, 3, 29, 1, 1, 0, 395, {}},
      {born, 2028, 2, 29, 4, 0, 0, 1462, {"birthday"}},
      {born, 2028, 2, 28, 3, 11, 30, 1461, {}},
      {born, 2025, 1, 29, 0, 11, 0, 336, {}},  // 29 January: days 0 because the day is the 29th
      {born, 2025, 1, 28, 0, 10, 30, 335, {}},  // 28 + 31 (December) - 29
  };
  for (const Case& c : cases) ExpectCase(c);
}

TEST(BabyAgeTest, PhotoBeforeBirthGivesZeros) {
  Case cases[] = {
      {Born(2024, 3, 10), 2024, 3, 9, 0, 0, 0, 0, {}},
      {Born(2024, 3, 10), 2023, 12, 31, 0, 0, 0, 0, {}},
      {Born(2024, 2, 29), 2024, 2, 28, 0, 0, 0, 0, {}},
      {Born(2024, 3, 10), -40000, 1, 1, 0, 0, 0, 0, {}},  // no such calendar year
  };
  for (const Case& c : cases) ExpectCase(c);
}

TEST(BabyAgeTest, BirthdayIsItsUtcDay) {
  // Late in the evening of 9 March UTC, whatever the local time.
  system_clock::time_point late = sys_days(2024y / March / 9) + hours(23) + minutes(59) + seconds(59);
  ExpectCase({late, 2024, 3, 9, 0, 0, 0, 1, {"birth", "1"}});
  ExpectCase({late, 2024, 3, 10, 0, 0, 1, 2, {"2"}});
  // A birthday before 1970 is an ordinary earlier day.
  ExpectCase({Born(1969, 12, 31), 1970, 1, 1, 0, 0, 1, 2, {"2"}});
}

TEST(BabyAgeTest, OutOfRangeDatesRollOver) {
  system_clock::time_point born = Born(2024, 3, 10);
  // 31 April is 1 May; month 13 of 2024 is January 2025; day 0 is the last day before.
  BabyAge may = CalculateYearMonthDay(2024, 4, 31, born);
  BabyAge may_first = CalculateYearMonthDay(2024, 5, 1, born);
  EXPECT_EQ(may.dayNumber, may_first.dayNumber);
  EXPECT_EQ(may.months, may_first.months);
  EXPECT_EQ(may.days, may_first.days);
  EXPECT_EQ(CalculateYearMonthDay(2024, 13, 10, born).months, 10);
  EXPECT_EQ(CalculateYearMonthDay(2025, 0, 10, born).months, 9);  // December 2024
  EXPECT_EQ(CalculateYearMonthDay(2024, 3, 0, born).dayNumber, 0);  // 29 February: before birth
}

}  // namespace
}  // namespace common

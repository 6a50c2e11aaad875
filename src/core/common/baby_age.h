#pragma once
// A baby's age at a photo's date and the milestones that date marks, for the
// baby albums. Dates are whole calendar days in UTC. Thread-safe, no state.

#include <chrono>
#include <string>
#include <vector>

namespace common {

struct BabyAge {
  int years = 0;
  int months = 0;
  int days = 0;      // past the last whole month
  int dayNumber = 0;  // the birth day is day 1
};

struct BabyAgeWithLabels {
  int years = 0;
  int months = 0;
  int days = 0;
  int dayNumber = 0;
  // In this order, each when it applies: "birth", "month" (day 30), "hundred"
  // (day 100), "birthday", and the day number in decimal below day 100.
  std::vector<std::string> labels;
};

// The age on the photo date year-month-day against the UTC calendar day of
// `birthday`. A month or day outside its range rolls over as on a calendar
// (month 13 is January of the next year, 31 April is 1 May). A photo date
// before the birthday, or outside the years -32767 to 32767, gives all zeros.
BabyAge CalculateYearMonthDay(int year, int month, int day, std::chrono::system_clock::time_point birthday);

// The same age with its milestone labels; all zeros and no labels when the
// photo date is before the birthday.
BabyAgeWithLabels CalculateYearMonthDayAndSpecialNode(int year, int month, int day,
                                                      std::chrono::system_clock::time_point birthday);

}  // namespace common

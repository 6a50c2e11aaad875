#pragma once
// Chinese lunar calendar dates of solar dates, by their Chinese names.
//
// Thread-safe, no state of its own.

#include <string>

#include "hubmodel/error.h"

namespace lunar {

struct LunarDate {
  std::string Month;  // "正月" ... "十月", "冬月", "腊月"; "闰" before a leap month
  std::string Day;    // "初一" ... "初十", "十一" ... "十九", "二十", "廿一" ... "廿九", "三十"
};

// The lunar date of the solar date year-month-day (at midnight). An error
// for a date that does not exist, a year outside 1900..2100, or a day the
// calendar does not cover (1900 before its first new year).
hubmodel::Result<LunarDate> FromSolar(int year, int month, int day);

}  // namespace lunar

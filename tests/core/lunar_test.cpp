// Lunar dates of solar dates: the month and day names, leap months, and the
// calendar's range.
#include "core/util/lunar/lunar.h"

#include <gtest/gtest.h>

namespace {

TEST(LunarTest, NamesOfMonthsAndDays) {
  struct Case {
    int year, month, day;
    const char* lunarMonth;
    const char* lunarDay;
  };
  // The rows sit on the edges of the naming: 初十 to 十一, 二十 to 廿一, and the last day of a month
  // before the first of the next. The leap fourth month of 2020 runs from May 23 to June 20, 29
  // days, so it ends on 廿九.
  const Case cases[] = {
      {2020, 1, 25, "正月", "初一"},   {2020, 2, 3, "正月", "初十"},    {2020, 2, 4, "正月", "十一"},
      {2020, 2, 13, "正月", "二十"},   {2020, 2, 14, "正月", "廿一"},   {2020, 1, 24, "腊月", "三十"},
      {2020, 12, 14, "十月", "三十"},  {2020, 12, 15, "冬月", "初一"},  {2021, 1, 13, "腊月", "初一"},
      {2020, 5, 23, "闰四月", "初一"}, {2020, 6, 20, "闰四月", "廿九"}, {2023, 3, 22, "闰二月", "初一"},
      {2033, 12, 22, "闰冬月", "初一"}, {2100, 12, 31, "腊月", "初一"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    auto d = lunar::FromSolar(c.year, c.month, c.day);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->Month, c.lunarMonth);
    EXPECT_EQ(d->Day, c.lunarDay);
  }
}

TEST(LunarTest, DatesOutsideTheCalendarAreErrors) {
  struct Case {
    int year, month, day;
  };
  // 1900-01-01 is refused although later dates of that year may be valid, so a check of the year
  // alone is not enough. Others are not real solar dates, such as February 29 in 2021, which is no
  // leap year.
  const Case cases[] = {{1899, 12, 31}, {1900, 1, 1}, {2101, 1, 1}, {2021, 2, 29}, {2020, 13, 1}, {2020, 0, 5},
                        {2020, 4, 31},  {1, 1, 1},    {-5, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    auto d = lunar::FromSolar(c.year, c.month, c.day);
    ASSERT_FALSE(d);
    EXPECT_FALSE(d.error().Text().empty());
  }
}

}  // namespace

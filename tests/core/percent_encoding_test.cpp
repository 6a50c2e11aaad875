/*
 * Checks with a table that a text passes when every percent sign starts a complete escape: "%aF"
 * passes, "%2" is cut short, and in "%%41" the second sign is no hex digit.
 */
#include "core/common/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(PercentEncodingTest, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"a%2Fb", true}, {"", true},         {"plain text", true}, {"%e4%b8%ad", true}, {"%aF", true},
      {"%25", true},   {"%2", false},      {"a%2", false},       {"%zz", false},      {"100%", false},
      {"%", false},    {"%%41", false},    {"%4g", false},       {"%2F%", false},     {"%2F%2", false},
      {"%G0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidPercentEncoding(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace common

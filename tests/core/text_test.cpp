#include "core/util/text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace text {
namespace {

TEST(ToPinyinTest, Conversions) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"宝宝2024", "baobao2024"},
      {"重庆", "zhongqing"},        // first readings: zhòng, qìng
      {"绿", "lv"},                 // lǜ
      {"万乾", "wanqian"},          // wàn mò, qián gān: the first of several
      {"嗯", "n"},                  // ń: syllabic readings lose their marks too
      {"\U00020000", "he"},         // outside the basic plane
      {"Photos 旅行 🎉!", "Photos lvxing 🎉!"},
      {"Ünïcode ß ü", "Ünïcode ß ü"},  // no pinyin tone marks: unchanged
      {"Mǎ Lì café", "Ma Li cafe"},  // pinyin tone marks are dropped
      {"ǚ", "ü"},
      {"ㄅ가あ", "ㄅ가あ"},          // other scripts stay
  };
  for (const Case& c : cases) EXPECT_EQ(ToPinyin(c.in), c.out) << c.in;
}

TEST(ToPinyinTest, InvalidUtf8PassesThrough) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xff", "\xff"},
      {"a\xe5\xae", "a\xe5\xae"},                      // 宝 cut short
      {"\xe5\xae\xe5\xae\x9d", "\xe5\xae" "bao"},      // a broken one, then 宝
      {"\xc0\xaf", "\xc0\xaf"},                        // overlong "/"
      {"\xed\xa0\x80", "\xed\xa0\x80"},                // surrogate
      {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},        // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(ToPinyin(c.in), c.out);
}

TEST(StringToIntRoundTest, RoundsHalvesAwayFromZero) {
  struct Case {
    const char* in;
    int64_t out;
  } cases[] = {
      {"12.5", 13},   {"-12.5", -13}, {"12.4", 12},  {"-0.5", -1},  {"0.49", 0},     {"7", 7},
      {"+2.5", 3},    {"1e3", 1000},  {"2.5e-1", 0}, {".5", 1},     {"1e-400", 0},   {"abc", 0},
      {"", 0},        {"12abc", 0},   {" 12", 0},    {"+-1", 0},    {"nan", 0},      {"-", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(StringToIntRound(c.in), c.out) << c.in;

  EXPECT_EQ(StringToIntRound("1e30"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(StringToIntRound("-1e400"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(StringToIntRound("9007199254740993"), 9007199254740992);  // nearest double
}

TEST(ToLowerTest, FullUnicodeAndInvalidBytesUnchanged) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"IMG_0001.JPG", "img_0001.jpg"},
      {"ÉTÉ Straße", "été straße"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"照片 Video", "照片 video"},
      {"İ", "i\xcc\x87"},               // longer than its capital
      {"A\xff" "B", "a\xff" "b"},       // a stray byte stays where it was
      {"\xe7\x85Live", "\xe7\x85live"},  // a character cut short
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace text

#include "core/common/natural_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace common {
namespace {

TEST(NaturalSortTest, PairsBothWays) {
  struct Case {
    std::string left, right;
    bool less, greater;  // Compare(left, right), Compare(right, left)
  } cases[] = {
      {"img2", "img10", true, false},
      {"a", "a", false, false},
      {"a", "a1", true, false},
      {"", "a", false, false},
      {"", "", false, false},
      {"", "1", false, false},
      {"01", "1", false, false},  // equal numbers, one run each
      {"img01", "img1", false, false},
      {"img01a", "img1b", true, false},  // equal numbers go on to the next run
      {"a10b", "a10", false, true},
      {"2024-01-05", "2024-1-4", false, true},
      {"9", "10", true, false},
      {"x9y", "x10", true, false},
      {"file 2.jpg", "file 10.jpg", true, false},
      {"abc", "abd", true, false},
      {"1", "a", true, false},  // a number against text: collated
      {"9223372036854775807", "9223372036854775806", false, true},  // the largest 64-bit value still compares as a number
      // Runs that differ in bytes but collate equal (control characters are
      // ignored) go on like equal texts; deciding "not less" there made
      // "\x05" ~ "\0" ~ "\x05" "7" while "\x05" < "\x05" "7".
      {std::string("\0", 1), "\x05" "7", true, false},
      {std::string("\0", 1), "\x05", false, false},
      {"\x01" "2", "\x02" "10", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.left, c.right), c.less) << "'" << c.left << "' < '" << c.right << "'";
    EXPECT_EQ(Compare(c.right, c.left), c.greater) << "'" << c.right << "' < '" << c.left << "'";
  }
}

TEST(NaturalSortTest, HugeDigitRunsAreCollatedAsText) {
  // 20 digits overflow 64 bits: as texts, "100..." sorts before "99...".
  EXPECT_TRUE(Compare("a100000000000000000000", "a99999999999999999999"));
  EXPECT_FALSE(Compare("a99999999999999999999", "a100000000000000000000"));
  // One side fits, the other does not: also by text.
  EXPECT_TRUE(Compare("a100000000000000000000", "a2"));
  EXPECT_FALSE(Compare("a2", "a100000000000000000000"));
  // Equal huge runs go on to the next run.
  EXPECT_TRUE(Compare("x18446744073709551616a", "x18446744073709551616b"));
  EXPECT_FALSE(Compare("x18446744073709551616", "x18446744073709551616"));
}

TEST(NaturalSortTest, ChineseNamesInPinyinOrder) {
  // 阿 a, 白 bai, 陈 chen, 李 li, 王 wang, 张 zhang; in UTF-8 byte order they
  // would come 张 李 王 白 阿 陈.
  std::vector<std::string> names = {"张", "李", "王", "白", "阿", "陈"};
  std::sort(names.begin(), names.end(), Compare);
  EXPECT_EQ(names, (std::vector<std::string>{"阿", "白", "陈", "李", "王", "张"}));

  EXPECT_TRUE(Compare("旅行2", "旅行10"));
  EXPECT_TRUE(Compare("北京", "上海"));  // bei before shang
  EXPECT_FALSE(Compare("上海", "北京"));
}

TEST(NaturalSortTest, SortsAFolderListing) {
  std::vector<std::string> names = {"img10.jpg", "img2.jpg", "img1.jpg", "IMG_0003.JPG", "img", "img2.jpeg"};
  std::sort(names.begin(), names.end(), Compare);
  EXPECT_EQ(names, (std::vector<std::string>{"img", "img1.jpg", "img2.jpeg", "img2.jpg", "img10.jpg", "IMG_0003.JPG"}));
}

TEST(NaturalSortTest, InvalidUtf8DoesNotBreakTheOrder) {
  EXPECT_FALSE(Compare("\xff\xfe", "\xff\xfe"));
  EXPECT_TRUE(Compare("\xff" "2", "\xff" "10"));
  bool forward = Compare("a\xff", "a\xfe");
  bool backward = Compare("a\xfe", "a\xff");
  EXPECT_FALSE(forward && backward);
}

}  // namespace
}  // namespace common

/*
 * Pins down the text Sprintf produces for Go-style verbs, where the type of each argument decides
 * whether and how a verb prints it. Matching pairs come first, then errors, exceptions and
 * pointers, then mismatches. A bad format or argument list still yields a string, with a %! marker
 * where the problem is.
 */
#include "hubfmt/printf.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "hubmodel/bizerror/bizerror.h"
#include "hubmodel/error.h"

namespace {

using hubfmt::Sprintf;

TEST(Printf, VerbsFitTheirValues) {
  EXPECT_EQ(Sprintf("exec init func: %s completed", std::string("hubdb.Init")), "exec init func: hubdb.Init completed");
  EXPECT_EQ(Sprintf("%v %v %v %v", 42, -7, true, "x"), "42 -7 true x");
  EXPECT_EQ(Sprintf("%d|%5d|%-5d|%05d|%+d", 3, 3, 3, 3, 3), "3|    3|3    |00003|+3");
  EXPECT_EQ(Sprintf("%d", uint32_t{4294967295u}), "4294967295");
  // Written as a subtraction because 9223372036854775808 does not fit in a long long literal.
  EXPECT_EQ(Sprintf("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%x %X %o %b %#x", 255, 255, 8, 5, 255), "ff FF 10 101 0xff");
  // An integer under %c is a code point and comes out as UTF-8.
  EXPECT_EQ(Sprintf("%c%c", 0x5b9d, 'A'), "宝A");
  EXPECT_EQ(Sprintf("%.2f %f %v %e", 3.14159, 1.5, 0.25, 1000.0), "3.14 1.500000 0.25 1.000000e+03");
  EXPECT_EQ(Sprintf("%t", false), "false");
  EXPECT_EQ(Sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\"");
  // Text under %x gives two hex digits per byte: h is 68 and i is 69.
  EXPECT_EQ(Sprintf("%x", std::string_view("hi")), "6869");
  EXPECT_EQ(Sprintf("%-4s|%4s|%.2s", "ab", "ab", "abcdef"), "ab  |  ab|ab");
  EXPECT_EQ(Sprintf("100%% done"), "100% done");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
}

TEST(Printf, ErrorsAndOtherValuesPrintWithV) {
  EXPECT_EQ(Sprintf("err: %v", hubmodel::Error("disk full")), "err: disk full");
  EXPECT_EQ(Sprintf("err: %+v", hubmodel::bizerror::ErrPhotoNotExist), "err: 图片不存在");
  EXPECT_EQ(Sprintf("%v", std::runtime_error("boom")), "boom");
  const char* none = nullptr;
  EXPECT_EQ(Sprintf("%s", none), "<nil>");
  int x = 0;
  EXPECT_EQ(Sprintf("%p", &x).substr(0, 2), "0x");
}

TEST(Printf, MismatchesAreWrittenNotThrown) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d", std::string("abc")), "%!d(string=abc)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%t", 1.5), "%!t(float64=1.5)"},
      {Sprintf("%d and %s", 1), "1 and %!s(MISSING)"},
      {Sprintf("%d", 1, "extra", 2), "1%!(EXTRA string=extra, int=2)"},
      {Sprintf("50%", 1), "50%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%d", hubmodel::Error("e")), "%!d(error=e)"},
  };
  // Arguments left over are listed at the end with their types. In "50%" the lone percent sign
  // takes no argument, so the 1 is reported as extra as well.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace

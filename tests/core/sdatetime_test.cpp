/*
 * Exercises conversion between date-time text in the colon layout and instants in milliseconds. Of
 * and Validate judge text, and ToTime reads it as UTC, while the local readers, FromTime, Now and
 * FixTimeZone depend on the process's local zone. Tests of those run in the InZone fixture and set
 * the zone before converting. Where a conversion falls back to the current time, the result is
 * bracketed between readings of Now and stderr is captured to find the logged error.
 */
#include "core/util/sdatetime/sdatetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "hubtime/clock.h"
#include "support/scoped_env.h"

namespace sdatetime {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Takes milliseconds, and negative values count back from 1970: Epoch(-1000) is one second before
// it.
Time Epoch(int64_t ms) { return Time{milliseconds{ms}}; }

// Runs a test with the process's local zone set to `zone` (POSIX TZ form,
// so no zone database is needed) and puts the old one back.
class InZone : public testing::Test {
 protected:
  void SetZone(const char* zone) { zone_.Set(zone); }
  // As a fixture member it is destroyed after each test, even when an ASSERT leaves the test body
  // early, so no zone leaks into the next test.
  testproc::ScopedTimeZone zone_{"UTC0"};
};

TEST(OfTest, AcceptsTheColonLayoutWithinTheYearRange) {
  struct Case {
    const char* text;
    int year, month, day;
  };
  const Case cases[] = {
      {"2024:03:15 08:05:09", 2024, 3, 15},
      {"2024:02:29 10:00:00", 2024, 2, 29},  // leap year
      {"2000:02:29 00:00:00", 2000, 2, 29},  // divisible by 400
      {"1970:01:01 00:00:00", 1970, 1, 1},
      {"2100:12:31 23:59:59", 2100, 12, 31},
      {"2024:03:15 8:05:09", 2024, 3, 15},  // one-digit hour
      {"2024:10:05 23:00:00", 2024, 10, 5},
      {"2024:03:15 08:05:09.123456", 2024, 3, 15},
      {"2024:03:15 08:05:09,5", 2024, 3, 15},
  };
  for (const Case& c : cases) {
    auto d = Of(c.text);
    ASSERT_TRUE(d) << c.text;
    // The expected Content is the input text unchanged, with its fraction or one-digit hour; only
    // the date is also split out into numbers.
    EXPECT_EQ(*d, (StrDateTime{c.text, c.year, c.month, c.day})) << c.text;
  }
}

TEST(OfTest, RejectsEverythingElseWithOneText) {
  const char* cases[] = {
      "",
      "2023:02:29 10:00:00",  // not a leap year
      "1900:02:29 10:00:00",  // divisible by 100 only
      "2024:04:31 10:00:00",
      "2024:00:10 10:00:00",
      "2024:13:10 10:00:00",
      "2024:03:00 10:00:00",
      "2024:03:15 24:00:00",
      "2024:03:15 10:60:00",
      "2024:03:15 10:00:60",
      "1969:12:31 23:59:59",  // the layout is fine, the year is not
      "2101:01:01 00:00:00",
      "0000:01:01 00:00:00",
      "2024-03-15 08:05:09",
      "2024:03:15",
      "2024:03:15 08:05",
      "2024:3:15 08:05:09",
      "2024:03:5 08:05:09",
      "24:03:15 08:05:09",
      "20245:03:15 08:05:09",
      "2024:03:15 108:05:09",
      "2024:03:15 08:5:09",
      "2024:03:15 08:05:9",
      "2024:03:15  08:05:09",
      "2024:03:15T08:05:09",
      " 2024:03:15 08:05:09",
      "2024:03:15 08:05:09 ",
      "2024:03:15 08:05:09.",
      "2024:03:15 08:05:09.12a",
      "2024:03:15 08:05:09Z",
      "2024:03:15 08:05:09+08:00",
      "２０２４:03:15 08:05:09",
  };
  for (const char* text : cases) {
    auto d = Of(text);
    ASSERT_FALSE(d) << text;
    // Bad layouts and years out of range give the same text, so a caller cannot tell from it which
    // check failed.
    EXPECT_EQ(d.error().Text(), "invalid date time") << text;
  }
}

// The years 1969 and 2101 pass here although Of refuses the same texts, so a true result does not
// promise that Of will accept them.
TEST(ValidateTest, ChecksTheLayoutButNotTheYearRange) {
  EXPECT_TRUE(Validate("1969:12:31 23:59:59"));
  EXPECT_TRUE(Validate("2101:01:01 00:00:00"));
  EXPECT_TRUE(Validate("0001:01:01 00:00:00"));
  EXPECT_TRUE(Validate("2024:03:15 8:05:09.5"));
  EXPECT_FALSE(Validate(""));
  EXPECT_FALSE(Validate("2023:02:29 10:00:00"));
  EXPECT_FALSE(Validate("2024-03-15 08:05:09"));
}

TEST_F(InZone, ToTimeReadsUtcWhateverTheLocalZone) {
  // POSIX zone offsets count westwards, so "CST-8" is UTC+8. A reader that used this zone would
  // give Epoch(-28800000) for the first text instead of 0.
  SetZone("CST-8");
  EXPECT_EQ(ToTime("1970:01:01 00:00:00"), Epoch(0));
  // 2024-03-15T08:05:09.250Z
  EXPECT_EQ(ToTime("2024:03:15 08:05:09.250"), Epoch(1710489909250));
  EXPECT_EQ(ToTime("2024:03:15 8:05:09,2509"), Epoch(1710489909250)) << "fractions truncate to milliseconds";
  EXPECT_EQ(ToTime("1969:12:31 23:59:59"), Epoch(-1000));
  EXPECT_EQ(ToTime(""), std::nullopt);
  EXPECT_EQ(ToTime("2024:03:15"), std::nullopt);
}

TEST_F(InZone, LocalReadingsFollowTheZone) {
  struct Case {
    const char* zone;
    int64_t offsetHours;
  };
  for (const Case& c : {Case{"UTC0", 0}, Case{"CST-8", 8}, Case{"EST5", -5}}) {
    SetZone(c.zone);
    // The same wall time comes earlier in zones east of UTC, so the offset is subtracted: 08:05:09
    // is 00:05:09 UTC at +8 and 13:05:09 UTC at -5.
    const Time want = Epoch(1710489909000) - hours{c.offsetHours};
    EXPECT_EQ(ToTimeWithTimeZonePoint("2024:03:15 08:05:09"), want) << c.zone;
    EXPECT_EQ(ToTimeWithTimeZone(Of("2024:03:15 08:05:09").value()), want) << c.zone;
    EXPECT_EQ(FromTime(want).Content, "2024:03:15 08:05:09") << c.zone;
  }
  // This reader reports unreadable text as kZeroTime, where ToTime gives nullopt.
  EXPECT_EQ(ToTimeWithTimeZonePoint("not a date"), kZeroTime);
  EXPECT_EQ(ToTimeWithTimeZonePoint(""), kZeroTime);
}

TEST_F(InZone, FromTimeWritesLocalWallTimeAndFallsBackToNow) {
  SetZone("CST-8");
  EXPECT_EQ(FromTime(Epoch(0)), (StrDateTime{"1970:01:01 08:00:00", 1970, 1, 1}));
  EXPECT_EQ(FromTime(Epoch(1710489909999)).Content, "2024:03:15 16:05:09") << "milliseconds are dropped";
  // One second before the epoch is still 1970 at UTC+8, but 1969 at UTC.
  EXPECT_EQ(FromTime(Epoch(-1000)).Content, "1970:01:01 07:59:59");

  SetZone("UTC0");
  EXPECT_EQ(FromTime(Time{std::chrono::sys_days{std::chrono::year{2100} / 12 / 31}} + seconds{86399}),
            (StrDateTime{"2100:12:31 23:59:59", 2100, 12, 31}))
      << "the last second in range";
  struct Case {
    const char* what;
    Time t;
    const char* logged;
  };
  const Case cases[] = {
      {"before 1970", Epoch(-1000), "invalid date time: 1969-12-31 23:59:59.000 +0000 UTC"},
      {"after 2100", Time{std::chrono::sys_days{std::chrono::year{2101} / 1 / 1}}, "invalid date time: 2101-01-01"},
      {"the zero time", kZeroTime, "invalid date time: 0001-01-01"},
  };
  for (const Case& c : cases) {
    // The fallback time cannot be known in advance, so Now is read on both sides of the call.
    // Equal texts are allowed because Content holds whole seconds.
    const std::string before = Now().Content;
    testing::internal::CaptureStderr();
    StrDateTime got = FromTime(c.t);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string after = Now().Content;
    // Same layout and zone, so text order is time order.
    EXPECT_LE(before, got.Content) << c.what;
    EXPECT_LE(got.Content, after) << c.what;
    // A substring is searched for, because the log line also carries its level and the last two
    // cases spell out only the start of the message.
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
    EXPECT_NE(log.find("level=error"), std::string::npos) << log;
  }
}

TEST_F(InZone, NowIsACheckedLocalTime) {
  SetZone("CST-8");
  // Floored because Now's text has no fraction: taken at 10.7 seconds, it reads back as 10, which
  // an unfloored start time would wrongly exceed.
  const auto utc = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  StrDateTime now = Now();
  ASSERT_TRUE(Of(now.Content)) << now.Content;
  EXPECT_EQ(Of(now.Content).value(), now);
  // Read back as local time it is the instant it was taken at (within the
  // second that may have passed meanwhile).
  const auto back = ToTimeWithTimeZone(now);
  EXPECT_GE(back, utc);
  EXPECT_LE(back, utc + seconds{1});
}

TEST_F(InZone, NowIsTheLocalTimeOfTheFrozenClock) {
  SetZone("CST-8");
  // 16:30 UTC is already the next day in the zone.
  hubtime::SetNowForTest(std::chrono::sys_days{std::chrono::year{2024} / 3 / 14} + hours{16} +
                         std::chrono::minutes{30} + milliseconds{999});
  const StrDateTime now = Now();
  // 999 ms plus 1 ms reaches the next whole second, so the text moves on by one. Had Now rounded
  // instead of truncating, the first reading would already show 00:30:01.
  hubtime::AdvanceForTest(milliseconds{1});
  const StrDateTime later = Now();
  // Clears the frozen time, which would otherwise stay set for later tests in this process.
  hubtime::SetNowForTest(std::nullopt);
  EXPECT_EQ(now, (StrDateTime{"2024:03:15 00:30:00", 2024, 3, 15}));
  EXPECT_EQ(later, (StrDateTime{"2024:03:15 00:30:01", 2024, 3, 15}));
}

// Content is read as wall time at UTC plus the given hours and rewritten as local time, so it
// shifts by the local offset minus those hours. With local +8, an input at -5 moves 13 hours on,
// from 00:30 to 13:30, and one at +9 moves an hour back into the previous day.
TEST_F(InZone, FixTimeZoneMovesAFixedOffsetIntoTheLocalZone) {
  SetZone("CST-8");
  struct Case {
    const char* content;
    int hours;
    StrDateTime want;
  };
  const Case cases[] = {
      {"2024:03:15 00:30:00", 0, {"2024:03:15 08:30:00", 2024, 3, 15}},
      {"2024:03:15 00:30:00", 8, {"2024:03:15 00:30:00", 2024, 3, 15}},
      {"2024:03:15 00:30:00", -5, {"2024:03:15 13:30:00", 2024, 3, 15}},
      {"2024:03:15 00:30:00", 9, {"2024:03:14 23:30:00", 2024, 3, 14}},
      {"2024:02:29 20:00:00", 0, {"2024:03:01 04:00:00", 2024, 3, 1}},
      {"2024:12:31 23:59:59.999", 0, {"2025:01:01 07:59:59", 2025, 1, 1}},
      {"2024:03:15 8:05:09", 8, {"2024:03:15 08:05:09", 2024, 3, 15}},
      {"1969:12:31 23:00:00", 0, {"1970:01:01 07:00:00", 1970, 1, 1}},
  };
  for (const Case& c : cases) {
    // Contents outside the year range cannot come from Of; build them directly.
    StrDateTime in{c.content, 0, 0, 0};
    // The input's date fields are zero, so the wanted year, month and day can only come from its
    // Content.
    EXPECT_EQ(FixTimeZone(in, c.hours), c.want) << c.content << " at UTC" << c.hours;
  }
}

TEST_F(InZone, FixTimeZoneOutOfRangeOrUnreadableGivesNow) {
  SetZone("CST-8");
  const StrDateTime cases[] = {
      {"2100:12:31 20:00:00", 2100, 12, 31},  // 2101 once moved to UTC+8
      {"garbage", 0, 0, 0},
  };
  // The first text is 2101:01:01 04:00:00 in local time. It and the unreadable one end alike, in
  // the current time and a logged error.
  for (const StrDateTime& in : cases) {
    const std::string before = Now().Content;
    testing::internal::CaptureStderr();
    StrDateTime got = FixTimeZone(in, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LE(before, got.Content) << in.Content;
    EXPECT_LE(got.Content, Now().Content) << in.Content;
    EXPECT_NE(log.find("invalid date time: "), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace sdatetime

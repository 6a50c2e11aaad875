// The kit's cron: six-field specs and descriptors read against local time,
// and the scheduler on a clock the test moves.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hubtime/period.h"
#include "hubutils/cron/schedule.h"
#include "hubutils/cron/scheduler.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"

namespace {

using hubutils::cron::Parse;
using hubutils::cron::Scheduler;
using hubutils::cron::TimePoint;
using namespace std::chrono_literals;

// The instant of a local wall time ("2024-03-10 03:59:59").
TimePoint Local(const std::string& text) {
  struct tm tm {};
  EXPECT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
  // Lets mktime work out from the time zone whether summer time applies; the zeroed value would
  // claim winter time and shift summer instants by an hour. The zone is the process's current one,
  // so a ScopedTimeZone must be alive before this is called.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

std::string Text(std::optional<TimePoint> t) {
  if (!t) return "never";
  time_t secs = std::chrono::system_clock::to_time_t(*t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  // %Z keeps the two 02:30s of an autumn change apart, as CEST and CET; fractions of a second do
  // not show.
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// Each spec, asked for its next time after a moment, names the local time
// a reader of the spec expects.
TEST(CronSpec, NextTimesInLocalTime) {
  // Fixes the zone before the first Local call, so the table does not depend on the machine; these
  // dates have no clock change there.
  testproc::ScopedTimeZone zone("Asia/Shanghai");
  // A start with a step runs on to the end of the field: 5/20 means seconds 5, 25 and 45, so after
  // 12:00:45 comes 12:01:05. A step within a range stops at its end: 9-17/4 means 9, 13 and 17.
  // Days a month lacks are passed over, so the 31st skips April and 29 February waits for 2028.
  struct Case {
    const char* spec;
    const char* after;
    const char* want;  // "" for never
  } cases[] = {
      {"0 0 4 * * *", "2024-03-10 03:59:59", "2024-03-10 04:00:00"},
      {"0 0 4 * * *", "2024-03-10 04:00:00", "2024-03-11 04:00:00"},  // strictly after
      {"0 0 1 * * *", "2024-03-10 03:59:59", "2024-03-11 01:00:00"},
      {"  0 0 1 * * *  ", "2024-12-31 23:00:00", "2025-01-01 01:00:00"},
      {"*/15 * * * * *", "2024-03-10 03:59:59", "2024-03-10 04:00:00"},
      {"5/20 * * * * *", "2024-03-10 12:00:06", "2024-03-10 12:00:25"},
      {"5/20 * * * * *", "2024-03-10 12:00:45", "2024-03-10 12:01:05"},
      {"1,2,30-31 * * * * *", "2024-03-10 12:00:02", "2024-03-10 12:00:30"},
      {"0 0 9-17/4 * * *", "2024-03-10 13:00:00", "2024-03-10 17:00:00"},
      {"0 30 9 * * MON-FRI", "2024-03-09 10:00:00", "2024-03-11 09:30:00"},  // a Saturday
      {"0 0 12 ? * sun", "2024-03-11 00:00:00", "2024-03-17 12:00:00"},
      {"0 0 0 1 jan,Jul *", "2024-03-10 00:00:00", "2024-07-01 00:00:00"},
      {"0 0 0 29 2 *", "2024-03-01 00:00:00", "2028-02-29 00:00:00"},
      {"0 0 0 31 * *", "2024-04-01 00:00:00", "2024-05-31 00:00:00"},
      // Both day fields restricted: either one matches.
      {"0 0 0 13 * FRI", "2024-03-10 00:00:00", "2024-03-13 00:00:00"},
      {"0 0 0 13 * FRI", "2024-03-13 00:00:00", "2024-03-15 00:00:00"},
      // One of them "*" or "?": the other alone decides.
      {"0 0 0 * * 5", "2024-03-10 00:00:00", "2024-03-15 00:00:00"},
      {"0 0 0 13 * ?", "2024-03-14 00:00:00", "2024-04-13 00:00:00"},
      {"@yearly", "2024-03-10 00:00:00", "2025-01-01 00:00:00"},
      {"@annually", "2024-03-10 00:00:00", "2025-01-01 00:00:00"},
      {"@monthly", "2024-01-31 12:00:00", "2024-02-01 00:00:00"},
      {"@weekly", "2024-03-13 08:00:00", "2024-03-17 00:00:00"},
      {"@daily", "2024-03-10 00:00:00", "2024-03-11 00:00:00"},
      {"@midnight", "2024-03-10 23:59:59", "2024-03-11 00:00:00"},
      {"@hourly", "2024-03-10 03:59:59", "2024-03-10 04:00:00"},
      {"0 0 0 31 2 *", "2024-03-10 00:00:00", ""},
      {"0 0 0 30 2 *", "2024-03-10 00:00:00", ""},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Text();
    std::optional<TimePoint> next = (*s)->Next(Local(c.after));
    // An empty want stands for never, which Text gives for the std::nullopt that 31 February
    // yields; the search for a next time must therefore end by itself.
    EXPECT_EQ(Text(next), *c.want ? Text(Local(c.want)) : "never") << c.spec << " after " << c.after;
  }
}

TEST(CronSpec, FractionsOfASecondCountAsTheirWholeSecond) {
  testproc::ScopedTimeZone zone("Asia/Shanghai");
  auto s = Parse("* * * * * *");
  ASSERT_TRUE(s);
  // 04:00:00.999 counts as 04:00:00, so the next second is 04:00:01, only 1 ms later.
  EXPECT_EQ((*s)->Next(Local("2024-03-10 04:00:00") + 999ms), Local("2024-03-10 04:00:01"));
}

// A local time skipped by the change to summer time never comes; one that
// occurs twice when it ends runs once, at its first occurrence.
TEST(CronSpec, DaylightSavingChanges) {
  testproc::ScopedTimeZone zone("Europe/Berlin");
  auto s = Parse("0 30 2 * * *");
  ASSERT_TRUE(s);
  // On this day Berlin goes from 02:00 straight to 03:00, so there is no 02:30 and the run moves
  // to 1 April.
  EXPECT_EQ(Text((*s)->Next(Local("2024-03-31 00:00:00"))), Text(Local("2024-04-01 02:30:00")));
  std::optional<TimePoint> first = (*s)->Next(Local("2024-10-27 00:00:00"));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*first), 1729989000) << "02:30 summer time, 00:30 UTC";
  // Asked from the first 02:30, the spec passes over the second one an hour later and answers with
  // the next day.
  EXPECT_EQ(Text((*s)->Next(*first)), Text(Local("2024-10-28 02:30:00")));
  // Asked during the repeated hour, before its 02:30 (02:10 winter time).
  std::optional<TimePoint> second = (*s)->Next(std::chrono::system_clock::from_time_t(1729991400));
  ASSERT_TRUE(second);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*second), 1729992600) << "02:30 winter time, 01:30 UTC";
  // So an hourly job has no run in the repeated hour: 02:00 summer time,
  // then 03:00 winter time, two real hours later.
  auto hourly = Parse("0 0 * * * *");
  ASSERT_TRUE(hourly);
  TimePoint t = Local("2024-10-27 01:30:00");
  std::vector<time_t> runs;
  // Each answer is the starting point of the next question. From 01:30 the runs come at 00:00,
  // 02:00 and 03:00 UTC; 01:00 UTC, the second 02:00 on local clocks, is missing.
  for (int i = 0; i < 3; ++i) {
    t = *(*hourly)->Next(t);
    runs.push_back(std::chrono::system_clock::to_time_t(t));
  }
  EXPECT_EQ(runs, (std::vector<time_t>{1729987200, 1729994400, 1729998000}));
}

TEST(CronSpec, BadSpecsAreRefusedWithTheirReason) {
  // Day and month names have three letters, so MONDAY is refused, and each belongs to its own
  // field, so SUN is no month. Weekdays end at 6; 7 is not taken as another Sunday. Descriptors
  // must be in lower case and, except for @every, stand alone. A duration needs a unit and there
  // is none for days, so both 30 and 1d fail.
  struct Case {
    const char* spec;
    const char* why;  // part of the error text
  } cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"0 0 4 * *", "found 5"},
      {"0 0 4 * * * *", "found 7"},
      {"60 * * * * *", "60 is outside 0-59"},
      {"* 60 * * * *", "60 is outside 0-59"},
      {"* * 24 * * *", "24 is outside 0-23"},
      {"* * * 0 * *", "0 is outside 1-31"},
      {"* * * 32 * *", "32 is outside 1-31"},
      {"* * * * 0 *", "0 is outside 1-12"},
      {"* * * * 13 *", "13 is outside 1-12"},
      {"* * * * * 7", "7 is outside 0-6"},
      {"5-1 * * * * *", "runs backwards"},
      {"*/0 * * * * *", "not a positive number"},
      {"*/x * * * * *", "not a positive number"},
      {"1/2/3 * * * * *", "too many slashes"},
      {"1-2-3 * * * * *", "too many hyphens"},
      {"-1 * * * * *", "cannot read"},
      {"a * * * * *", "cannot read \"a\""},
      {"1,,2 * * * * *", "empty item"},
      {"1, * * * * *", "empty item"},
      {"* * * * FOO *", "cannot read \"FOO\""},
      {"* * * * * MONDAY", "cannot read"},
      {"* * * * JAN-SUN *", "cannot read \"SUN\""},
      {"9999999999 * * * * *", "cannot read"},
      {"@every", "one duration"},
      {"@every 30s 1m", "one duration"},
      {"@every 0s", "must be positive"},
      {"@every 30", "cannot read the duration"},
      {"@every x", "cannot read the duration"},
      {"@every -5s", "cannot read the duration"},
      {"@every 1d", "cannot read the duration"},
      {"@every s", "cannot read the duration"},
      {"@daily extra", "unknown descriptor"},
      {"@fortnightly", "unknown descriptor"},
      {"@DAILY", "unknown descriptor"},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.spec);
    ASSERT_FALSE(s) << "accepted: \"" << c.spec << "\"";
    EXPECT_NE(s.error().Text().find(c.why), std::string::npos) << c.spec << ": " << s.error().Text();
    EXPECT_NE(s.error().Text().find("bad cron spec"), std::string::npos) << s.error().Text();
  }
}

class CronEvery : public testing::Test {
 protected:
  void TearDown() override {
    // Unset first, then reload: the reload reads the environment, and the other order would carry
    // the 40 ms period into later tests.
    unsetenv("VESK_PHOTOS_PERIODS");
    hubtime::ReloadForTest();
  }
};

TEST_F(CronEvery, DurationsAndTheirKitPeriod) {
  const TimePoint t0 = std::chrono::system_clock::from_time_t(1'700'000'000);
  struct Case {
    const char* spec;
    std::chrono::milliseconds want;
  } cases[] = {
      {"@every 30s", 30s}, {"@every 1m30s", 90s}, {"@every 1.5h", 5400s}, {"@every 250ms", 250ms},
      {"@every 2h0m1s", 7201s}, {"@every 1us", 1ms},  // never below a millisecond
  };
  for (const Case& c : cases) {
    auto s = Parse(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Text();
    EXPECT_EQ(*(*s)->Next(t0) - t0, c.want) << c.spec;
  }
  // The period named cron-every replaces the one the spec asks for, here 40 ms for 30 s. The
  // reload must follow setenv, and the spec is parsed after both.
  setenv("VESK_PHOTOS_PERIODS", "cron-every=40ms", 1);
  hubtime::ReloadForTest();
  auto shortened = Parse("@every 30s");
  ASSERT_TRUE(shortened);
  EXPECT_EQ(*(*shortened)->Next(t0) - t0, 40ms);
}

// A clock the test sets, and a runner that records and runs each job at once.
class CronScheduler : public testing::Test {
 protected:
  TimePoint Now() {
    // The scheduler's loop may read the clock from its own thread while the test moves it.
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  Scheduler::Clock Clock() {
    // Holds a pointer to the fixture, so a scheduler must not outlive it; the tests keep theirs as
    // locals of the body.
    return [this] { return Now(); };
  }
  // Runs the job inside RunDue, so a test can check the outcome right after it without waiting.
  static Scheduler::Runner Inline() {
    return [](std::function<void()> job) { job(); };
  }

  // Must stay declared before now_: members are initialised in this order, and Local would
  // otherwise read the start time in the machine's zone.
  testproc::ScopedTimeZone zone_{"Asia/Shanghai"};
  std::mutex mu_;
  TimePoint now_ = Local("2024-03-10 03:59:58");
};

TEST_F(CronScheduler, RunsEachJobWhenItsTimeComesAndOnceAfterAJump) {
  Scheduler cron(Clock(), Inline());
  std::vector<std::string> ran;
  auto a = cron.AddFunc("0 0 4 * * *", [&] { ran.push_back("optimize"); });
  auto b = cron.AddFunc("0 0 1 * * *", [&] { ran.push_back("purge"); });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Text(cron.NextTime(*a)), Text(Local("2024-03-10 04:00:00")));
  EXPECT_EQ(Text(cron.NextTime(*b)), Text(Local("2024-03-11 01:00:00")));

  Set(Local("2024-03-10 03:59:59"));
  EXPECT_EQ(cron.RunDue(), 0u);
  Set(Local("2024-03-10 04:00:00"));
  EXPECT_EQ(cron.RunDue(), 1u);
  EXPECT_EQ(cron.RunDue(), 0u) << "not twice in one second";
  EXPECT_EQ(Text(cron.NextTime(*a)), Text(Local("2024-03-11 04:00:00")));
  // Three days later: each job runs once, not once per day missed.
  Set(Local("2024-03-13 05:00:00"));
  // Both are due, and they run in the order they were added, although on the 11th purge fell due
  // at 01:00 and optimize at 04:00. The next times count from the present moment, so the missed
  // days are not made up.
  EXPECT_EQ(cron.RunDue(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"optimize", "optimize", "purge"}));
  EXPECT_EQ(Text(cron.NextTime(*a)), Text(Local("2024-03-14 04:00:00")));
  EXPECT_EQ(Text(cron.NextTime(*b)), Text(Local("2024-03-14 01:00:00")));
}

TEST_F(CronScheduler, EveryRunsAPeriodAfterTheLastRun) {
  Scheduler cron(Clock(), Inline());
  int runs = 0;
  auto id = cron.AddFunc("@every 30s", [&] { ++runs; });
  ASSERT_TRUE(id);
  const TimePoint t0 = Now();
  EXPECT_EQ(cron.NextTime(*id), t0 + 30s);
  Set(t0 + 29s);
  EXPECT_EQ(cron.RunDue(), 0u);
  // The run is 15 s late, and the next one counts from it: 45 + 30 = 75 s, not 60 s.
  Set(t0 + 45s);
  EXPECT_EQ(cron.RunDue(), 1u);
  EXPECT_EQ(cron.NextTime(*id), t0 + 75s);
  EXPECT_EQ(runs, 1);
}

TEST_F(CronScheduler, ABadSpecAddsNothing) {
  Scheduler cron(Clock(), Inline());
  auto bad = cron.AddFunc("0 0 4 * *", [] { FAIL() << "ran"; });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("found 5"), std::string::npos);
  Set(Now() + 24h * 400);
  EXPECT_EQ(cron.RunDue(), 0u);
  auto never = cron.AddFunc("0 0 0 31 2 *", [] { FAIL() << "ran"; });
  ASSERT_TRUE(never);
  // A spec that parses but has no next time is accepted and simply stays idle.
  EXPECT_EQ(cron.NextTime(*never), std::nullopt);
  EXPECT_EQ(cron.RunDue(), 0u);
}

// The background loop follows a clock that is moved on, and each run is
// handed over without waiting for the one before it to end.
TEST_F(CronScheduler, TheLoopFollowsTheClockAndRunsDoNotWaitForEachOther) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  bool release = false;
  Scheduler cron(Clock());  // runs on the kit's pool
  // Each run blocks until release is set, so a second start can only be seen if the scheduler does
  // not wait for the first run.
  ASSERT_TRUE(cron.AddFunc("0 0 4 * * *", [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++finished;
  }));
  cron.Start();
  auto startedCount = [&] {
    std::lock_guard lock(mu);
    return started;
  };
  Set(Local("2024-03-10 04:00:00"));
  ASSERT_TRUE(testproc::WaitUntil([&] { return startedCount() == 1; }, 5s));
  Set(Local("2024-03-11 04:00:00"));
  EXPECT_TRUE(testproc::WaitUntil([&] { return startedCount() == 2; }, 5s)) << "the first run still holds";
  // Stopped before the clock moves to the 12th, so that the loop cannot take the run that RunDue
  // is to count. Stop must return while two runs are still blocked, since release is set only
  // later.
  cron.Stop();
  Set(Local("2024-03-12 04:00:00"));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(cron.RunDue(), 1u) << "RunDue works without the loop";
  EXPECT_TRUE(testproc::WaitUntil([&] { return startedCount() == 3; }, 5s));
  // The runs live on the pool and use this frame's locals until they return.
  EXPECT_TRUE(testproc::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return finished == 3;
      },
      5s));
}

TEST_F(CronScheduler, ARefusedRunIsLoggedAndTheOthersGoOn) {
  int ran = 0;
  Scheduler cron(Clock(), [&](std::function<void()> job) {
    // The first job is empty and comes while ran is still 0, so handing it over throws. RunDue
    // carries on and counts only the second job: 1, although two were due.
    if (ran == 0 && !job) throw std::runtime_error("no thread");
    job();
  });
  ASSERT_TRUE(cron.AddFunc("0 0 4 * * *", {}));
  ASSERT_TRUE(cron.AddFunc("0 0 4 * * *", [&] { ++ran; }));
  Set(Local("2024-03-10 04:00:00"));
  EXPECT_EQ(cron.RunDue(), 1u);
  EXPECT_EQ(ran, 1);
}

}  // namespace

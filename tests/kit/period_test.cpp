/*
 * Drives hubtime through two environment variables, one with overrides by name and one with a
 * scale, and checks what Period returns for a name and its real value. Use sets or clears both and
 * then reloads, so a test calls it before asking for a period. The environment belongs to the
 * whole process, so TearDown clears it after each test. DurationText is checked apart, without the
 * fixture.
 */
#include "hubtime/period.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

using std::chrono::milliseconds;

class PeriodTest : public testing::Test {
 protected:
  void Use(const char* periods, const char* scale) {
    periods ? setenv("VESK_PHOTOS_PERIODS", periods, 1) : unsetenv("VESK_PHOTOS_PERIODS");
    scale ? setenv("VESK_PHOTOS_TIME_SCALE", scale, 1) : unsetenv("VESK_PHOTOS_TIME_SCALE");
    hubtime::ReloadForTest();
  }
  void TearDown() override { Use(nullptr, nullptr); }
};

TEST_F(PeriodTest, RealValueUnlessShortened) {
  Use(nullptr, nullptr);
  EXPECT_EQ(hubtime::Period("inactivity-monitor", milliseconds(600000)), milliseconds(600000));
}

TEST_F(PeriodTest, NamedOverridesWinOverTheScale) {
  Use("inactivity-monitor=50ms,exif-idle-sweep=2s,queue-idle=1m,bare=7,bad=x,=3,noequals,nan=nan,inf=inf", "0.001");
  EXPECT_EQ(hubtime::Period("inactivity-monitor", milliseconds(600000)), milliseconds(50));
  EXPECT_EQ(hubtime::Period("exif-idle-sweep", milliseconds(60000)), milliseconds(2000));
  EXPECT_EQ(hubtime::Period("queue-idle", milliseconds(1800000)), milliseconds(60000));
  // A number without a unit counts as milliseconds.
  EXPECT_EQ(hubtime::Period("bare", milliseconds(10)), milliseconds(7));
  // Unnamed and malformed ones are scaled, never below 1 ms.
  EXPECT_EQ(hubtime::Period("bad", milliseconds(60000)), milliseconds(60));
  // 500 * 0.001 is 0.5 ms, so the floor of 1 ms applies.
  EXPECT_EQ(hubtime::Period("retry", milliseconds(500)), milliseconds(1));
  EXPECT_EQ(hubtime::Period("nan", milliseconds(5000)), milliseconds(5));
  EXPECT_EQ(hubtime::Period("inf", milliseconds(5000)), milliseconds(5));
}

TEST_F(PeriodTest, UnusableScaleKeepsRealValues) {
  for (const char* scale : {"0", "-1", "abc", "", "nan", "inf"}) {
    Use(nullptr, scale);
    EXPECT_EQ(hubtime::Period("x", milliseconds(1234)), milliseconds(1234)) << scale;
  }
}

// Threads that live until the process ends keep asking for periods while
// exit runs the static destructors, so the overrides must outlive them. The
// thread sanitizer build sees a destroyed override race with the read.
TEST_F(PeriodTest, StillReadWhileTheProcessExits) {
  Use("inactivity-monitor=50ms", nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Static, so the lambda needs no capture and the detached thread holds no reference into a
    // stack frame.
    static std::atomic<bool> asking{false};
    std::thread([] {
      for (;;) {
        // _exit ends the child at once without running static destructors, and status 3 tells the
        // parent that a wrong value was read; a crash shows up as a signal instead.
        if (hubtime::Period("inactivity-monitor", milliseconds(600000)) != milliseconds(50)) _exit(3);
        asking = true;
      }
    }).detach();
    while (!asking) std::this_thread::yield();
    // Reached only after one good read, so the thread is already in its loop when the destructors
    // start.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(DurationText, PrintsAsTheLogLinesDo) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {1800000, "30m0s"}, {600000, "10m0s"}, {3600000, "1h0m0s"}, {3723500, "1h2m3.5s"}, {1500, "1.5s"},
      {1001, "1.001s"},   {60000, "1m0s"},   {250, "250ms"},      {0, "0s"},            {-1500, "-1.5s"},
      {INT64_MIN, "-2562047788015h12m55.808s"},
  };
  // 3723500 ms is 1 h (3600000), 2 min (120000) and 3500 ms, hence 1h2m3.5s. INT64_MIN has no
  // positive counterpart in int64_t, so its row fails if the sign is dropped by negating in that
  // type.
  for (const auto& c : cases) EXPECT_EQ(hubtime::DurationText(milliseconds(c.ms)), c.want) << c.ms;
}

}  // namespace

// The process pool with real exiftool children, in a scratch working
// directory (where the process-list file lives).

#include "core/util/exif/pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "exif_media.h"
#include "hubconfig/config.h"
#include "hubtime/clock.h"
#include "hubutils/process/child.h"

namespace {

using namespace std::chrono_literals;

// Whether `pid` runs now; a zombie (killed, not yet reaped) does not.
bool Running(pid_t pid) {
  // The process state follows the command name in parentheses, so ") Z " marks a zombie. When the
  // pid has no /proc entry the stream fails and the answer is false as well.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  return stat && text.find(") Z ") == std::string::npos;
}

// Polls up to 400 times with 5 ms between looks, about two seconds in total, because a signal or a
// close takes effect some time after the call that asked for it.
bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    if (!Running(pid)) return true;
    ::usleep(5000);
  }
  return false;
}

// Starts no pool itself: each test picks its own initial count, idle time and bound, in that
// order, through initExifToolPool.
class ExifPool : public ::testing::Test {
 protected:
  // The old directory is saved before the move. Pool calls must come after the move, since the
  // process list is found by a relative name.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.Path());
    jpeg_ = dir_.Jpeg("a.jpg", 20, 10);
  }
  // The pool stops while the scratch directory is still current. Leaving it comes last, yet still
  // before dir_ is destroyed, and clearing the pinned time keeps it from reaching the next test.
  void TearDown() override {
    exif::Shutdown();
    hubtime::SetNowForTest(std::nullopt);
    std::filesystem::current_path(old_cwd_);
  }

  // One read through the pool; the width, or -1 on failure.
  int ReadWidth() {
    // The lease ends when the function returns, so the process is back with the pool before the
    // caller looks at Stats().
    auto lease = exif::Lease::Take();
    if (!lease) return -1;
    auto got = (*lease)->ExtractMetadata({jpeg_});
    if (got[0].Err) return -1;
    return static_cast<int>(got[0].GetInt("ImageWidth").value_or(-1));
  }

  exiftest::MediaDir dir_;
  std::filesystem::path old_cwd_;
  std::string jpeg_;
};

// The list exists so that a later start can find leftovers, but it covers just the initial
// processes. With one initial process and a second made on demand, the pool counts two while the
// list stays at one.
TEST_F(ExifPool, RecordsOnlyTheProcessesStartedWithThePool) {
  exif::initExifToolPool(1, 60s, 3);
  auto first = exif::readFromFile();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Cmd, "/usr/bin/exiftool -stay_open True -@ - -source_id vesk-photos");

  auto a = exif::getInstance();
  auto b = exif::getInstance();  // made on demand
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->GetPidInfo()->Pid, (*first)[0].Pid);
  EXPECT_EQ(exif::Stats().current_size, 2);
  EXPECT_EQ(exif::readFromFile()->size(), 1u);
  exif::releaseInstance(*a);
  exif::releaseInstance(*b);
  EXPECT_EQ(exif::Stats().idle, 2);
}

TEST_F(ExifPool, CallerWaitsWhileAllAreLentAndGetsTheReturnedOne) {
  exif::initExifToolPool(1, 60s, 1);
  auto held = exif::getInstance();
  ASSERT_TRUE(held);
  pid_t pid = (*held)->GetPidInfo()->Pid;
  std::atomic<bool> got{false};
  pid_t got_pid = 0;
  // Runs on its own thread because getInstance blocks at the bound of one. got_pid is written
  // before the flag and read after join(), so it needs no lock of its own.
  std::thread waiter([&] {
    auto t = exif::getInstance();
    got_pid = t ? (*t)->GetPidInfo()->Pid : -1;
    got = true;
    exif::releaseInstance(*t);
  });
  // A pause that is too short could hide a waiter that does not block, but it cannot fail a pool
  // that works.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  exif::releaseInstance(*held);
  waiter.join();
  EXPECT_EQ(got_pid, pid);
  EXPECT_EQ(exif::Stats().current_size, 1);
}

TEST_F(ExifPool, SweepClosesOnlyWhatIdledTooLongAndStopsAtTheFirstFreshOne) {
  auto t0 = std::chrono::system_clock::now();
  hubtime::SetNowForTest(t0);
  // Starts empty, so the three processes lent below are the whole pool and each idle time is set
  // by the test.
  exif::initExifToolPool(0, 60s, 3);
  auto a = exif::getInstance();
  auto b = exif::getInstance();
  auto c = exif::getInstance();
  ASSERT_TRUE(a && b && c);
  pid_t pa = (*a)->GetPidInfo()->Pid, pb = (*b)->GetPidInfo()->Pid, pc = (*c)->GetPidInfo()->Pid;
  exif::releaseInstance(*a);  // idle from t0
  hubtime::SetNowForTest(t0 + 2s);
  exif::releaseInstance(*b);  // idle from t0+2s
  // The clock goes backwards on purpose. That is how the queue gets an older entry behind a
  // fresher one.
  hubtime::SetNowForTest(t0 + 1s);
  exif::releaseInstance(*c);  // behind b, yet older: the sweep does not reach it
  a->reset();
  b->reset();
  c->reset();

  hubtime::SetNowForTest(t0 + 61s);  // a idle 61 s, b 59 s, c 60 s
  // The queue is a, b, c. a has idled 61 s against a limit of 60 and is closed; b at 59 s is fresh
  // and ends the sweep, so c is never judged.
  exif::SweepIdleForTest();
  EXPECT_TRUE(ProcessGone(pa));
  EXPECT_TRUE(Running(pb));
  EXPECT_TRUE(Running(pc));
  EXPECT_EQ(exif::Stats().current_size, 2);
  // b went to the tail: the next Get gets c.
  auto next = exif::getInstance();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->GetPidInfo()->Pid, pc);
  exif::releaseInstance(*next);
}

// The first read proves the recorded process works before it is killed. Its replacement is made on
// demand, and such processes are not recorded, which is why the list ends up empty while the pool
// still holds one.
TEST_F(ExifPool, ChildKilledFromOutsideIsReplacedOnTheNextRead) {
  exif::initExifToolPool(1, 60s, 2);
  ASSERT_EQ(ReadWidth(), 20);
  auto recorded = exif::readFromFile();
  ASSERT_TRUE(recorded && recorded->size() == 1);
  pid_t victim = (*recorded)[0].Pid;
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  // Without this wait the next read could still meet a process that is on its way out, and the
  // outcome would depend on timing.
  ASSERT_TRUE(ProcessGone(victim));
  EXPECT_EQ(ReadWidth(), 20);
  EXPECT_EQ(exif::Stats().current_size, 1);
  EXPECT_TRUE(exif::readFromFile()->empty());  // the dead one's record went
}

TEST_F(ExifPool, ProcessThatBreaksMidRequestLeavesThePoolAtItsSize) {
  exif::initExifToolPool(1, 60s, 1);
  {
    // The process dies while it is lent, after the pool has handed it out, so the failure can
    // surface only in the reply. The inner block ends the lease, which must happen before the size
    // is checked.
    auto lease = exif::Lease::Take();
    ASSERT_TRUE(lease);
    pid_t pid = (*lease)->GetPidInfo()->Pid;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(ProcessGone(pid));
    auto got = (*lease)->ExtractMetadata({jpeg_});
    EXPECT_TRUE(got[0].Err);
  }
  EXPECT_EQ(exif::Stats().current_size, 0);
  // With a bound of one, a caller would wait for ever if the broken one still counted.
  EXPECT_EQ(ReadWidth(), 20);
  EXPECT_EQ(exif::Stats().current_size, 1);
}

TEST_F(ExifPool, ShutdownClosesIdleOnesAndLaterReturnsClosePromptly) {
  exif::initExifToolPool(1, 60s, 2);
  auto lent = exif::getInstance();
  auto idle = exif::getInstance();
  ASSERT_TRUE(lent && idle);
  pid_t lent_pid = (*lent)->GetPidInfo()->Pid, idle_pid = (*idle)->GetPidInfo()->Pid;
  exif::releaseInstance(*idle);
  idle->reset();
  exif::Shutdown();
  EXPECT_TRUE(ProcessGone(idle_pid));
  // Shutdown leaves a lent process to its borrower; it ends when it is given back, as the lines
  // below check.
  EXPECT_TRUE(Running(lent_pid));
  EXPECT_EQ(exif::readFromFile()->size(), 1u);  // the list keeps its records
  exif::releaseInstance(*lent);
  lent->reset();
  EXPECT_TRUE(ProcessGone(lent_pid));
  // A stopped pool answers with a failure at once; it neither waits nor starts a new process.
  EXPECT_FALSE(exif::getInstance());
}

TEST_F(ExifPool, GetIsServedWhileAnExpiredProcessIsStillClosing) {
  // Each close lasts until the stand-in is let go, far within the time-out.
  exiftest::ScopedPeriods periods("exif-close-timeout=10m");
  exiftest::FakeExiftool fake(dir_, "hold-close");
  auto t0 = std::chrono::system_clock::now();
  hubtime::SetNowForTest(t0);
  exif::initExifToolPool(0, 60s, 2);
  auto old = exif::getInstance();
  auto fresh = exif::getInstance();
  ASSERT_TRUE(old && fresh);
  const pid_t old_pid = (*old)->GetPidInfo()->Pid, fresh_pid = (*fresh)->GetPidInfo()->Pid;
  exif::releaseInstance(*old);
  hubtime::SetNowForTest(t0 + 30s);
  exif::releaseInstance(*fresh);
  old->reset();
  fresh->reset();
  hubtime::SetNowForTest(t0 + 61s);  // old idle 61 s: the sweep closes it

  // The sweep blocks for as long as the close is held, so it needs a thread of its own.
  std::thread sweep([] { exif::SweepIdleForTest(); });
  // "False" is the argument that ends ExifTool's stay_open mode. Seeing it proves the close has
  // begun, so the Get below really overlaps with it.
  const bool closing = fake.WaitForLine("False");
  auto got = std::async(std::launch::async, [] { return exif::getInstance(); });
  // Results are kept in variables and judged after the join: an ASSERT that returned here would
  // destroy a joinable thread and end the whole test program.
  const bool served = closing && got.wait_for(20s) == std::future_status::ready;
  // Still running: the close has not ended while the Get was served.
  const bool stillClosing = Running(old_pid);
  // Must come before join(), which would otherwise wait on a close that nobody lets go.
  fake.ReleaseClose();
  sweep.join();
  ASSERT_TRUE(closing) << "the sweep never asked the expired process to close";
  EXPECT_TRUE(served) << "Get waited for another process's close";
  EXPECT_TRUE(stillClosing);
  auto tool = got.get();
  ASSERT_TRUE(tool);
  EXPECT_EQ((*tool)->GetPidInfo()->Pid, fresh_pid);
  exif::releaseInstance(*tool);
  EXPECT_TRUE(ProcessGone(old_pid));
  EXPECT_EQ(exif::Stats().current_size, 1);
}

TEST_F(ExifPool, CommandLineThatIsNotUtf8IsRecordedWithReplacementsAndDroppedOnRetirement) {
  // The byte 0xFF cannot occur in UTF-8 and JSON text must be UTF-8, so the list holds U+FFFD, the
  // bytes EF BF BD, in its place.
  exiftest::FakeExiftool fake(dir_, "json", "bin\xff");
  auto t0 = std::chrono::system_clock::now();
  hubtime::SetNowForTest(t0);
  exif::initExifToolPool(1, 60s, 1);
  auto list = exif::readFromFile();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Cmd, dir_.File("bin\xEF\xBF\xBD") + "/exiftool -stay_open True -@ - -source_id vesk-photos");
  const pid_t pid = (*list)[0].Pid;

  // The file stays readable and writable: retiring the process drops its record.
  hubtime::SetNowForTest(t0 + 61s);
  exif::SweepIdleForTest();
  EXPECT_TRUE(ProcessGone(pid));
  list = exif::readFromFile();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
}

TEST_F(ExifPool, ConcurrentRecordRemovalsLoseNoChange) {
  std::vector<exif::ProcessInfo> infos;
  // Pids 1000 to 1063 are split into eight runs of eight: thread 3 removes 1024 to 1031. No two
  // threads share a pid, so a record left over means one removal overwrote another.
  for (int pid = 1000; pid < 1064; ++pid) infos.push_back({pid, "exiftool " + std::to_string(pid)});
  ASSERT_TRUE(exif::writeToFile(infos));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        if (!exif::deleteProcessInfo(1000 + t * 8 + i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto left = exif::readFromFile();
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_TRUE(left->empty()) << left->size() << " records left";
}

TEST_F(ExifPool, PoolSizeZeroMeansTheCpuCount) {
  hubconfig::SetForTest("app.exif.pool-size", "0");
  exif::InitExifToolPool();
  cpu_set_t set;
  // The affinity mask counts the CPUs this process may use, which can be fewer than the machine
  // has.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(exif::Stats().max_size, CPU_COUNT(&set));
  hubconfig::SetForTest("app.exif.pool-size", "3");
  exif::InitExifToolPool();
  EXPECT_EQ(exif::Stats().max_size, 3);
}

TEST_F(ExifPool, StartupKillsOnlyStaleProcessesOfOurOwnAndDeletesTheList) {
  namespace proc = hubutils::process;
  auto stale = proc::Child::Spawn({"exiftool", "-stay_open", "True", "-@", "-", "-source_id", "vesk-photos"},
                                  {.pipe_stdin = true, .output = proc::Output::kNull});
  auto other = proc::Child::Spawn({"sleep", "30"}, {.pipe_stdin = false, .output = proc::Output::kNull});
  ASSERT_TRUE(stale && other);
  const std::string cmd = "/usr/bin/exiftool -stay_open True -@ - -source_id vesk-photos";
  // A finished child's pid, for a record whose process is gone.
  auto done = proc::Run({"true"});
  ASSERT_TRUE(done);
  ASSERT_TRUE(exif::writeToFile({
                                    {stale->Pid(), cmd},
                                    {other->Pid(), cmd},  // pid reused by another program
                                    {other->Pid(), ""},   // empty record: would match anything
                                    {999999, cmd},        // no such process
                                })
                  .has_value());
  exif::CleanOldExifToolPool();
  // Waiting also reaps the child. For the other one, an empty TryWait means that sleep still runs
  // although two records name its pid.
  EXPECT_TRUE(stale->WaitFor(5s).has_value());
  EXPECT_FALSE(other->TryWait().has_value());
  EXPECT_FALSE(std::filesystem::exists("exiftoolCmdList.json"));
  // Without a list it only logs, and the pool still starts.
  exif::CleanOldExifToolPool();
  exif::initExifToolPool(1, 60s, 1);
  EXPECT_EQ(ReadWidth(), 20);
}

TEST_F(ExifPool, DamagedListIsNotActedOn) {
  // Broken in two ways: the array is never closed and the pid is text.
  std::ofstream("exiftoolCmdList.json") << "[{\"Pid\": \"x\"}";
  EXPECT_FALSE(exif::readFromFile());
  exif::CleanOldExifToolPool();
  // Unreadable: kept for a person to look at, nothing killed.
  EXPECT_TRUE(std::filesystem::exists("exiftoolCmdList.json"));
}

}  // namespace

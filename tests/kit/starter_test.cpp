/*
 * Checks the start-up sequence of hubstarter and its handling of shutdown signals. The StarterTest
 * cases register functions that record their run or throw, pass Init a small YAML text whose log
 * path lies in a temporary directory, and then read back the log files. Registrations, logger and
 * configuration outlive a single test, so the fixture resets them. The ShutdownSignals cases check
 * the sorting of signals as a plain table, then with real signals in forked children, since a
 * default action would end the test program itself.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hubconfig/config.h"
#include "hublog/file_logger.h"
#include "hubstarter/signals.h"
#include "hubstarter/starter.h"
#include "support/temp_dir.h"

namespace {

class StarterTest : public testing::Test {
 protected:
  // The reset here, besides the one in TearDown, keeps functions registered elsewhere in the
  // program out of this test's Init.
  void SetUp() override {
    hubstarter::ResetForTest();
    config_ = "profiles:\n  active: \"\"\ninfra:\n  logger:\n    path: " + log_dir_.string() + "\n";
    // config_ must not change after this line: a reallocation would leave files_ viewing freed
    // memory.
    files_ = {{"config.yaml", config_}};
  }
  // TearDown runs before the members are destroyed, so the logger is reset while the temporary
  // directory still exists.
  void TearDown() override {
    hubstarter::ResetForTest();
    hublog::ResetForTest();
    hubconfig::ResetForTest();
  }
  // Waits for the logger first, so that lines still on their way are in the file when it is read.
  // A file that does not exist reads as an empty string.
  std::string ReadLog(const std::string& name) {
    hublog::WaitIdleForTest();
    std::ifstream in(log_dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  testproc::TempDir tmp_{"starter-test-"};
  // Built from tmp_, so it must stay declared after it.
  std::filesystem::path log_dir_ = tmp_ / "log";
  std::string config_;  // the resource set only views it
  hubconfig::ResourceSet files_;
};

TEST_F(StarterTest, RunsInitThenBizInRegistrationOrder) {
  std::vector<std::string> ran;
  // A business function registered first still runs after every init function.
  hubstarter::RegisterBizInitFunc("m.biz1", [&] { ran.push_back("biz1"); });
  hubstarter::RegisterInitFunc("m.a", [&] { ran.push_back("a"); });
  hubstarter::RegisterInitFunc("m.b", [&] { ran.push_back("b"); });
  hubstarter::RegisterBizInitFunc("m.biz2", [&] { ran.push_back("biz2"); });
  hubstarter::Init(files_);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "biz1", "biz2"}));
  std::string log = ReadLog("info.log");
  size_t at = 0;
  for (const char* line : {"exec init func: m.a completed", "exec init func: m.b completed",
                           "exec biz init func: m.biz1 completed", "exec biz init func: m.biz2 completed"}) {
    // Each search starts at the previous match, so a line logged too early is not found. The four
    // texts differ, so none can match twice at one place.
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " missing or out of order in:\n" << log;
    at = found;
  }
}

TEST_F(StarterTest, NoRegistrationsLoadsConfiguration) {
  hubstarter::Init(files_);
  EXPECT_TRUE(hubconfig::IsSet("profiles.active"));
}

TEST_F(StarterTest, FailureStopsTheSequence) {
  std::vector<std::string> ran;
  hubstarter::RegisterInitFunc("m.a", [&] { ran.push_back("a"); });
  hubstarter::RegisterInitFunc("m.fails", [] { throw std::runtime_error("disk on fire"); });
  hubstarter::RegisterInitFunc("m.after", [&] { ran.push_back("after"); });
  hubstarter::RegisterBizInitFunc("m.biz", [&] { ran.push_back("biz"); });
  try {
    hubstarter::Init(files_);
    // FAIL records the failure and returns without throwing, so the catch below cannot hide it.
    FAIL() << "the failure must propagate";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
  std::string errors = ReadLog("error.log");
  EXPECT_NE(errors.find("msg=\"init panic\""), std::string::npos) << errors;
  EXPECT_NE(errors.find("error=\"disk on fire\""), std::string::npos) << errors;
  // The failing function must leave no completion line, even though m.a before it completed.
  EXPECT_EQ(ReadLog("info.log").find("m.fails completed"), std::string::npos);
}

TEST_F(StarterTest, NonErrorFailureLogsEmptyErrorField) {
  // An int has no what(), so the error field stays empty and the newline follows it directly.
  hubstarter::RegisterInitFunc("m.fails", [] { throw 42; });
  EXPECT_THROW(hubstarter::Init(files_), int);
  EXPECT_NE(ReadLog("error.log").find("msg=\"init panic\" error=\n"), std::string::npos);
}

TEST_F(StarterTest, ConfigurationFailurePropagates) {
  bool ran = false;
  hubstarter::RegisterInitFunc("m.a", [&] { ran = true; });
  // This set has no config.yaml, so Init throws before it reaches m.a.
  EXPECT_THROW(hubstarter::Init(hubconfig::ResourceSet{}), std::runtime_error);
  EXPECT_FALSE(ran);
}

TEST(ShutdownSignals, OnlyOutsideSendersOfFaultSignalsCount) {
  // The sender decides for fault signals: SIGSEGV with SI_USER is orderly from pid 200 but not
  // from 100, the process itself. Pid 0 alone settles nothing, as SIGINT from the kernel counts
  // and SEGV_MAPERR does not.
  const pid_t self = 100, other = 200;
  struct Case {
    int signo, code;
    pid_t pid;
    bool orderly;
  } cases[] = {
      {SIGTERM, SI_USER, other, true},    {SIGINT, SI_KERNEL, 0, true},  // Ctrl-C at a terminal
      {SIGSEGV, SI_USER, other, true},    {SIGABRT, SI_USER, other, true},
      {SIGSEGV, SEGV_MAPERR, 0, false},   // a real fault
      {SIGABRT, SI_TKILL, self, false},   // abort() inside the process
      {SIGSEGV, SI_USER, self, false},    {SIGABRT, SI_QUEUE, other, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hubstarter::IsOrderlyShutdownSignal(c.signo, c.code, c.pid, self), c.orderly)
        << c.signo << " code " << c.code << " pid " << c.pid;
  }
}

// Runs `body` in a child process that has subscribed to the shutdown
// signals, and returns its wait status.
int RunSubscribedChild(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    hubstarter::SubscribeShutdownSignals({SIGINT, SIGTERM, SIGABRT, SIGSEGV});
    body();
    // Reached when the body returns, that is, when no signal ended the child; WIFSIGNALED is then
    // false and the caller's assertion fails.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(ShutdownSignals, FaultsInsideTheProcessKeepTheirDefaultAction) {
  int aborted = RunSubscribedChild([] { std::abort(); });
  ASSERT_TRUE(WIFSIGNALED(aborted));
  EXPECT_EQ(WTERMSIG(aborted), SIGABRT);

  // A store to a page with no access: a real fault for the kernel, and no
  // undefined behaviour for a sanitizer to stop at first (a null store is).
  int faulted = RunSubscribedChild([] {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Leaving with a status keeps a failed mapping from passing as the expected fault.
    if (page == MAP_FAILED) _exit(3);
    *static_cast<volatile int*>(page) = 1;
  });
  ASSERT_TRUE(WIFSIGNALED(faulted));
  EXPECT_EQ(WTERMSIG(faulted), SIGSEGV);

  // Arrives as SI_USER with the child's own pid, the same case as the table's {SIGSEGV, SI_USER,
  // self}.
  int self_sent = RunSubscribedChild([] { kill(getpid(), SIGSEGV); });
  ASSERT_TRUE(WIFSIGNALED(self_sent));
  EXPECT_EQ(WTERMSIG(self_sent), SIGSEGV);
}

TEST(ShutdownSignals, SignalFromAnotherProcessIsQueued) {
  // Carries two bytes from the child: first a sign that it has subscribed, then the signal number
  // it received. Without the first, the parent's kill could arrive before the subscription and end
  // the child.
  int from_child[2];
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  if (pid == 0) {
    hubstarter::SubscribeShutdownSignals({SIGINT, SIGTERM, SIGABRT, SIGSEGV});
    char ready = 'r';
    [[maybe_unused]] ssize_t w = write(from_child[1], &ready, 1);
    unsigned char got = static_cast<unsigned char>(hubstarter::WaitForShutdownSignal());
    w = write(from_child[1], &got, 1);
    _exit(0);
  }
  char ready = 0;
  ASSERT_EQ(read(from_child[0], &ready, 1), 1);
  kill(pid, SIGSEGV);
  unsigned char got = 0;
  ASSERT_EQ(read(from_child[0], &got, 1), 1);
  EXPECT_EQ(got, SIGSEGV);
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit shows that the SIGSEGV was handed over as a value and did not take its default
  // action.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(from_child[0]);
  close(from_child[1]);
}

}  // namespace

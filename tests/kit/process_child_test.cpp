// Starting children, with and without the tie to this process's life.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "hubutils/fd/unique_fd.h"
#include "hubutils/process/child.h"

namespace {

namespace proc = hubutils::process;

// Reads `fd` to its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  // read returns 0 only when every copy of the write end is closed, so this blocks until the child
  // and whatever inherited its output are done with it. An error ends the loop too, and the text
  // read so far is returned.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(ProcessChild, BothWaysOfStartingWireTheSameStreams) {
  for (bool die_with_parent : {false, true}) {
    SCOPED_TRACE(die_with_parent ? "dies with the parent" : "plain");
    std::optional<proc::Child> child;
    // Started by a thread that ends before the child is used: the tie is to
    // the process, not to the thread that asked.
    std::thread starter([&] {
      // The script uses all three streams and a status of its own, so a stream wired to the wrong
      // place shows in one of the checks below.
      auto c = proc::Child::Spawn({"sh", "-c", "read x; echo \"out $x\"; echo err >&2; exit 3"},
                                  {.pipe_stdin = true, .output = proc::Output::kSeparate,
                                   .die_with_parent = die_with_parent});
      ASSERT_TRUE(c) << c.error().Text();
      child.emplace(std::move(*c));
    });
    starter.join();
    // A failed ASSERT in the lambda only returns from the lambda, so the test itself has to stop
    // here when there is no child.
    ASSERT_TRUE(child);
    // The newline completes the shell's read; without it the script would wait for the end of its
    // input.
    ASSERT_TRUE(proc::WriteAll(child->In().Get(), "hello\n"));
    child->In().Close();
    // Reading one stream to its end before the other works because the child writes so little to
    // stderr. A child that filled that pipe first would block and never close stdout.
    EXPECT_EQ(ReadAll(child->Out().Get()), "out hello\n");
    EXPECT_EQ(ReadAll(child->Err().Get()), "err\n");
    auto status = child->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(proc::DescribeStatus(*status), "exit status 3");

    // No stdin pipe is asked for, so read meets the end of input at once, fails, and the script
    // leaves with 0. If a line did arrive, it would exit with 1.
    auto quiet = proc::Child::Spawn({"sh", "-c", "read x || exit 0; exit 1"},
                                    {.output = proc::Output::kNull, .die_with_parent = die_with_parent});
    ASSERT_TRUE(quiet) << quiet.error().Text();
    auto quiet_status = quiet->Wait();
    ASSERT_TRUE(quiet_status);
    EXPECT_TRUE(proc::Succeeded(*quiet_status)) << "stdin is /dev/null";
  }
}

TEST(ProcessChild, AProgramThatCannotRunFailsTheStart) {
  for (bool die_with_parent : {false, true}) {
    SCOPED_TRACE(die_with_parent ? "dies with the parent" : "plain");
    // The failure has to come from Spawn itself, not from a child that starts and then ends with
    // an error status.
    auto missing = proc::Child::Spawn({"no-such-program-here"}, {.die_with_parent = die_with_parent});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "no-such-program-here: cannot start: No such file or directory");
    // A directory exists but cannot be executed, so the system's answer is Permission denied and
    // not a missing file.
    auto dir = proc::Child::Spawn({"/"}, {.die_with_parent = die_with_parent});
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Text(), "/: cannot start: Permission denied");
  }
}

// Run as root: the child drops to another account, real and saved ids too,
// with that account's groups and home, started either way.
TEST(ProcessChild, RunsAsTheAccountGiven) {
  // Needs a postgres account on the machine. The expected text is built from what the lookup
  // returns, so the ids themselves may differ between machines.
  auto account = proc::LookUpAccount("postgres");
  ASSERT_TRUE(account) << account.error().Text();
  // The kernel keeps the groups sorted.
  std::vector<gid_t> sorted = account->groups;
  std::sort(sorted.begin(), sorted.end());
  std::string groups;
  for (gid_t g : sorted) groups += " " + std::to_string(g);
  // The Uid and Gid lines of /proc/self/status list the real, effective, saved and file system
  // ids. An id of 26 gives " 26 26 26 26", so a single one left at root's 0 breaks the match.
  auto four = [](unsigned id) {
    const std::string s = " " + std::to_string(id);
    return s + s + s + s;
  };
  const std::string want = "Uid:" + four(account->uid) + "\nGid:" + four(account->gid) + "\nGroups:" + groups + "\n" +
                           account->home + " postgres postgres\n";
  // tr turns the tabs into single spaces and sed drops the blank at the end of the Groups line, so
  // the output can be compared with want as a whole.
  const std::vector<std::string> argv = {
      "sh", "-c",
      "grep -E '^(Uid|Gid|Groups):' /proc/self/status | tr -s '\\t ' '  ' | sed 's/ *$//'; echo $HOME $USER $LOGNAME"};
  for (bool die_with_parent : {false, true}) {
    SCOPED_TRACE(die_with_parent ? "dies with the parent" : "plain");
    auto child = proc::Child::Spawn(argv, {.die_with_parent = die_with_parent, .account = *account});
    ASSERT_TRUE(child) << child.error().Text();
    std::string out = ReadAll(child->Out().Get());
    auto status = child->Wait();
    ASSERT_TRUE(status && proc::Succeeded(*status)) << out;
    EXPECT_EQ(out, want);
  }
  auto run = proc::Run({"id", "-u"}, proc::RunOptions{.account = *account});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->out, std::to_string(account->uid) + "\n");
  EXPECT_EQ(::getuid(), 0u) << "this process keeps its own account";

  auto unknown = proc::LookUpAccount("no-such-account-here");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown account no-such-account-here");
}

}  // namespace

namespace {

TEST(ProcessRun, UntilExitReturnsWhileADaemonKeepsTheOutputOpen) {
  // The grandchild holds the pipe open long after its parent ended, as a
  // server started by a script does.
  auto run = proc::Run({"sh", "-c", "echo started; sleep 30 & echo $!"},
                       proc::RunOptions{.until_exit = true, .limit = std::chrono::seconds(20)});
  // The limit of 20 s is shorter than the sleep of 30 s, so a Run that waited for the end of the
  // output would time out and fail here.
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_TRUE(proc::Succeeded(run->status));
  // "started\n" is 8 characters long, and the rest is the pid of the sleep, printed by echo $!. It
  // is killed next so that it does not outlive the test; the ASSERT keeps other text from being
  // taken for a pid.
  ASSERT_EQ(run->out.substr(0, 8), "started\n");
  ::kill(std::stoi(run->out.substr(8)), SIGKILL);
}

TEST(ProcessRun, LimitKillsAChildThatRunsOn) {
  for (bool until_exit : {false, true}) {
    SCOPED_TRACE(until_exit ? "until exit" : "to end of output");
    // sleep keeps its output open until it ends, so waiting for the exit and waiting for the end
    // of output would both take 30 s without the limit.
    auto run = proc::Run({"sleep", "30"},
                         proc::RunOptions{.until_exit = until_exit, .limit = std::chrono::milliseconds(50)});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Text(), "sleep: timed out after 50 ms");
  }
}

TEST(ProcessRun, EnvEntriesAddToAndReplaceTheProcessEnvironment) {
  ASSERT_EQ(setenv("VESK_RUN_TEST_KEPT", "kept", 1), 0);
  ASSERT_EQ(setenv("VESK_RUN_TEST_REPLACED", "old", 1), 0);
  auto run = proc::Run({"sh", "-c", "echo $VESK_RUN_TEST_KEPT $VESK_RUN_TEST_REPLACED $VESK_RUN_TEST_NEW; env"},
                       proc::RunOptions{.env = {"VESK_RUN_TEST_REPLACED=new", "VESK_RUN_TEST_NEW=added"}});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->out.substr(0, run->out.find('\n')), "kept new added");
  size_t entries = 0;
  // The newline in the pattern ties a match to the start of a line, and going on from at + 1 steps
  // past the match just counted.
  for (size_t at = run->out.find("\nVESK_RUN_TEST_REPLACED="); at != std::string::npos;
       at = run->out.find("\nVESK_RUN_TEST_REPLACED=", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "one entry per name";
}

// Three layers, each winning over the one before: this process's environment, the entries of
// SetChildEnvironment, then those in RunOptions. A is in the first two and comes out as fixed; B
// is in all three and comes out as caller.
TEST(ProcessRun, TheChildEnvironmentLiesBetweenOursAndTheCallersEntries) {
  ASSERT_EQ(setenv("VESK_CHILD_TEST_A", "ours", 1), 0);
  ASSERT_EQ(setenv("VESK_CHILD_TEST_B", "ours", 1), 0);
  proc::SetChildEnvironment({"VESK_CHILD_TEST_A=fixed", "VESK_CHILD_TEST_B=fixed", "VESK_CHILD_TEST_EMPTY="});
  EXPECT_EQ(proc::ChildEnvironmentValue("VESK_CHILD_TEST_A"), "fixed");
  EXPECT_EQ(proc::ChildEnvironmentValue("VESK_CHILD_TEST_EMPTY"), "");
  EXPECT_EQ(proc::ChildEnvironmentValue("VESK_CHILD_TEST"), std::nullopt);  // a prefix is no name
  auto run = proc::Run({"sh", "-c", "echo $VESK_CHILD_TEST_A $VESK_CHILD_TEST_B; env | grep -c ^VESK_CHILD_TEST_A="},
                       proc::RunOptions{.env = {"VESK_CHILD_TEST_B=caller"}});
  // These entries stay set for the process, so they are cleared before the next ASSERT: a failure
  // there returns from the test and would leave them to later ones.
  proc::SetChildEnvironment({});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->out, "fixed caller\n1\n");
  EXPECT_STREQ(getenv("VESK_CHILD_TEST_A"), "ours");  // our own is left alone
  EXPECT_EQ(proc::ChildEnvironmentValue("VESK_CHILD_TEST_A"), std::nullopt);
}

}  // namespace

// Starting children, with and without the tie to this process's life.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "hubutils/fd/unique_fd.h"
#include "hubutils/process/child.h"

namespace {

namespace proc = hubutils::process;

// Reads `fd` to its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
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
      auto c = proc::Child::Spawn({"sh", "-c", "read x; echo \"out $x\"; echo err >&2; exit 3"},
                                  {.pipe_stdin = true, .output = proc::Output::kSeparate,
                                   .die_with_parent = die_with_parent});
      ASSERT_TRUE(c) << c.error().Text();
      child.emplace(std::move(*c));
    });
    starter.join();
    ASSERT_TRUE(child);
    ASSERT_TRUE(proc::WriteAll(child->In().Get(), "hello\n"));
    child->In().Close();
    EXPECT_EQ(ReadAll(child->Out().Get()), "out hello\n");
    EXPECT_EQ(ReadAll(child->Err().Get()), "err\n");
    auto status = child->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(proc::DescribeStatus(*status), "exit status 3");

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
    auto missing = proc::Child::Spawn({"no-such-program-here"}, {.die_with_parent = die_with_parent});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "no-such-program-here: cannot start: No such file or directory");
    auto dir = proc::Child::Spawn({"/"}, {.die_with_parent = die_with_parent});
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Text(), "/: cannot start: Permission denied");
  }
}

}  // namespace

/*
 * Pins down the exact text hublog produces: how values are quoted, how a line is put together and
 * how times are shown, along with the parsing of level names and the recognition of logging
 * frames. The functions are called directly, without a logger or a file. The line tests format one
 * time point both on its own and within the line, so the result does not depend on the clock or
 * the local zone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "hublog/formatter.h"
#include "hublog/log.h"
#include "hublog/stack_trace.h"
#include "support/scoped_env.h"

namespace {

using hublog::CustomFormatter;
using hublog::Level;

std::string Value(std::string_view v) {
  std::string out;
  CustomFormatter::AppendValue(&out, v);
  return out;
}

TEST(LogFormat, QuotesValuesThatAreNotPlain) {
  struct Case {
    // A std::string so that a value can contain a zero byte. The table passes the length 9 for
    // that row, because a plain literal would end after "nul".
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"hello world", R"("hello world")"},
      {"", ""},                        // nothing to quote
      {"a=b", R"("a=b")"},
      {"key:value", R"("key:value")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"two\nlines\tand\rreturn", R"("two\nlines\tand\rreturn")"},
      {std::string("nul\0bell\a", 9), R"("nul\x00bell\a")"},
      {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
      {"相册", "\"相册\""},              // non-ASCII is quoted but kept as is
      {"bad\xff\xc3", R"("bad\xff\xc3")"},  // bytes that are no UTF-8
      {"c1\xc2\x85", R"("c1\u0085")"},      // NEL would break the line
      {"ls\xe2\x80\xa8", R"("ls\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.in), c.out) << "input: " << c.in;
}

TEST(LogFormat, LineHasTimeLevelMessageThenSortedFields) {
  auto when = std::chrono::system_clock::now();
  std::string time = CustomFormatter::FormatTime(when);
  // Fields are sorted by byte value, so capitals come first: "Upper" stands before "alpha".
  std::string line = CustomFormatter::Format(
      Level::Warn, {{"zeta", "1"}, {"alpha", "two words"}, {"mid", "x"}, {"Upper", "u"}}, "disk almost full", when);
  EXPECT_EQ(line, "time=\"" + time + "\" level=warning msg=\"disk almost full\" Upper=u alpha=\"two words\" mid=x zeta=1\n");

  EXPECT_EQ(CustomFormatter::Format(Level::Info, {}, "started", when), "time=\"" + time + "\" level=info msg=started\n");
}

TEST(LogFormat, EmptyMessageIsLeftOutAndLaterDuplicateFieldWins) {
  auto when = std::chrono::system_clock::now();
  // Only an empty message disappears together with its key; an empty field is kept as "note=". Of
  // the two path values the later one, /b, is printed.
  std::string line =
      CustomFormatter::Format(Level::Error, {{"path", "/a"}, {"code", "1"}, {"path", "/b"}, {"note", ""}}, "", when);
  EXPECT_EQ(line, "time=\"" + CustomFormatter::FormatTime(when) + "\" level=error code=1 note= path=/b\n");
}

class LogTimeZone : public testing::Test {
 protected:
  // The extra 789 milliseconds must be cut off, not rounded: second 30 stays 30. The zone has to
  // be set before the time is formatted.
  std::string At(const char* tz, std::time_t seconds) {
    zone_.Set(tz);
    return CustomFormatter::FormatTime(std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(789));
  }
  testproc::ScopedTimeZone zone_{"UTC0"};
};

TEST_F(LogTimeZone, LocalTimeWithSecondsAndOffset) {
  // 2024-05-01T10:20:30Z; each case uses its own second (the text of a second is cached).
  const std::time_t t = 1714558830;
  // POSIX zone strings count the offset westward, so "XYZ-02:00" lies two hours east of UTC:
  // 10:20:30 becomes 12:20:30+02:00. Likewise "+03:30" turns 10:20:31 into 06:50:31. A zero offset
  // prints as Z.
  EXPECT_EQ(At("XYZ-02:00", t), "2024-05-01T12:20:30+02:00");
  EXPECT_EQ(At("XYZ+03:30", t + 1), "2024-05-01T06:50:31-03:30");
  EXPECT_EQ(At("UTC0", t + 2), "2024-05-01T10:20:32Z");
}

TEST(LogLevel, NamesParseAndPrint) {
  struct Case {
    const char* text;
    std::optional<Level> level;
  };
  // Letter case is ignored but spaces are not trimmed: "DEBUG" parses, "info " does not.
  const Case cases[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
      {"warning", Level::Warn}, {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
      {"DEBUG", Level::Debug}, {"verbose", std::nullopt}, {"", std::nullopt}, {"info ", std::nullopt},
  };
  for (const auto& c : cases) {
    Level got = Level::Panic;
    bool ok = hublog::ParseLevel(c.text, &got);
    EXPECT_EQ(ok, c.level.has_value()) << c.text;
    if (ok && c.level) {
      EXPECT_EQ(got, *c.level) << c.text;
    }
  }
  EXPECT_EQ(hublog::LevelName(Level::Warn), "warning");
  EXPECT_EQ(hublog::LevelName(Level::Panic), "panic");
  EXPECT_EQ(hublog::LevelName(Level::Trace), "trace");
}

TEST(LogStackTrace, LoggingFramesAreRecognisedByQualifiedName) {
  // What counts is the namespace of the function itself, after any return type. Mentioning hublog
  // in a parameter or template argument is not enough, nor is a name that merely ends in it, such
  // as myhublog.
  EXPECT_TRUE(hublog::IsLoggingFrame("hublog::Write(hublog::Level, std::vector<int>, std::string)"));
  EXPECT_TRUE(hublog::IsLoggingFrame("void hublog::Entry::Emit<int>(hublog::Level, std::basic_string_view<char>)"));
  EXPECT_TRUE(hublog::IsLoggingFrame("hublog::CurrentStackTrace[abi:cxx11]()"));
  EXPECT_FALSE(hublog::IsLoggingFrame("Saver::Run(hublog::Level)"));
  EXPECT_FALSE(hublog::IsLoggingFrame("void Run<hublog::Level>(int)"));
  EXPECT_FALSE(hublog::IsLoggingFrame("myhublog::Write()"));
  EXPECT_FALSE(hublog::IsLoggingFrame("??"));
}

}  // namespace

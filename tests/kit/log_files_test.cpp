/*
 * Runs the hublog logger end to end: settings go into hubconfig, Init sets up logging from them,
 * entries are written, and the files or captured streams are read back as text. Configuration and
 * logger are shared by the whole process, so the fixture resets both around each test and points
 * the log path into a temporary directory. A setting must be in place before Init, and the tests
 * call Init again when a changed one should take effect. Entries up to warning are expected in one
 * file, error and above in another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hubconfig/config.h"
#include "hublog/file_logger.h"
#include "hublog/log.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hublog::Level;

using testproc::ReadFile;

// A trailing newline adds no extra item: "a\nb\n" gives two lines and an empty text gives none.
// The size checks in the tests rely on this to count what was written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class LogFiles : public testing::Test {
 protected:
  // The path is set last because resetting the configuration would drop it.
  void SetUp() override {
    hubconfig::ResetForTest();
    hublog::ResetForTest();
    hubconfig::SetForTest("infra.logger.path", dir_.string());
  }
  // Runs before the fixture's members are destroyed, so the logger is reset before root_ goes
  // away.
  void TearDown() override {
    hublog::ResetForTest();
    hubconfig::ResetForTest();
  }
  // Reads the file afresh on each call, so the result includes whatever was logged up to that
  // moment.
  std::string Info() { return ReadFile(dir_ / "info.log"); }
  std::string Error() { return ReadFile(dir_ / "error.log"); }

  // Must stay declared before dir_, whose initializer uses it; members are initialized in
  // declaration order.
  testproc::TempDir root_{"hublog-"};
  fs::path dir_ = root_ / "logs";  // does not exist yet: Init creates it
};

TEST_F(LogFiles, WarnAndBelowGoToInfoFileErrorAndAboveToErrorFile) {
  hublog::Init();
  EXPECT_TRUE(fs::is_directory(dir_));
  hublog::Warnf("quota at %d%%", 91);
  hublog::Infof("started");
  hublog::Errorf("write failed");
  // Write with Fatal or Panic returns like any other call: the test goes on, and both entries are
  // found in the error file.
  hublog::Write(Level::Fatal, {}, "fatal one");
  hublog::Write(Level::Panic, {}, "panic one");

  auto info = Lines(Info());
  ASSERT_EQ(info.size(), 2u);
  EXPECT_TRUE(Contains(info[0], " level=warning msg=\"quota at 91%\"")) << info[0];
  EXPECT_TRUE(Contains(info[1], " level=info msg=started")) << info[1];

  auto error = Lines(Error());
  ASSERT_EQ(error.size(), 3u);
  EXPECT_TRUE(Contains(error[0], " level=error msg=\"write failed\"")) << error[0];
  EXPECT_TRUE(Contains(error[1], " level=fatal msg=\"fatal one\"")) << error[1];
  EXPECT_TRUE(Contains(error[2], " level=panic msg=\"panic one\"")) << error[2];
}

TEST_F(LogFiles, ProcessWideLevelDecidesWhatIsWritten) {
  struct Case {
    const char* setting;  // nullptr: not set
    std::vector<std::string> info_levels;
    size_t error_lines;
  };
  // The unknown name "verbose" gives the same result as no setting at all, namely info and above.
  // At "error" the info file stays empty, and at "fatal" the error entry is dropped too.
  const Case cases[] = {
      {nullptr, {"warning", "info"}, 1},
      {"verbose", {"warning", "info"}, 1},
      {"debug", {"warning", "info", "debug"}, 1},
      {"trace", {"warning", "info", "debug", "trace"}, 1},
      {"warning", {"warning"}, 1},
      {"warn", {"warning"}, 1},
      {"error", {}, 1},
      {"fatal", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    // Lines left by the previous case would otherwise be counted again, since an existing log file
    // is continued.
    fs::remove_all(dir_);
    // Clears the level of the previous case, and the path with it, so the path has to be set again
    // before Init.
    hubconfig::ResetForTest();
    hubconfig::SetForTest("infra.logger.path", dir_.string());
    if (c.setting) hubconfig::SetForTest("infra.logger.level", c.setting);
    hublog::Init();
    hublog::Tracef("t");
    hublog::Debugf("d");
    hublog::Infof("i");
    hublog::Warnf("w");
    hublog::Errorf("e");

    std::vector<std::string> levels;
    for (const auto& line : Lines(Info())) {
      auto at = line.find(" level=");
      ASSERT_NE(at, std::string::npos) << line;
      // The marker " level=" is 7 characters long, so the value starts at at + 7 and ends before
      // the next space. In " level=info msg=i" with at = 0 it runs from 7 to 11, and the length 11
      // - 0 - 7 = 4 gives "info".
      levels.push_back(line.substr(at + 7, line.find(' ', at + 7) - at - 7));
    }
    // Both lists are sorted because only which levels were written matters here, not their order.
    std::sort(levels.begin(), levels.end());
    auto expected = c.info_levels;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(levels, expected);
    EXPECT_EQ(Lines(Error()).size(), c.error_lines);
  }
}

TEST_F(LogFiles, ErrorFieldAddsStackTraceStartingAtCaller) {
  hublog::Init();
  hublog::WithField("path", "/photos/a.jpg").WithError("disk full").Errorf("save failed");
  hublog::WithField("path", "/photos/b.jpg").Infof("saved");

  auto error = Lines(Error());
  // At least three lines: the entry itself, the name of the first frame's function, and an
  // indented line that belongs to that frame.
  ASSERT_GE(error.size(), 3u);
  EXPECT_TRUE(Contains(error[0], " level=error msg=\"save failed\" error=\"disk full\" path=/photos/a.jpg")) << error[0];
  // The first frame is this test's body (kit_tests must export its symbols).
  EXPECT_TRUE(Contains(error[1], "LogFiles_ErrorFieldAddsStackTraceStartingAtCaller_Test::TestBody()")) << Error();
  EXPECT_EQ(error[2].substr(0, 1), "\t") << error[2];
  // The logger's own frames must be left out of the trace, or a reader would have to look past
  // them to find the caller.
  EXPECT_FALSE(Contains(Error(), "hublog::")) << Error();

  // Without an error field there is no trace.
  auto info = Lines(Info());
  ASSERT_EQ(info.size(), 1u) << Info();
  EXPECT_TRUE(Contains(info[0], " level=info msg=saved path=/photos/b.jpg")) << info[0];
}

TEST_F(LogFiles, ErrorFieldOnInfoEntryStaysInInfoFile) {
  hublog::Init();
  // The presence of the error field triggers the trace, not its text: an empty error still prints
  // "error=" and is followed by frames. The trace goes to the same file as its entry, so the error
  // file has nothing.
  hublog::WithError("").Warnf("retrying");
  auto info = Lines(Info());
  ASSERT_GE(info.size(), 2u);
  EXPECT_TRUE(info[0].ends_with(" level=warning msg=retrying error=")) << info[0];
  EXPECT_TRUE(Contains(info[1], "TestBody()")) << Info();
  EXPECT_EQ(Error(), "");
}

TEST_F(LogFiles, ZeroAndMissingSettingsMeanDefaults) {
  // Also drops the path that SetUp stored, which is why the default "./log" is expected below.
  hubconfig::ResetForTest();
  hubconfig::SetForTest("infra.logger.info.max-size", "0");
  hubconfig::SetForTest("infra.logger.info.max-backups", "0");
  hubconfig::SetForTest("infra.logger.info.max-age", "0");
  hubconfig::SetForTest("infra.logger.error.filename", "failures.log");
  hubconfig::SetForTest("infra.logger.error.max-size", "2");
  hubconfig::SetForTest("infra.logger.error.max-backups", "4");
  hubconfig::SetForTest("infra.logger.error.max-age", "30");
  hubconfig::SetForTest("infra.logger.error.compress", "true");
  hubconfig::SetForTest("infra.logger.level", "debug");
  auto s = hublog::ReadSettings();

  EXPECT_EQ(s.path, "./log");
  EXPECT_FALSE(s.console);
  EXPECT_EQ(s.level, Level::Debug);
  EXPECT_EQ(s.info.path, fs::path("./log/info.log"));
  // A configured 0 means the default of 100 MiB, not "no limit"; the backup count and the age are
  // treated alike.
  EXPECT_EQ(s.info.max_bytes, 100u * 1024 * 1024);
  EXPECT_EQ(s.info.max_backups, 15);
  EXPECT_EQ(s.info.max_age, std::chrono::hours(7 * 24));
  EXPECT_FALSE(s.info.compress);

  EXPECT_EQ(s.error.path, fs::path("./log/failures.log"));
  // Sizes are configured in MiB and ages in days: "2" becomes 2097152 bytes and "30" becomes 720
  // hours.
  EXPECT_EQ(s.error.max_bytes, 2u * 1024 * 1024);
  EXPECT_EQ(s.error.max_backups, 4);
  EXPECT_EQ(s.error.max_age, std::chrono::hours(30 * 24));
  EXPECT_TRUE(s.error.compress);
}

TEST_F(LogFiles, ConfiguredFileNamesAreUsed) {
  // The names are relative to the configured log path, so both files appear in dir_.
  hubconfig::SetForTest("infra.logger.info.filename", "app.log");
  hubconfig::SetForTest("infra.logger.error.filename", "app-error.log");
  hublog::Init();
  hublog::Infof("one");
  hublog::Errorf("two");
  EXPECT_TRUE(Contains(ReadFile(dir_ / "app.log"), "msg=one"));
  EXPECT_TRUE(Contains(ReadFile(dir_ / "app-error.log"), "msg=two"));
  EXPECT_FALSE(fs::exists(dir_ / "info.log"));
}

TEST_F(LogFiles, ConsoleFlagMirrorsEveryLineToStandardOutput) {
  hubconfig::SetForTest("infra.logger.console", "true");
  hublog::Init();
  testing::internal::CaptureStdout();
  hublog::Infof("to console");
  hublog::Errorf("also to console");
  std::string out = testing::internal::GetCapturedStdout();
  // The info entry was logged first, so the console text must equal the info file followed by the
  // error file, byte for byte.
  EXPECT_EQ(out, Info() + Error());
  EXPECT_TRUE(Contains(out, "msg=\"to console\"")) << out;

  hubconfig::SetForTest("infra.logger.console", "false");
  hublog::Init();
  testing::internal::CaptureStdout();
  hublog::Infof("quiet");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The second Init continues the same info file, which now holds both info entries; hence a
  // search and not an exact comparison.
  EXPECT_TRUE(Contains(Info(), "msg=quiet"));
}

TEST_F(LogFiles, BeforeInitEntriesGoToStandardErrorAtInfo) {
  // Init is not called here. Until it is, entries at info and above go to standard error and no
  // log directory is created.
  testing::internal::CaptureStderr();
  hublog::Infof("early %s", "bird");
  hublog::Debugf("hidden");
  std::string err = testing::internal::GetCapturedStderr();
  auto lines = Lines(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_TRUE(lines[0].starts_with("time=\"")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" level=info msg=\"early bird\"")) << lines[0];
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(LogFiles, InitAgainReplacesTheFiles) {
  hublog::Init();
  hublog::Infof("first");
  fs::path other = root_ / "other";
  hubconfig::SetForTest("infra.logger.path", other.string());
  hubconfig::SetForTest("infra.logger.level", "debug");
  hublog::Init();
  hublog::Debugf("second");
  // dir_ still names the first directory, so this shows that the second entry did not reach the
  // old file as well.
  EXPECT_EQ(Lines(Info()).size(), 1u);
  EXPECT_TRUE(Contains(ReadFile(other / "info.log"), "level=debug msg=second"));
}

}  // namespace

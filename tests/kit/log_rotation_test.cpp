/*
 * Exercises log rotation on real files in a temporary directory: the tests write through
 * RotatingFile, or in one case through the logger Init sets up, and then compare the names and
 * contents of the current file and its backups. A backup carries its UTC rotation time in its
 * name, which lets the tests order backups and check their age. Before looking at the directory
 * each test waits until the file is idle, because the checks need the state after old backups are
 * deleted and rotated files compressed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hubconfig/config.h"
#include "hublog/file_logger.h"
#include "hublog/log.h"
#include "hublog/rotating_file.h"
#include "support/scoped_env.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hublog::RotatingFile;
using hublog::RotatingFileOptions;

using testproc::ReadFile;

class LogRotation : public testing::Test {
 protected:
  // Age limit and compression keep their defaults here; tests that need them set the fields on the
  // returned copy.
  RotatingFileOptions Options(uint64_t max_bytes, int max_backups) {
    RotatingFileOptions o;
    o.path = dir_ / "app.log";
    o.max_bytes = max_bytes;
    o.max_backups = max_backups;
    return o;
  }

  // Rotated files in name order, which is their rotation order.
  std::vector<std::string> Backups() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // Everything except the current file is listed, including compressed backups and files
      // unrelated to rotation.
      if (e.path().filename() != "app.log") names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order. The time stamp's fields have fixed widths, so
    // plain text order is also time order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A 40-byte line "line NN ....\n".
  static std::string Line(int i) {
    // Adding 100 keeps the number at three digits for the small indexes used here. Padding to 39
    // characters plus the newline gives the 40 bytes that the size limits are worked out from.
    std::string s = "line " + std::to_string(100 + i) + " ";
    s.resize(39, '.');
    return s + "\n";
  }

  testproc::TempDir tmp_{"hublog-rot-"};
  fs::path dir_ = tmp_.path();
};

// The seven groups are year, month, day, hour, minute, second and millisecond, read by index in
// NameTime. A compressed backup matches only after its ".gz" is cut off.
const std::regex kBackupName(R"(app-(\d{4})-(\d\d)-(\d\d)T(\d\d)-(\d\d)-(\d\d)\.(\d{3})\.log)");

// The rotation time a backup's name carries, read as UTC.
std::chrono::system_clock::time_point NameTime(const std::string& name) {
  std::smatch m;
  // A name of another form yields the epoch, which then fails the lower bound in the rotation
  // test.
  if (!std::regex_match(name, m, kBackupName)) return {};
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024-05 is stored as 124 and 4.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC; mktime would apply the local zone and shift the result.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(std::stoi(m[7]));
}

TEST_F(LogRotation, RotatesBySizeAndKeepsConfiguredBackups) {
  auto before = std::chrono::system_clock::now();
  {
    // The name must carry UTC whatever the local zone.
    testproc::ScopedTimeZone zone("XYZ-05:00");
    RotatingFile file(Options(100, 3));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(file.Write(Line(i)));  // two lines fit a file
    file.WaitIdle();
  }
  auto after = std::chrono::system_clock::now();

  EXPECT_EQ(ReadFile(dir_ / "app.log"), Line(8) + Line(9));
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  for (const auto& name : backups) {
    EXPECT_TRUE(std::regex_match(name, kBackupName)) << name;
    auto t = NameTime(name);
    // The name holds whole milliseconds only, so the start time is floored to match; a second of
    // slack is allowed on both sides.
    EXPECT_GE(t, std::chrono::floor<std::chrono::milliseconds>(before) - std::chrono::seconds(1)) << name;
    EXPECT_LE(t, after + std::chrono::seconds(1)) << name;
  }
  // The oldest two rotated files (lines 0-3) were deleted; the rest stay whole, in order.
  EXPECT_EQ(ReadFile(dir_ / backups[0]), Line(2) + Line(3));
  EXPECT_EQ(ReadFile(dir_ / backups[1]), Line(4) + Line(5));
  EXPECT_EQ(ReadFile(dir_ / backups[2]), Line(6) + Line(7));
}

TEST_F(LogRotation, ExistingFileIsContinuedAndOversizedDataGoesWhole) {
  { std::ofstream(dir_ / "app.log") << std::string(90, 'x'); }
  // The 90 bytes already in the file count towards the limit of 100: 6 more make 96 and fit.
  RotatingFile file(Options(100, 10));
  ASSERT_TRUE(file.Write("short\n"));  // 96 bytes still fit
  std::string big(250, 'y');
  // At 250 bytes this exceeds the limit by itself. The current 96 bytes are rotated out first and
  // the data then goes undivided into a new file, which the next write rotates in turn.
  ASSERT_TRUE(file.Write(big));
  ASSERT_TRUE(file.Write("after\n"));
  file.WaitIdle();

  EXPECT_EQ(ReadFile(dir_ / "app.log"), "after\n");
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(ReadFile(dir_ / backups[0]), std::string(90, 'x') + "short\n");
  EXPECT_EQ(ReadFile(dir_ / backups[1]), big);
}

TEST_F(LogRotation, DeletesBackupsOlderThanMaxAgeAndLeavesOtherFiles) {
  // Only the first two names have the full backup form, the second one compressed. The others have
  // no time stamp, another prefix, or no milliseconds, and must survive.
  for (const char* name : {"app-2020-01-01T00-00-00.000.log", "app-2020-01-02T00-00-00.000.log.gz",
                           "app-notes.log", "other-2020-01-01T00-00-00.000.log", "app-2020-01-01T00-00-00.log"}) {
    std::ofstream(dir_ / name) << "old\n";
  }
  // The limit of 15 backups is never reached, so only age can delete a file. "first line\n" has 11
  // bytes, over the limit of 10, but an empty file is not rotated; the second write causes the
  // single rotation.
  auto options = Options(10, 15);
  options.max_age = std::chrono::hours(24);
  RotatingFile file(options);
  ASSERT_TRUE(file.Write("first line\n"));
  ASSERT_TRUE(file.Write("second line\n"));
  file.WaitIdle();

  std::vector<std::string> backups = Backups();
  std::set<std::string> names(backups.begin(), backups.end());
  EXPECT_FALSE(names.count("app-2020-01-01T00-00-00.000.log"));
  EXPECT_FALSE(names.count("app-2020-01-02T00-00-00.000.log.gz"));
  EXPECT_TRUE(names.count("app-notes.log"));
  EXPECT_TRUE(names.count("other-2020-01-01T00-00-00.000.log"));
  EXPECT_TRUE(names.count("app-2020-01-01T00-00-00.log"));
  ASSERT_EQ(names.size(), 4u);  // the three foreign files and the fresh backup
  auto fresh = std::find_if(backups.begin(), backups.end(),
                            [](const std::string& n) { return std::regex_match(n, kBackupName); });
  ASSERT_NE(fresh, backups.end());
  EXPECT_EQ(ReadFile(dir_ / *fresh), "first line\n");
}

TEST_F(LogRotation, CompressesRotatedFiles) {
  auto options = Options(100, 5);
  options.compress = true;
  RotatingFile file(options);
  // Six lines make three pairs: two are rotated and compressed, the last stays readable in
  // app.log.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(file.Write(Line(i)));
  file.WaitIdle();

  EXPECT_EQ(ReadFile(dir_ / "app.log"), Line(4) + Line(5));
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  for (const auto& name : backups) {
    ASSERT_TRUE(name.ends_with(".log.gz")) << name;
    EXPECT_TRUE(std::regex_match(name.substr(0, name.size() - 3), kBackupName)) << name;
    std::string gz = ReadFile(dir_ / name);
    // A gzip file has at least a 10-byte header and an 8-byte trailer. This also keeps the
    // indexing below within bounds.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    // The gzip trailer ends with the uncompressed size: two 40-byte lines.
    uint32_t isize = 0;
    // The size is stored lowest byte first, so 80 is read from 50 00 00 00 in hex. The cast to
    // unsigned char stops bytes above 0x7f from being sign-extended.
    for (int i = 0; i < 4; ++i) isize |= static_cast<uint32_t>(static_cast<unsigned char>(gz[gz.size() - 4 + i])) << (8 * i);
    EXPECT_EQ(isize, 80u) << name;
  }
}

TEST_F(LogRotation, ConcurrentWritersNeverSplitOrLoseLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    // The 2400 lines of at most 46 bytes fill about 27 files, far below 1000 backups, so no line
    // is lost to clean-up and each one can be accounted for.
    RotatingFile file(Options(4096, 1000));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run; the file is
      // shared by reference.
      threads.emplace_back([&file, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = "thread=" + std::to_string(t) + " n=" + std::to_string(i) + " " + std::string(30, 'z') + "\n";
          file.Write(line);
        }
      });
    }
    for (auto& th : threads) th.join();
    file.WaitIdle();
  }
  // Matches a complete line only, so two writes mixed together or one cut by a rotation would
  // fail.
  const std::regex line_form(R"(thread=\d n=\d+ z{30})");
  std::set<std::string> seen;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    std::string text = ReadFile(e.path());
    EXPECT_LE(text.size(), 4096u) << e.path();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_match(line, line_form)) << line;
      EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
  }
  EXPECT_GT(files, 1u);
  // Each line is unique through its thread and number, so with no duplicates a count of 2400 means
  // that none is missing.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(LogRotation, ConfiguredCompressionAppliesThroughInit) {
  // The configured rotation reaches the file loggers Init creates.
  hubconfig::ResetForTest();
  // This fixture does not reset the logger or the configuration itself, so the test does it before
  // and after to keep its settings from leaking into others.
  hublog::ResetForTest();
  hubconfig::SetForTest("infra.logger.path", dir_.string());
  hubconfig::SetForTest("infra.logger.info.max-size", "1");
  hubconfig::SetForTest("infra.logger.info.max-backups", "2");
  hubconfig::SetForTest("infra.logger.info.compress", "true");
  hublog::Init();
  const std::string chunk(200 * 1024, 'p');
  // Five lines of 200 KiB fit into 1 MiB and a sixth does not, so twelve lines are split 5, 5 and
  // 2.
  for (int i = 0; i < 12; ++i) hublog::Infof("%s", chunk);  // about 2.4 MB: two rotations
  hublog::WaitIdleForTest();
  hublog::ResetForTest();
  hubconfig::ResetForTest();

  int gz = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    // The hyphen selects the backups and leaves out the current info.log.
    if (name.starts_with("info-")) {
      EXPECT_TRUE(name.ends_with(".log.gz")) << name;
      ++gz;
    }
  }
  EXPECT_EQ(gz, 2);
  EXPECT_LE(fs::file_size(dir_ / "info.log"), 1024u * 1024);
}

}  // namespace

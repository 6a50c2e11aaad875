// The idle clean-ups of temporary files, on real folders whose times the
// test sets, against a frozen hubtime: unpacked live-photo folders by their
// last access, full-size conversions by their modification time, links
// never followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/common/data_paths.h"
#include "core/task/temp_files.h"
#include "core/util/livp/livp.h"
#include "hubconfig/config.h"
#include "hubtime/clock.h"
#include "services/photo_fixture.h"
#include "storage/storage_fixture.h"

namespace temp_files_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A fixed "now", whole seconds, far from the real clock.
const Clock::time_point kNow = Clock::from_time_t(1'900'000'000);

struct timespec At(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Sets the access and modification times of `path` (a link itself, not
// what it names).
void SetTimes(const std::string& path, Clock::time_point atime, Clock::time_point mtime) {
  const struct timespec times[2] = {At(atime), At(mtime)};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Times {
  Clock::time_point atime, mtime;
};
Times TimesOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  auto tp = [](const struct timespec& t) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                         std::chrono::nanoseconds(t.tv_nsec)));
  };
  return {tp(st.st_atim), tp(st.st_mtim)};
}

void WriteFile(const std::string& path, const std::string& bytes = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << bytes;
}

class TempFiles : public storagetest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hubconfig::SetForTest("app.storage.data", Path("data"));
    hubtime::SetNowForTest(kNow);
  }
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    TempDirTest::TearDown();
  }
  std::string Livp(const std::string& name) const { return common::GetLivpTmpDir() + "/" + name; }
  std::string Original(const std::string& name) const { return common::GetOriginalPhotoDir() + "/" + name; }
  // A folder last read `age` ago, its content written `written` ago.
  void Unpacked(const std::string& name, std::chrono::nanoseconds age, std::chrono::seconds written = 3600s) {
    WriteFile(Livp(name) + "/IMG.HEIC");
    SetTimes(Livp(name) + "/IMG.HEIC", kNow - written, kNow - written);
    SetTimes(Livp(name), kNow - age, kNow - written);
  }
  // A conversion last modified `age` ago (read just now).
  void Converted(const std::string& name, std::chrono::nanoseconds age) {
    WriteFile(Original(name));
    SetTimes(Original(name), kNow, kNow - age);
  }
};

TEST_F(TempFiles, LivePhotoFoldersGoByTheirLastAccess) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    std::chrono::seconds written;
    bool stays;
  } cases[] = {
      {"read-9-min-ago", 9min, 3600s, true},
      {"read-exactly-600s-ago", 600s, 3600s, true},
      {"read-600s-and-a-bit-ago", 600s + 1ms, 3600s, false},
      {"read-11-min-ago", 11min, 3600s, false},
      // Its content was written a moment ago; only the folder's access counts.
      {"read-11-min-ago-written-now", 11min, 0s, false},
      // Modified long ago, read now (the modification time does not count).
      {"read-now-modified-long-ago", 0s, 86400s, true},
  };
  for (const Case& c : cases) Unpacked(c.name, c.age, c.written);
  // Files and links among the entries stay whatever their age.
  WriteFile(Livp("loose.mov"));
  SetTimes(Livp("loose.mov"), kNow - 1h, kNow - 1h);
  fs::create_directories(Path("elsewhere"));
  WriteFile(Path("elsewhere/keep.jpg"));
  fs::create_directory_symlink(Path("elsewhere"), Livp("link-to-folder"));
  SetTimes(Livp("link-to-folder"), kNow - 1h, kNow - 1h);
  // An old folder holding a link to a folder outside: the link goes, not
  // what it names.
  Unpacked("old-with-link", 11min);
  fs::create_directory_symlink(Path("elsewhere"), Livp("old-with-link/inside"));
  SetTimes(Livp("old-with-link"), kNow - 11min, kNow - 11min);

  task::CleanupExpiredLivpTmpDirs();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(Livp(c.name)), c.stays) << c.name;
  EXPECT_TRUE(fs::exists(Livp("loose.mov")));
  EXPECT_TRUE(fs::is_symlink(Livp("link-to-folder")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Livp("old-with-link"))));
  EXPECT_TRUE(fs::exists(Path("elsewhere/keep.jpg")));
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(TempFiles, FullSizeConversionsGoAtFiveMinutes) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    bool stays;
  } cases[] = {
      {"a-4-min.jpg", 4min, true},
      {"b-299s.jpg", 299s, true},
      {"c-just-under-300s.jpg", 300s - 1ms, true},
      {"d-exactly-300s.jpg", 300s, false},
      {"e-5-min-ago.jpg", 5min + 1s, false},
      {"sub/deeper/f-1-day.jpg", 24h, false},
      {"temp/g-written-now.jpg", 0s, true},
  };
  for (const Case& c : cases) Converted(c.name, c.age);
  // Old folders stay; an old link goes as itself, its target stays.
  SetTimes(Original("sub"), kNow - 24h, kNow - 24h);
  WriteFile(Path("outside.jpg"));
  SetTimes(Path("outside.jpg"), kNow - 24h, kNow - 24h);
  fs::create_symlink(Path("outside.jpg"), Original("link.jpg"));
  SetTimes(Original("link.jpg"), kNow - 24h, kNow - 24h);
  fs::create_directories(Path("outside-dir"));
  WriteFile(Path("outside-dir/old.jpg"));
  SetTimes(Path("outside-dir/old.jpg"), kNow - 24h, kNow - 24h);
  fs::create_directory_symlink(Path("outside-dir"), Original("dir-link"));
  SetTimes(Original("dir-link"), kNow - 24h, kNow - 24h);

  task::ClearOriginalTempFile();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(Original(c.name)), c.stays) << c.name;
  EXPECT_TRUE(fs::is_directory(Original("sub/deeper")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Original("link.jpg"))));
  EXPECT_TRUE(fs::exists(Path("outside.jpg")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Original("dir-link"))));
  EXPECT_TRUE(fs::exists(Path("outside-dir/old.jpg")));
  EXPECT_NE(InfoLog().find("ClearOriginalTempFile removed file: " + Original("d-exactly-300s.jpg")), std::string::npos)
      << InfoLog();
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(TempFiles, MissingFoldersLogNothing) {
  ASSERT_FALSE(fs::exists(Path("data")));
  task::ClearOriginalTempFile();
  task::CleanupExpiredLivpTmpDirs();
  EXPECT_TRUE(task::CleanupExpiredDirs(Path("data/nowhere"), 600s));
  EXPECT_EQ(ErrorLog(), "");
  EXPECT_EQ(InfoLog().find("removed"), std::string::npos);
}

TEST_F(TempFiles, AFolderThatCannotBeListedIsAnError) {
  WriteFile(common::GetLivpTmpDir());  // a file where the folder should be
  auto st = task::CleanupExpiredDirs(common::GetLivpTmpDir(), 600s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(common::GetLivpTmpDir()), std::string::npos) << st.error().Text();
  task::CleanupExpiredLivpTmpDirs();
  EXPECT_NE(ErrorLog().find("cleanup expired livp tmp dir error: open " + common::GetLivpTmpDir()), std::string::npos)
      << ErrorLog();
}

// A removal that fails ends the run: the files after it in name order wait
// for the next one. Its folder is a read-only bind mount in the test's own
// mount namespace.
TEST_F(TempFiles, StaleThumbnailTemporariesGoAndNothingOutsideTheBuckets) {
  const std::string thumb = Path("data/thumb");
  const std::string outside = Path("outside");
  struct Case {
    const char* path;  // below thumb/
    std::chrono::seconds age;  // of its modification time before kNow; negative: after
    bool stays;
  } cases[] = {
      {"m/03/0b7e4c2a.tmp-5d1f4e3a", 3600s, false},
      {"xxs/16/9c8b7a6d.tmp-5e4f3c2b", 1s, false},
      {"s/05/1a2b3c4d.tmp-5e6f7a8b", -1s, true},  // written after the cut-off
      {"xs/09/1a2b3c4d", 3600s, true},            // a thumbnail
      {"o/01/1a2b3c4d.tmp-00000000", 3600s, true},  // not a thumbnail size
  };
  for (const Case& c : cases) {
    WriteFile(thumb + "/" + c.path);
    SetTimes(thumb + "/" + c.path, kNow, kNow - c.age);
  }
  // A bucket that is a link, a temporary name that is a link, a folder with
  // a temporary name: none is followed or removed.
  WriteFile(outside + "/bucket/aa.tmp-bb");
  SetTimes(outside + "/bucket/aa.tmp-bb", kNow, kNow - 3600s);
  fs::create_directory_symlink(outside + "/bucket", thumb + "/m/07");
  WriteFile(outside + "/target.tmp-cc");
  SetTimes(outside + "/target.tmp-cc", kNow, kNow - 3600s);
  fs::create_directories(thumb + "/s/12");
  fs::create_symlink(outside + "/target.tmp-cc", thumb + "/s/12/dd.tmp-ee");
  SetTimes(thumb + "/s/12/dd.tmp-ee", kNow, kNow - 3600s);
  fs::create_directories(thumb + "/xs/02/ff.tmp-00");

  task::ClearStaleThumbTempFiles(kNow);

  for (const Case& c : cases) EXPECT_EQ(fs::exists(thumb + "/" + c.path), c.stays) << c.path;
  EXPECT_TRUE(fs::exists(outside + "/bucket/aa.tmp-bb"));
  EXPECT_TRUE(fs::is_symlink(thumb + "/s/12/dd.tmp-ee"));
  EXPECT_TRUE(fs::exists(outside + "/target.tmp-cc"));
  EXPECT_TRUE(fs::is_directory(thumb + "/xs/02/ff.tmp-00"));
  hublog::WaitIdleForTest();
  EXPECT_NE(InfoLog().find("removed 2 stale thumbnail temporary files"), std::string::npos) << InfoLog();
  EXPECT_EQ(ErrorLog(), "");

  // Size folders that are links, or missing, are passed over without a word.
  fs::remove_all(thumb);
  fs::create_directories(thumb);
  fs::create_directory_symlink(outside + "/bucket", thumb + "/xxs");
  task::ClearStaleThumbTempFiles(kNow);
  EXPECT_TRUE(fs::exists(outside + "/bucket/aa.tmp-bb"));
  hublog::WaitIdleForTest();
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(TempFiles, AFailedRemovalStopsTheRun) {
  Converted("a/old.jpg", 1h);
  Converted("b/old.jpg", 1h);
  Converted("c/old.jpg", 1h);
  ASSERT_EQ(::mount(Original("b").c_str(), Original("b").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, Original("b").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

  task::ClearOriginalTempFile();
  EXPECT_FALSE(fs::exists(Original("a/old.jpg")));
  EXPECT_TRUE(fs::exists(Original("b/old.jpg")));
  EXPECT_TRUE(fs::exists(Original("c/old.jpg"))) << "the run stopped at b";
  const std::string errors = ErrorLog();
  EXPECT_NE(errors.find("remove original temp file err:remove " + Original("b/old.jpg")), std::string::npos) << errors;
  EXPECT_NE(errors.find("clear original temp file walk err: remove " + Original("b/old.jpg")), std::string::npos)
      << errors;

  ASSERT_EQ(::umount(Original("b").c_str()), 0);
  task::ClearOriginalTempFile();
  EXPECT_FALSE(fs::exists(Original("b/old.jpg")));
  EXPECT_FALSE(fs::exists(Original("c/old.jpg")));
}

// Live-photo folders unpacked and reused for real: each use marks the
// folder accessed at hubtime's now (its modification time kept), so the
// clean-up sees when it was last read even on a mount that does not move
// access times.
class LivpUse : public phototest::PhotoLifecycleTest {
 protected:
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    PhotoLifecycleTest::TearDown();
  }
};

TEST_F(LivpUse, AFolderReadElevenMinutesAgoGoesNineStays) {
  const std::string container = Livp("live.livp", "5C1E0A37-7B2D-4F6C-9E8A-1D2C3B4A5F60");
  const std::string folder = common::GetLivpTmpDir() + "/uuid-1";
  hubtime::SetNowForTest(kNow);
  ASSERT_TRUE(livp::ReadLivp(container, "uuid-1"));
  EXPECT_EQ(TimesOf(folder).atime, kNow) << "unpacked";
  const Clock::time_point written = TimesOf(folder).mtime;

  hubtime::SetNowForTest(kNow + 2min);
  ASSERT_TRUE(livp::ReadLivp(container, "uuid-1"));
  EXPECT_EQ(TimesOf(folder).atime, kNow + 2min) << "reused";
  EXPECT_EQ(TimesOf(folder).mtime, written);

  hubtime::SetNowForTest(kNow + 11min);  // read 9 minutes ago
  task::CleanupExpiredLivpTmpDirs();
  ASSERT_TRUE(fs::exists(folder));
  hubtime::SetNowForTest(kNow + 13min);  // read 11 minutes ago
  task::CleanupExpiredLivpTmpDirs();
  EXPECT_FALSE(fs::exists(folder));
}

// A folder left half-unpacked long ago and unpacked again counts as used
// now, though its own creation lies far back.
TEST_F(LivpUse, AnOldHalfFolderUnpackedAgainCountsAsUsedNow) {
  const std::string container = Livp("live.livp", "5C1E0A37-7B2D-4F6C-9E8A-1D2C3B4A5F60");
  const std::string folder = common::GetLivpTmpDir() + "/uuid-2";
  fs::create_directories(folder);
  SetTimes(folder, kNow - 1h, kNow - 1h);
  hubtime::SetNowForTest(kNow);
  ASSERT_TRUE(livp::ReadLivp(container, "uuid-2"));
  EXPECT_EQ(TimesOf(folder).atime, kNow);
  hubtime::SetNowForTest(kNow + 9min);
  task::CleanupExpiredLivpTmpDirs();
  EXPECT_TRUE(fs::exists(folder));
}

}  // namespace
}  // namespace temp_files_test

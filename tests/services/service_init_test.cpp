// The service layer's start-up pieces: folder caches from their rows, the
// process parallelism, the environment of child processes, and the release
// of the AI model partition's mount point (real tmpfs mounts in the test
// program's private mount namespace).
#include "core/service/service_init.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/service/ai_base_service.h"
#include "core/service/photo_dirs.h"
#include "core/util/image/image.h"
#include "core/util/libraw/libraw.h"
#include "hublog/file_logger.h"
#include "hubutils/permits/permits.h"
#include "hubutils/process/child.h"
#include "storage/storage_fixture.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// The caches are reached through free functions and no test here clears them. Each test therefore
// uses user ids of its own, so that entries left by another can't satisfy it.
class FolderCaches : public storagetest::LibraryTest {};

TEST_F(FolderCaches, FilledFromDefaultFoldersAndDevices) {
  // 9001 has one default folder beside an ordinary one, 9002 has two defaults and 9003 has none.
  // Both device rows use the id dev-a, so a cache keyed by the device alone would mix up the two
  // users.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(
      "INSERT INTO user_folder (id, user_id, folder_path, is_default) VALUES "
      "(1, 9001, '/vol1/9001/Photos', 1), (2, 9001, '/vol1/9001/Other', 0), "
      "(3, 9002, '/vol1/9002/Old', 1), (4, 9002, '/vol2/9002/New', 1), (5, 9003, '/vol1/9003/Only', 0);"
      "INSERT INTO device (user_id, device_id, backup_path) VALUES "
      "(9001, 'dev-a', '/vol1/9001/Photos/MobileBackup/a'), (9002, 'dev-a', '/vol2/9002/b');"));
  service::fillFolderCaches();
  EXPECT_EQ(service::GetDefaultFolderCache(9001), "/vol1/9001/Photos");
  EXPECT_EQ(service::GetDefaultFolderCache(9002), "/vol2/9002/New");  // the later row wins
  EXPECT_EQ(service::GetDefaultFolderCache(9003), std::nullopt);
  // The cached value is the device's backup path with "/Temporary" appended.
  EXPECT_EQ(service::GetDeviceTmpFolderCache(9001, "dev-a"), "/vol1/9001/Photos/MobileBackup/a/Temporary");
  EXPECT_EQ(service::GetDeviceTmpFolderCache(9002, "dev-a"), "/vol2/9002/b/Temporary");
  // dev-a is known, but not for this user, so the lookup finds nothing.
  EXPECT_EQ(service::GetDeviceTmpFolderCache(9003, "dev-a"), std::nullopt);
}

TEST_F(FolderCaches, AFailedReadIsLoggedAndTheOtherCacheStillFilled) {
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(
      "INSERT INTO user_folder (user_id, folder_path, is_default) VALUES (9011, '/vol1/9011/Photos', 1);"
      "DROP TABLE device;"));
  // A missing table, as on a new library before its schema scripts: empty.
  service::fillFolderCaches();
  EXPECT_EQ(service::GetDefaultFolderCache(9011), "/vol1/9011/Photos");
  // Log lines are written in the background. Without the wait, an error still on its way would be
  // missed and the empty log would prove nothing.
  hublog::WaitIdleForTest();
  EXPECT_EQ(ErrorLog(), "");
  // Now the table exists but lacks the columns the cache reads. Unlike a missing table, this
  // counts as a real failure and is logged.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("CREATE TABLE device (id INTEGER PRIMARY KEY);"));
  service::fillFolderCaches();
  EXPECT_EQ(service::GetDefaultFolderCache(9011), "/vol1/9011/Photos");
  hublog::WaitIdleForTest();
  EXPECT_NE(ErrorLog().find("Init device temporary folder cache err: "), std::string::npos) << ErrorLog();
}

TEST(ProcessParallelism, HalfTheCpuThreadsRoundedDown) {
  // Halving rounds down, so 9 gives 4 and 1 gives 0. A negative count gives 0 too, not -2.
  const std::pair<int64_t, int64_t> cases[] = {{8, 4}, {9, 4}, {2, 1}, {1, 0}, {0, 0}, {-4, 0}};
  for (auto [threads, want] : cases) EXPECT_EQ(service::ProcessParallelism(threads), want) << threads;
}

// Both limits belong to the whole process, so they are put back after each test to keep later
// tests from running with fewer threads.
class ParallelismTest : public storagetest::TempDirTest {
 protected:
  void TearDown() override {
    libraw::SetPermitCount(hubutils::permits::AvailableProcessors());
    image::SetLibraryConcurrency(vipsThreads_);
    TempDirTest::TearDown();
  }
  // Read when the fixture is constructed, before a test body can change it.
  const int vipsThreads_ = image::LibraryConcurrency();
};

TEST_F(ParallelismTest, CapsTheDecodersAndZeroChangesNothing) {
  service::setProcessParallelism(8);
  EXPECT_EQ(libraw::PermitCount(), 4);
  EXPECT_EQ(image::LibraryConcurrency(), 4);
  // Both counts halve to 0, which would leave the decoders without a single permit. The call
  // leaves the limits alone instead, so the 4 from the first call stays.
  for (int64_t threads : {1, 0}) {
    service::setProcessParallelism(threads);
    EXPECT_EQ(libraw::PermitCount(), 4) << threads;
    EXPECT_EQ(image::LibraryConcurrency(), 4) << threads;
  }
  service::setProcessParallelism(6);
  EXPECT_EQ(libraw::PermitCount(), 3);
  EXPECT_EQ(image::LibraryConcurrency(), 3);
  hublog::WaitIdleForTest();
  const std::string log = InfoLog();
  EXPECT_NE(log.find("process parallelism: 4 (cpu threads: 8)"), std::string::npos) << log;
  EXPECT_NE(log.find("process parallelism unchanged, cpu threads: 1"), std::string::npos) << log;
  EXPECT_NE(log.find("process parallelism: 3 (cpu threads: 6)"), std::string::npos) << log;
}

class ChildEnvironment : public storagetest::TempDirTest {
 protected:
  void TearDown() override {
    // The child environment is set for the whole process, so it is emptied here for the tests that
    // follow.
    hubutils::process::SetChildEnvironment({});
    TempDirTest::TearDown();
  }
  // Runs printenv in a real child and returns its output, which ends in a newline. A child that
  // can't be run is reported as a failure and gives an empty string.
  static std::string ChildSees(const std::vector<std::string>& extra = {}) {
    auto run = hubutils::process::Run({"printenv", "LD_LIBRARY_PATH"}, {.env = extra});
    EXPECT_TRUE(run) << run.error().Text();
    return run ? run->out : "";
  }
};

TEST_F(ChildEnvironment, ChildrenGetTheLibraryPathWhateverTheProcessStartedWith) {
  testproc::ScopedEnv started("LD_LIBRARY_PATH", "/opt/elsewhere/lib");
  service::FixChildEnvironment();
  EXPECT_EQ(ChildSees(), "/usr/vesk/lib/photosrv\n");
  // The process's own environment is left as it was.
  EXPECT_STREQ(std::getenv("LD_LIBRARY_PATH"), "/opt/elsewhere/lib");
  // A caller's own entry still wins for its child.
  EXPECT_EQ(ChildSees({"LD_LIBRARY_PATH=/x"}), "/x\n");
  service::initEnv();
  hublog::WaitIdleForTest();
  const std::string log = InfoLog();
  // The second search starts where the first one hit, which proves the order: the value the
  // process started with is logged before the one its children get.
  const auto first = log.find("LD_LIBRARY_PATH: /opt/elsewhere/lib");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("LD_LIBRARY_PATH: /usr/vesk/lib/photosrv", first), std::string::npos) << log;
}

// A mount point below a private base folder, as the partition's is.
class MountPointTest : public storagetest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    base_ = Path("vesk.photos");
    fs::create_directory(base_);
    ::chmod(base_.c_str(), 0700);
  }
  void TearDown() override {
    // MNT_DETACH takes a mount away even while it is in use. The result is ignored because a test
    // may have released the mount already. This has to come before the base TearDown, which deals
    // with the temporary folder the mounts lie in.
    for (const std::string& m : mounted_) ::umount2(m.c_str(), MNT_DETACH);
    TempDirTest::TearDown();
  }

 public:
  // Public because the case functions further down call it through a MountPointTest reference from
  // outside the class. Each mount is recorded, so TearDown can release it even when the test
  // fails.
  void MountAt(const std::string& dir, const std::string& options = "size=1m") {
    fs::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()), 0) << dir << ": " << std::strerror(errno);
    mounted_.push_back(dir);
  }

 protected:
  // A mounted directory lies on another device than its parent. Pass the real directory: lstat
  // doesn't follow a link, so a link to a mount would count as not mounted. A missing path gives
  // false.
  static bool IsMounted(const std::string& dir) {
    struct stat self {}, parent {};
    if (::lstat(dir.c_str(), &self) != 0 || ::lstat((dir + "/..").c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev;
  }
  // What one call logs with "Unmount" in it, info and error lines together.
  std::string UnmountLines(const std::string& base) {
    // Earlier lines must be written before the sizes are taken, or they would be counted as output
    // of this call.
    hublog::WaitIdleForTest();
    const size_t info = InfoLog().size(), error = ErrorLog().size();
    service::unMountPointIn(base);
    hublog::WaitIdleForTest();
    std::string out;
    for (const std::string& text : {InfoLog().substr(info), ErrorLog().substr(error)}) {
      for (size_t at = text.find("Unmount"); at != std::string::npos; at = text.find("Unmount", at + 1)) {
        out += text.substr(at, text.find('"', at) - at) + "\n";  // messages are quoted
      }
    }
    return out;
  }

  std::string base_;
  std::vector<std::string> mounted_;
};

TEST_F(MountPointTest, AMountedPrivateMountPointIsReleased) {
  MountAt(base_ + "/mount");
  EXPECT_EQ(UnmountLines(base_), "Unmount success\n");
  EXPECT_FALSE(IsMounted(base_ + "/mount"));
  // Nothing mounted any more: no failure, one info line.
  EXPECT_EQ(UnmountLines(base_), "Unmount: nothing mounted on " + base_ + "/mount\n");
  hublog::WaitIdleForTest();
  EXPECT_EQ(ErrorLog().find("Unmount"), std::string::npos) << ErrorLog();
}

// Covers a base folder without a "mount" entry and a base that doesn't exist. Both stay silent,
// without even the "nothing mounted" line.
TEST_F(MountPointTest, NoMountPointNoLine) {
  EXPECT_EQ(UnmountLines(base_), "");
  EXPECT_EQ(UnmountLines(Path("absent")), "");
}

TEST_F(MountPointTest, UnsafePathsAreLoggedAndLeftMounted) {
  struct Case {
    const char* name;
    // Makes the case below `base` and returns the directory mounted there.
    std::string (*make)(MountPointTest& t, const std::string& base);
  };
  const Case cases[] = {
      {"base is a link",
       [](MountPointTest& t, const std::string& base) {
         const std::string real = base + "-real";
         fs::create_directory(real);
         ::chmod(real.c_str(), 0700);
         // Everything about the real folder is in order; only the way to it leads through a link.
         // The real path is returned because IsMounted can't look through one.
         t.MountAt(real + "/mount");
         fs::create_directory_symlink(real, base);
         return real + "/mount";
       }},
      {"mount is a link",
       [](MountPointTest& t, const std::string& base) {
         fs::create_directory(base);
         ::chmod(base.c_str(), 0700);
         t.MountAt(base + "-elsewhere");
         fs::create_directory_symlink(base + "-elsewhere", base + "/mount");
         return base + "-elsewhere";
       }},
      {"base of another owner",
       [](MountPointTest& t, const std::string& base) {
         fs::create_directory(base);
         ::chmod(base.c_str(), 0700);
         // Only the base changes hands. The tmpfs mounted afterwards still belongs to the user
         // running the test.
         EXPECT_EQ(::chown(base.c_str(), 4242, 4242), 0);
         t.MountAt(base + "/mount");
         return base + "/mount";
       }},
      {"mount of another owner",
       [](MountPointTest& t, const std::string& base) {
         fs::create_directory(base);
         ::chmod(base.c_str(), 0700);
         // The reverse case: the uid option gives the root of the tmpfs to 4242, while the base
         // keeps its owner and its 0700 mode.
         t.MountAt(base + "/mount", "size=1m,uid=4242");
         return base + "/mount";
       }},
      {"base writable by all",
       [](MountPointTest& t, const std::string& base) {
         fs::create_directory(base);
         ::chmod(base.c_str(), 0777);
         t.MountAt(base + "/mount");
         return base + "/mount";
       }},
      {"base writable by its group",
       [](MountPointTest& t, const std::string& base) {
         fs::create_directory(base);
         ::chmod(base.c_str(), 0770);
         t.MountAt(base + "/mount");
         return base + "/mount";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = Path("case" + std::to_string(++n));
    const std::string mounted = c.make(*this, base);
    // Checked first, since "still mounted" at the end would mean nothing if the mount had never
    // been made.
    ASSERT_TRUE(IsMounted(mounted));
    const std::string lines = UnmountLines(base);
    EXPECT_NE(lines.find("Unmount skipped: "), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Unmount success"), std::string::npos) << lines;
    EXPECT_TRUE(IsMounted(mounted));
  }
}

TEST_F(MountPointTest, AFileNamedMountIsLeftAlone) {
  std::ofstream(base_ + "/mount") << "x";
  // Position 0 means that the skipped line is the first one logged. The file itself must survive,
  // as the next line checks.
  EXPECT_EQ(UnmountLines(base_).find("Unmount skipped: "), 0u);
  EXPECT_TRUE(fs::is_regular_file(base_ + "/mount"));
}

}  // namespace

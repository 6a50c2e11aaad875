// The file-manager copy and move steps on the test's private volumes: /vol1
// and /vol2 are separate tmpfs mounts (a real EXDEV), /vol00 a removable
// drive. The tests run as root, so owners really change.
#include "core/service/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/locks/locks.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/fileutil/fileutil.h"
#include "hubdb/hubdb.h"
#include "services/photo_fixture.h"

namespace file_ops_test {
namespace {

namespace fs = std::filesystem;

// The steps get this id as the user to own what they create. Fixture files are made by root, so an
// owner of 1000 on a result shows that the step changed it, and kRoot shows that it did not.
constexpr uint32_t kAlice = 1000;
constexpr uid_t kRoot = 0;
// A modification time with a nanosecond part, so a copy that drops it shows.
constexpr struct timespec kMtime = {1600000000, 123456789};
// Given to files that must survive a step. It differs from kMtime in seconds and nanoseconds, so
// the time alone tells an untouched old target from a fresh copy.
constexpr struct timespec kOtherMtime = {1500000000, 0};

// Uses lstat, so a symbolic link is reported as itself and not as its pointee. On failure the test
// is marked failed but goes on with a zeroed struct, whose st_uid of 0 equals kRoot, so the first
// reported failure is the one to read.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

// A dangling link counts as existing, since the link itself is looked at. Any lstat error counts
// as absent, not only ENOENT.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The content, read without touching the access time the tests check.
std::string ReadAll(const std::string& path) {
  // O_NOATIME is allowed only to the file's owner or a privileged process, which holds for root
  // here. Without it a read could move the access time that ExpectMtime compares.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  std::string bytes;
  char buf[4096];
  // EXPECT_GE does not stop the function, so the loop checks fd again. A read error ends the loop
  // like the end of the file and leaves the content short, which the caller's comparison then
  // shows.
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  if (fd >= 0) ::close(fd);
  return bytes;
}

// Lists direct children only, dot names included, so a leftover temporary file shows up whatever
// its name. A missing folder throws from directory_iterator instead of giving an empty set.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

void SetMtime(const std::string& path, const struct timespec& t) {
  // The first entry is the access time and the second the modification time. Both get the same
  // value because ExpectMtime checks both. A failed ASSERT here returns from this helper only, not
  // from the calling test.
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// A file with these bytes, mode and modification time (folders made).
void MakeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644,
              const struct timespec& mtime = kMtime) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is destroyed at the end of this statement, so the bytes are written and
  // the file closed before SetMtime runs. A stream still open could flush later and replace the
  // chosen time.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // The mode is set explicitly because the one given at creation is cut by the umask. With a umask
  // of 022, for example, a wanted 0666 would become 0644.
  ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
  SetMtime(path, mtime);
}

// Despite the name this checks the access time too, to the nanosecond. Content must therefore be
// read through ReadAll before this call, and folders must be checked before they are listed.
void ExpectMtime(const std::string& path, const struct timespec& t) {
  struct stat st = StatOf(path);
  EXPECT_EQ(t.tv_sec, st.st_mtim.tv_sec) << path;
  EXPECT_EQ(t.tv_nsec, st.st_mtim.tv_nsec) << path;
  EXPECT_EQ(t.tv_sec, st.st_atim.tv_sec) << path;
  EXPECT_EQ(t.tv_nsec, st.st_atim.tv_nsec) << path;
}

// Gives 0 for success, so comparing the result with an errno such as ENOENT also fails when the
// step wrongly succeeds.
int ErrnoOf(const hubmodel::Status& st) { return st ? 0 : fileutil::ErrnoOf(st.error()); }

// Adds a clean set of user folders on the volumes to the photo fixture, whose database helpers the
// record tests use. Each test starts from these root-owned folders, and TearDown removes them with
// whatever the test left inside.
class FileOpsTest : public phototest::PhotoLifecycleTest {
 protected:
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    for (const char* dir : {"/vol1/1000", "/vol1/1001", "/vol2/1000", "/vol00/usb1", "/run/outside"}) {
      fs::create_directories(dir);
    }
  }
  void TearDown() override {
    // Mounts go first, because a folder that is still a mount point cannot be removed. MNT_DETACH
    // takes the mount out of the tree even while something still uses it.
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    // The error code overload keeps a failed removal from throwing, so the remaining folders and
    // the base class are still cleaned up.
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001", "/vol2/1000", "/vol00/usb1", "/run/outside"}) {
      fs::remove_all(dir, ec);
    }
    PhotoLifecycleTest::TearDown();
  }

  // A separate small tmpfs at `dir`.
  void Mount(const std::string& dir, const std::string& size) {
    fs::create_directories(dir);
    ASSERT_EQ(0, ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str())) << std::strerror(errno);
    // Recorded only after the mount succeeded, since the ASSERT above returns early. TearDown then
    // unmounts just what was really mounted.
    mounts_.push_back(dir);
  }

  std::vector<int64_t> EntryIds() const {
    std::vector<int64_t> ids;
    for (const entity::UserPhoto& up : UserPhotos()) ids.push_back(up.Id);
    return ids;
  }

  // No test requests a stop on this source, so copies that use its token run to their end. The
  // cancel tests make their own source.
  std::stop_source stop_;
  std::vector<std::string> mounts_;
};

TEST_F(FileOpsTest, CreatesMissingFoldersTopDownOwnedByTheUserExceptOnRemovableDrives) {
  struct Case {
    std::string dir;
    bool chown;
    std::vector<std::string> created;
    uid_t owner;
  };
  // The second case is on an ordinary volume but passes false, and its folder stays with root. So
  // the flag decides about the owner, not the path. The first and third cases create several
  // levels, and each new level is checked, not only the last.
  const std::vector<Case> cases = {
      {"/vol1/1000/a/b/c", true, {"/vol1/1000/a", "/vol1/1000/a/b", "/vol1/1000/a/b/c"}, kAlice},
      {"/vol2/1000/x", false, {"/vol2/1000/x"}, kRoot},
      {"/vol00/usb1/d/e", false, {"/vol00/usb1/d", "/vol00/usb1/d/e"}, kRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ASSERT_TRUE(service::CreateDirAndSetPermissions(c.dir, kAlice, c.chown));
    for (const std::string& dir : c.created) {
      struct stat st = StatOf(dir);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
      EXPECT_EQ(0755u, st.st_mode & 07777) << dir;
      EXPECT_EQ(c.owner, st.st_uid) << dir;
    }
    // The existing ancestor keeps its owner.
    EXPECT_EQ(kRoot, StatOf(fs::path(c.created.front()).parent_path()).st_uid);
    // Again: all there, no error.
    EXPECT_TRUE(service::CreateDirAndSetPermissions(c.dir, kAlice, c.chown));
  }

  // A regular file stands where a folder is needed, so nothing can be created below it and the
  // error has to keep its ENOTDIR.
  MakeFile("/vol1/1000/file", "x");
  auto st = service::CreateDirAndSetPermissions("/vol1/1000/file/sub", kAlice, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(ENOTDIR, ErrnoOf(st));
}

TEST_F(FileOpsTest, CopyFileKeepsModeAndTimeAndGivesTheUserOwnershipOutsideRemovableDrives) {
  struct Case {
    std::string dst;
    mode_t mode;
    mode_t copiedMode;  // set-id bits are not carried
    uid_t owner;
    std::string createdFolder;
  };
  // The cases cover another volume, the same volume and a removable drive. 0640 and 0604 differ
  // from the usual 0644, so a copy that used a default mode would fail. With 06755 the set-id bits
  // 06000 drop out and 0755 is left.
  const std::vector<Case> cases = {
      {"/vol2/1000/new/deep/a.jpg", 0640, 0640, kAlice, "/vol2/1000/new/deep"},
      {"/vol1/1000/same/a.jpg", 0604, 0604, kAlice, "/vol1/1000/same"},
      {"/vol00/usb1/new/a.jpg", 06755, 0755, kRoot, "/vol00/usb1/new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst);
    MakeFile("/vol1/1000/src/a.jpg", "photo bytes");
    // Owned by another user; chmod after chown, which clears set-id bits.
    ASSERT_EQ(0, ::chown("/vol1/1000/src/a.jpg", 1001, 1001));
    ASSERT_EQ(0, ::chmod("/vol1/1000/src/a.jpg", c.mode));
    SetMtime("/vol1/1000/src/a.jpg", kMtime);

    auto st = service::CopyFile(stop_.get_token(), kAlice, "/vol1/1000/src/a.jpg", c.dst, false);
    ASSERT_TRUE(st) << st.error().Text();

    EXPECT_EQ("photo bytes", ReadAll(c.dst));
    struct stat copy = StatOf(c.dst);
    EXPECT_TRUE(S_ISREG(copy.st_mode));
    EXPECT_EQ(c.copiedMode, copy.st_mode & 07777);
    // The source belongs to 1001, so neither expected owner can come from it: the copy goes to
    // kAlice on the volumes and stays with root on the removable drive.
    EXPECT_EQ(c.owner, copy.st_uid);
    ExpectMtime(c.dst, kMtime);
    EXPECT_EQ(c.owner, StatOf(c.createdFolder).st_uid);
    EXPECT_EQ(0755u, StatOf(c.createdFolder).st_mode & 07777);
    // Only the copy is left in its folder: no temporary entry.
    EXPECT_EQ(std::set<std::string>{"a.jpg"}, Entries(c.createdFolder));
    EXPECT_EQ("photo bytes", ReadAll("/vol1/1000/src/a.jpg"));
  }
}

TEST_F(FileOpsTest, CopyFileOntoAnExistingTarget) {
  struct Case {
    std::string name;
    bool overwrite;
    bool targetIsFolder;
    std::string error;  // empty: success
    std::string content;
  };
  // Without overwrite, anything at the target counts as a skip and a success, even a folder. With
  // overwrite, a folder is an error and stays in place, while a file takes the content, mode and
  // time of the source.
  const std::vector<Case> cases = {
      {"skip", false, false, "", "old"},
      {"overwrite", true, false, "", "new"},
      {"skip onto a folder", false, true, "", ""},
      {"overwrite onto a folder", true, true, "/vol2/1000/t.jpg exists but is a directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target path changes between file and folder from case to case, so what the last case
    // left must go first. remove_all accepts a missing path too.
    fs::remove_all("/vol2/1000/t.jpg");
    MakeFile("/vol1/1000/s.jpg", "new", 0600, kMtime);
    if (c.targetIsFolder) {
      fs::create_directory("/vol2/1000/t.jpg");
    } else {
      MakeFile("/vol2/1000/t.jpg", "old", 0644, kOtherMtime);
    }

    auto st = service::CopyFile(stop_.get_token(), kAlice, "/vol1/1000/s.jpg", "/vol2/1000/t.jpg", c.overwrite);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(c.error, st.error().Text());
    } else {
      ASSERT_TRUE(st) << st.error().Text();
    }
    if (c.targetIsFolder) {
      EXPECT_TRUE(fs::is_directory("/vol2/1000/t.jpg"));
      continue;
    }
    EXPECT_EQ(c.content, ReadAll("/vol2/1000/t.jpg"));
    EXPECT_EQ(c.overwrite ? 0600u : 0644u, StatOf("/vol2/1000/t.jpg").st_mode & 07777);
    ExpectMtime("/vol2/1000/t.jpg", c.overwrite ? kMtime : kOtherMtime);
    EXPECT_EQ(std::set<std::string>{"t.jpg"}, Entries("/vol2/1000"));
  }
}

TEST_F(FileOpsTest, AnOverwriteReplacesALinkAtTheTargetAndLeavesItsPointee) {
  struct Case {
    std::string name;
    std::string src;
    std::function<hubmodel::Status(const std::string& src, const std::string& dst)> step;
  };
  // The three steps reach the target in different ways: a plain copy, a move between file systems
  // and a rename inside /vol2. Each has to replace the link itself and not write through it.
  const std::vector<Case> cases = {
      {"copy", "/vol1/1000/s.jpg",
       [&](const std::string& s, const std::string& d) {
         return service::CopyFile(stop_.get_token(), kAlice, s, d, true);
       }},
      {"move across volumes", "/vol1/1000/s.jpg",
       [&](const std::string& s, const std::string& d) {
         return service::MoveOnlyFile(stop_.get_token(), kAlice, s, d, true);
       }},
      {"move within the volume", "/vol2/1000/sub/s.jpg",
       [&](const std::string& s, const std::string& d) {
         return service::MoveOnlyFile(stop_.get_token(), kAlice, s, d, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile("/run/outside/secret", "pointee", 0600, kOtherMtime);
    // Removes only the name at the target, never a pointee. It has to be free because
    // create_symlink fails on an existing path, and from the second case on the last step's
    // regular file is there.
    fs::remove("/vol2/1000/t.jpg");
    fs::create_symlink("/run/outside/secret", "/vol2/1000/t.jpg");
    MakeFile(c.src, "new", 0640);

    auto st = c.step(c.src, "/vol2/1000/t.jpg");
    ASSERT_TRUE(st) << st.error().Text();

    struct stat target = StatOf("/vol2/1000/t.jpg");
    EXPECT_TRUE(S_ISREG(target.st_mode));
    EXPECT_EQ("new", ReadAll("/vol2/1000/t.jpg"));
    struct stat pointee = StatOf("/run/outside/secret");
    EXPECT_EQ("pointee", ReadAll("/run/outside/secret"));
    EXPECT_EQ(0600u, pointee.st_mode & 07777);
    // The step gives files to kAlice, so a pointee still owned by root shows that the change of
    // owner did not follow the link.
    EXPECT_EQ(kRoot, pointee.st_uid);
    ExpectMtime("/run/outside/secret", kOtherMtime);
  }
}

TEST_F(FileOpsTest, ACancelledCopyLeavesNoPartialFileAndKeepsAnOldTarget) {
  MakeFile("/vol1/1000/big.bin", std::string(1 << 20, 'n'));
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing target" : "to a new target");
    fs::remove_all("/vol2/1000/dir");
    if (existing) MakeFile("/vol2/1000/dir/big.bin", "old", 0644, kOtherMtime);
    // For a new target the folder is made here, so that listing it afterwards works. With an
    // existing target MakeFile has already made it and this does nothing.
    fs::create_directories("/vol2/1000/dir");
    std::stop_source stop;
    // The stop is requested before the call, so the result does not depend on timing. The old
    // target must still be whole, which rules out truncating it before the token is looked at.
    stop.request_stop();

    auto st = service::CopyFile(stop.get_token(), kAlice, "/vol1/1000/big.bin", "/vol2/1000/dir/big.bin", true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(service::ErrContextCanceled));
    EXPECT_EQ("context canceled", st.error().Text());
    if (existing) {
      EXPECT_EQ(std::set<std::string>{"big.bin"}, Entries("/vol2/1000/dir"));
      EXPECT_EQ("old", ReadAll("/vol2/1000/dir/big.bin"));
      ExpectMtime("/vol2/1000/dir/big.bin", kOtherMtime);
    } else {
      EXPECT_TRUE(Entries("/vol2/1000/dir").empty());
    }
  }
}

TEST_F(FileOpsTest, ACancelDuringALargeOverwriteStopsTheCopyAndKeepsTheOldTarget) {
  // Real data (no holes), so the copy has many chunks to go when stopped;
  // /vol2 could not hold it twice over, so a copy that ran on would fail
  // with no space instead.
  const std::string src = "/vol1/1000/large.bin";
  {
    std::ofstream out(src, std::ios::binary);
    std::string block(1 << 20, 'd');
    // Writes 384 blocks of 1 MiB, 384 MiB in all, which leaves time to stop the copy while it is
    // under way.
    for (int i = 0; i < 384; ++i) out << block;
  }
  MakeFile("/vol2/1000/large.bin", "old", 0644, kOtherMtime);

  std::stop_source stop;
  hubmodel::Status result;
  std::thread copier([&] { result = service::CopyFile(stop.get_token(), kAlice, src, "/vol2/1000/large.bin", true); });
  // Stop once the temporary copy beside the target has data.
  auto copying = [] {
    for (const std::string& name : Entries("/vol2/1000")) {
      struct stat st {};
      // Whatever is not the target is taken as the temporary copy, so its name need not be known.
      // lstat may fail if the entry goes away after the listing, which counts as not copying yet.
      if (name != "large.bin" && ::lstat(("/vol2/1000/" + name).c_str(), &st) == 0 && st.st_size > 0) return true;
    }
    return false;
  };
  while (!copying()) std::this_thread::yield();
  stop.request_stop();
  // The join has to come before result is read, as the other thread writes it. It also has to come
  // before any ASSERT, because returning with a joinable thread would end the process.
  copier.join();

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(service::ErrContextCanceled)) << result.error().Text();
  EXPECT_EQ(std::set<std::string>{"large.bin"}, Entries("/vol2/1000"));
  EXPECT_EQ("old", ReadAll("/vol2/1000/large.bin"));
  ExpectMtime("/vol2/1000/large.bin", kOtherMtime);
}

TEST_F(FileOpsTest, ASparseFileCopiesWithItsSizeAndHoles) {
  const std::string src = "/vol1/1000/sparse.bin";
  const off_t size = off_t{1} << 30;
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, ::pwrite(fd, "start", 5, 0));
    // The second piece of data sits at 512 MiB, so the copy has to cross a hole to reach it and
    // cannot stop at the first one.
    ASSERT_EQ(6, ::pwrite(fd, "middle", 6, size / 2));
    // Extends the file to 1 GiB without writing, which leaves a hole at the end. A copy that
    // handled only the data would end right after "middle" and come out too short.
    ASSERT_EQ(0, ::ftruncate(fd, size));
    ::close(fd);
  }
  auto st = service::CopyFile(stop_.get_token(), kAlice, src, "/vol2/1000/sparse.bin", false);
  ASSERT_TRUE(st) << st.error().Text();

  struct stat copy = StatOf("/vol2/1000/sparse.bin");
  EXPECT_EQ(size, copy.st_size);
  // st_blocks counts units of 512 bytes. Filled holes would take 1 GiB, or 2097152 units, while
  // the two short pieces of data stay far below the limit of 1 MiB.
  EXPECT_LT(copy.st_blocks * 512, off_t{1} << 20);  // the holes stayed holes
  int fd = ::open("/vol2/1000/sparse.bin", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[6] = {};
  EXPECT_EQ(5, ::pread(fd, buf, 5, 0));
  EXPECT_EQ("start", std::string(buf, 5));
  EXPECT_EQ(6, ::pread(fd, buf, 6, size / 2));
  EXPECT_EQ("middle", std::string(buf, 6));
  // Reading the very last byte shows that the trailing hole is part of the copy and reads as zero.
  EXPECT_EQ(1, ::pread(fd, buf, 1, size - 1));
  EXPECT_EQ('\0', buf[0]);
  ::close(fd);
}

TEST_F(FileOpsTest, AFullVolumeFailsWithItsErrnoAndLeavesNothing) {
  // The file of 1 MiB cannot fit into 64 KiB, so the copy fails after it has started. The empty
  // listing below shows that the partial data was removed again.
  Mount("/vol2/1000/tiny", "64k");
  MakeFile("/vol1/1000/big.bin", std::string(1 << 20, 'b'));
  auto st = service::CopyFile(stop_.get_token(), kAlice, "/vol1/1000/big.bin", "/vol2/1000/tiny/big.bin", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(ENOSPC, ErrnoOf(st)) << st.error().Text();
  EXPECT_TRUE(Entries("/vol2/1000/tiny").empty());
}

TEST_F(FileOpsTest, AMissingSourceFailsWithEnoentAndTakesItsRecordsAlong) {
  const std::string gone = "/vol1/1000/gone";
  struct Case {
    std::string name;
    std::function<hubmodel::Status(int64_t photoId)> step;
  };
  const std::vector<Case> cases = {
      {"copy file", [&](int64_t) { return service::CopyFile(stop_.get_token(), kAlice, gone, "/vol2/1000/g", true); }},
      {"copy folder", [&](int64_t) { return service::CopyDir(stop_.get_token(), kAlice, gone, "/vol2/1000/g", true); }},
      {"move", [&](int64_t) { return service::MoveOnlyFile(stop_.get_token(), kAlice, gone, "/vol2/1000/g", true); }},
      {"photo move",
       [&](int64_t id) {
         return service::MoveFileAndUpdatePhoto(stop_.get_token(), kAlice, id, gone, "/vol2/1000/g", true);
       }},
      {"cross-device move",
       [&](int64_t) { return service::moveFileCrossDevice(stop_.get_token(), gone, "/vol2/1000/g"); }},
      {"folder move", [&](int64_t) { return service::MoveEmptyDir(kAlice, gone, "/vol2/1000/g"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three records lie at the missing path, below it and beside it. "/vol1/1000/gone2/c.jpg"
    // begins with the same characters as the missing path but is not inside it, so a plain prefix
    // match would wrongly delete it.
    entity::Photo at = InsertPhoto(gone, "photo", "", 0);
    entity::Photo below = InsertPhoto(gone + "/sub/b.jpg", "photo", "", 0);
    entity::Photo beside = InsertPhoto(gone + "2/c.jpg", "photo", "", 0);

    auto st = c.step(at.Id);
    ASSERT_FALSE(st);
    EXPECT_EQ(ENOENT, ErrnoOf(st)) << st.error().Text();
    // Every step reports the same text, so each has to look at the source with lstat before it
    // does anything else that could fail.
    EXPECT_EQ("lstat /vol1/1000/gone: no such file or directory", st.error().Text());
    EXPECT_FALSE(dao::PhotoDao.SelectById(at.Id).has_value());
    EXPECT_FALSE(dao::PhotoDao.SelectById(below.Id).has_value());
    EXPECT_TRUE(dao::PhotoDao.SelectById(beside.Id).has_value());
    EXPECT_FALSE(Exists("/vol2/1000/g"));
    // This is the one record the step leaves, so it is removed before the next case inserts the
    // same paths again.
    dao::PhotoDao.DeleteById(beside.Id);
  }
}

TEST_F(FileOpsTest, MovesRenameWithinAVolumeAndCopyAcrossKeepingModeAndTime) {
  Mount("/vol1/1000/mnt", "1m");  // same volume by path, another file system
  struct Case {
    std::string name;
    std::string dst;
    bool sameInode;
    uid_t owner;
    bool moveOnly;  // MoveOnlyFile; else moveFileCrossDevice
  };
  // In the third case both paths are below /vol1 but the target is a separate mount, so a rename
  // fails with EXDEV and the move has to fall back to a copy. The last case calls a step that
  // takes no user id, so the file stays with root.
  const std::vector<Case> cases = {
      {"rename", "/vol1/1000/sub/m.jpg", true, kAlice, true},
      {"other volume", "/vol2/1000/sub/m.jpg", false, kAlice, true},
      {"rename failing with EXDEV", "/vol1/1000/mnt/m.jpg", false, kAlice, true},
      {"removable drive", "/vol00/usb1/m.jpg", false, kRoot, true},
      {"cross-device step alone", "/vol2/1000/alone/m.jpg", false, kRoot, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = "/vol1/1000/m.jpg";
    MakeFile(src, "moved", 0640);
    ASSERT_EQ(0, ::chown(src.c_str(), 1001, 1001));
    // A rename keeps the inode while a copy makes a new file, so this number shows later which way
    // the move went.
    ino_t inode = StatOf(src).st_ino;
    // Only the cross-device step gets its folder made here. For MoveOnlyFile the missing folders
    // are left to the step itself.
    if (!c.moveOnly) fs::create_directories(fs::path(c.dst).parent_path());

    auto st = c.moveOnly ? service::MoveOnlyFile(stop_.get_token(), kAlice, src, c.dst, false)
                         : service::moveFileCrossDevice(stop_.get_token(), src, c.dst);
    ASSERT_TRUE(st) << st.error().Text();

    EXPECT_FALSE(Exists(src));
    EXPECT_EQ("moved", ReadAll(c.dst));
    struct stat moved = StatOf(c.dst);
    EXPECT_EQ(c.sameInode, moved.st_ino == inode);
    EXPECT_EQ(0640u, moved.st_mode & 07777);
    EXPECT_EQ(c.owner, moved.st_uid);
    ExpectMtime(c.dst, kMtime);
    EXPECT_EQ(std::set<std::string>{"m.jpg"}, Entries(fs::path(c.dst).parent_path()));
  }
}

TEST_F(FileOpsTest, AMoveOntoAnExistingTargetWithoutOverwriteChangesNothing) {
  MakeFile("/vol1/1000/m.jpg", "moved");
  MakeFile("/vol2/1000/m.jpg", "kept", 0644, kOtherMtime);
  // A skipped move returns success, so a caller cannot tell from the status whether the file was
  // moved. Here the source is still in place.
  ASSERT_TRUE(service::MoveOnlyFile(stop_.get_token(), kAlice, "/vol1/1000/m.jpg", "/vol2/1000/m.jpg", false));
  EXPECT_EQ("moved", ReadAll("/vol1/1000/m.jpg"));
  EXPECT_EQ("kept", ReadAll("/vol2/1000/m.jpg"));
}

TEST_F(FileOpsTest, CopyDirCopiesTheTreeWithLinksAsLinks) {
  const std::string src = "/vol1/1000/tree";
  MakeFile(src + "/a.jpg", "a", 0600);
  MakeFile(src + "/sub/b.jpg", "b", 0644);
  fs::create_directories(src + "/empty");
  MakeFile("/vol1/1001/private.jpg", "bob's", 0600, kOtherMtime);
  fs::create_symlink("/vol1/1001/private.jpg", src + "/link.jpg");
  // A link to a whole folder. If the copy entered it, private.jpg would land in the new tree as a
  // real file.
  fs::create_directory_symlink("/vol1/1001", src + "/bobs");
  // Folder times come last, because creating an entry in a folder changes that folder's
  // modification time. The empty string stands for the top folder.
  for (const char* dir : {"/sub", "/empty", ""}) SetMtime(src + dir, kMtime);

  auto st = service::CopyDir(stop_.get_token(), kAlice, src, "/vol2/1000/tree", false);
  ASSERT_TRUE(st) << st.error().Text();

  const std::string dst = "/vol2/1000/tree";
  // Times first: listing a folder sets its access time.
  for (const char* path : {"", "/a.jpg", "/sub", "/sub/b.jpg", "/empty"}) ExpectMtime(dst + path, kMtime);
  EXPECT_EQ((std::set<std::string>{"a.jpg", "bobs", "empty", "link.jpg", "sub"}), Entries(dst));
  EXPECT_EQ("a", ReadAll(dst + "/a.jpg"));
  EXPECT_EQ("b", ReadAll(dst + "/sub/b.jpg"));
  EXPECT_EQ(0600u, StatOf(dst + "/a.jpg").st_mode & 07777);
  EXPECT_TRUE(Entries(dst + "/empty").empty());
  // The two links are in this list too. StatOf does not follow them, so it is the owner of the
  // link itself that is compared.
  for (const char* path : {"", "/a.jpg", "/sub", "/sub/b.jpg", "/empty", "/link.jpg", "/bobs"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(kAlice, StatOf(dst + path).st_uid);
  }
  for (const auto& [link, pointee] :
       {std::pair{"/link.jpg", "/vol1/1001/private.jpg"}, std::pair{"/bobs", "/vol1/1001"}}) {
    SCOPED_TRACE(link);
    EXPECT_TRUE(S_ISLNK(StatOf(dst + link).st_mode));
    EXPECT_EQ(pointee, fs::read_symlink(dst + link).string());
  }
  // The links' pointees are as they were.
  EXPECT_EQ(kRoot, StatOf("/vol1/1001/private.jpg").st_uid);
  EXPECT_EQ(kRoot, StatOf("/vol1/1001").st_uid);
  EXPECT_EQ(0600u, StatOf("/vol1/1001/private.jpg").st_mode & 07777);
}

TEST_F(FileOpsTest, CopyDirOntoAnExistingTarget) {
  MakeFile("/vol1/1000/tree/a.jpg", "new");
  struct Case {
    std::string name;
    bool targetIsFile;
    bool overwrite;
    std::string error;
    std::string content;  // of the target's a.jpg
  };
  // An existing folder is merged into, and the overwrite flag then decides for the files inside
  // it. A file at the target is an error with either flag, unlike CopyFile, where a skip onto a
  // folder succeeds.
  const std::vector<Case> cases = {
      {"folder, skip", false, false, "", "old"},
      {"folder, overwrite", false, true, "", "new"},
      {"file", true, true, "/vol2/1000/tree exists but is not a directory", ""},
      {"file, skip", true, false, "/vol2/1000/tree exists but is not a directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/vol2/1000/tree");
    if (c.targetIsFile) {
      MakeFile("/vol2/1000/tree", "file");
    } else {
      MakeFile("/vol2/1000/tree/a.jpg", "old");
    }
    auto st = service::CopyDir(stop_.get_token(), kAlice, "/vol1/1000/tree", "/vol2/1000/tree", c.overwrite);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(c.content, ReadAll("/vol2/1000/tree/a.jpg"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(c.error, st.error().Text());
      EXPECT_EQ("file", ReadAll("/vol2/1000/tree"));
    }
  }
}

TEST_F(FileOpsTest, CopyDirRefusesATargetThatLeadsBackIntoTheSource) {
  MakeFile("/vol1/1000/loop/sub/a.jpg", "a");
  // As text, /vol1/1000/into/loop is not below the source. Through the link it is
  // /vol1/1000/loop/sub/loop, so only the resolved path shows that the copy would run into itself.
  fs::create_directory_symlink("/vol1/1000/loop/sub", "/vol1/1000/into");
  auto st = service::CopyDir(stop_.get_token(), kAlice, "/vol1/1000/loop", "/vol1/1000/into/loop", true);
  ASSERT_FALSE(st);
  ASSERT_NE(nullptr, st.error().Biz());
  EXPECT_EQ(4022, st.error().Biz()->Code);
  // Entries throws on a missing folder, so this line also expects the target folder to exist by
  // the time the copy is refused. Nothing may have been copied into it.
  EXPECT_TRUE(Entries("/vol1/1000/loop/sub/loop").empty());
}

TEST_F(FileOpsTest, RemoveEmptyDirsKeepsFoldersThatStillHoldItems) {
  const std::string dir = "/vol1/1000/moved";
  fs::create_directories(dir + "/a");
  fs::create_directories(dir + "/c/d/e");
  MakeFile(dir + "/b/failed.jpg", "left behind");
  fs::create_directories("/vol1/1000/elsewhere");
  fs::create_directories(dir + "/f");
  fs::create_directory_symlink("/vol1/1000/elsewhere", dir + "/f/link");

  // Success does not mean that the folder is gone: here it stays because b and f still hold
  // something. The chain c/d/e can go only from the deepest folder up, as each parent is empty
  // only once its child is removed.
  ASSERT_TRUE(service::removeEmptyDirs(dir));

  EXPECT_EQ((std::set<std::string>{"b", "f"}), Entries(dir));
  EXPECT_EQ(std::set<std::string>{"failed.jpg"}, Entries(dir + "/b"));
  // The link counts as an item, so its folder is kept although it holds no regular file.
  EXPECT_EQ(std::set<std::string>{"link"}, Entries(dir + "/f"));
  EXPECT_TRUE(fs::is_directory("/vol1/1000/elsewhere"));  // a link is not entered

  fs::remove_all(dir + "/b");
  fs::remove_all(dir + "/f");
  ASSERT_TRUE(service::removeEmptyDirs(dir));
  EXPECT_FALSE(Exists(dir));

  // The folder went away in the last call, so a repeated call is an error and not a silent
  // success.
  auto st = service::removeEmptyDirs(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      "failed to read directory /vol1/1000/moved: open /vol1/1000/moved: "
      "no such file or directory",
      st.error().Text());
  EXPECT_EQ(ENOENT, ErrnoOf(st));
}

TEST_F(FileOpsTest, MoveEmptyDirMakesTheTargetAndRemovesWhatWasEmptied) {
  fs::create_directories("/vol1/1000/src/empty/deeper");
  MakeFile("/vol1/1000/src/kept/failed.jpg", "x");
  ASSERT_TRUE(service::MoveEmptyDir(kAlice, "/vol1/1000/src", "/vol2/1000/dst/src"));
  EXPECT_EQ(kAlice, StatOf("/vol2/1000/dst/src").st_uid);
  EXPECT_EQ(kAlice, StatOf("/vol2/1000/dst").st_uid);
  // No file is moved by this step. The empty folders go, while kept and the source above it stay
  // because failed.jpg is still there.
  EXPECT_EQ(std::set<std::string>{"kept"}, Entries("/vol1/1000/src"));

  MakeFile("/vol1/1000/plain", "x");
  auto st = service::MoveEmptyDir(kAlice, "/vol1/1000/plain", "/vol2/1000/plain");
  ASSERT_FALSE(st);
  EXPECT_EQ("source path is not a directory", st.error().Text());
  // The source is checked before the target is made, so a refused call leaves no folder behind.
  EXPECT_FALSE(Exists("/vol2/1000/plain"));

  ASSERT_TRUE(service::MoveEmptyDir(kAlice, "/vol1/1000/src/kept", "/vol00/usb1/kept"));
  EXPECT_EQ(kRoot, StatOf("/vol00/usb1/kept").st_uid);
}

TEST_F(FileOpsTest, MoveFileAndUpdatePhotoMovesTheRecordAndDropsTheReplacedOne) {
  struct Case {
    std::string name;
    std::string dst;
    bool overwrite;
    bool moves;
    bool replacedFirst;  // the replaced photo has the lower id
  };
  // Two cases differ only in which photo was inserted first, so the outcome must not depend on the
  // order of the ids. In the skip case both files, both records and both user photos have to stay.
  const std::vector<Case> cases = {
      {"same volume, overwrite", "/vol1/1000/to/p.jpg", true, true, false},
      {"other volume, overwrite", "/vol2/1000/to/p.jpg", true, true, false},
      {"replaced photo with the lower id", "/vol2/1000/to/p.jpg", true, true, true},
      {"skip", "/vol2/1000/to/p.jpg", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = "/vol1/1000/from/p.jpg";
    MakeFile(src, "moved photo");
    MakeFile(c.dst, "replaced photo");
    entity::Photo replaced;
    // Insertion order sets the ids: inserting the replaced photo here gives it the lower one, and
    // inserting it after the moved photo gives it the higher one.
    if (c.replacedFirst) replaced = InsertPhoto(c.dst, "photo", "", 0);
    entity::Photo moved = InsertPhoto(src, "photo", "", 0);
    if (!c.replacedFirst) replaced = InsertPhoto(c.dst, "photo", "", 0);
    entity::UserPhoto movedEntry = NewEntry(1, moved.Id);
    entity::UserPhoto replacedEntry = NewEntry(2, replaced.Id);

    auto st = service::MoveFileAndUpdatePhoto(stop_.get_token(), kAlice, moved.Id, src, c.dst, c.overwrite);
    ASSERT_TRUE(st) << st.error().Text();
    // A count of 0 means that no lock on either photo is still held or waited for after the call,
    // whether the move took place or was skipped.
    EXPECT_EQ(0, locks::RefCountForTest("photo:" + std::to_string(moved.Id)));
    EXPECT_EQ(0, locks::RefCountForTest("photo:" + std::to_string(replaced.Id)));

    entity::Photo row = Row(moved.Id);
    if (c.moves) {
      // The path, the folder and the file name are stored separately, so a move has to update all
      // of them together.
      EXPECT_EQ(c.dst, row.FilePath);
      EXPECT_EQ(fs::path(c.dst).parent_path().string(), row.FileDir);
      EXPECT_EQ("p.jpg", row.FileName);
      EXPECT_FALSE(dao::PhotoDao.SelectById(replaced.Id).has_value());
      // The moved photo keeps its id and so its user photo; the replaced
      // one's went with its record.
      EXPECT_EQ(std::vector<int64_t>{movedEntry.Id}, EntryIds());
      EXPECT_EQ("moved photo", ReadAll(c.dst));
      EXPECT_FALSE(Exists(src));
      EXPECT_EQ(kAlice, StatOf(c.dst).st_uid);
    } else {
      EXPECT_EQ(src, row.FilePath);
      EXPECT_EQ(c.dst, Row(replaced.Id).FilePath);
      EXPECT_EQ("moved photo", ReadAll(src));
      EXPECT_EQ("replaced photo", ReadAll(c.dst));
      EXPECT_EQ((std::vector<int64_t>{movedEntry.Id, replacedEntry.Id}), EntryIds());
    }
    // Rows and folders are cleared so that the next case can use the same paths. After a real move
    // the replaced record is already gone, and its deletion here matters only for the skip case.
    dao::PhotoDao.DeleteById(moved.Id);
    dao::PhotoDao.DeleteById(replaced.Id);
    Sql("DELETE FROM user_photo");
    fs::remove_all("/vol1/1000/from");
    fs::remove_all(fs::path(c.dst).parent_path());
  }
}

}  // namespace
}  // namespace file_ops_test

/*
 * Tests the file helpers against real files in a temporary folder: extensions, times, sizes,
 * copying, moving, folder creation, temporary copies, free names and folder walks. A base fixture
 * supplies the folder; one derived fixture also redirects TMPDIR, and another records what a walk
 * visits. Failures are provoked with real conditions, such as missing paths, files in place of
 * folders, a full device or looping links, and the exact error text is often compared. Several
 * tests change state of the whole process, such as the umask, TMPDIR or captured stderr, and put
 * it back before they end. The one limit that is not put back is set in a child process.
 */
#include "core/util/fileutil/fileutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/file_size.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fileutil {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& content) {
  // Existing content is dropped, so a test can reuse a path for several rounds.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A fatal assertion in a helper leaves only the helper. The calling test goes on, already marked
  // as failed.
  ASSERT_TRUE(out.good()) << path;
}

using testproc::ReadFile;

// Bytes that differ from position to position, so a shifted or partial copy shows.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  // The term i * 7 alone repeats after 256 bytes. Adding i / 251 changes the sequence from one
  // stretch to the next, so a block displaced by 256 or 4096 bytes no longer matches.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

// Gives each test its own folder and builds paths below it.
class FileTest : public testing::Test {
 protected:
  // Joins with a slash, so the argument is given without a leading one.
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

  // Must stay above dir_: members are initialised in order of declaration, and dir_ reads the path
  // from this one.
  testproc::TempDir tmp_{"fileutil-test-"};
  std::string dir_ = tmp_.path();
};

TEST(ExtensionTest, TextAfterTheLastDotOfTheWholePath) {
  struct Case {
    const char* path;
    const char* type;    // GetExtendType
    const char* extend;  // GetFileExtend
  };
  // Both functions cut after the last dot, even when it stands in a folder name: /vol1/a.b/file
  // gives "b/file". They differ only in case, "jpg" against "JPG". Without a dot, or with nothing
  // behind it, the result is empty, and a leading dot counts like any other.
  const Case cases[] = {
      {"/vol1/1000/Photos/IMG_1.JPG", "jpg", "JPG"},
      {"/vol1/a.b/file", "b/file", "b/file"},
      {"/vol1/1000/README", "", ""},
      {"/vol1/1000/name.", "", ""},
      {"clip.tar.GZ", "gz", "GZ"},
      {".hidden", "hidden", "hidden"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetExtendType(c.path), c.type) << c.path;
    EXPECT_EQ(GetFileExtend(c.path), c.extend) << c.path;
  }
}

TEST(PathTest, HashIsOfThePathTextAndLibraryFoldersAreRecognised) {
  // The MD5 of empty input. Neither hashed path is created by the test, so the text alone is
  // hashed.
  EXPECT_EQ(GetFilePathHash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetFilePathHash("/vol1/1000/Photos/a.jpg"), "bfa7f651ec52cdba4c91debd4971437f");

  EXPECT_TRUE(IsApplePhotosLibraryDir("/vol1/1000/Lib.photoslibrary/resources/derivatives/a.jpg"));
  EXPECT_FALSE(IsApplePhotosLibraryDir("/vol1/1000/Lib.photoslibrary/originals/a.jpg"));
  // The folder name alone is not enough; something must follow below resources.
  EXPECT_FALSE(IsApplePhotosLibraryDir("/vol1/1000/Lib.photoslibrary/resources"));
  EXPECT_TRUE(IsApplePhotosLibraryOriginalDir("/vol1/1000/Lib.photoslibrary/originals/0/a.heic"));
  // A folder called just photoslibrary, without the dot and a name before it, is not a library.
  EXPECT_FALSE(IsApplePhotosLibraryOriginalDir("/vol1/1000/photoslibrary/originals/a.heic"));
}

TEST_F(FileTest, ModTimeInMillisecondsOrZero) {
  WriteFile(P("a.jpg"), "x");
  struct Case {
    const char* what;
    timespec mtime;
    int64_t want;
  };
  // Seconds and nanoseconds become whole milliseconds: 1700000000 s and 123456789 ns give
  // 1700000000123. Times before 1970 become 0, so 0 can mean a missing file, the epoch or an
  // earlier time.
  const Case cases[] = {
      {"ordinary", {1700000000, 123456789}, 1700000000123},
      {"the epoch itself", {0, 0}, 0},
      {"just after the epoch", {0, 2000000}, 2},
      {"before 1970", {-10, 0}, 0},
  };
  for (const Case& c : cases) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, P("a.jpg").c_str(), times, 0), 0) << c.what;
    EXPECT_EQ(GetFileModTime(P("a.jpg")), c.want) << c.what;
  }
  fs::create_symlink(P("a.jpg"), P("link.jpg"));
  // The link gets a time of its own, 5 seconds after the epoch. Reading the link instead of its
  // target would give 5000.
  timespec linkTimes[2] = {{5, 0}, {5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("link.jpg").c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);
  timespec fileTimes[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("a.jpg").c_str(), fileTimes, 0), 0);
  EXPECT_EQ(GetFileModTime(P("link.jpg")), 1600000000000) << "the link is followed";
  EXPECT_EQ(GetFileModTime(P("missing.jpg")), 0);
}

TEST_F(FileTest, FileSizeFollowsLinksAndReportsStatErrors) {
  WriteFile(P("a.jpg"), "12345");
  fs::create_symlink(P("a.jpg"), P("link.jpg"));
  EXPECT_EQ(common::GetFileSize(P("a.jpg")).value(), 5);
  EXPECT_EQ(common::GetFileSize(P("link.jpg")).value(), 5);
  auto missing = common::GetFileSize(P("missing.jpg"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "stat " + P("missing.jpg") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  // A path that goes through a regular file fails with "not a directory", which must not be taken
  // for a missing file.
  auto notDir = common::GetFileSize(P("a.jpg/x"));
  ASSERT_FALSE(notDir);
  EXPECT_FALSE(IsNotExist(notDir.error())) << notDir.error().Text();
}

TEST(PathErrorTest, ErrnoOfReadsTheErrnoThroughWrapping) {
  const hubmodel::Error full = PathError("write", "/vol2/a", ENOSPC);
  struct Case {
    const char* what;
    hubmodel::Error err;
    int want;
  };
  // The number is found through one level of wrapping, with or without a text of its own. The last
  // case has the wording of ENOSPC but carries no number, so the answer is 0: the text is not
  // interpreted.
  const std::vector<Case> cases = {
      {"path error", full, ENOSPC},
      {"wrapped", hubmodel::Error::Wrap(full, "copy"), ENOSPC},
      {"wrapped with its own text", hubmodel::Error::Wrapped("quota", PathError("write", "/a", EDQUOT)), EDQUOT},
      {"missing", PathError("open", "/a", ENOENT), ENOENT},
      {"plain error", hubmodel::Error("no space left on device"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrnoOf(c.err), c.want) << c.what;
    EXPECT_EQ(IsNotExist(c.err), c.want == ENOENT) << c.what;
  }
}

TEST_F(FileTest, CopyFileReplacesOrCreatesTheDestination) {
  const std::string big = Pattern(200000, 'a');  // several copy buffers
  WriteFile(P("src"), big);
  // Longer than the source, so bytes left over from the old content would show.
  WriteFile(P("longer"), std::string(300000, 'z'));
  ASSERT_TRUE(CopyFile(P("src"), P("longer")));
  EXPECT_EQ(ReadFile(P("longer")), big) << "an existing destination is truncated first";
  ASSERT_TRUE(CopyFile(P("src"), P("new")));
  EXPECT_EQ(ReadFile(P("new")), big);
  // The umask belongs to the whole process. It is fixed to get a predictable mode and restored
  // right after the call.
  const mode_t old = umask(022);
  ASSERT_TRUE(CopyFile(P("src"), P("masked")));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(P("masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto missing = CopyFile(P("nope"), P("out"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + P("nope") + ": no such file or directory");
  // This holds because the source is opened before the destination is created.
  EXPECT_FALSE(fs::exists(P("out"))) << "nothing is made when the source cannot be read";
  auto noDir = CopyFile(P("src"), P("no/such/dir/out"));
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Text(), "open " + P("no/such/dir/out") + ": no such file or directory");
}

TEST_F(FileTest, RemoveLogsWhatHappened) {
  WriteFile(P("a.jpg"), "x");
  // The log goes to stderr. Both calls run inside one capture, and the assertions come after it
  // ends, so that a failed one cannot leave the capture open.
  testing::internal::CaptureStderr();
  auto ok = Remove(P("a.jpg"), "tester");
  // The second removal finds no file. It is logged and also returned as an error, which lets the
  // caller decide whether a missing file matters.
  auto missing = Remove(P("a.jpg"), "tester");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(fs::exists(P("a.jpg")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_NE(log.find("level=info msg=\"tester removed file: " + P("a.jpg") + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("tester failed to remove file: " + P("a.jpg") + ", remove " + P("a.jpg") +
                     ": no such file or directory"),
            std::string::npos)
      << log;
}

TEST_F(FileTest, MoveRenames) {
  WriteFile(P("a.jpg"), "content");
  ASSERT_TRUE(Move(P("a.jpg"), P("b.jpg")));
  EXPECT_EQ(ReadFile(P("b.jpg")), "content");
  EXPECT_FALSE(fs::exists(P("a.jpg")));
  auto missing = Move(P("a.jpg"), P("c.jpg"));
  ASSERT_FALSE(missing);
  // A rename error names both paths, unlike the errors for a single file.
  EXPECT_EQ(missing.error().Text(), "rename " + P("a.jpg") + " " + P("c.jpg") + ": no such file or directory");
}

TEST_F(FileTest, CreateDirIfNotExistMakesTheParentChain) {
  // With a umask of 022 the mode checked below does not depend on the environment in which the
  // tests run.
  const mode_t old = umask(022);
  // The last part of the path is taken as a file name, so three folders are made and file.jpg is
  // not.
  auto made = CreateDirIfNotExist(P("a/b/c/file.jpg"));
  umask(old);
  ASSERT_TRUE(made) << made.error().Text();
  struct stat st;
  ASSERT_EQ(stat(P("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(P("a/b/c/file.jpg"))) << "only the folder is made";
  EXPECT_TRUE(CreateDirIfNotExist(P("a/b/c/other.jpg"))) << "an existing folder is fine";

  // A regular file where a folder is needed must be an error and must not be replaced.
  WriteFile(P("plain"), "x");
  auto blocked = CreateDirIfNotExist(P("plain/sub/file.jpg"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Text().find("not a directory"), std::string::npos) << blocked.error().Text();
}

// Unlike CreateDirIfNotExist, this function takes the path of the folder itself, and the last part
// is created too.
TEST_F(FileTest, MkdirAllGivesEveryNewFolderTheMode) {
  ASSERT_EQ(mkdir(P("home").c_str(), 0755), 0);
  const mode_t old = umask(022);
  auto made = MkdirAll(P("home/a/b"), 0700);
  umask(old);
  ASSERT_TRUE(made) << made.error().Text();
  // The folder in between is checked as well, since it could easily end up with a default mode
  // instead of 0700.
  for (const char* dir : {"home/a", "home/a/b"}) {
    struct stat st;
    ASSERT_EQ(stat(P(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  struct stat home;
  ASSERT_EQ(stat(P("home").c_str(), &home), 0);
  EXPECT_EQ(home.st_mode & 0777, 0755u) << "an existing folder keeps its mode";
  // Repeating the call on an existing folder succeeds.
  EXPECT_TRUE(MkdirAll(P("home/a/b"), 0700));
  WriteFile(P("home/f"), "x");
  auto blocked = MkdirAll(P("home/f/g"), 0700);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Text().find("not a directory"), std::string::npos) << blocked.error().Text();
}

TEST_F(FileTest, MkdirAllAsParentGivesEachNewFolderItsParentsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "owners can be given only as root";
  ASSERT_EQ(mkdir(P("user").c_str(), 0755), 0);
  // These ids differ from root's, so an owner that was taken over can be told from one that was
  // simply left alone.
  ASSERT_EQ(lchown(P("user").c_str(), 1234, 2345), 0);
  ASSERT_EQ(mkdir(P("user/kept").c_str(), 0755), 0);  // root's, as made by someone else
  // A link where a folder is wanted is entered, never given away.
  ASSERT_EQ(mkdir(P("elsewhere").c_str(), 0755), 0);
  fs::create_symlink(P("elsewhere"), P("user/linked"));

  // The owner comes from the direct parent, step by step: user gives it to a, a to b, and b to c.
  // The lists for the other two cases are empty, because the new folder there lies in a folder
  // owned by root.
  struct Case {
    const char* dir;
    std::vector<const char*> made;  // each owned 1234:2345 afterwards
  } cases[] = {
      {"user/a/b/c", {"user/a", "user/a/b", "user/a/b/c"}},
      {"user/kept/d", {}},
      {"user/linked/e", {}},
  };
  for (const Case& c : cases) {
    auto made = MkdirAllAsParent(P(c.dir), 0755);
    ASSERT_TRUE(made) << c.dir << ": " << made.error().Text();
    ASSERT_TRUE(fs::is_directory(P(c.dir))) << c.dir;
    for (const char* dir : c.made) {
      struct stat st;
      // lstat looks at the entry itself and would show a link's own owner instead of its target's.
      ASSERT_EQ(lstat(P(dir).c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_uid, 1234u) << dir;
      EXPECT_EQ(st.st_gid, 2345u) << dir;
    }
  }
  // Below a folder of another owner the new one takes that owner instead.
  struct stat st;
  ASSERT_EQ(lstat(P("user/kept/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "made in root's folder";
  ASSERT_EQ(lstat(P("user/kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "an existing folder keeps its owner";
  ASSERT_EQ(lstat(P("user/linked").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the link itself is untouched";
  ASSERT_EQ(lstat(P("elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "what the link names keeps its owner";

  // The upload placement makes its folders the same way.
  auto name = GetNewNameIfPresent(P("user/Photos/PhotoLibrary/2024/1/a.jpg"));
  ASSERT_TRUE(name) << name.error().Text();
  for (const char* dir : {"user/Photos", "user/Photos/PhotoLibrary", "user/Photos/PhotoLibrary/2024",
                          "user/Photos/PhotoLibrary/2024/1"}) {
    ASSERT_EQ(lstat(P(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_uid, 1234u) << dir;
    EXPECT_EQ(st.st_gid, 2345u) << dir;
  }

  WriteFile(P("user/f"), "x");
  auto blocked = MkdirAllAsParent(P("user/f/g"), 0755);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Text().find("not a directory"), std::string::npos) << blocked.error().Text();
}

// ---- temporary copies and write-back ----

class TempCopyTest : public FileTest {
 protected:
  // Points TMPDIR at a folder inside the test folder, so that the temporary files of the code
  // under test can be counted and disappear with the test.
  void SetUp() override {
    FileTest::SetUp();
    const char* old = std::getenv("TMPDIR");
    // getenv returns a pointer into the environment, which setenv may change, so the value is
    // copied.
    if (old != nullptr) savedTmp_ = old;
    ASSERT_EQ(mkdir(P("tmp").c_str(), 0700), 0);
    setenv("TMPDIR", P("tmp").c_str(), 1);
  }
  void TearDown() override {
    // An unset variable is restored as unset and not as an empty text, which is why the saved
    // value is optional.
    if (savedTmp_) {
      setenv("TMPDIR", savedTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    FileTest::TearDown();
  }
  // Lists what is left in the temporary folder; an empty result shows that a failed copy has
  // cleaned up.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(P("tmp"))) names.push_back(e.path().filename().string());
    return names;
  }
  std::optional<std::string> savedTmp_;
};

TEST_F(TempCopyTest, CopyToTempFileMakesAPrivateCopy) {
  const std::string content = Pattern(100000, 'q');
  WriteFile(P("photo.jpg"), content);
  auto first = CopyToTempFile(P("photo.jpg"));
  // The same source is copied twice without deleting the first copy, so the names must differ or
  // one copy would overwrite the other.
  auto second = CopyToTempFile(P("photo.jpg"));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(*first, *second);
  for (const std::string& path : {*first, *second}) {
    EXPECT_TRUE(std::regex_match(path, std::regex(P("tmp") + "/tempfile-[0-9]+\\.tmp"))) << path;
    EXPECT_EQ(ReadFile(path), content);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Readable and writable by the owner only, whatever the mode of the source.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(TempCopyTest, CopyToTempFileFailures) {
  auto missing = CopyToTempFile(P("nope.jpg"));
  ASSERT_FALSE(missing);
  // The text in front of the system error tells which step failed: opening the source here,
  // copying or creating the temporary file below.
  EXPECT_EQ(missing.error().Text(), "无法打开源文件: open " + P("nope.jpg") + ": no such file or directory");

  // A folder opens for reading but cannot be read: the copy itself fails,
  // and the partial temporary file goes.
  ASSERT_EQ(mkdir(P("folder").c_str(), 0755), 0);
  auto unreadable = CopyToTempFile(P("folder"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(), "复制文件内容失败: read " + P("folder") + ": is a directory");
  EXPECT_TRUE(TempFiles().empty());

  WriteFile(P("photo.jpg"), "x");
  // The source has to exist at this point, otherwise the call would fail earlier, at opening it.
  // TearDown restores the variable.
  setenv("TMPDIR", P("gone").c_str(), 1);
  auto noTmp = CopyToTempFile(P("photo.jpg"));
  ASSERT_FALSE(noTmp);
  // The number in the file name is not known in advance, so only the text before and after it is
  // compared.
  EXPECT_TRUE(noTmp.error().Text().starts_with("无法创建临时文件: open " + P("gone") + "/tempfile-"))
      << noTmp.error().Text();
  EXPECT_TRUE(noTmp.error().Text().ends_with(".tmp: no such file or directory")) << noTmp.error().Text();
}

TEST_F(TempCopyTest, OverwriteKeepsTheFileItselfAndTheTemporaryCopy) {
  struct Case {
    const char* what;
    std::string before, after;
  };
  // Going from long to short content shows whether the old tail is cut off, and the reverse
  // whether the file grows. An empty edit must leave an empty file.
  const Case cases[] = {
      {"shorter", Pattern(150000, 'a'), Pattern(1000, 'b')},
      {"longer", Pattern(1000, 'c'), Pattern(150000, 'd')},
      {"empty", Pattern(1000, 'e'), ""},
  };
  for (const Case& c : cases) {
    WriteFile(P("src.jpg"), c.before);
    ASSERT_EQ(chmod(P("src.jpg").c_str(), 0640), 0);
    ASSERT_EQ(chown(P("src.jpg").c_str(), 1234, 4321), 0);
    // The second name shares the file's inode. Replacing the file by a rename would leave this
    // name with the old content, so it reveals whether the write goes into the existing file.
    ASSERT_EQ(link(P("src.jpg").c_str(), P("hard.jpg").c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(P("src.jpg").c_str(), &before), 0);
    WriteFile(P("edited.tmp"), c.after);

    auto r = OverwriteSourceFile(P("src.jpg"), P("edited.tmp"));
    ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
    EXPECT_EQ(ReadFile(P("src.jpg")), c.after) << c.what;
    EXPECT_EQ(ReadFile(P("hard.jpg")), c.after) << c.what << ": the hard link sees the new content";
    struct stat after;
    ASSERT_EQ(stat(P("src.jpg").c_str(), &after), 0);
    // The same inode, mode and owner mean that the content was changed in place.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    EXPECT_EQ(after.st_uid, 1234u) << c.what;
    EXPECT_EQ(after.st_gid, 4321u) << c.what;
    EXPECT_EQ(ReadFile(P("edited.tmp")), c.after) << c.what << ": the temporary copy is the caller's to delete";
    // The next round creates this name again, and link fails if it already exists.
    fs::remove(P("hard.jpg"));
  }
}

TEST_F(TempCopyTest, OverwriteFailuresBeforeWriting) {
  WriteFile(P("src.jpg"), "original");
  // The edited copy is opened before the source is touched, so a missing copy leaves the source
  // unchanged.
  auto noTmp = OverwriteSourceFile(P("src.jpg"), P("missing.tmp"));
  ASSERT_FALSE(noTmp);
  EXPECT_EQ(noTmp.error().Text(), "无法打开临时文件进行读取: open " + P("missing.tmp") + ": no such file or directory");
  EXPECT_EQ(ReadFile(P("src.jpg")), "original");

  WriteFile(P("edited.tmp"), "edited");
  // A folder cannot be opened for writing, not even by root, which makes the second open fail
  // reliably.
  ASSERT_EQ(mkdir(P("folder.jpg").c_str(), 0755), 0);
  auto noSrc = OverwriteSourceFile(P("folder.jpg"), P("edited.tmp"));
  ASSERT_FALSE(noSrc);
  // From this step on the error also names the edited copy, so that the user's changes can still
  // be found.
  EXPECT_EQ(noSrc.error().Text(), "无法重新打开源文件进行写入: open " + P("folder.jpg") +
                                      ": is a directory (edited copy kept at " + P("edited.tmp") + ")");
  EXPECT_EQ(ReadFile(P("edited.tmp")), "edited");
}

TEST_F(TempCopyTest, OverwriteFailingMidCopyKeepsAndNamesTheEditedCopy) {
  const std::string edited = Pattern(100000, 'e');
  WriteFile(P("edited.tmp"), edited);
  WriteFile(P("src.jpg"), "original");

  // The full device refuses every write.
  auto full = OverwriteSourceFile("/dev/full", P("edited.tmp"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "将临时文件内容写回源文件失败: write /dev/full: no space left on device (edited copy kept at " +
                                     P("edited.tmp") + ")");
  EXPECT_EQ(ReadFile(P("edited.tmp")), edited);

  // A file-size limit stops the copy after 4 KiB of the real file. The limit
  // applies to the whole process, so a child takes it.
  int fds[2];
  // The pipe carries the error text back, because the child's memory is separate from the parent's
  // after fork.
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // By default a write beyond the limit kills the process with this signal. When it is ignored,
    // the write fails with EFBIG and the code under test can report it.
    signal(SIGXFSZ, SIG_IGN);
    // The limit applies to regular files, so sending the message through the pipe below is not
    // affected.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto r = OverwriteSourceFile(P("src.jpg"), P("edited.tmp"));
    std::string text = r ? "" : r.error().Text();
    ssize_t n = write(fds[1], text.data(), text.size());
    // _exit skips destructors and exit handlers; the child must neither delete the temporary
    // folder the parent still uses nor go on with the test run. Status 0 means that the write-back
    // failed as intended and the text was sent in full.
    _exit(n == static_cast<ssize_t>(text.size()) && !r ? 0 : 1);
  }
  // The parent has to close its write end, otherwise the read loop would not see the end of the
  // data after the child exits.
  close(fds[1]);
  std::string text;
  char buf[512];
  // Reads until the pipe is empty and closed, and only then waits for the child.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write-back did not fail: " << text;
  EXPECT_EQ(text, "将临时文件内容写回源文件失败: write " + P("src.jpg") + ": file too large (edited copy kept at " +
                      P("edited.tmp") + ")");
  EXPECT_EQ(ReadFile(P("edited.tmp")), edited) << "the only whole copy survives";
  // The original 8 bytes are gone and the first 4096 bytes of the edit are in place, so after such
  // a failure the source is no longer usable and the edited copy must be kept.
  EXPECT_EQ(ReadFile(P("src.jpg")), edited.substr(0, 4096)) << "the source is partly written";
}

// ---- free names ----

TEST_F(FileTest, NewNameIfPresent) {
  // Each case runs in a folder of its own.
  struct Case {
    const char* what;
    std::vector<std::string> existing;  // files made first
    std::string wanted;
    std::string want;  // empty: a UUID name, checked below
  };
  // Holds a.jpg and a_1.jpg to a_99.jpg, which uses up all numbered names and forces the fallback
  // to a UUID.
  std::vector<std::string> all99{"a.jpg"};
  for (int n = 1; n <= 99; ++n) all99.push_back("a_" + std::to_string(n) + ".jpg");
  // The lowest free number is taken, so with pig.jpg and pig_2.jpg present the answer is
  // pig_1.jpg. The number goes before the last dot of the file name, as in a.tar_1.gz, and a dot
  // in the folder name is not considered.
  const Case cases[] = {
      {"free", {}, "x/new.jpg", "x/new.jpg"},
      {"parent made", {}, "x/deep/er/new.jpg", "x/deep/er/new.jpg"},
      {"next number", {"x/pig.jpg", "x/pig_1.jpg"}, "x/pig.jpg", "x/pig_2.jpg"},
      {"gap is used", {"x/pig.jpg", "x/pig_2.jpg"}, "x/pig.jpg", "x/pig_1.jpg"},
      {"no extension", {"x/README"}, "x/README", "x/README_1"},
      {"extension case kept", {"x/Pic.JPG"}, "x/Pic.JPG", "x/Pic_1.JPG"},
      {"dotted folder", {"x.d/README"}, "x.d/README", "x.d/README_1"},
      {"two dots", {"x/a.tar.gz"}, "x/a.tar.gz", "x/a.tar_1.gz"},
      {"all numbers taken", all99, "a.jpg", ""},
  };
  for (const Case& c : cases) {
    // The position in the table, found by subtracting addresses, gives each case a separate root.
    const std::string root = P(std::string("case") + std::to_string(&c - cases));
    for (const std::string& e : c.existing) {
      fs::create_directories(fs::path(root + "/" + e).parent_path());
      WriteFile(root + "/" + e, "x");
    }
    testing::internal::CaptureStderr();
    auto got = GetNewNameIfPresent(root + "/" + c.wanted);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    if (c.want.empty()) {
      // The group that starts with 4 marks a random UUID, version 4. The original stem and
      // extension are kept around it.
      EXPECT_TRUE(std::regex_match(*got, std::regex(root + "/a_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-"
                                                           "[0-9a-f]{12}\\.jpg")))
          << c.what << ": " << *got;
      EXPECT_NE(log.find("file " + root + "/a_99.jpg already exist"), std::string::npos) << log;
    } else {
      EXPECT_EQ(*got, root + "/" + c.want) << c.what;
    }
    // Only a name is returned. Until the caller creates the file, a second call could return the
    // same name. symlink_status also notices a dangling link, which exists alone would report as
    // missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(*got))) << c.what << ": nothing is reserved";
    EXPECT_TRUE(fs::is_directory(fs::path(*got).parent_path())) << c.what;
  }
}

TEST_F(FileTest, NewNameTreatsLinksAsTakenAndLogsEachTakenNumber) {
  WriteFile(P("b.jpg"), "x");
  fs::create_symlink(P("nowhere"), P("b_1.jpg"));  // dangling, still a taken name
  testing::internal::CaptureStderr();
  auto got = GetNewNameIfPresent(P("b.jpg"));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, P("b_2.jpg"));
  // Each numbered name that is skipped leaves a line at error level, although the call as a whole
  // succeeds.
  EXPECT_NE(log.find("level=error msg=\"file " + P("b_1.jpg") + " already exist\""), std::string::npos) << log;

  // When the parent folder cannot be made, the caller gets the error instead of a name.
  WriteFile(P("plain"), "x");
  auto blocked = GetNewNameIfPresent(P("plain/sub/c.jpg"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Text().find("not a directory"), std::string::npos) << blocked.error().Text();
}

// ---- walking ----

struct Visit {
  // One call of the walk function, in the form the tests compare.
  std::string path;
  bool hasInfo;
  // Empty if the walk passed no error.
  std::string err;
};

class WalkTest : public FileTest {
 protected:
  // Walks with a function that records every call and answers `answer`; a
  // walk that runs away (links followed round and round) is stopped.
  hubmodel::Status Run(const std::string& root,
                       std::function<hubmodel::Status(const std::string&)> answer = nullptr) {
    // Cleared on each run, so one test can walk several times.
    visits_.clear();
    return Walk(root, [&](const std::string& path, const struct stat* info, const hubmodel::Error* err) {
      // Recorded before the answer is given, so a path at which the function stops the walk is
      // part of the list too.
      visits_.push_back({path, info != nullptr, err ? err->Text() : ""});
      if (visits_.size() > 1000) return hubmodel::Status(hubmodel::Fail(hubmodel::Error("runaway walk")));
      return answer ? answer(path) : hubmodel::Status{};
    });
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    // Cuts off the temporary folder, whose name differs between runs, and leaves paths such as
    // /r/a.
    for (const Visit& v : visits_) paths.push_back(v.path.substr(dir_.size()));
    return paths;
  }
  std::vector<Visit> visits_;
};

TEST_F(WalkTest, VisitsEveryPathInNameOrderParentsFirst) {
  fs::create_directories(P("r/a/inner"));
  fs::create_directories(P("r/c"));
  WriteFile(P("r/b.txt"), "12345");
  WriteFile(P("r/a/x.jpg"), "x");
  WriteFile(P("r/a/inner/y.jpg"), "y");
  // Names are compared by byte value, so B (0x42) comes before a (0x61).
  WriteFile(P("r/B.txt"), "upper case sorts first");

  std::vector<std::pair<std::string, off_t>> sizes;
  auto r = Walk(P("r"), [&](const std::string& path, const struct stat* info, const hubmodel::Error* err) {
    EXPECT_EQ(err, nullptr) << path;
    EXPECT_NE(info, nullptr) << path;
    // Sizes are taken from regular files only, since the size of a folder depends on the file
    // system.
    if (info != nullptr && S_ISREG(info->st_mode)) sizes.emplace_back(path.substr(dir_.size()), info->st_size);
    return hubmodel::Status{};
  });
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(Run(P("r")));
  // A folder is finished before its next sibling starts: inner/y.jpg comes before x.jpg because
  // inner sorts before x.jpg, and b.txt follows after everything in a.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/r", "/r/B.txt", "/r/a", "/r/a/inner", "/r/a/inner/y.jpg",
                                               "/r/a/x.jpg", "/r/b.txt", "/r/c"}));
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, off_t>>{
                       {"/r/B.txt", 22}, {"/r/a/inner/y.jpg", 1}, {"/r/a/x.jpg", 1}, {"/r/b.txt", 5}}));

  // A root that is a file is visited once and the walk ends there.
  WriteFile(P("single.jpg"), "x");
  ASSERT_TRUE(Run(P("single.jpg")));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/single.jpg"}));
}

TEST_F(WalkTest, MissingRootIsTheErrorAndFnIsNeverCalled) {
  auto r = Run(P("nope"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().Text(), "stat " + P("nope") + ": no such file or directory");
  // The missing root comes back as the result of Walk and is not offered to the function.
  EXPECT_TRUE(visits_.empty());
}

TEST_F(WalkTest, AnswersOfTheWalkFunction) {
  fs::create_directories(P("r/a"));
  fs::create_directories(P("r/c"));
  WriteFile(P("r/a/x.jpg"), "x");
  WriteFile(P("r/b.jpg"), "x");
  WriteFile(P("r/c/z.jpg"), "x");
  const hubmodel::Error stop("stop here");
  struct Case {
    const char* what;
    std::string answerAt;  // where fn answers `answer`; elsewhere nothing
    const hubmodel::Error* answer;
    bool ok;
    std::vector<std::string> visited;
  };
  // SkipDir on a folder leaves out what is below it and goes on with the next sibling; on the root
  // that means a successful end. On a file there is nothing to skip, so it ends the walk and is
  // returned as an error, like any other.
  const Case cases[] = {
      {"skip a folder", "/r/a", &SkipDir, true, {"/r", "/r/a", "/r/b.jpg", "/r/c", "/r/c/z.jpg"}},
      {"skip the root", "/r", &SkipDir, true, {"/r"}},
      {"skip on a file ends the walk", "/r/b.jpg", &SkipDir, false, {"/r", "/r/a", "/r/a/x.jpg", "/r/b.jpg"}},
      {"another error ends the walk", "/r/a/x.jpg", &stop, false, {"/r", "/r/a", "/r/a/x.jpg"}},
      {"another error on a folder too", "/r/a", &stop, false, {"/r", "/r/a"}},
  };
  for (const Case& c : cases) {
    auto r = Run(P("r"), [&](const std::string& path) -> hubmodel::Status {
      // The stored path begins with a slash, which is dropped because P adds its own.
      if (path == P(c.answerAt.substr(1))) return hubmodel::Fail(*c.answer);
      return {};
    });
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      // Checks that the very error given by the function arrives, and not some other failure.
      EXPECT_TRUE(r.error().Is(*c.answer)) << c.what << ": " << r.error().Text();
    }
    EXPECT_EQ(Paths(), c.visited) << c.what;
  }
}

TEST_F(WalkTest, VanishedAndUnexaminableEntriesDoNotStopTheWalk) {
  fs::create_directories(P("r/a"));
  WriteFile(P("r/b.jpg"), "x");
  WriteFile(P("r/c.jpg"), "x");
  fs::create_symlink("loop", P("r/d-loop"));  // never resolves
  // The two links name each other, so resolving either one fails with ELOOP.
  fs::create_symlink(P("r/d-loop"), P("r/loop"));
  fs::create_symlink(P("nowhere"), P("r/e-dangling"));
  WriteFile(P("r/f.jpg"), "x");
  const hubmodel::Error refuse("refused");

  testing::internal::CaptureStderr();
  auto r = Run(P("r"), [&](const std::string& path) -> hubmodel::Status {
    // Removing b.jpg while a is visited reproduces a file that is deleted between reading the
    // folder and examining the entry.
    if (path == P("r/a")) fs::remove(P("r/b.jpg"));  // entries of r were read already
    // For an entry that could not be examined, a refusal is logged and the walk goes on; the same
    // answer for an ordinary file would end it.
    if (path == P("r/d-loop")) return hubmodel::Fail(refuse);
    return {};
  });
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Text();
  // b.jpg and the dangling link are absent because their targets do not exist, while both looping
  // links are passed on, since their failure has another cause.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/r", "/r/a", "/r/c.jpg", "/r/d-loop", "/r/f.jpg", "/r/loop"}));
  // The link that cannot be resolved reaches fn with its stat error.
  ASSERT_EQ(visits_[3].path, P("r/d-loop"));
  EXPECT_FALSE(visits_[3].hasInfo);
  EXPECT_EQ(visits_[3].err, "stat " + P("r/d-loop") + ": too many levels of symbolic links");
  EXPECT_NE(log.find("error walking to " + P("r/d-loop") + ": refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("b.jpg"), std::string::npos) << "a vanished entry is passed over silently: " << log;
  EXPECT_EQ(log.find("e-dangling"), std::string::npos) << log;
}

// The entries passed over for another reason than vanishing are reported,
// whatever fn answers for them; vanished and dangling ones are not.
TEST_F(WalkTest, EntriesThatCouldNotBeExaminedAreReported) {
  fs::create_directories(P("r/a"));
  WriteFile(P("r/a/x.jpg"), "x");
  WriteFile(P("r/b.jpg"), "x");
  fs::create_symlink("c-loop", P("r/a/c-loop"));  // names itself: never resolves
  fs::create_symlink(P("r/a/c-loop"), P("r/loop"));
  fs::create_symlink(P("nowhere"), P("r/e-dangling"));
  // Walk appends the full paths of the entries it could not examine. A caller can tell from this
  // list that the walk was incomplete even though it succeeded.
  std::vector<std::string> unseen;
  std::vector<std::string> visited;
  testing::internal::CaptureStderr();
  auto r = Walk(
      P("r"),
      [&](const std::string& path, const struct stat*, const hubmodel::Error* err) -> hubmodel::Status {
        visited.push_back(path.substr(dir_.size()));
        if (path == P("r/a")) fs::remove(P("r/b.jpg"));
        // One looping link is refused and the other accepted, yet both must appear in the list.
        if (err != nullptr && path == P("r/loop")) return hubmodel::Fail(hubmodel::Error("refused"));
        return {};
      },
      &unseen);
  // Ends the capture and drops the text; it was started only to keep the expected log lines out of
  // the test output.
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(visited, (std::vector<std::string>{"/r", "/r/a", "/r/a/c-loop", "/r/a/x.jpg", "/r/loop"}));
  EXPECT_EQ(unseen, (std::vector<std::string>{P("r/a/c-loop"), P("r/loop")}));
}

TEST_F(WalkTest, LinksBackToAncestorsEndTheWalk) {
  // Two links back up on every level: followed by path text alone they would
  // make ever longer paths, doubling per level.
  fs::create_directories(P("r/a/b"));
  WriteFile(P("r/a/b/x.jpg"), "x");
  // Puts a link to the folder itself and one to the root on each of the three levels, the first
  // relative and the second absolute.
  for (const char* level : {"r", "r/a", "r/a/b"}) {
    fs::create_symlink(".", P(std::string(level) + "/self"));
    fs::create_symlink(P("r"), P(std::string(level) + "/to-root"));
  }
  fs::create_symlink("..", P("r/a/b/up"));
  auto r = Run(P("r"));
  ASSERT_TRUE(r) << r.error().Text();
  // The links back are not reported at all: the function sees only the three real folders and the
  // file.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/r", "/r/a", "/r/a/b", "/r/a/b/x.jpg"}));

  // The root reached through a link is walked like the folder itself.
  fs::create_symlink(P("r"), P("root-link"));
  // The paths keep the name under which the root was given, here root-link, and are not rewritten
  // to the target.
  ASSERT_TRUE(Run(P("root-link")));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/root-link", "/root-link/a", "/root-link/a/b",
                                               "/root-link/a/b/x.jpg"}));
}

TEST_F(WalkTest, AFolderReachedThroughTwoLinksIsWalkedUnderBoth) {
  fs::create_directories(P("r/real/sub"));
  WriteFile(P("r/real/sub/x.jpg"), "x");
  // Both links lead to a folder that is beside them and not above them. Such a folder is no cycle,
  // so it is walked again under each name.
  fs::create_symlink("real", P("r/l1"));
  fs::create_symlink(P("r/real"), P("r/l2"));
  fs::create_symlink("real/sub/x.jpg", P("r/photo.jpg"));
  std::vector<std::pair<std::string, bool>> kinds;
  auto r = Walk(P("r"), [&](const std::string& path, const struct stat* info, const hubmodel::Error*) {
    // The information describes the target of a link: l1 counts as a folder and photo.jpg as a
    // file.
    kinds.emplace_back(path.substr(dir_.size()), info != nullptr && S_ISDIR(info->st_mode));
    return hubmodel::Status{};
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, bool>>{{"/r", true},
                                                              {"/r/l1", true},
                                                              {"/r/l1/sub", true},
                                                              {"/r/l1/sub/x.jpg", false},
                                                              {"/r/l2", true},
                                                              {"/r/l2/sub", true},
                                                              {"/r/l2/sub/x.jpg", false},
                                                              {"/r/photo.jpg", false},
                                                              {"/r/real", true},
                                                              {"/r/real/sub", true},
                                                              {"/r/real/sub/x.jpg", false}}));
}

TEST_F(WalkTest, WalkNoFollowPassesLinksAsThemselvesAndNeverLeavesTheRoot) {
  fs::create_directories(P("r/real/sub"));
  fs::create_directories(P("outside"));
  WriteFile(P("r/real/sub/x.jpg"), "x");
  WriteFile(P("outside/y.jpg"), "y");
  fs::create_symlink(P("outside"), P("r/l-out"));
  fs::create_symlink("real", P("r/l-in"));
  fs::create_symlink(P("nowhere"), P("r/l-dangling"));
  fs::create_symlink(P("r"), P("root-link"));
  const hubmodel::Error stop("stop here");
  // What fn saw: the path under the root and its kind.
  std::vector<std::pair<std::string, char>> kinds;
  // Walks from the given root and stops at the first path that ends with stopAt. The text "-none-"
  // matches no path here, so those walks run to the end.
  auto walk = [&](const std::string& root, const std::string& stopAt) {
    kinds.clear();
    return WalkNoFollow(root, [&](const std::string& path, const struct stat* info, const hubmodel::Error* err) {
      EXPECT_EQ(err, nullptr) << path;
      // Shows a link as 'l', which requires information about the link itself and not about its
      // target.
      char kind = info == nullptr ? '?' : S_ISDIR(info->st_mode) ? 'd' : S_ISLNK(info->st_mode) ? 'l' : 'f';
      // Paths are cut by the length of the given root, so the results for r and for root-link can
      // be compared with the same list. The root itself becomes an empty text.
      kinds.emplace_back(path.substr(root.size()), kind);
      return path.ends_with(stopAt) ? hubmodel::Status(hubmodel::Fail(stop)) : hubmodel::Status{};
    });
  };
  // The dangling link is listed like the other links, because its target is not examined. Nothing
  // from the outside folder appears, and x.jpg is listed once, under real.
  const std::vector<std::pair<std::string, char>> all = {
      {"", 'd'}, {"/l-dangling", 'l'}, {"/l-in", 'l'}, {"/l-out", 'l'}, {"/real", 'd'}, {"/real/sub", 'd'},
      {"/real/sub/x.jpg", 'f'}};
  ASSERT_TRUE(walk(P("r"), "-none-"));
  EXPECT_EQ(kinds, all);
  // A root given as a link is resolved; below it nothing is.
  ASSERT_TRUE(walk(P("root-link"), "-none-"));
  EXPECT_EQ(kinds, all);
  // An answer for a link ends the walk like one for a file.
  auto r = walk(P("r"), "/l-in");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(stop));
  // The root, l-dangling and l-in were visited, and nothing after the link that was refused.
  EXPECT_EQ(kinds.size(), 3u);

  auto missing = WalkNoFollow(P("nope"), [](const std::string&, const struct stat*, const hubmodel::Error*) {
    // Marks the test as failed if the function is called at all; the returned value only satisfies
    // the signature.
    ADD_FAILURE() << "fn called for a missing root";
    return hubmodel::Status{};
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "stat " + P("nope") + ": no such file or directory");
}

}  // namespace
}  // namespace fileutil

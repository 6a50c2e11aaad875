/*
 * Tests a cache that keeps each entry as a file named by its key in the "diskcache" folder of the
 * data directory. Apart from the last one, the tests call the fixture's Start, which sets the
 * configuration and runs the start-up, and then compare the results of Set, Get and
 * clearExpiredCacheFile with the files on disk and the log files. Tests of expiry freeze the clock
 * at kNow and date their files relative to it, so no result depends on how long a test takes.
 */
#include "core/util/diskcache/diskcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hubconfig/config.h"
#include "hublog/file_logger.h"
#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubutils/process/child.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace diskcache {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr int64_t kSecond = 1'000'000'000;
// A frozen "now" with a fraction, so ages that cross a second boundary show.
const system_clock::time_point kNow{std::chrono::duration_cast<system_clock::duration>(
    seconds(1'700'000'000) + nanoseconds(250'000'000))};

using testproc::ReadFile;

// An ASSERT in a void helper leaves the helper alone; the calling test is marked as failed but
// carries on.
void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << p;
}

// Sets the modification time of `p` (of a link itself with AT_SYMLINK_NOFOLLOW)
// to kNow minus `age_ns`.
void SetAge(const fs::path& p, int64_t age_ns, int flags = 0) {
  int64_t at = std::chrono::duration_cast<nanoseconds>(kNow.time_since_epoch()).count() - age_ns;
  struct timespec times[2];
  // Splits the nanosecond count for timespec: an age of 300 s gives tv_sec 1699999700 and tv_nsec
  // 250000000. Access time and modification time get the same value.
  times[0].tv_sec = at / kSecond;
  times[0].tv_nsec = at % kSecond;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, flags), 0) << p << ": " << std::strerror(errno);
}

// Gives each test its own directory tree, configuration and log files. The cache itself is
// module-wide state, so TearDown must run the start-up once more to leave it disabled for the next
// test.
class DiskCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    hubconfig::ResetForTest();
    hublog::ResetForTest();
    // The log path has to be configured before hublog::Init(), so that the files end up where
    // Log() reads them.
    hubconfig::SetForTest("infra.logger.path", (root_ / "log").string());
    hublog::Init();
  }
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    hublog::ResetForTest();
    hubconfig::ResetForTest();
    InitAfterConfigReady();  // back to disabled
  }

  // Runs the start-up with these settings (an absent expire is left unset).
  void Start(bool enabled, std::optional<std::string> expire = std::nullopt, const fs::path& data = {}) {
    // An empty `data` stands for the fixture's own data directory. The settings must be in place
    // before InitAfterConfigReady(), which throws hubmodel::Error when the cache directory cannot
    // be made.
    hubconfig::SetForTest("app.storage.data", (data.empty() ? data_ : data).string());
    hubconfig::SetForTest("app.diskcache.enabled", enabled ? "true" : "false");
    if (expire) hubconfig::SetForTest("app.diskcache.expire", *expire);
    InitAfterConfigReady();
  }

  std::string Log(const char* name) {
    // Waits until the logger is idle, so that lines logged just before are already in the file.
    hublog::WaitIdleForTest();
    return ReadFile(root_ / "log" / name);
  }

  // The order of these four matters: members are initialised from top to bottom, and each path is
  // built from the one before it. The TempDir is destroyed last.
  testproc::TempDir tmp_{"diskcache-test-"};
  fs::path root_ = tmp_.path();
  fs::path data_ = root_ / "data";
  fs::path cache_ = data_ / "diskcache";
};

TEST_F(DiskCacheTest, DisabledCacheStoresAndFindsNothing) {
  Start(false);
  EXPECT_FALSE(fs::exists(cache_)) << "a disabled cache makes no directory";

  ASSERT_TRUE(Set("frame", "jpeg bytes"));
  EXPECT_FALSE(fs::exists(cache_ / "frame"));

  // Even an entry left on disk by an earlier run is not read.
  fs::create_directories(cache_);
  WriteFile(cache_ / "old", "from before");
  auto got = Get("old");
  // Get answers on two levels: the outer result tells failure from success, the inner optional
  // tells a hit from a miss. A disabled cache reports a successful miss.
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::nullopt);
}

TEST_F(DiskCacheTest, StoresReplacesAndReadsEntries) {
  Start(true);
  ASSERT_TRUE(fs::is_directory(cache_));

  auto miss = Get("never-stored");
  ASSERT_TRUE(miss) << miss.error().Text();
  EXPECT_EQ(*miss, std::nullopt);

  // Larger than one read, with NULs: the whole blob comes back byte for byte.
  std::string big(200 * 1024 + 17, '\0');
  // i * 31 alone repeats every 256 bytes, so swapped blocks could go unnoticed. Adding i / 997
  // breaks the period: byte 997 is 188 instead of 187.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 997);
  ASSERT_TRUE(Set("k", big));
  EXPECT_EQ(ReadFile(cache_ / "k"), big) << "an entry is the file named by its key";
  auto got = Get("k");
  ASSERT_TRUE(got && *got) << "stored entry must be found";
  EXPECT_EQ(**got, big);

  // A shorter second value leaves nothing of the first behind.
  ASSERT_TRUE(Set("k", "second"));
  got = Get("k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "second");

  // An empty entry is a hit, not a miss.
  ASSERT_TRUE(Set("empty", ""));
  got = Get("empty");
  ASSERT_TRUE(got && *got) << "an empty entry exists";
  EXPECT_EQ(**got, "");
}

TEST_F(DiskCacheTest, EntryThatCannotBeReadOrWrittenIsAnError) {
  Start(true);
  // "sub" is a plain name and passes the key check, so the error has to come from the file system,
  // and its text must name the path.
  fs::create_directories(cache_ / "sub");
  auto got = Get("sub");
  ASSERT_FALSE(got) << "a directory is no entry to read";
  EXPECT_NE(got.error().Text().find(cache_.string() + "/sub"), std::string::npos) << got.error().Text();
  auto set = Set("sub", "x");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().Text().find(cache_.string() + "/sub"), std::string::npos) << set.error().Text();
}

TEST_F(DiskCacheTest, KeysThatAreNoPlainFileNameAreRefused) {
  // Both states run because a bad key is an error even for a disabled cache, which otherwise
  // accepts a Set and drops the value.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    Start(enabled);
    fs::create_directories(cache_);
    // This file lies where "../secret" would lead, so a key that got through would change its
    // content to "overwritten".
    WriteFile(data_ / "secret", "outside the cache");
    // The explicit length 3 in the last key keeps the embedded NUL; without it the string would
    // end after "a".
    const std::vector<std::string> keys = {"", ".", "..", "../secret", "a/b", "/etc/passwd", "sub/",
                                           std::string("a\0b", 3)};
    for (const std::string& key : keys) {
      SCOPED_TRACE("key: " + key);
      auto set = Set(key, "overwritten");
      ASSERT_FALSE(set);
      EXPECT_NE(set.error().Text().find("invalid disk cache key"), std::string::npos) << set.error().Text();
      auto got = Get(key);
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find("invalid disk cache key"), std::string::npos) << got.error().Text();
    }
    EXPECT_EQ(ReadFile(data_ / "secret"), "outside the cache");
  }
  // Dots inside a plain name are fine.
  Start(true);
  for (const char* key : {"..a", "a..", ".hidden", "v-0a1b-1700000000000"}) {
    ASSERT_TRUE(Set(key, key)) << key;
    auto got = Get(key);
    ASSERT_TRUE(got && *got) << key;
    EXPECT_EQ(**got, key);
  }
}

// An entry goes when its age, cut to whole seconds, is greater than the expiry. With 300 s, an age
// of 300.9 s counts as 300 and stays, while 301.0 s goes. A time in the future gives a negative
// age and stays.
TEST_F(DiskCacheTest, CleanUpRemovesEntriesOlderThanTheExpiryInWholeSeconds) {
  struct Entry {
    const char* name;
    int64_t age_ns;
    bool kept;
  };
  struct Setting {
    const char* what;
    bool enabled;
    std::optional<std::string> expire;
    std::vector<Entry> entries;
  };
  const Setting settings[] = {
      {"expire absent: 300 s",
       true,
       std::nullopt,
       {{"a-300.0", 300 * kSecond, true},
        {"a-300.9", 300 * kSecond + 900'000'000, true},
        {"a-301.0", 301 * kSecond, false},
        {"a-day", 86400 * kSecond, false},
        {"a-future", -5 * kSecond, true}}},
      {"expire 0: 300 s", true, "0", {{"z-300.9", 300 * kSecond + 999'999'999, true}, {"z-301.0", 301 * kSecond, false}}},
      {"expire 60", true, "60", {{"s-60.9", 60 * kSecond + 900'000'000, true}, {"s-61.0", 61 * kSecond, false}}},
      // Disabled: the expiry is 0, so anything a whole second old goes.
      {"disabled", false, "60", {{"d-0.9", 900'000'000, true}, {"d-1.0", kSecond, false}}},
  };
  hubtime::SetNowForTest(kNow);
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.what);
    // The description doubles as the directory name, which gives each row a separate cache. It
    // must therefore be unique and contain no slash.
    const fs::path data = root_ / setting.what;
    const fs::path cache = data / "diskcache";
    // Begins each row with a fresh configuration, so that an expire value set by another row
    // cannot leak in.
    hubconfig::ResetForTest();
    Start(setting.enabled, setting.expire, data);
    // A disabled start makes no directory, so the row that tests it needs one made here.
    fs::create_directories(cache);
    for (const Entry& e : setting.entries) {
      WriteFile(cache / e.name, e.name);
      // Has to follow the write, which sets the modification time to the real present.
      SetAge(cache / e.name, e.age_ns);
    }
    clearExpiredCacheFile();
    const std::string info = Log("info.log");
    for (const Entry& e : setting.entries) {
      EXPECT_EQ(fs::exists(cache / e.name), e.kept) << e.name;
      // The log file grows from row to row; searching for the full path, which includes the row's
      // directory, keeps the rows apart.
      bool logged = info.find("rm cache file, path: " + (cache / e.name).string()) != std::string::npos;
      EXPECT_EQ(logged, !e.kept) << e.name << "\n" << info;
    }
  }
}

TEST_F(DiskCacheTest, CleanUpGoesIntoSubdirectoriesAndKeepsThem) {
  hubtime::SetNowForTest(kNow);
  Start(true);
  fs::create_directories(cache_ / "x" / "y");
  WriteFile(cache_ / "x" / "y" / "old", "1");
  WriteFile(cache_ / "x" / "fresh", "2");
  SetAge(cache_ / "x" / "y" / "old", 1000 * kSecond);
  SetAge(cache_ / "x" / "fresh", 10 * kSecond);
  // Directories are dated last, since creating a file or folder in them would renew their
  // modification time.
  SetAge(cache_ / "x" / "y", 1000 * kSecond);
  SetAge(cache_ / "x", 1000 * kSecond);

  clearExpiredCacheFile();
  EXPECT_FALSE(fs::exists(cache_ / "x" / "y" / "old"));
  EXPECT_TRUE(fs::exists(cache_ / "x" / "fresh"));
  EXPECT_TRUE(fs::is_directory(cache_ / "x" / "y")) << "old directories are not removed";
  EXPECT_TRUE(fs::is_directory(cache_));
}

TEST_F(DiskCacheTest, CleanUpNeverFollowsLinksOutOfTheCache) {
  hubtime::SetNowForTest(kNow);
  Start(true);
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "dir");
  WriteFile(outside / "dir" / "photo.jpg", "not a cache entry");
  WriteFile(outside / "file.jpg", "not a cache entry either");
  SetAge(outside / "dir" / "photo.jpg", 86400 * kSecond);
  SetAge(outside / "file.jpg", 86400 * kSecond);
  SetAge(outside / "dir", 86400 * kSecond);

  // A link is an entry like a file: its own age decides, and removing it
  // removes the link alone.
  struct Link {
    const char* name;
    fs::path target;
    int64_t own_age_ns;
    bool kept;
  };
  // Each target that exists is a day old, so a fresh link that stays shows that the link's age was
  // used and not the target's.
  const Link links[] = {
      {"a-old-link-to-dir", outside / "dir", 86400 * kSecond, false},
      {"b-fresh-link-to-dir", outside / "dir", 10 * kSecond, true},
      {"c-old-link-to-file", outside / "file.jpg", 86400 * kSecond, false},
      {"d-fresh-link-to-file", outside / "file.jpg", 10 * kSecond, true},
      {"e-old-dangling", root_ / "nowhere", 86400 * kSecond, false},
  };
  for (const Link& l : links) {
    fs::create_symlink(l.target, cache_ / l.name);
    // Without AT_SYMLINK_NOFOLLOW the call would date the target instead, and would fail for the
    // dangling link.
    SetAge(cache_ / l.name, l.own_age_ns, AT_SYMLINK_NOFOLLOW);
  }

  clearExpiredCacheFile();
  EXPECT_EQ(ReadFile(outside / "dir" / "photo.jpg"), "not a cache entry");
  EXPECT_EQ(ReadFile(outside / "file.jpg"), "not a cache entry either");
  for (const Link& l : links) {
    // symlink_status looks at the link itself; fs::exists would follow it and report a dangling
    // link as absent.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(cache_ / l.name)), l.kept) << l.name;
  }
}

TEST_F(DiskCacheTest, EntryThatCannotBeExaminedEndsTheCleanUp) {
  hubtime::SetNowForTest(kNow);
  Start(true);
  // Folders nested until the path of the innermost exceeds PATH_MAX, so its
  // lstat fails; made relative to open folders, as no full path would do.
  const std::string level(200, 'n');
  std::string deepest = (cache_ / "a-deep").string();
  ASSERT_EQ(::mkdir(deepest.c_str(), 0755), 0);
  int fd = ::open(deepest.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Each round adds 201 characters and stops at the first path that no longer fits PATH_MAX with
  // its NUL. With a limit of 4096 and a start of 60, twenty levels give 4080, which still fits,
  // and the 21st gives 4281. All outer levels can thus be examined and the innermost alone fails.
  while (deepest.size() < PATH_MAX) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0) << std::strerror(errno);
    int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deepest += "/" + level;
  }
  ::close(fd);
  WriteFile(cache_ / "b-old", "after the error in name order");
  SetAge(cache_ / "b-old", 1000 * kSecond);

  clearExpiredCacheFile();
  EXPECT_TRUE(fs::exists(cache_ / "b-old")) << "the walk must stop at the first error";
  const std::string reason = "lstat " + deepest + ": file name too long";
  const std::string errors = Log("error.log");
  // The message carries a path longer than PATH_MAX, so the output on failure is cut to 2000
  // characters.
  EXPECT_NE(errors.find("scan cache dir to expire error, dir: " + cache_.string() + ", err: " + reason),
            std::string::npos)
      << errors.substr(0, 2000);
  EXPECT_NE(errors.find("error=\"" + reason + "\""), std::string::npos) << errors.substr(0, 2000);
  // std::filesystem::remove_all cannot reach that deep; rm can.
  auto rm = hubutils::process::Run({"rm", "-rf", (cache_ / "a-deep").string()});
  ASSERT_TRUE(rm && hubutils::process::Succeeded(rm->status));
}

TEST_F(DiskCacheTest, MissingDirectoryIsLoggedAndNothingIsRemoved) {
  hubtime::SetNowForTest(kNow);
  Start(true);
  fs::remove(cache_);
  WriteFile(data_ / "beside.jpg", "not a cache entry");
  SetAge(data_ / "beside.jpg", 86400 * kSecond);

  clearExpiredCacheFile();  // must not throw
  EXPECT_TRUE(fs::exists(data_ / "beside.jpg"));
  const std::string errors = Log("error.log");
  // The top directory is looked up with stat and the entries below it with lstat, so the two kinds
  // of failure start with different words.
  const std::string reason = "stat " + cache_.string() + ": no such file or directory";
  EXPECT_NE(errors.find("msg=\"scan cache dir to expire error, dir: " + cache_.string() + ", err: " + reason + "\""),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("error=\"" + reason + "\""), std::string::npos) << "the error field is set:\n" << errors;
  EXPECT_EQ(Log("info.log").find("rm cache file"), std::string::npos);
}

TEST_F(DiskCacheTest, StartUpMakesTheDirectoryOrFails) {
  // Missing parents are made too.
  const fs::path deep = root_ / "a" / "b";
  Start(true, std::nullopt, deep);
  EXPECT_TRUE(fs::is_directory(deep / "diskcache"));

  // A directory already there is fine and keeps its entries.
  WriteFile(deep / "diskcache" / "kept", "v");
  Start(true, std::nullopt, deep);
  auto got = Get("kept");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "v");

  // The data directory is a regular file: the cache directory cannot exist.
  WriteFile(root_ / "plain-file", "");
  try {
    Start(true, std::nullopt, root_ / "plain-file");
    FAIL() << "start-up must fail";
  } catch (const hubmodel::Error& e) {
    // A path below a regular file fails with "not a directory" rather than "no such file", so the
    // start-up cannot take it for a directory that just needs to be made.
    EXPECT_EQ(e.Text(), "create img cache dir err: stat " + (root_ / "plain-file").string() +
                            "/diskcache: not a directory");
  }
  // What start-up left behind is a disabled cache, not a broken one.
  ASSERT_TRUE(Set("k", "v"));
  got = Get("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST_F(DiskCacheTest, CreateCacheDirReportsLookupFailures) {
  WriteFile(root_ / "f", "");
  auto made = createCacheDirIfAbsent((root_ / "f" / "diskcache").string());
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Text().find("not a directory"), std::string::npos) << made.error().Text();

  ASSERT_TRUE(createCacheDirIfAbsent((root_ / "n" / "diskcache").string()));
  struct stat st;
  ASSERT_EQ(::stat((root_ / "n" / "diskcache").c_str(), &st), 0);
  // umask can be read only by setting it, hence the change to 0 and back. The expected mode
  // depends on it: a mask of 022 leaves 0755, a mask of 077 leaves 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

}  // namespace
}  // namespace diskcache

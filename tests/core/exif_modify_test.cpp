/*
 * Runs the metadata edits (dates, GPS position, rotation, export of an embedded preview) on media
 * made for each test and checks the outcome with separate exiftool runs, file bytes, inode numbers
 * and timestamps. The fixture gives a test three scratch folders: one for its media, one as TMPDIR
 * so leftover copies can be counted, and one as working directory for the exiftool pool. The pool
 * starts after the change of directory and is shut down before the old one returns. Failing writes
 * are provoked with the immutable flag, and those tests skip where it cannot be set. Refused edits
 * must also leave the source bytes and the target path untouched.
 */
#include "core/util/exif/modify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/util/exif/exif.h"
#include "core/util/exif/pool.h"
#include "exif_media.h"
#include "support/scoped_env.h"

namespace exif {
namespace {

namespace fs = std::filesystem;
using exiftest::MediaDir;
using exiftest::ReadBytes;
using exiftest::ReadTag;
using exiftest::Tag;

// Times far from now, with nanoseconds, so a reset to "now" or to whole
// seconds shows.
constexpr struct timespec kAtime = {1500000000, 123456789};
// Differs from kAtime in both parts, so an edit that mixed up the two stamps would show as well.
constexpr struct timespec kMtime = {1600000000, 987654321};

// Call this last before the edit, because tagging rewrites the file and gives it new times. The
// array order is fixed by utimensat: access time first, then modification time.
void SetTimes(const std::string& path) {
  const struct timespec times[2] = {kAtime, kMtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// stat does not read the content, so the check itself leaves the access time alone. Call it before
// ReadTag or ReadBytes, which open the file and may move that time.
void ExpectTimesKept(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_atim.tv_sec, kAtime.tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, kAtime.tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, kMtime.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, kMtime.tv_nsec);
}

// Gives full paths in no fixed order and does not descend into subfolders, so compare the result
// only with an empty or a one-element list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().string());
  return names;
}

// Marks a file or directory immutable for its lifetime: even root can then
// neither create entries in the directory nor open the file for writing,
// which is how the in-place write and the copy-back are made to fail here.
class Immutable {
 public:
  // Setting the flag needs both a file system that supports it and the privilege to change it.
  // Failure is no error here: ok() turns false and the test skips.
  explicit Immutable(const std::string& path) : path_(path) { ok_ = Change(true); }
  // The flag has to be gone before MediaDir removes its folder, or the deletion would fail. A
  // local object in the test body ensures this, since it is destroyed before the fixture's
  // members.
  ~Immutable() {
    if (ok_) Change(false);
  }
  // A copy would clear the flag when it went, while the other object still relied on it.
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  bool Change(bool on) {
    // Reading access is enough for both ioctls, and it is the only way back: once the flag is set,
    // an open for writing is refused, so the flag could not be cleared through one.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      // Only this one bit changes. FS_IOC_SETFLAGS replaces the whole set, so the other flags just
      // read must be passed back as they were.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
};

class ExifModifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool records its processes in the working directory.
    old_cwd_ = fs::current_path();
    fs::current_path(work_.Path());
    // Comes after the change of directory so that the records land in work_. TMPDIR and the time
    // zone are already set by then, because members are constructed before SetUp runs.
    initExifToolPool(1, std::chrono::seconds(60), 2);
  }
  void TearDown() override {
    // The pool must end while its working directory is still current and still exists.
    Shutdown();
    // Leaves work_ before it is deleted, so the next test does not start in a folder that is gone.
    fs::current_path(old_cwd_);
  }

  // The order of these members matters: tmpdir_ reads tmp_.Path() during construction, so tmp_ has
  // to be declared before it.
  MediaDir dir_;
  MediaDir tmp_;
  MediaDir work_;
  // A fixed UTC+8 without daylight time on the dates used here. The expected hours in the date
  // tests are worked out from it and would fail in another zone.
  testproc::ScopedTimeZone zone_{"Asia/Shanghai"};
  // Temporary copies go where the test can see them.
  testproc::ScopedEnv tmpdir_{"TMPDIR", tmp_.Path()};
  fs::path old_cwd_;
};

// ---- ModifyDateTime ------------------------------------------------------

struct DateCase {
  const char* name;
  std::vector<std::string> tags;                             // written before the edit
  // An empty value means the tag must be absent, as ReadTag returns "" for a missing tag.
  std::vector<std::pair<std::string, std::string>> expect;  // tag read back -> value
};

// The wanted hours are 04:00 UTC plus the zone of each tag: +02:00 gives 06:00, -03:00 gives
// 01:00, and +09:00 gives 13:00. With +05:30 only the whole hours count, so 09:00 is written and
// not 09:30.
TEST_F(ExifModifyTest, ModifyDateTimeWritesEachTagInItsOwnZone) {
  // 2024:03:01 12:00:00 at UTC+8 is 04:00:00 UTC.
  const DateCase cases[] = {
      {"file offset tag", {"-DateTimeOriginal=2023:05:01 10:00:00", "-OffsetTimeOriginal=+02:00"},
       {{"DateTimeOriginal", "2024:03:01 06:00:00"}}},
      {"negative offset for every tag",
       {"-DateTimeOriginal=2023:05:01 10:00:00", "-CreateDate=2023:05:01 10:00:00", "-OffsetTime=-03:00"},
       {{"DateTimeOriginal", "2024:03:01 01:00:00"}, {"EXIF:CreateDate", "2024:03:01 01:00:00"}}},
      {"offset minutes are dropped", {"-DateTimeOriginal=2023:05:01 10:00:00", "-OffsetTimeOriginal=+05:30"},
       {{"DateTimeOriginal", "2024:03:01 09:00:00"}}},
      // Rewritten in XMP alone: an EXIF copy would carry no zone and be
      // the CreateDate read back.
      {"value with its own offset", {"-XMP-xmp:CreateDate=2023:05:01 18:00:00+09:00"},
       {{"XMP-xmp:CreateDate", "2024:03:01 13:00:00+09:00"}, {"EXIF:CreateDate", ""}}},
      {"own offset in XMP beside a plain EXIF date",
       {"-XMP-exif:DateTimeOriginal=2023:05:01 10:00:00+02:00", "-EXIF:CreateDate=2023:05:01 10:00:00"},
       {{"XMP-exif:DateTimeOriginal", "2024:03:01 06:00:00+02:00"}, {"EXIF:DateTimeOriginal", ""},
        {"EXIF:CreateDate", "2024:03:01 12:00:00"}}},
      {"own offset beats the file offset",
       {"-XMP-xmp:CreateDate=2023:05:01 18:00:00+09:00", "-DateTimeOriginal=2023:05:01 10:00:00",
        "-OffsetTimeOriginal=+02:00"},
       {{"XMP-xmp:CreateDate", "2024:03:01 13:00:00+09:00"}, {"DateTimeOriginal", "2024:03:01 06:00:00"}}},
      {"no offsets keeps the wall time", {"-DateTimeOriginal=2023:05:01 10:00:00"},
       {{"DateTimeOriginal", "2024:03:01 12:00:00"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case, so tags written by an earlier one cannot take part in the choice
    // of zone.
    std::string path = dir_.Jpeg("date" + std::to_string(n++) + ".jpg");
    ASSERT_TRUE(Tag(path, c.tags));
    auto s = ModifyDateTime(path, "2024:03:01 12:00:00");
    ASSERT_TRUE(s) << s.error().Text();
    for (const auto& [tag, want] : c.expect) EXPECT_EQ(ReadTag(path, tag), want) << tag;
    // The record reads back the date given.
    auto back = GetCaptureDate(path);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back ? (*back)->Content : "<none>", "2024:03:01 12:00:00");
  }
}

// The movie's date is kept in UTC, so 12:00 local time is stored as 04:00, and GetCaptureDate has
// to add the eight hours again.
TEST_F(ExifModifyTest, ModifyDateTimeWritesVideoDatesInUtc) {
  std::string path = dir_.Mp4("clip.mp4");
  ASSERT_TRUE(Tag(path, {"-CreateDate=2020:01:01 00:00:00"}));
  auto s = ModifyDateTime(path, "2024:03:01 12:00:00");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadTag(path, "QuickTime:CreateDate"), "2024:03:01 04:00:00");
  // The existing movie date is rewritten and no DateTimeOriginal may appear beside it.
  EXPECT_EQ(ReadTag(path, "DateTimeOriginal"), "");
  auto back = GetCaptureDate(path);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back ? (*back)->Content : "<none>", "2024:03:01 12:00:00");
}

TEST_F(ExifModifyTest, ModifyDateTimeWithoutDateTagsWritesDateTimeOriginal) {
  std::string path = dir_.Jpeg("plain.jpg");
  // Confirms the precondition: a date already in the file would take the ordinary path and never
  // reach the fallback.
  ASSERT_EQ(ReadTag(path, "CreateDate"), "");
  testing::internal::CaptureStderr();
  auto s = ModifyDateTime(path, "2024:03:01 12:00:00");
  // Ends the capture before the first assertion that can leave the test, otherwise stderr would
  // stay redirected for the tests that follow.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_NE(log.find("no exif Fields can modify: " + path), std::string::npos) << log;
  // EXIF keeps no zone in the tag itself: the local wall time is what shows.
  EXPECT_EQ(ReadTag(path, "DateTimeOriginal"), "2024:03:01 12:00:00");
  auto back = GetCaptureDate(path);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back ? (*back)->Content : "<none>", "2024:03:01 12:00:00");
}

TEST_F(ExifModifyTest, ModifyDateTimeRefusesBadTextAndLeavesTheFile) {
  std::string path = dir_.Jpeg("keep.jpg");
  ASSERT_TRUE(Tag(path, {"-DateTimeOriginal=2023:05:01 10:00:00"}));
  const std::string before = ReadBytes(path);
  // Each text breaks one rule: wrong separators, a day that does not exist, missing seconds, a
  // one-digit hour, a fraction, an offset, a time before the epoch, and no text. The 1969 value is
  // 15:00 UTC on the last day before 1970, nine hours below zero.
  for (const char* text : {"2024-03-01 12:00:00", "2024:02:30 12:00:00", "2024:03:01 12:00", "2024:03:01 1:00:00",
                           "2024:03:01 12:00:00.5", "2024:03:01 12:00:00+08:00", "1969:12:31 23:00:00", ""}) {
    SCOPED_TRACE(text);
    auto s = ModifyDateTime(path, text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "invalid date time");
  }
  // One comparison after the loop covers all the refusals, since a write by one of them would
  // still show here.
  EXPECT_EQ(ReadBytes(path), before);
}

// ---- GPS -----------------------------------------------------------------

TEST(ExifModifyPure, DecimalToDMSStr) {
  // The fraction is split twice: 31.2304 leaves 0.2304 x 60 = 13.824, so 13 minutes, and 0.824 x
  // 60 = 49.44 seconds. The sign is dropped, because the hemisphere travels in a separate Ref tag.
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {31.2304, "31 deg 13' 49.44\""},
      {-31.2304, "31 deg 13' 49.44\""},
      {0, "0 deg 0' 0.00\""},
      {74.006, "74 deg 0' 21.60\""},
      // 10 deg 20' 59.996": rounded to 60.00 s, the minutes stay 20.
      {10 + 20 / 60.0 + 59.996 / 3600, "10 deg 20' 60.00\""},
      {180, "180 deg 0' 0.00\""},
  };
  for (const auto& c : cases) EXPECT_EQ(decimalToDMSStr(c.value), c.want) << c.value;
}

TEST(ExifModifyPure, BuildGPSMetaDataSouthEast) {
  std::map<std::string, std::string> want = {
      {"GPSLatitude", "33 deg 51' 24.48\""},
      {"GPSLatitudeRef", "S"},
      {"GPSLongitude", "151 deg 12' 55.08\""},
      {"GPSLongitudeRef", "E"},
      {"GPSPosition", "33 deg 51' 24.48\", 151 deg 12' 55.08\""},
  };
  EXPECT_EQ(BuildGPSMetaData(-33.8568, 151.2153), want);
  // Zero latitude counts as north; only a value below zero turns the reference to S or W.
  auto northWest = BuildGPSMetaData(0, -0.5);
  EXPECT_EQ(northWest["GPSLatitudeRef"], "N");
  EXPECT_EQ(northWest["GPSLongitudeRef"], "W");
}

TEST_F(ExifModifyTest, ModifyGPSInfoInEveryHemisphere) {
  const struct {
    double lat, lon;
    // The last two rows hold the same point, once for a JPEG and once for an MP4, so both
    // containers must give the same readings.
    bool video;
    const char* position;  // ExifTool's composite, hemispheres included
    const char* latRef;
    const char* lonRef;
  } cases[] = {
      {31.2304, 121.4737, false, "31 deg 13' 49.44\" N, 121 deg 28' 25.32\" E", "North", "East"},
      {-33.8568, 151.2153, false, "33 deg 51' 24.48\" S, 151 deg 12' 55.08\" E", "South", "East"},
      {40.7128, -74.006, false, "40 deg 42' 46.08\" N, 74 deg 0' 21.60\" W", "North", "West"},
      {-22.9068, -43.1729, false, "22 deg 54' 24.48\" S, 43 deg 10' 22.44\" W", "South", "West"},
      {-22.9068, -43.1729, true, "22 deg 54' 24.48\" S, 43 deg 10' 22.44\" W", "South", "West"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    std::string name = "gps" + std::to_string(n++);
    std::string path = c.video ? dir_.Mp4(name + ".mp4") : dir_.Jpeg(name + ".jpg");
    auto s = ModifyGPSInfo(path, "WGS-84", c.lat, c.lon);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(ReadTag(path, "GPSPosition"), c.position);
    EXPECT_EQ(ReadTag(path, "GPSLatitudeRef"), c.latRef);
    EXPECT_EQ(ReadTag(path, "GPSLongitudeRef"), c.lonRef);
    EXPECT_EQ(ReadTag(path, "GPSMapDatum"), "WGS-84");
  }
}

// NaN needs its own case because comparisons such as lat > 90 are false for it, so a plain check
// for values outside the range would let it through.
TEST_F(ExifModifyTest, ModifyGPSInfoRefusesImpossibleCoordinates) {
  std::string path = dir_.Jpeg("nogps.jpg");
  const std::string before = ReadBytes(path);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [lat, lon] : {std::pair{91.0, 0.0}, {-90.5, 10.0}, {0.0, 180.5}, {nan, 1.0}, {1.0, INFINITY}}) {
    SCOPED_TRACE(std::to_string(lat) + ", " + std::to_string(lon));
    EXPECT_FALSE(ModifyGPSInfo(path, "WGS-84", lat, lon));
  }
  EXPECT_EQ(ReadBytes(path), before);
}

// ---- rotateByExif --------------------------------------------------------

TEST_F(ExifModifyTest, RotateByExifAddsToTheCurrentOrientationAndKeepsTimes) {
  // The angle counts counter-clockwise while the tag names count clockwise, so the new value is
  // (current - angle) mod 360. Without a tag the current value is 0: 0 - 90 gives 270 CW, and 90
  // CW - 180 also gives 270 CW.
  const struct {
    const char* current;  // Orientation before; empty: none
    int angle;
    const char* want;
  } cases[] = {
      {"", 90, "Rotate 270 CW"},
      {"", 270, "Rotate 90 CW"},
      {"Rotate 90 CW", 90, "Horizontal (normal)"},
      {"Rotate 90 CW", 180, "Rotate 270 CW"},
      {"Rotate 180", 180, "Horizontal (normal)"},
      {"Rotate 270 CW", 90, "Rotate 180"},
      {"Horizontal (normal)", 180, "Rotate 180"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " + " + std::to_string(c.angle));
    std::string path = dir_.Jpeg("rot" + std::to_string(n++) + ".jpg");
    if (*c.current != '\0') {
      ASSERT_TRUE(Tag(path, {std::string("-Orientation=") + c.current}));
    }
    // Set after Tag, which rewrites the file and would replace these times.
    SetTimes(path);
    auto s = rotateByExif(path, c.angle);
    ASSERT_TRUE(s) << s.error().Text();
    ExpectTimesKept(path);  // before anything reads the file again
    EXPECT_EQ(ReadTag(path, "Orientation"), c.want);
  }
  EXPECT_TRUE(Entries(tmp_.Path()).empty());
}

TEST_F(ExifModifyTest, RotateByExifGoesThroughACopyWhenTheFolderRefusesNewFiles) {
  fs::create_directory(dir_.File("locked"));
  std::string path = dir_.Jpeg("locked/pic.jpg");
  ASSERT_TRUE(Tag(path, {"-Orientation=Rotate 180"}));
  SetTimes(path);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Only the folder is frozen, and only once the picture is made, tagged and timed. Exiftool can
  // then no longer create its temporary file beside the picture, while the picture itself can
  // still be opened for writing.
  Immutable locked(dir_.File("locked"));
  if (!locked.ok()) GTEST_SKIP() << "this file system cannot mark a folder immutable";

  auto s = rotateByExif(path, 90);
  ASSERT_TRUE(s) << s.error().Text();
  ExpectTimesKept(path);
  EXPECT_EQ(ReadTag(path, "Orientation"), "Rotate 90 CW");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode shows that the content was written back into the existing file, which the
  // frozen folder still permits; renaming a new file over it would change the number.
  EXPECT_EQ(after.st_ino, before.st_ino);  // rewritten in place, not replaced
  EXPECT_TRUE(Entries(tmp_.Path()).empty());
}

TEST_F(ExifModifyTest, RotateByExifKeepsTheEditedCopyWhenTheCopyBackFails) {
  std::string path = dir_.Jpeg("frozen.jpg");
  const std::string before = ReadBytes(path);
  // With the file itself frozen, neither a rename over it nor writing into it works, so both the
  // direct edit and the copy-back fail. The edit then survives only in the temporary copy.
  Immutable frozen(path);
  if (!frozen.ok()) GTEST_SKIP() << "this file system cannot mark a file immutable";

  auto s = rotateByExif(path, 90);
  ASSERT_FALSE(s);
  const std::string& text = s.error().Text();
  const std::string marker = "edited copy kept at ";
  size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  std::string copy = text.substr(at + marker.size());
  // The message closes the path with a parenthesis, so the path is cut at the first one. This
  // holds as long as the temporary folder's own path contains none.
  copy = copy.substr(0, copy.find(')'));
  EXPECT_EQ(Entries(tmp_.Path()), std::vector<std::string>{copy});
  // The kept copy must hold the finished edit, not just the old content: 0 - 90 gives 270 CW.
  EXPECT_EQ(ReadTag(copy, "Orientation"), "Rotate 270 CW");
  EXPECT_EQ(ReadBytes(path), before);
}

// Here the edit itself fails, so unlike the failed copy-back there is no finished work to keep and
// the temporary copy must be removed.
TEST_F(ExifModifyTest, RotateByExifOfAFileExiftoolCannotWriteRemovesItsCopy) {
  std::string path = dir_.File("not-a-picture.jpg");
  ASSERT_TRUE(exiftest::WriteBytes(path, "plain text, not a JPEG\n"));
  auto s = rotateByExif(path, 90);
  EXPECT_FALSE(s);
  EXPECT_TRUE(Entries(tmp_.Path()).empty());
  EXPECT_EQ(ReadBytes(path), "plain text, not a JPEG\n");
}

TEST_F(ExifModifyTest, MissingFileFailsEveryOperation) {
  std::string missing = dir_.File("missing.jpg");
  EXPECT_FALSE(ModifyDateTime(missing, "2024:03:01 12:00:00"));
  EXPECT_FALSE(ModifyGPSInfo(missing, "WGS-84", 1, 2));
  EXPECT_FALSE(rotateByExif(missing, 90));
  EXPECT_FALSE(ExportEmbeddedImage2File(missing, dir_.File("out.jpg")));
  // An empty media folder shows that no operation created the missing source and that the export
  // left no out.jpg.
  EXPECT_EQ(Entries(dir_.Path()), std::vector<std::string>{});
  EXPECT_TRUE(Entries(tmp_.Path()).empty());
}

// ---- ExportEmbeddedImage2File --------------------------------------------

TEST_F(ExifModifyTest, ExportEmbeddedImageCarriesTheSourceRotation) {
  // Camera previews carry no tags of their own (vips writes an Orientation).
  std::string bare = dir_.Jpeg("preview.jpg", 80, 60);
  // The tags are stripped before the bytes are taken, because an Orientation in the preview would
  // win over the one of the source.
  ASSERT_TRUE(Tag(bare, {"-All="}));
  const std::string plain = ReadBytes(bare);
  std::string small = dir_.Jpeg("other.jpg", 40, 30);
  ASSERT_TRUE(Tag(small, {"-All="}));
  const std::string other = ReadBytes(small);
  std::string turned = dir_.Jpeg("turned.jpg", 80, 60);
  ASSERT_TRUE(Tag(turned, {"-All=", "-Orientation=Rotate 180"}));
  const std::string ownOrientation = ReadBytes(turned);

  const struct {
    const char* name;
    MediaDir::RawPreviews raw;
    // Points at one of the strings above, which outlive the loop. The address also tells which
    // preview was meant when the width is checked.
    const std::string* want;  // the preview that must come out
    const char* orientation;  // of the exported file; empty: none
    // False where the source's orientation is added to the export, as that tag changes the bytes.
    // Otherwise the preview must come out exactly as it was embedded.
    bool sameBytes;           // untouched by a rotation
  } cases[] = {
      {"JpgFromRaw, source Rotate 270 CW", {plain, "", 8}, &plain, "Rotate 270 CW", false},
      {"OtherImage, source Rotate 90 CW", {"", plain, 6}, &plain, "Rotate 90 CW", false},
      {"preview with its own orientation", {ownOrientation, "", 6}, &ownOrientation, "Rotate 180", true},
      {"JpgFromRaw before OtherImage, no rotation", {plain, other, 0}, &plain, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = dir_.RawLike("raw" + std::to_string(n) + ".tif", c.raw);
    ASSERT_FALSE(src.empty());
    // Neither "out" nor the numbered folder exists yet, so the export has to create the missing
    // parents itself.
    std::string dst = dir_.File("out/" + std::to_string(n++) + "/preview.jpg");
    auto s = ExportEmbeddedImage2File(src, dst);
    ASSERT_TRUE(s) << s.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadTag(dst, "Orientation"), c.orientation);
    // The width tells the two previews apart: 80 pixels for the JpgFromRaw picture in the last
    // case, 40 for OtherImage.
    EXPECT_EQ(ReadTag(dst, "ImageWidth"), c.want == &other ? "40" : "80");
    if (c.sameBytes) {
      EXPECT_EQ(ReadBytes(dst), *c.want);
    }
  }
}

// Preview claims written as XMP properties of the same names: ExifTool then
// reports whatever offsets and lengths a broken or hostile file could carry.
constexpr char kClaimConfig[] = R"(%Image::ExifTool::UserDefined = (
  'Image::ExifTool::XMP::Main' => {
    vtest => { SubDirectory => { TagTable => 'Image::ExifTool::UserDefined::vtest' } },
  },
);
%Image::ExifTool::UserDefined::vtest = (
  GROUPS => { 0 => 'XMP', 1 => 'XMP-vtest', 2 => 'Image' },
  NAMESPACE => { 'vtest' => 'http://ns.example.test/vtest/1.0/' },
  WRITABLE => 'string',
  JpgFromRawStart => { },
  JpgFromRawLength => { },
  OtherImageStart => { },
  OtherImageLength => { },
);
1;
)";

TEST_F(ExifModifyTest, ExportEmbeddedImageRefusesMissingAndImpossiblePreviews) {
  const std::string config = dir_.File("claims.config");
  ASSERT_TRUE(exiftest::WriteBytes(config, kClaimConfig));
  const int64_t cap = kMaxEmbeddedPreviewBytes;
  const struct {
    const char* name;
    std::vector<std::string> claims;
    // Lets the last case claim cap + 1 bytes from offset 0 in a file of cap + 4096 bytes. The
    // range fits the file, so only the size limit can refuse it.
    int64_t growTo;  // sparse size of the file afterwards; 0: as written
  } cases[] = {
      {"no preview tags", {}, 0},
      {"negative offset", {"-XMP-vtest:JpgFromRawStart=-5", "-XMP-vtest:JpgFromRawLength=10"}, 0},
      {"zero length", {"-XMP-vtest:OtherImageStart=0", "-XMP-vtest:OtherImageLength=0"}, 0},
      {"negative length", {"-XMP-vtest:OtherImageStart=0", "-XMP-vtest:OtherImageLength=-1"}, 0},
      {"past the end", {"-XMP-vtest:JpgFromRawStart=100", "-XMP-vtest:JpgFromRawLength=1000000"}, 0},
      {"offset past the end", {"-XMP-vtest:JpgFromRawStart=9223372036854775000", "-XMP-vtest:JpgFromRawLength=10"},
       0},
      {"above the cap inside the file",
       {"-XMP-vtest:JpgFromRawStart=0", "-XMP-vtest:JpgFromRawLength=" + std::to_string(cap + 1)}, cap + 4096},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = dir_.Jpeg("claim" + std::to_string(n) + ".jpg");
    if (!c.claims.empty()) {
      ASSERT_TRUE(exiftest::TagWithConfig(config, src, c.claims));
    }
    // Grown after tagging, so exiftool does not have to rewrite a file of that size. truncate adds
    // a hole that reads as zeros and leaves the tags at the front as they were.
    if (c.growTo > 0) {
      ASSERT_EQ(::truncate(src.c_str(), c.growTo), 0);
    }
    std::string dst = dir_.File("refused/" + std::to_string(n++) + ".jpg");
    auto s = ExportEmbeddedImage2File(src, dst);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "invalid exported image");
    EXPECT_FALSE(fs::exists(dst));
  }
  // The folder was never made beforehand, so its absence shows that a refusal comes before the
  // target's parents are created.
  EXPECT_FALSE(fs::exists(dir_.File("refused")));
}

TEST_F(ExifModifyTest, ExportEmbeddedImageRefusesAPreviewCutShortByATruncatedFile) {
  const std::string preview = ReadBytes(dir_.Jpeg("preview.jpg", 80, 60));
  std::string src = dir_.RawLike("cut.tif", {preview, "", 6});
  // Unlike the invented claims above, these offsets were right when written; losing the last 100
  // bytes is what makes the preview incomplete. The export must report this and not leave a
  // partial file at the target.
  ASSERT_EQ(::truncate(src.c_str(), static_cast<off_t>(fs::file_size(src) - 100)), 0);
  std::string dst = dir_.File("cut.jpg");
  auto s = ExportEmbeddedImage2File(src, dst);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid exported image");
  EXPECT_FALSE(fs::exists(dst));
}

}  // namespace
}  // namespace exif

// Capture-date edits against the real ExifTool pool, the bus simulator's
// write rules and photo.db: the date goes into the file, reads back through
// the metadata reader, and only then reaches every user's rows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/manager/user_manager.h"
#include "core/service/photo_edit_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/exif/exif.h"
#include "core/util/image/image.h"
#include "services/photo_edit_fixture.h"

namespace {

using events::PhotoChangeEventType;
using events::PhotoChangeMsg;
using phototest::PhotoEditTest;

// Differs from the 2024:01:01 date that NewEntry gives a user photo, so finding it in a user's row
// shows that the edit got there. The one test that tags a file with it beforehand does so to check
// that nothing is written.
constexpr const char* kDate = "2023:07:14 18:30:05";

// Runs the date service against the fixture's users and turns its answers and the user rows into
// short texts, so one string comparison checks several values and a failure prints them all.
class PhotoDateTimeTest : public PhotoEditTest {
 protected:
  // The business error of `st`: "code message", or "ok".
  static std::string Outcome(const hubmodel::Status& st) {
    // An error without a business part gets the prefix "plain: ", so it cannot match an expected
    // "code message" text and its own text shows in the failure.
    if (st) return "ok";
    const auto* biz = st.error().Biz();
    return biz ? std::to_string(biz->Code) + " " + biz->Message : "plain: " + st.error().Text();
  }
  std::string UserDate(int64_t userPhotoId) const {
    std::vector<entity::UserPhoto> rows = dao::UserPhotoDao.ListDetailByIds(std::vector<int64_t>{userPhotoId});
    if (rows.empty()) return "<none>";
    const entity::UserPhoto& r = rows[0];
    return r.DateTime + " " + std::to_string(r.Year) + "-" + std::to_string(r.Month) + "-" + std::to_string(r.Day);
  }

  service::PhotoDateTimeService dates_{manager::UserManager::Instance()};
};

// The user photo exists, belongs to Alice and lies where she may write, so the text is the only
// reason left for a refusal.
TEST_F(PhotoDateTimeTest, TextsOutsideTheLayoutOrRangeAreRefusedBeforeAnyRead) {
  const entity::Photo photo = Indexed(Jpeg("a.jpg"));
  const entity::UserPhoto up = NewEntry(kAlice, photo.Id);
  const std::string file = FileState(photo.FilePath);
  // No row has id 9999. Were ids looked up first, the single edit of it would answer 404 instead
  // of 400.
  const std::vector<int64_t> batch = {up.Id, 9999};
  // In turn: wrong separators, a year before 1970, a day February does not have, a year past the
  // accepted range, and a date without a time.
  for (const char* text : {"2023-07-14 18:30:05", "1969:12:31 23:59:59", "2023:02:30 10:00:00", "2101:01:01 00:00:00",
                           "2023:07:14"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Outcome(dates_.Modify(kAlice, up.Id, text)), "400 invalid datetime");
    EXPECT_EQ(Outcome(dates_.BatchModify(kAlice, batch, text)), "400 invalid datetime");
    // Even a missing user photo is not looked up first.
    EXPECT_EQ(Outcome(dates_.Modify(kAlice, 9999, text)), "400 invalid datetime");
  }
  EXPECT_EQ(FileState(photo.FilePath), file);
}

// Alice alone makes the edit, but Bob has an entry for the same photo, and his row and his change
// message must follow as well.
TEST_F(PhotoDateTimeTest, AnEditReachesTheFileAndEveryUsersRowsInTheTagsOwnZone) {
  // The local zone is UTC+8: 18:30:05 local is 10:30:05 UTC, 15:30:05 at +05:00.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> tags;  // written before the scan
    const char* readTag;
    // The text the tag must hold after the edit, which depends on the zone the file's date is kept
    // in. For the XMP case, 18:30:05 at +08:00 is 10:30:05 UTC and so 19:30:05 at +09:00, with the
    // offset still written behind it.
    const char* stored;
  };
  std::vector<Case> cases = {
      {"plain JPEG", Jpeg("plain.jpg"), {}, "DateTimeOriginal", kDate},
      {"JPEG with its own offset", Jpeg("offset.jpg"),
       {"-DateTimeOriginal=2020:01:02 03:04:05", "-OffsetTimeOriginal=+05:00"}, "DateTimeOriginal",
       "2023:07:14 15:30:05"},
      // Only XMP holds this date: the edit must not add an EXIF copy
      // without the zone, which would be the date read back.
      {"JPEG whose date keeps its own zone", Jpeg("own-zone.jpg"), {"-XMP-xmp:CreateDate=2020:01:02 03:04:05+09:00"},
       "XMP-xmp:CreateDate", "2023:07:14 19:30:05+09:00"},
      {"MP4 dated in UTC", Write("clip.mp4", exiftest::ReadBytes(work_.Mp4("clip.mp4"))),
       {"-CreateDate=2020:01:02 03:04:05"}, "QuickTime:CreateDate", "2023:07:14 10:30:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tags go in before Indexed, because the photo row is built from what ExifTool reads at that
    // moment; tagging later would leave row and file apart before the edit starts.
    if (!c.tags.empty()) {
      ASSERT_TRUE(exiftest::Tag(c.path, c.tags));
    }
    const entity::Photo photo = Indexed(c.path);
    // An edit to the date a photo already has writes nothing, so starting out with kDate would
    // leave the checks below without an edit to look at.
    ASSERT_NE(photo.DateTime, kDate);
    const entity::UserPhoto alices = NewEntry(kAlice, photo.Id);
    const entity::UserPhoto bobs = NewEntry(kBob, photo.Id);
    // Counted after the entries are made and right before the edit, so that UpdatedSince returns
    // just the messages this edit caused.
    const size_t before = Handled();

    ASSERT_EQ(Outcome(dates_.Modify(kAlice, alices.Id, kDate)), "ok");

    EXPECT_EQ(exiftest::ReadTag(c.path, c.readTag), c.stored);
    const entity::Photo row = Row(photo.Id);
    EXPECT_EQ(row.DateTime, kDate);
    EXPECT_EQ(UserDate(alices.Id), std::string(kDate) + " 2023-7-14");
    EXPECT_EQ(UserDate(bobs.Id), std::string(kDate) + " 2023-7-14");
    // The row names the file as it is now, so a later look at it finds
    // nothing new.
    image::FileHashAndModTime now = image::GetFileHashAndModTime(c.path);
    // Has to stop the test on failure, since the hash is dereferenced below.
    ASSERT_TRUE(now.Hash);
    EXPECT_NE(row.FileHash, photo.FileHash);
    EXPECT_EQ(row.FileHash, *now.Hash);
    // The file's time is finer than a second while the row keeps whole seconds, so it is rounded
    // down: a time of 12.9 s is compared as 12.
    EXPECT_EQ(row.ModTime, std::chrono::floor<std::chrono::seconds>(*now.ModTime).time_since_epoch().count());
    // One message for each user photo, not one for the photo. Whole vectors are compared, so a
    // further message or another order fails too.
    const std::vector<PhotoChangeMsg> want = {
        {PhotoChangeEventType::kUserPhotoUpdated, kAlice, photo.Id, alices.Id, 0},
        {PhotoChangeEventType::kUserPhotoUpdated, kBob, photo.Id, bobs.Id, 0},
    };
    EXPECT_EQ(UpdatedSince(before), want);
  }
}

// The file is tagged before the scan, so the row starts with kDate and both the single and the
// batch edit find nothing to change.
TEST_F(PhotoDateTimeTest, TheDateThePhotoAlreadyHasWritesNothingAndSendsNothing) {
  const std::string path = Jpeg("same.jpg");
  ASSERT_TRUE(exiftest::Tag(path, {std::string("-DateTimeOriginal=") + kDate}));
  const entity::Photo photo = Indexed(path);
  ASSERT_EQ(photo.DateTime, kDate);
  const entity::UserPhoto up = NewEntry(kAlice, photo.Id);
  // FileState includes the modification time in nanoseconds, so even a rewrite with identical
  // bytes would show up as a difference.
  const std::string file = FileState(path);
  const std::string row = RowState(photo.Id);
  const size_t before = Handled();

  EXPECT_EQ(Outcome(dates_.Modify(kAlice, up.Id, kDate)), "ok");
  // The missing id 9999 is passed over and does not turn the answer into an error, as one id of
  // the batch exists.
  EXPECT_EQ(Outcome(dates_.BatchModify(kAlice, std::vector<int64_t>{up.Id, 9999}, kDate)), "ok");

  EXPECT_EQ(FileState(path), file);
  EXPECT_EQ(RowState(photo.Id), row);
  EXPECT_TRUE(UpdatedSince(before).empty());
}

// Both files lie in the media folder, which Alice may write and Bob may not. Her refusals for
// Bob's photo therefore come from ownership, while his refusals for his own photo come from file
// access.
TEST_F(PhotoDateTimeTest, RefusalsLeaveEveryFileAndRowAsTheyWere) {
  const entity::Photo mine = Indexed(Jpeg("mine.jpg"));
  const entity::Photo theirs = Indexed(Jpeg("theirs.jpg"));
  const entity::UserPhoto alices = NewEntry(kAlice, mine.Id);
  const entity::UserPhoto bobs = NewEntry(kBob, theirs.Id);
  struct Case {
    const char* name;
    int64_t user;
    std::vector<int64_t> ids;
    const char* outcome;
  };
  // The mixed batch names Alice's own photo first: the comparison after the loop shows that it was
  // not edited before the batch was refused. Missing ids give 404 only when no id of the request
  // exists; Bob's batch with 9999 still answers 403.
  const Case cases[] = {
      {"another user's photo", kAlice, {bobs.Id}, "403 forbidden"},
      {"a batch with one photo of another user", kAlice, {alices.Id, bobs.Id}, "403 forbidden"},
      {"no such user photo", kAlice, {9999}, "404 not found"},
      {"a batch where none exists", kAlice, {9998, 9999}, "404 not found"},
      // Bob may write only his home; the media folder is not his.
      {"no write access", kBob, {bobs.Id}, "403 forbidden"},
      {"no write access in a batch", kBob, {bobs.Id, 9999}, "403 forbidden"},
  };
  const std::string files = FileState(mine.FilePath) + FileState(theirs.FilePath);
  const std::string rows = RowState(mine.Id) + RowState(theirs.Id);
  const size_t before = Handled();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A list of one id goes through Modify and a longer one through BatchModify, so the table
    // covers both ways in.
    hubmodel::Status st =
        c.ids.size() == 1 ? dates_.Modify(c.user, c.ids[0], kDate) : dates_.BatchModify(c.user, c.ids, kDate);
    EXPECT_EQ(Outcome(st), c.outcome);
  }
  // Compared once after all cases, so a change made by any of them is caught, though the trace
  // does not name which one.
  EXPECT_EQ(FileState(mine.FilePath) + FileState(theirs.FilePath), files);
  EXPECT_EQ(RowState(mine.Id) + RowState(theirs.Id), rows);
  EXPECT_TRUE(UpdatedSince(before).empty());
}

// The missing id stands between the two real ones, so a batch that stopped at it would leave the
// second photo unedited.
TEST_F(PhotoDateTimeTest, ABatchEditsTheIdsThatExistAndSkipsTheOthers) {
  const entity::Photo a = Indexed(Jpeg("a.jpg"));
  const entity::Photo b = Indexed(Jpeg("b.jpg"));
  const entity::UserPhoto upA = NewEntry(kAlice, a.Id);
  const entity::UserPhoto upB = NewEntry(kAlice, b.Id);

  ASSERT_EQ(Outcome(dates_.BatchModify(kAlice, std::vector<int64_t>{upA.Id, 9999, upB.Id}, kDate)), "ok");

  for (const auto& [up, path] : {std::pair{upA, a.FilePath}, std::pair{upB, b.FilePath}}) {
    EXPECT_EQ(UserDate(up.Id), std::string(kDate) + " 2023-7-14");
    EXPECT_EQ(exiftest::ReadTag(path, "DateTimeOriginal"), kDate);
  }
}

// The files are real BMP and WebP pictures, and the type checks make sure the rows say so, which
// ties the refusal to the format.
TEST_F(PhotoDateTimeTest, AFileWithoutADateWriterAnswers4012AndKeepsTheDatabase) {
  const entity::Photo bmp = Indexed(Write("p.bmp", exiftest::ReadBytes(work_.PatternBmp("p.bmp", 20, 10))));
  const entity::Photo webp = Indexed(Write("w.webp", exiftest::ReadBytes(work_.Webp("w.webp"))));
  const entity::Photo good = Indexed(Jpeg("good.jpg"));
  ASSERT_EQ(bmp.FileType, "bmp");
  ASSERT_EQ(webp.FileType, "webp");
  const entity::UserPhoto upBmp = NewEntry(kAlice, bmp.Id);
  const entity::UserPhoto upWebp = NewEntry(kAlice, webp.Id);
  const entity::UserPhoto upGood = NewEntry(kAlice, good.Id);
  // The JPEG is left out of both snapshots because the batch below is expected to change it.
  const std::string rows = RowState(bmp.Id) + RowState(webp.Id);
  const std::string files = FileState(bmp.FilePath) + FileState(webp.FilePath);

  // The message says that this file format does not support editing.
  EXPECT_EQ(Outcome(dates_.Modify(kAlice, upBmp.Id, kDate)), "4012 该文件格式不支持编辑");
  EXPECT_EQ(Outcome(dates_.Modify(kAlice, upWebp.Id, kDate)), "4012 该文件格式不支持编辑");
  // In a batch the failure is answered and the other photos are still edited.
  EXPECT_EQ(Outcome(dates_.BatchModify(kAlice, std::vector<int64_t>{upBmp.Id, upGood.Id}, kDate)),
            "4012 该文件格式不支持编辑");

  EXPECT_EQ(RowState(bmp.Id) + RowState(webp.Id), rows);
  EXPECT_EQ(FileState(bmp.FilePath) + FileState(webp.FilePath), files);
  EXPECT_EQ(UserDate(upGood.Id), std::string(kDate) + " 2023-7-14");
}

// The text itself is accepted, as 1970 is in range, so the failure arises only after the file has
// been written. The row then takes the file's new hash and time but keeps the old date, and no
// message goes out.
TEST_F(PhotoDateTimeTest, ADateThatDoesNotReadBackAnswers4012WithTheFileChangedAndTheOldDate) {
  // 05:00 local on the first day of 1970 is 21:00 UTC the day before, the
  // text a video is given; ExifTool 12.57 stores a QuickTime date before
  // 1970 as one in 2036, and a year before 1970 would read as no date: the
  // read-back differs either way.
  const std::string path = Write("early.mp4", exiftest::ReadBytes(work_.Mp4("early.mp4")));
  // Gives the video a known date, so the later check can tell that the tag was really overwritten.
  ASSERT_TRUE(exiftest::Tag(path, {"-CreateDate=2020:01:02 03:04:05"}));
  const entity::Photo photo = Indexed(path);
  const entity::UserPhoto up = NewEntry(kAlice, photo.Id);
  const std::string userDate = UserDate(up.Id);
  const size_t before = Handled();

  EXPECT_EQ(Outcome(dates_.Modify(kAlice, up.Id, "1970:01:01 05:00:00")), "4012 该文件格式不支持编辑");

  EXPECT_NE(exiftest::ReadTag(path, "QuickTime:CreateDate"), "2020:01:02 03:04:05");
  const entity::Photo row = Row(photo.Id);
  EXPECT_EQ(row.DateTime, photo.DateTime);
  EXPECT_EQ(UserDate(up.Id), userDate);
  // The row still names the file as it is now.
  image::FileHashAndModTime now = image::GetFileHashAndModTime(path);
  ASSERT_TRUE(now.Hash);
  EXPECT_NE(row.FileHash, photo.FileHash);
  EXPECT_EQ(row.FileHash, *now.Hash);
  EXPECT_EQ(row.ModTime, std::chrono::floor<std::chrono::seconds>(*now.ModTime).time_since_epoch().count());
  EXPECT_TRUE(UpdatedSince(before).empty());
}

// Both files change only after their rows are made. The missing one fails at the access check, the
// replaced one when ExifTool has to write it, and neither row may move.
TEST_F(PhotoDateTimeTest, AFileGoneOrReplacedUnderItsRowGivesAnErrorAndNoChange) {
  const entity::Photo gone = Indexed(Jpeg("gone.jpg"));
  const entity::Photo replaced = Indexed(Jpeg("replaced.jpg"));
  const entity::UserPhoto upGone = NewEntry(kAlice, gone.Id);
  const entity::UserPhoto upReplaced = NewEntry(kAlice, replaced.Id);
  std::filesystem::remove(gone.FilePath);
  // Bytes ExifTool cannot take as the JPEG the row says it is.
  Write("replaced.jpg", "not a picture");
  const std::string rows = RowState(gone.Id) + RowState(replaced.Id);

  // The file store grants no write access to a path that is not there.
  EXPECT_EQ(Outcome(dates_.Modify(kAlice, upGone.Id, kDate)), "403 forbidden");
  EXPECT_EQ(Outcome(dates_.Modify(kAlice, upReplaced.Id, kDate)), "4012 该文件格式不支持编辑");
  EXPECT_EQ(RowState(gone.Id) + RowState(replaced.Id), rows);
}

// Which edit wins is left open. The test requires that each one succeeds and that file, photo row
// and user row end with the same date, whichever it is.
TEST_F(PhotoDateTimeTest, ConcurrentEditsOfOnePhotoEndWithRowAndFileAgreeing) {
  const entity::Photo photo = Indexed(Jpeg("race.jpg"));
  const entity::UserPhoto up = NewEntry(kAlice, photo.Id);
  // Four different dates, so a row left by one edit and a file left by another cannot look equal.
  const std::vector<std::string> texts = {"2021:01:01 01:01:01", "2022:02:02 02:02:02", "2023:03:03 03:03:03",
                                          "2024:04:04 04:04:04"};
  std::vector<std::thread> threads;
  for (const std::string& t : texts) {
    threads.emplace_back([&, t] { EXPECT_EQ(Outcome(dates_.Modify(kAlice, up.Id, t)), "ok"); });
  }
  // The state is read only after every thread has ended; a std::thread destroyed while still
  // joinable would also end the process.
  for (std::thread& t : threads) t.join();

  const entity::Photo row = Row(photo.Id);
  EXPECT_EQ(exiftest::ReadTag(photo.FilePath, "DateTimeOriginal"), row.DateTime);
  // The first 19 characters are the date text, such as "2021:01:01 01:01:01"; UserDate puts the
  // day columns after it.
  EXPECT_EQ(UserDate(up.Id).substr(0, 19), row.DateTime);
  image::FileHashAndModTime now = image::GetFileHashAndModTime(photo.FilePath);
  ASSERT_TRUE(now.Hash);
  EXPECT_EQ(row.FileHash, *now.Hash);
}

}  // namespace

// Turning photos against the real ExifTool pool, the bus simulator's image
// service (which applies the EXIF orientation of what it renders), its write
// rules and photo.db; and the detail view's reads of a file's tags and
// rotation, from the library or the recycle bin.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/manager/user_manager.h"
#include "core/service/face_service.h"
#include "core/service/photo_rotate_service.h"
#include "core/service/photo_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/entity/recycle_bin.h"
#include "core/util/image/image.h"
#include "hubdb/common.h"
#include "services/photo_edit_fixture.h"

namespace {

namespace fs = std::filesystem;
using phototest::PhotoEditTest;

// A photo is indexed from a real file, given a user photo entry and turned through rotate_; then
// its row, file, thumbnails and face boxes are compared with their earlier state.
class PhotoRotateTest : public PhotoEditTest {
 protected:
  // Puts a result into one string, so that a single comparison checks both code and message. An
  // error without a business part gets the "plain: " prefix and so cannot equal an expected "403
  // ..." text.
  static std::string Outcome(const hubmodel::Status& st) {
    if (st) return "ok";
    const auto* biz = st.error().Biz();
    return biz ? std::to_string(biz->Code) + " " + biz->Message : "plain: " + st.error().Text();
  }
  template <class T>
  static std::string Outcome(const hubmodel::Result<T>& r) {
    return r ? "ok" : Outcome(hubmodel::Status(hubmodel::Fail(r.error())));
  }
  // Only relative_bbox is followed by these tests; bbox is filler. The owner is written as user 1
  // whatever user photo is given.
  void AddFace(int64_t userPhotoId, const std::string& relative) const {
    Sql("INSERT INTO face (user_photo_id, user_id, bbox, relative_bbox) VALUES (" + std::to_string(userPhotoId) +
        ", 1, '1,2,3,4', '" + relative + "')");
  }
  std::vector<std::string> Faces(int64_t userPhotoId) const {
    std::vector<std::string> out;
    hubdb::QueryRowsWithClient(*photo_, out, "SELECT relative_bbox FROM face WHERE user_photo_id = ? ORDER BY id",
                               userPhotoId);
    return out;
  }
  // "<w>x<h>" of a thumbnail.
  static std::string Size(const std::string& path) {
    auto d = image::GetJpegDimensionsByHeader(path);
    return d ? std::to_string(d->Width) + "x" + std::to_string(d->Height) : "<" + d.error().Text() + ">";
  }
  // "200x100" becomes "100x200": x is 3, the part after it is "100", the part before it "200".
  // Without an 'x', npos + 1 wraps to 0 and the whole text is repeated, so it cannot match a size.
  static std::string Swapped(const std::string& size) {
    const size_t x = size.find('x');
    return size.substr(x + 1) + "x" + size.substr(0, x);
  }

  // A raw file with its thumbnails, made from its preview as the platform
  // does: its image service refuses raw files themselves.
  entity::Photo IndexedRaw(const std::string& name) {
    // Must run before Indexed, which makes the thumbnails. The refusal stays in force after this
    // method returns, so later turns of the raw file meet it too.
    StartPlatform(RefuseType(".dng"));
    return Indexed(Write(name, exiftest::ReadBytes(work_.Dng(name, exiftest::MediaDir::DngPreview::kJpeg))));
  }

  service::PhotoRotateService rotate_{service::PhotoService::Instance(), service::FaceService::Instance(),
                                      manager::UserManager::Instance()};
};

TEST_F(PhotoRotateTest, AFileThatCarriesTheTurnIsTurnedAndItsThumbnailsMadeAnew) {
  struct Case {
    const char* name;
    std::string path;
    const char* fileType;
  };
  // The pictures are 200 x 100 rather than square, so a quarter turn shows in the row's width and
  // height and in the thumbnail size.
  const std::vector<Case> cases = {
      {"JPEG", Jpeg("a.jpg", 200, 100), "jpeg"},
      {"PNG", Write("a.png", exiftest::ReadBytes(work_.PngAlpha("a.png", 200, 100))), "png"},
      {"WebP", Write("a.webp", exiftest::ReadBytes(work_.Webp("a.webp", 200, 100))), "webp"},
      {"BMP", Write("a.bmp", exiftest::ReadBytes(work_.PatternBmp("a.bmp", 200, 100))), "bmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const entity::Photo before = Indexed(c.path);
    ASSERT_EQ(before.FileType, c.fileType);
    ASSERT_EQ(before.Width, 200);
    ASSERT_TRUE(AllThumbs(before.UUID));
    // Read before the turn, since the old thumbnails are deleted with it.
    const std::string oldM = Size(Thumb(before.UUID, "m"));
    const entity::UserPhoto up = NewEntry(kAlice, before.Id);
    AddFace(up.Id, "0.1,0.2,0.3,0.4");

    ASSERT_EQ(Outcome(rotate_.Rotate(kAlice, up.Id, 90)), "ok");

    const entity::Photo after = Row(before.Id);
    // Thumbnails are stored under the photo's UUID, so a new UUID keeps the turned set apart from
    // the old one until the row names it.
    EXPECT_NE(after.UUID, before.UUID);
    EXPECT_EQ(after.Width, 100);
    EXPECT_EQ(after.Height, 200);
    // The turn went into the file itself, so the row's separate angle must not count it a second
    // time.
    EXPECT_EQ(after.Angle, before.Angle);
    EXPECT_EQ(after.FileSize, static_cast<int64_t>(fs::file_size(c.path)));
    EXPECT_NE(after.FileHash, before.FileHash);
    // Hash and time are read afresh from the turned file: the row must describe the new bytes. It
    // holds the time in whole seconds, hence the floor.
    image::FileHashAndModTime now = image::GetFileHashAndModTime(c.path);
    ASSERT_TRUE(now.Hash);
    EXPECT_EQ(after.FileHash, *now.Hash);
    EXPECT_EQ(after.ModTime, std::chrono::floor<std::chrono::seconds>(*now.ModTime).time_since_epoch().count());
    EXPECT_TRUE(AllThumbs(after.UUID));
    EXPECT_TRUE(NoThumbs(before.UUID));
    EXPECT_EQ(Size(Thumb(after.UUID, "m")), Swapped(oldM));
    // A box is left, top, right, bottom as fractions. A quarter turn counter-clockwise maps (l, t,
    // r, b) to (t, 1 - r, b, 1 - l), so 0.1,0.2,0.3,0.4 gives 0.2, 1 - 0.3 = 0.7, 0.4 and 1 - 0.1
    // = 0.9.
    EXPECT_EQ(Faces(up.Id), std::vector<std::string>{"0.2,0.7,0.4,0.9"});
  }
}

TEST_F(PhotoRotateTest, ABmpsPixelsTurnCounterClockwise) {
  const entity::Photo photo = Indexed(Write("p.bmp", exiftest::ReadBytes(work_.PatternBmp("p.bmp", 200, 100))));
  const entity::UserPhoto up = NewEntry(kAlice, photo.Id);
  ASSERT_EQ(Outcome(rotate_.Rotate(kAlice, up.Id, 90)), "ok");
  // New pixel (x, y) of the 100 x 200 picture is old pixel (199 - y, x).
  const std::string old = exiftest::PatternRgb(200, 100);
  std::string want;
  // Builds the expected bytes row by row, three per pixel. New pixel (0, 0) is old (199, 0), the
  // top right corner, at byte (0 * 200 + 199) * 3 = 597; new (0, 199) is old (0, 0).
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 100; ++x) want += old.substr(static_cast<size_t>((x * 200 + (199 - y)) * 3), 3);
  }
  EXPECT_TRUE(exiftest::DecodedRgb(photo.FilePath) == want);
}

TEST_F(PhotoRotateTest, ARawFileKeepsItsBytesWhileItsThumbnailsAndAngleTurn) {
  const entity::Photo first = IndexedRaw("r.dng");
  const std::string path = first.FilePath;
  ASSERT_EQ(first.FileType, "dng");
  ASSERT_TRUE(AllThumbs(first.UUID)) << ErrorLog();
  const std::string bytes = exiftest::ReadBytes(path);
  const std::string upright = Size(Thumb(first.UUID, "m"));
  const entity::UserPhoto up = NewEntry(kAlice, first.Id);
  // Values a float holds exactly, so a full circle gives them back.
  AddFace(up.Id, "0.25,0.5,0.5,0.75");

  ASSERT_EQ(Outcome(rotate_.Rotate(kAlice, up.Id, 90)), "ok");
  const entity::Photo turned = Row(first.Id);
  // With the file untouched, the row's angle is the record of the turn. The next turn adds to it:
  // 90 + 270 = 360, a full circle, which is stored as 0.
  EXPECT_EQ(turned.Angle, 90);
  EXPECT_NE(turned.UUID, first.UUID);
  EXPECT_TRUE(AllThumbs(turned.UUID));
  EXPECT_TRUE(NoThumbs(first.UUID));
  EXPECT_EQ(Size(Thumb(turned.UUID, "m")), Swapped(upright));
  EXPECT_EQ(Faces(up.Id), std::vector<std::string>{"0.5,0.5,0.75,0.75"});

  ASSERT_EQ(Outcome(rotate_.Rotate(kAlice, up.Id, 270)), "ok");
  const entity::Photo back = Row(first.Id);
  EXPECT_EQ(back.Angle, 0);
  EXPECT_NE(back.UUID, turned.UUID);
  EXPECT_NE(back.UUID, first.UUID);
  EXPECT_TRUE(AllThumbs(back.UUID));
  EXPECT_TRUE(NoThumbs(turned.UUID));
  EXPECT_EQ(Size(Thumb(back.UUID, "m")), upright);
  // The turn by 270 is three quarter turns: 0.5,0.25,0.75,0.5, then 0.25,0.25,0.5,0.5, then the
  // starting box.
  EXPECT_EQ(Faces(up.Id), std::vector<std::string>{"0.25,0.5,0.5,0.75"});
  EXPECT_TRUE(exiftest::ReadBytes(path) == bytes);
  EXPECT_EQ(back.FileHash, first.FileHash);
  EXPECT_FALSE(fs::exists(Thumb(turned.UUID, "m") + "_temp"));
}

TEST_F(PhotoRotateTest, EveryRefusalComesBeforeAnyChange) {
  const entity::Photo jpeg = Indexed(Jpeg("j.jpg"));
  const entity::Photo heic = Indexed(Write("h.heic", exiftest::ReadBytes(work_.Heic("h.heic"))));
  const entity::Photo mp4 = Indexed(Write("v.mp4", exiftest::ReadBytes(work_.Mp4("v.mp4"))));
  const entity::Photo live = Indexed(Jpeg("live.jpg"));
  const entity::Photo bobsFile = Indexed(Jpeg("bob.jpg"));
  const entity::Photo pending = IndexedRaw("r.dng");
  const entity::Photo noThumbs = IndexedRaw("n.dng");
  ASSERT_EQ(heic.FileType, "heic");
  ASSERT_EQ(mp4.FileType, "mp4");
  // Thumbnails still to come, and none possible.
  service::PhotoService::deleteThumbs(pending.UUID);
  // In has_thumbnail, -1 means still to be made, 0 not possible and 1 made. The second photo keeps
  // its thumbnail files on disk, so its refusal has to come from the column and not from a missing
  // file.
  Sql("UPDATE photo SET has_thumbnail = -1 WHERE id = " + std::to_string(pending.Id));
  Sql("UPDATE photo SET has_thumbnail = 0 WHERE id = " + std::to_string(noThumbs.Id));

  const entity::UserPhoto upJpeg = NewEntry(kAlice, jpeg.Id);
  const entity::UserPhoto upHeic = NewEntry(kAlice, heic.Id);
  const entity::UserPhoto upMp4 = NewEntry(kAlice, mp4.Id);
  const entity::UserPhoto upLive = NewEntry(kAlice, live.Id);
  // Only the entry's flag is set; the file is a plain JPEG, so a check of the file type alone
  // would let it through.
  Sql("UPDATE user_photo SET is_live = 1 WHERE id = " + std::to_string(upLive.Id));
  const entity::UserPhoto upBob = NewEntry(kBob, bobsFile.Id);
  const entity::UserPhoto upPending = NewEntry(kAlice, pending.Id);
  const entity::UserPhoto upNoThumbs = NewEntry(kAlice, noThumbs.Id);
  struct Case {
    const char* name;
    int64_t user;
    int64_t id;
    const char* outcome;
  };
  // Bob has an entry for upBob but may not write to its file, and gets the same 403 as for a photo
  // that is not his.
  const Case cases[] = {
      {"no such user photo", kAlice, 9999, "404 图片不存在"},
      {"another user's photo", kBob, upJpeg.Id, "403 无权限操作"},
      {"no write access", kBob, upBob.Id, "403 无权限操作"},
      {"a live photo", kAlice, upLive.Id, "4012 该文件格式不支持编辑"},
      {"HEIC", kAlice, upHeic.Id, "4012 该文件格式不支持编辑"},
      {"MP4", kAlice, upMp4.Id, "4012 该文件格式不支持编辑"},
      {"raw without its m thumbnail", kAlice, upPending.Id, "404 not found"},
      {"raw that can have no thumbnails", kAlice, upNoThumbs.Id, "4012 该文件格式不支持编辑"},
  };
  // The state of the seven rows is taken once before the cases and once after, so a lasting change
  // made by a refused call shows up.
  std::string rows;
  for (const entity::Photo& p : {jpeg, heic, mp4, live, bobsFile, pending, noThumbs}) rows += RowState(p.Id) + "\n";
  std::string files;
  for (const entity::Photo& p : {jpeg, heic, mp4, live, bobsFile}) files += FileState(p.FilePath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(rotate_.Rotate(c.user, c.id, 90)), c.outcome);
  }
  std::string rowsAfter;
  for (const entity::Photo& p : {jpeg, heic, mp4, live, bobsFile, pending, noThumbs}) {
    rowsAfter += RowState(p.Id) + "\n";
  }
  std::string filesAfter;
  for (const entity::Photo& p : {jpeg, heic, mp4, live, bobsFile}) filesAfter += FileState(p.FilePath);
  EXPECT_EQ(rowsAfter, rows);
  EXPECT_TRUE(filesAfter == files);
  EXPECT_TRUE(AllThumbs(jpeg.UUID));
}

TEST_F(PhotoRotateTest, AThumbnailSetThatCannotBeMadeTurnedLeavesTheOldOneNamed) {
  const entity::Photo photo = IndexedRaw("r.dng");
  ASSERT_TRUE(AllThumbs(photo.UUID)) << ErrorLog();
  const entity::UserPhoto up = NewEntry(kAlice, photo.Id);
  AddFace(up.Id, "0.1,0.2,0.3,0.4");
  struct Case {
    const char* name;
    std::string faults;
  };
  // With "times: 1" one resize fails and the others go through, so part of the new set may exist
  // when the turn is given up and has to be removed again.
  const Case cases[] = {
      // The image library would then make the set, ignoring the new
      // orientation.
      {"the image service refuses JPEG", RefuseType(".jpeg")},
      {"one size fails", "  - {service: com.vesk.imagesrv, method: image.resize, action: fail, errno: 5, "
                         "errmsg: broken, times: 1, match: {fileType: \".jpeg\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartPlatform(RefuseType(".dng") + c.faults);
    const std::string row = RowState(photo.Id);
    const std::set<std::string> before = ThumbFiles();

    EXPECT_EQ(Outcome(rotate_.Rotate(kAlice, up.Id, 90)), "4000 something wrong");

    EXPECT_EQ(RowState(photo.Id), row);
    EXPECT_TRUE(AllThumbs(photo.UUID));
    // Comparing the whole set of files also catches leftovers under the new UUID, which the row
    // does not name.
    EXPECT_EQ(ThumbFiles(), before);
    EXPECT_EQ(Faces(up.Id), std::vector<std::string>{"0.1,0.2,0.3,0.4"});
  }
}

TEST_F(PhotoRotateTest, ASourceTurnWhoseRowCannotBeUpdatedKeepsTheOldThumbnails) {
  const entity::Photo photo = Indexed(Jpeg("a.jpg", 200, 100));
  const entity::UserPhoto up = NewEntry(kAlice, photo.Id);
  // The trigger aborts only updates that set uuid. It is created after indexing, so the first
  // update it can stop is the one that follows the turn of the file.
  Sql("CREATE TRIGGER refuse_uuid BEFORE UPDATE OF uuid ON photo BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  EXPECT_EQ(Outcome(rotate_.Rotate(kAlice, up.Id, 90)), "4000 something wrong");

  const entity::Photo row = Row(photo.Id);
  // The row still names the old UUID, so that set of thumbnails must stay. The hash, too, is still
  // that of the file before the turn.
  EXPECT_EQ(row.UUID, photo.UUID);
  EXPECT_EQ(row.FileHash, photo.FileHash);
  EXPECT_TRUE(AllThumbs(photo.UUID));
  // The file itself stays turned, as the turn of its tag cannot be taken back.
  EXPECT_EQ(exiftest::ReadTag(photo.FilePath, "Orientation"), "Rotate 270 CW");
}

TEST_F(PhotoRotateTest, ConcurrentTurnsOfOnePhotoEndWithRowFileAndThumbnailsAgreeing) {
  const entity::Photo photo = Indexed(Jpeg("race.jpg", 200, 100));
  const entity::UserPhoto up = NewEntry(kAlice, photo.Id);
  std::vector<std::thread> threads;
  // A lost turn would show in the tag: one turn gives "Rotate 270 CW", two "Rotate 180", three
  // "Rotate 90 CW". The width alone could not tell one turn from three.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(Outcome(rotate_.Rotate(kAlice, up.Id, 90)), "ok"); });
  }
  // The lambdas hold references to locals, and the checks below need the final state, so every
  // thread is joined first.
  for (std::thread& t : threads) t.join();

  // Three quarter turns counter-clockwise.
  EXPECT_EQ(exiftest::ReadTag(photo.FilePath, "Orientation"), "Rotate 90 CW");
  const entity::Photo row = Row(photo.Id);
  EXPECT_EQ(row.Width, 100);
  image::FileHashAndModTime now = image::GetFileHashAndModTime(photo.FilePath);
  ASSERT_TRUE(now.Hash);
  EXPECT_EQ(row.FileHash, *now.Hash);
  EXPECT_TRUE(AllThumbs(row.UUID));
  // One set of four sizes: the sets made by the earlier turns are gone.
  EXPECT_EQ(ThumbFiles().size(), 4u);
}

TEST_F(PhotoRotateTest, TagsAndRotationAnswerTheOwnerFromTheLibraryOrTheBin) {
  const std::string path = Jpeg("o.jpg");
  ASSERT_TRUE(exiftest::Tag(path, {"-Orientation=Rotate 90 CW"}));
  const entity::Photo photo = Indexed(path);
  const entity::UserPhoto up = NewEntry(kAlice, photo.Id);
  const entity::Photo binnedPhoto = Indexed(Jpeg("binned.jpg"));
  // A binned entry: its user photo row gone, its snapshot in the bin.
  entity::UserPhoto binned;
  // No user_photo row is made for id 77, so the reads have to find it in the bin.
  binned.Id = 77;
  binned.UserId = kAlice;
  binned.PhotoId = binnedPhoto.Id;
  nlohmann::json snapshot = entity::RecycleBinData{binned, {}, {}};
  Sql("INSERT INTO recycle_bin (user_id, user_photo_id, photo_id, recover_info) VALUES (1, 77, " +
      std::to_string(binnedPhoto.Id) + ", '" + snapshot.dump() + "')");
  // A bin entry whose photo row is gone.
  entity::UserPhoto orphan = binned;
  orphan.Id = 78;
  orphan.PhotoId = 5555;
  Sql("INSERT INTO recycle_bin (user_id, user_photo_id, photo_id, recover_info) VALUES (1, 78, 5555, '" +
      nlohmann::json(entity::RecycleBinData{orphan, {}, {}}).dump() + "')");

  auto tags = rotate_.GetExifInfo(kAlice, up.Id);
  ASSERT_TRUE(tags) << tags.error().Text();
  EXPECT_EQ(tags->Fields.value("Orientation", ""), "Rotate 90 CW");
  EXPECT_EQ(tags->Fields.value("FileType", ""), "JPEG");
  auto rotation = rotate_.GetRotation(kAlice, up.Id);
  ASSERT_TRUE(rotation);
  // The angle is counted counter-clockwise, as for Rotate: 90 clockwise is 360 - 90 = 270.
  EXPECT_EQ(*rotation, 270);

  auto binTags = rotate_.GetExifInfo(kAlice, 77);
  ASSERT_TRUE(binTags) << binTags.error().Text();
  EXPECT_EQ(binTags->Fields.value("FileName", ""), "binned.jpg");
  auto binRotation = rotate_.GetRotation(kAlice, 77);
  ASSERT_TRUE(binRotation);
  EXPECT_EQ(*binRotation, 0);

  struct Case {
    const char* name;
    int64_t user;
    int64_t id;
    const char* outcome;
  };
  // Entry 78 belongs to Alice and is in the bin, but photo 5555 has no row; the answer is the same
  // 404 as for an unknown id.
  const Case cases[] = {
      {"another user's photo", kBob, up.Id, "403 无权限操作"},
      {"another user's binned photo", kBob, 77, "403 无权限操作"},
      {"in neither place", kAlice, 9999, "404 图片不存在"},
      {"binned without its photo row", kAlice, 78, "404 图片不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(rotate_.GetExifInfo(c.user, c.id)), c.outcome);
    EXPECT_EQ(Outcome(rotate_.GetRotation(c.user, c.id)), c.outcome);
  }
}

}  // namespace

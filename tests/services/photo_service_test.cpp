// PhotoService: the row a media file becomes, its thumbnails and the
// clean-up of a stale row, against photo.db, ExifTool, the thumbnail chain
// with the simulated image service, and a recording change stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/data_paths.h"
#include "core/mq/events/photo_change.h"
#include "core/service/photo_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/dao/user_photo_tag.h"
#include "core/storage/dao/user_tag.h"
#include "core/util/image/image.h"
#include "core/util/geo/client.h"
#include "hubconfig/config.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubutils/process/child.h"
#include "support/geo_sim.h"
#include "services/photo_fixture.h"

namespace photo_service_test {
namespace {

namespace fs = std::filesystem;
using events::PhotoChangeEventType;
using events::PhotoChangeMsg;
using service::PhotoService;

// Largest first. ALargeJpegGetsExactlyTheFourShorterSides pairs these with its own list by index,
// so the order matters there.
const std::vector<std::string> kSizes = {"m", "s", "xs", "xxs"};

// Biz() is null for an error without a business code, so it is tested before use; such an error
// does not count as 4012.
bool Is4012(const hubmodel::Error& err) { return err.Biz() && err.Biz()->Code == 4012; }

// A file whose header cannot be read gives -1, so a check for more than 0 also shows that the
// thumbnail has a readable header. The pixels themselves are not decoded.
int ShorterSideOf(const std::string& jpeg) {
  auto d = image::GetJpegDimensionsByHeader(jpeg);
  return d ? std::min(d->Width, d->Height) : -1;
}

// Files below the thumbnail folder whose name marks an unfinished write.
std::vector<std::string> TempThumbs() {
  std::vector<std::string> out;
  std::string root = std::string("/vol1/data/thumb");
  // The iterator would throw on a missing folder; no folder means no unfinished files.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// A user photo inserted as a plain entry.
entity::UserPhoto EntryOf(int64_t userId, int64_t photoId) {
  entity::UserPhoto up;
  up.UserId = userId;
  up.PhotoId = photoId;
  up.DateTime = "2024:01:01 00:00:00";
  dao::UserPhotoDao.Create({}, up);
  return up;
}

class PhotoServiceTest : public phototest::PhotoLifecycleTest {
 protected:
  PhotoService& photos() { return PhotoService::Instance(); }
};

// One media kind and what it must become. The file is made by a function that takes the fixture,
// so it is written only when the loop reaches its case. has_thumbnail goes from builtState to
// madeState, with -1 for still to be made, 1 for made and 0 for impossible; thumbs lists the sizes
// that must then exist, and the others must not.
struct Kind {
  const char* name;
  std::function<std::string(PhotoServiceTest&)> make;
  std::string fileType;
  std::string category;
  int64_t motionType;
  std::string identifier;
  int64_t builtState;  // has_thumbnail after Save
  int64_t madeState;   // after GenerateThumbnail
  std::vector<std::string> thumbs;
};

TEST_F(PhotoServiceTest, EveryMediaKindBecomesItsRowAndThumbnails) {
  // The raw file's "m" comes from its embedded preview.
  StartPlatform(RefuseType(".dng"));
  // A GIF gets the three small sizes but no "m"; the MPEG kind gets none at all.
  const std::vector<std::string> all = kSizes, noM = {"s", "xs", "xxs"}, none = {};
  // The motion type tells the moving stills apart: 2 and 3 for a JPEG carrying an MP4 of brand
  // mp42 or isom, 4 for a live-photo container, 5 for a still with a pair marker, 0 for the other
  // kinds. Only types 4 and 5 have an identifier here.
  const std::vector<Kind> kinds = {
      {"jpeg", [](auto& t) { return t.Jpeg("a/big.jpg", 2000, 1500); }, "jpeg", "photo", 0, "", -1, 1, all},
      {"png", [](auto& t) { return t.Write("a/p.png", exiftest::ReadBytes(t.work_.PngAlpha("p.png"))); }, "png",
       "photo", 0, "", -1, 1, all},
      {"gif", [](auto& t) { return t.Write("a/g.gif", exiftest::ReadBytes(t.work_.Gif("g.gif", 300, 200))); }, "gif",
       "photo", 0, "", -1, 1, noM},
      {"heic", [](auto& t) { return t.Write("a/h.heic", exiftest::ReadBytes(t.work_.Heic("h.heic"))); }, "heic",
       "photo", 0, "", -1, 1, all},
      {"raw with preview",
       [](auto& t) {
         return t.Write("a/r.dng",
                        exiftest::ReadBytes(t.work_.Dng("r.dng", exiftest::MediaDir::DngPreview::kJpeg)));
       },
       "dng", "photo", 0, "", -1, 1, all},
      {"mp4", [](auto& t) { return t.Write("a/v.mp4", exiftest::ReadBytes(t.work_.Mp4("v.mp4", 1))); }, "mp4",
       "video", 0, "", -1, 1, all},
      {"mov", [](auto& t) { return t.Write("a/v.mov", exiftest::ReadBytes(t.work_.Mov("v.mov", 1))); }, "mov",
       "video", 0, "", -1, 1, all},
      {"mpeg outside the preview list", [](auto& t) { return t.Mpeg("a/v.mpg"); }, "mpeg", "video", 0, "", 0, 0,
       none},
      {"motion photo mp42",
       [](auto& t) { return t.Write("a/m2.jpg", exiftest::ReadBytes(t.work_.JpegWithMp4("m2.jpg", "mp42"))); },
       "jpeg", "photo", 2, "", -1, 1, all},
      {"motion photo isom",
       [](auto& t) { return t.Write("a/m3.jpg", exiftest::ReadBytes(t.work_.JpegWithMp4("m3.jpg", "isom"))); },
       "jpeg", "photo", 3, "", -1, 1, all},
      {"live-photo container", [](auto& t) { return t.Livp("a/l.livp", "LIVE-1"); }, "livp", "photo", 4, "LIVE-1",
       -1, 1, all},
      {"marker pair still",
       [](auto& t) {
         return t.Write("a/t.jpg", phototest::PhotoLifecycleTest::WithTail(
                                       exiftest::ReadBytes(t.work_.Jpeg("t.jpg")), "PAIR-7"));
       },
       "jpeg", "photo", 5, "PAIR-7", -1, 1, all},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::string path = k.make(*this);
    auto saved = photos().Save(path);
    ASSERT_TRUE(saved) << saved.error().Text();
    ASSERT_GT(saved->Id, 0);
    entity::Photo row = Row(saved->Id);
    EXPECT_EQ(row.FilePath, path);
    EXPECT_EQ(row.FileType, k.fileType);
    EXPECT_EQ(row.Category, k.category);
    EXPECT_EQ(row.MotionType, k.motionType);
    EXPECT_EQ(row.ContentIdentifier, k.identifier);
    EXPECT_EQ(row.HasThumbnail, k.builtState);
    EXPECT_EQ(row.UUID.size(), 36u);
    EXPECT_FALSE(row.FileHash.empty());
    EXPECT_EQ(row.OriginalHash, row.FileHash);
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is cut to the whole seconds the row holds.
    auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    EXPECT_EQ(row.ModTime, std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count());

    photos().GenerateThumbnail(row.Id);
    // A kind that can have no thumbnails is tried again by force; even then its state must stay 0
    // and no file may appear.
    if (k.builtState == 0) photos().ForceGenerateThumbnail(row.Id);
    entity::Photo made = Row(row.Id);
    EXPECT_EQ(made.HasThumbnail, k.madeState);
    for (const std::string& size : kSizes) {
      bool want = std::find(k.thumbs.begin(), k.thumbs.end(), size) != k.thumbs.end();
      std::string thumb = Thumb(row.UUID, size);
      ASSERT_EQ(fs::exists(thumb), want) << size;
      if (!want) continue;
      int side = ShorterSideOf(thumb);
      EXPECT_GT(side, 0) << size << " does not decode";
      // An upper limit, not an exact size, because a source can be smaller than a thumbnail size:
      // the GIF's shorter side of 200 lies below the 240 of "s".
      EXPECT_LE(side, *image::ShorterSide(size)) << size;
      EXPECT_EQ(thumb, std::string(kData) + "/thumb/" + size + "/" + common::GetBucket(row.UUID) + "/" + row.UUID);
    }
    if (k.madeState == 1) {
      EXPECT_GT(made.OriginalSize, 0);
      EXPECT_GT(made.Width, 0);
    }
  }
  EXPECT_EQ(TempThumbs(), std::vector<std::string>{});
}

TEST_F(PhotoServiceTest, ALargeJpegGetsExactlyTheFourShorterSides) {
  auto saved = photos().Save(Jpeg("big.jpg", 2000, 1500));
  ASSERT_TRUE(saved) << saved.error().Text();
  photos().GenerateThumbnail(saved->Id);
  EXPECT_EQ(Row(saved->Id).HasThumbnail, 1);
  // In the order of kSizes. The source's shorter side, 1500, is above 1280, so each size is a true
  // reduction and must hit its value exactly.
  const int sides[] = {1280, 240, 180, 60};
  for (size_t i = 0; i < kSizes.size(); ++i) EXPECT_EQ(ShorterSideOf(Thumb(saved->UUID, kSizes[i])), sides[i]);
}

TEST_F(PhotoServiceTest, FilesTheLibraryDoesNotTakeAre4012AndStoreNothing) {
  std::string jpeg = exiftest::ReadBytes(work_.Jpeg("src.jpg", 200, 150));
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    bool logsExtension;
  };
  const std::vector<Case> cases = {
      {"unsupported extension", "a.txt", "hello", false},
      {"no extension", "README", "hello", true},
      {"text named .jpg", "text.jpg", "just some words, no picture\n", false},
      {"empty jpg", "empty.jpg", "", false},
      {"garbage mp4", "garbage.mp4", std::string(5000, '\x5a'), false},
      {"livp that is no zip", "nozip.livp", "not a zip at all", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.file, c.bytes);
    auto saved = photos().Save(path);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(Is4012(saved.error())) << saved.error().Text();
    EXPECT_EQ(saved.error().Text(), "该文件格式不支持编辑");
    // The log is searched for this case's own path, so lines from earlier cases do not count. Of
    // these files only README, with no extension at all, is logged; "a.txt" has one that is merely
    // unsupported.
    EXPECT_EQ(ErrorLog().find("get extend type err, file: " + path) != std::string::npos, c.logsExtension);
  }
  EXPECT_EQ(ErrorLog().find("a.txt"), std::string::npos) << "an unsupported extension is not logged";
  EXPECT_EQ(Count("photo"), 0);
}

TEST_F(PhotoServiceTest, DamagedMediaNeverCrashesAndNeverClaimsAThumbnailThatIsNotThere) {
  std::string jpeg = exiftest::ReadBytes(work_.Jpeg("src.jpg", 200, 150));
  // The raw file's embedded preview is four leading bytes and 300 equal filler bytes instead of a
  // whole picture.
  std::string crafted = work_.RawLike("crafted.dng", {.jpgFromRaw = std::string("\xFF\xD8\xFF\xC0") +
                                                                    std::string(300, '\x01'),
                                                      .otherImage = ""});
  const std::vector<std::string> paths = {Write("trunc.jpg", jpeg.substr(0, jpeg.size() / 3)),
                                          Write("crafted.dng", exiftest::ReadBytes(crafted))};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto saved = photos().Save(path);
    // Refusing a damaged file is as good as taking it. Once it is taken, the rule is that
    // has_thumbnail may be 1 only with an "m" that can be read.
    if (!saved) continue;
    photos().GenerateThumbnail(saved->Id);
    entity::Photo row = Row(saved->Id);
    if (row.HasThumbnail == 1) {
      EXPECT_GT(ShorterSideOf(Thumb(row.UUID, "m")), 0);
    }
  }
  EXPECT_EQ(TempThumbs(), std::vector<std::string>{});
}

TEST_F(PhotoServiceTest, OnlyNotSupportedAndUnreadableGifsMakeThumbnailsImpossible) {
  struct Case {
    const char* name;
    std::string file;
    std::string fileType;
    int64_t state;
    std::string logged;
  };
  std::string zipOfOne = Zip("one.livp", {{"IMG.HEIC", Write("src/x.heic", "x")}});
  // The final state depends on the kind of failure: a GIF whose size cannot be read and a
  // container that opens but holds no live photo end at 0, while a container that cannot be opened
  // stays pending at -1.
  const std::vector<Case> cases = {
      {"unreadable gif", Write("bad.gif", "GIF89a broken"), "gif", 0, "get gif size err, id: "},
      {"container that is no live photo", zipOfOne, "livp", 0, "gen thumb err, id: "},
      {"container that is no zip", Write("nozip.livp", "plain text"), "livp", -1, "extract live photo failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is inserted directly and given its type by hand, since Save can refuse such a file,
    // as it does a livp that is no zip, and would then leave no row to work on.
    entity::Photo p = InsertPhoto(c.file, "photo", "", 0);
    dao::PhotoColumns type{{"file_type", hubdb::ToArg(c.fileType)}};
    ASSERT_TRUE(dao::PhotoDao.UpdateByIdSelective(p.Id, type));
    photos().GenerateThumbnail(p.Id);
    EXPECT_EQ(Row(p.Id).HasThumbnail, c.state);
    // Each case looks for a different message, so a line left in the log by an earlier case cannot
    // satisfy it.
    EXPECT_NE(ErrorLog().find(c.logged), std::string::npos) << ErrorLog();
    for (const std::string& size : kSizes) EXPECT_FALSE(fs::exists(Thumb(p.UUID, size))) << size;
  }
}

TEST_F(PhotoServiceTest, SaveReturnsTheExistingRowUnchangedEvenWhenTheFileChanged) {
  std::string path = Jpeg("same.jpg", 64, 48);
  auto first = photos().Save(path);
  ASSERT_TRUE(first) << first.error().Text();
  // Puts another picture at the same path. The row is found by its path, so the old hash and the
  // width of 64 come back, not 300.
  Write("same.jpg", exiftest::ReadBytes(work_.Jpeg("other.jpg", 300, 200)));
  auto again = photos().Save(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Id, first->Id);
  EXPECT_EQ(again->FileHash, first->FileHash);
  EXPECT_EQ(again->Width, 64);
  EXPECT_EQ(Count("photo"), 1);
  auto built = photos().BuildPreparePhoto(path);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->photo.Id, first->Id);
  EXPECT_FALSE(built->modDateTime.has_value());
}

TEST_F(PhotoServiceTest, AFailedMediumThumbnailStaysPendingUntilTheServiceRecovers) {
  StartPlatform(BreakType(".jpeg"));
  auto saved = photos().Save(Jpeg("p.jpg", 640, 480));
  ASSERT_TRUE(saved) << saved.error().Text();
  photos().GenerateThumbnail(saved->Id);
  // The row stays at -1 and does not go to 0, so the unforced call after the restart takes it up
  // again and completes it.
  EXPECT_EQ(Row(saved->Id).HasThumbnail, -1);
  EXPECT_FALSE(fs::exists(Thumb(saved->UUID, "m")));
  EXPECT_NE(ErrorLog().find("gen thumb err, id: " + std::to_string(saved->Id) + ", err: "), std::string::npos);

  StartPlatform();
  photos().GenerateThumbnail(saved->Id);
  EXPECT_EQ(Row(saved->Id).HasThumbnail, 1);
  for (const std::string& size : kSizes) EXPECT_GT(ShorterSideOf(Thumb(saved->UUID, size)), 0) << size;
}

TEST_F(PhotoServiceTest, AFailingSmallSizeStillTriesTheOthersAndTheRowIsMade) {
  // "m" comes from the PNG; "s", "xs" and "xxs" go to the service as JPEGs.
  StartPlatform(BreakType(".jpeg"));
  std::string path = Write("p.png", exiftest::ReadBytes(work_.PngAlpha("p.png", 640, 480)));
  auto saved = photos().Save(path);
  ASSERT_TRUE(saved) << saved.error().Text();
  photos().GenerateThumbnail(saved->Id);
  // The state follows "m" alone; failures of the smaller sizes are logged and do not hold the row
  // back.
  EXPECT_EQ(Row(saved->Id).HasThumbnail, 1);
  EXPECT_TRUE(fs::exists(Thumb(saved->UUID, "m")));
  EXPECT_FALSE(fs::exists(Thumb(saved->UUID, "s")));
  std::string log = ErrorLog();
  std::string line = "gen thumb err, id: " + std::to_string(saved->Id) + ", sErr: ";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // Equal first and last positions mean that the line occurs once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line for the three";
  // Cut down to that one line, so that the checks below cannot be met by text further on. A
  // "<nil>" in it would mark a size that had no error.
  std::string rest = log.substr(log.find(line));
  rest = rest.substr(0, rest.find('\n'));
  EXPECT_NE(rest.find(", xsErr: "), std::string::npos);
  EXPECT_NE(rest.find(", xxsErr: "), std::string::npos);
  EXPECT_EQ(rest.find("<nil>"), std::string::npos) << "all three failed: " << rest;
}

TEST_F(PhotoServiceTest, AWidthAlreadyKnownIsKept) {
  auto known = photos().Save(Jpeg("known.jpg", 640, 480));
  auto unknown = photos().Save(Jpeg("unknown.jpg", 640, 480));
  ASSERT_TRUE(known && unknown);
  // 7 x 9 is not the size of the 640 x 480 file, so an overwrite would show. Zero in the other row
  // stands for a size not yet known, which generation fills in from the file.
  dao::PhotoColumns k{{"width", hubdb::ToArg(int64_t{7})}, {"height", hubdb::ToArg(int64_t{9})}};
  ASSERT_TRUE(dao::PhotoDao.UpdateByIdSelective(known->Id, k));
  dao::PhotoColumns u{{"width", hubdb::ToArg(int64_t{0})}, {"height", hubdb::ToArg(int64_t{0})}};
  ASSERT_TRUE(dao::PhotoDao.UpdateByIdSelective(unknown->Id, u));
  photos().GenerateThumbnail(known->Id);
  photos().GenerateThumbnail(unknown->Id);
  EXPECT_EQ(Row(known->Id).Width, 7);
  EXPECT_EQ(Row(known->Id).Height, 9);
  EXPECT_EQ(Row(unknown->Id).Width, 640);
  EXPECT_EQ(Row(unknown->Id).Height, 480);
  EXPECT_GT(Row(unknown->Id).OriginalSize, 0);
}

TEST_F(PhotoServiceTest, ForcedGenerationRemakesTheThumbnailsOfAMadeRow) {
  auto saved = photos().Save(Jpeg("f.jpg", 640, 480));
  ASSERT_TRUE(saved) << saved.error().Text();
  entity::UserPhoto up = EntryOf(1, saved->Id);
  photos().GenerateThumbnail(saved->Id);
  ASSERT_EQ(Row(saved->Id).HasThumbnail, 1);
  // The files go but the row still says 1, so the calls below show which of the two decides: plain
  // generation goes by the row, forced generation does not.
  for (const std::string& size : kSizes) fs::remove(Thumb(saved->UUID, size));

  photos().GenerateThumbnail(saved->Id);
  EXPECT_FALSE(fs::exists(Thumb(saved->UUID, "m"))) << "a made row is not made again unless forced";
  photos().ForceGenerateThumbnailByUserPhotoId(up.Id);
  for (const std::string& size : kSizes) EXPECT_GT(ShorterSideOf(Thumb(saved->UUID, size)), 0) << size;
  // Ids that have no row must be passed over without touching the existing one.
  photos().ForceGenerateThumbnailByUserPhotoId(up.Id + 100);
  photos().ForceGenerateThumbnail(saved->Id + 100);
  EXPECT_EQ(Row(saved->Id).HasThumbnail, 1);
}

TEST_F(PhotoServiceTest, AStaleRowBlockingTheInsertGoesWithEverythingOnIt) {
  std::string path = Jpeg("stale.jpg", 64, 48);
  // Built while no row has this path; with the stale row already there, the call would return that
  // row instead of a new one.
  auto built = photos().BuildPreparePhoto(path);
  ASSERT_TRUE(built) << built.error().Text();

  entity::Photo stale = InsertPhoto(path, "photo", "", 0);
  // Puts small files at the stale row's thumbnail paths so that their removal can be seen. Their
  // folders may not exist yet.
  for (const std::string& size : kSizes) {
    fs::create_directories(fs::path(Thumb(stale.UUID, size)).parent_path());
    exiftest::WriteBytes(Thumb(stale.UUID, size), "old");
  }
  std::vector<int64_t> upIds;
  for (int64_t user : {1, 2}) {
    entity::UserPhoto up = EntryOf(user, stale.Id);
    upIds.push_back(up.Id);
  }
  // An album place and a tag hang on the first user's entry, so the clean-up has to reach two
  // levels below the photo row.
  entity::AlbumUserPhoto member{.AlbumId = 3, .UserPhotoId = upIds[0]};
  dao::AlbumUserPhotoDao.BatchCreate(std::span(&member, 1));
  entity::UserTag tag{.UserId = 1, .Name = "sea"};
  dao::UserTagDao.Create(tag);
  const entity::UserPhotoTag link{.UserPhotoId = upIds[0], .TagId = tag.Id};
  dao::UserPhotoTagDao.BatchInsert(std::span(&link, 1));

  // Removes the stale row with what hangs on it, then stores the prepared photo and fills in its
  // id, which is read below.
  ASSERT_TRUE(photos().SavePreparePhoto(built->photo));
  EXPECT_EQ(Count("photo"), 1);
  entity::Photo now = Row(built->photo.Id);
  EXPECT_EQ(now.FilePath, path);
  EXPECT_EQ(now.UUID, built->photo.UUID);
  EXPECT_NE(now.UUID, stale.UUID);
  EXPECT_EQ(Count("user_photo"), 0);
  EXPECT_EQ(Count("album_user_photo"), 0);
  EXPECT_EQ(Count("user_photo_tag"), 0);
  EXPECT_EQ(Count("user_tag"), 0) << "a tag left on no photo goes";
  for (const std::string& size : kSizes) EXPECT_FALSE(fs::exists(Thumb(stale.UUID, size))) << size;

  auto msgs = rec_->WaitFor(2);
  // A deletion message names the user and the entry and leaves the photo id at 0. There is one for
  // each of the two entries, in the order they were made.
  std::vector<PhotoChangeMsg> want = {
      {PhotoChangeEventType::kUserPhotoDeleted, 1, 0, upIds[0], 0},
      {PhotoChangeEventType::kUserPhotoDeleted, 2, 0, upIds[1], 0},
  };
  EXPECT_EQ(msgs, want);
}

TEST_F(PhotoServiceTest, PathMovesAndUpdateAnnouncements) {
  entity::Photo a = InsertPhoto("/vol1/lib/d/a.heic", "photo", "", 0);
  entity::Photo b = InsertPhoto("/vol1/lib/d/sub/b.heic", "photo", "", 0);
  // "/vol1/lib/dd" starts with the same letters as "/vol1/lib/d" but is not below it, so matching
  // by bare prefix would announce this photo too. "/vol1/lib/d/sub" is below it and counts.
  entity::Photo c = InsertPhoto("/vol1/lib/dd/c.heic", "photo", "", 0);
  std::vector<int64_t> ups;
  for (auto [user, photo] : std::vector<std::pair<int64_t, int64_t>>{{1, a.Id}, {2, a.Id}, {1, b.Id}, {1, c.Id}}) {
    entity::UserPhoto up = EntryOf(user, photo);
    ups.push_back(up.Id);
  }
  service::sendPhotoUpdatedMsgByFilePath("/vol1/lib/d", events::kSourceFolderRename);
  service::sendPhotoUpdatedMsgByPhotoId(c.Id, events::kSourceFileRename);
  auto msgs = rec_->Settled();
  // The order among the folder's three messages is not part of what is tested, so they are sorted
  // by entry; the fourth comes from the later call and stays last.
  std::sort(msgs.begin(), msgs.begin() + 3, [](auto& x, auto& y) { return x.UserPhotoId < y.UserPhotoId; });
  std::vector<PhotoChangeMsg> want = {
      {PhotoChangeEventType::kUserPhotoUpdated, 1, a.Id, ups[0], events::kSourceFolderRename},
      {PhotoChangeEventType::kUserPhotoUpdated, 2, a.Id, ups[1], events::kSourceFolderRename},
      {PhotoChangeEventType::kUserPhotoUpdated, 1, b.Id, ups[2], events::kSourceFolderRename},
      {PhotoChangeEventType::kUserPhotoUpdated, 1, c.Id, ups[3], events::kSourceFileRename},
  };
  EXPECT_EQ(msgs, want);

  // One path sets three columns: the full path, the folder before the last slash and the name
  // after it.
  photos().UpdateFilePath(a.Id, "/vol1/lib/e/renamed.heic");
  entity::Photo moved = Row(a.Id);
  EXPECT_EQ(moved.FilePath, "/vol1/lib/e/renamed.heic");
  EXPECT_EQ(moved.FileDir, "/vol1/lib/e");
  EXPECT_EQ(moved.FileName, "renamed.heic");
}

}  // namespace

namespace {

// A saved photo's place comes from the geocoding service in the background,
// only when the file has both coordinates.
class PhotoPlaceTest : public PhotoServiceTest {
 protected:
  // The simulator starts first because its endpoint goes into the settings, and the settings are
  // in place before the client is set up. Each lookup gets the same fixed answer.
  void SetUp() override {
    PhotoServiceTest::SetUp();
    geo_ = std::make_unique<testproc::GeoSim>(testproc::GeoSim::Config(
        "faults:\n  - {path: \"/api/v1/regeo\", action: status, status: 200, body: "
        "'{\"code\":0,\"msg\":\"\",\"data\":{\"countryCode\":\"CN\",\"city\":\"上海\",\"path\":[\"中国\",\"上海\"]}}'}\n"));
    ASSERT_NO_THROW(geo_->Start());
    hubconfig::SetForTest("infra.web.backend-salt", testproc::GeoSim::kSalt);
    hubconfig::SetForTest("app.platform.sign-key", testproc::GeoSim::kApiKey);
    hubconfig::SetForTest("app.geosvc-endpoint", geo_->Endpoint());
    geo::InitClientForTest("nas-5e1d");
  }
  // The client is set up anew first, so that the one from SetUp does not carry over into later
  // tests, and then the base cleans up. The simulator goes later, with the fixture object.
  void TearDown() override {
    geo::InitClientForTest("");
    PhotoServiceTest::TearDown();
  }
  // A JPEG tagged with these GPS tags (ExifTool arguments).
  std::string Tagged(const std::string& name, const std::vector<std::string>& tags) {
    std::string path = Jpeg(name);
    // With -overwrite_original, ExifTool leaves no backup copy beside the photo. The path goes
    // last, after the tags.
    std::vector<std::string> args{"exiftool", "-q", "-overwrite_original"};
    args.insert(args.end(), tags.begin(), tags.end());
    args.push_back(path);
    auto r = hubutils::process::Run(args);
    EXPECT_TRUE(r && r->status == 0) << name << (r ? r->out : r.error().Text());
    return path;
  }
  std::unique_ptr<testproc::GeoSim> geo_;
};

TEST_F(PhotoPlaceTest, APositionedPhotoGetsItsPlaceAndOnlyALatitudeAsksNothing) {
  std::string half = Tagged("half.jpg", {"-GPSLatitude=31.2", "-GPSLatitudeRef=N"});
  std::string both = Tagged("both.jpg", {"-GPSLatitude=31.2", "-GPSLatitudeRef=N", "-GPSLongitude=121.5",
                                         "-GPSLongitudeRef=E"});
  // Saved before the photo with both coordinates; a request from it would show in the count
  // checked below.
  auto halfRow = photos().Save(half);
  ASSERT_TRUE(halfRow) << halfRow.error().Text();
  auto row = photos().Save(both);
  ASSERT_TRUE(row) << row.error().Text();

  // The place arrives from the background, so the row is polled every 20 ms for up to 10 seconds.
  // On a timeout the loop just ends and the checks below report the empty fields.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Row(row->Id).City.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  entity::Photo placed = Row(row->Id);
  EXPECT_EQ(placed.CountryCode, "CN");
  EXPECT_EQ(placed.City, "上海");
  // The two path entries of the answer, joined by a comma.
  EXPECT_EQ(placed.Geo, "中国,上海");
  auto requests = geo_->Requests();
  ASSERT_EQ(requests.size(), 1u) << "the photo with only a latitude is never looked up";
  EXPECT_NE(requests[0]["target"].get<std::string>().find("/api/v1/regeo?"), std::string::npos);
  EXPECT_TRUE(Row(halfRow->Id).City.empty());
  EXPECT_EQ(Count("address_task"), 0);
}

}  // namespace
}  // namespace photo_service_test

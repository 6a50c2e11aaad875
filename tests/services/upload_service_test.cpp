// The upload notices against real files, ExifTool, photo.db and the bus
// simulator's access rules (alice, uid 1000, writes everywhere; bob, uid
// 1001, only his home). Uploads are placed as the platform leaves them: in
// "<default folder>/Temporary", a device's temporary folder, or a chosen
// folder under a temporary name.

#include "core/service/upload_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/service/photo_dirs.h"
#include "core/service/photo_service.h"
#include "core/service/user_album_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/exif/exif.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubtime/clock.h"
#include "services/photo_fixture.h"
#include "support/scoped_env.h"

namespace upload_service_test {
namespace {

namespace fs = std::filesystem;
using service::PhotoUploadService;

constexpr int64_t kAlice = 1;  // platform uid 1000
constexpr int64_t kBob = 2;    // platform uid 1001
constexpr const char* kDefault = "/vol1/1000/Photos";
constexpr const char* kTemp = "/vol1/1000/Photos/Temporary";
// Where a file dated January 2024 lands under the default folder: year, then month without a
// leading zero.
constexpr const char* kLibrary = "/vol1/1000/Photos/PhotoLibrary/2024/1";

// fileName is the name the upload has on disk, originalName the one the client wants. An empty
// created stands for a client that sent no time.
req::File Upload(const std::string& fileName, const std::string& originalName, const std::string& created = "",
                 bool collect = false) {
  return req::File{fileName, originalName, created, collect};
}

// Id and the other fields keep their defaults, so comparing with this also proves that a failed
// item carries no id.
vo::UploadItemResult Failed(const std::string& error, int64_t code) {
  vo::UploadItemResult r;
  r.Error = error;
  r.ErrorCode = code;
  return r;
}

// UploadDir and Files stay empty here. The caller sets the folder, and Notice fills in the files.
req::UploadNotice Device(int64_t mode, const std::string& dir) {
  req::UploadNotice n;
  n.DeviceId = "d1";
  n.DeviceName = "Pixel";
  n.FolderManageMode = mode;
  n.DeviceDir = dir;
  return n;
}

// A failed stat is reported as a test failure and gives 0. The result is in whole seconds, while
// sdatetime::Time counts milliseconds and has to be divided by 1000 before the two are compared.
int64_t MtimeSeconds(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec;
}

// Each test gets two users, Alice's default folder with its Temporary folder, and Bob's home.
// Uploads are put on disk by Picture or Put, a notice is sent, and the answer is compared with the
// disk and the database rows.
class UploadTest : public phototest::PhotoLifecycleTest {
 protected:
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    // The order matters: the first user created gets id 1 and the second id 2, which kAlice and
    // kBob rely on.
    for (uint32_t uid : {1000u, 1001u}) {
      entity::User user;
      user.NasUid = uid;
      ASSERT_TRUE(dao::UserDao.Create({}, user));
    }
    // The default folder is set in two places, the service's cache and the user_folder row, and
    // both must name the same path.
    service::SetDefaultFolderCache(kAlice, kDefault);
    AddFolder(kAlice, kDefault);
    Sql("UPDATE user_folder SET is_default = 1 WHERE folder_path = '/vol1/1000/Photos'");
    fs::create_directories(kTemp);
    fs::create_directories("/vol1/1001/home");
  }
  void TearDown() override {
    // These are absolute paths outside the fixture's work folder, so they must be removed here or
    // the next test would find old files. Errors are dropped, as a folder may be gone already.
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    fs::remove_all("/vol1/1001", ec);
    PhotoLifecycleTest::TearDown();
  }

  // A distinct picture (by its fill) at `path`.
  std::string Picture(const std::string& path, int fill) const {
    // The fill decides the bytes: the same fill gives the same content and so a duplicate, which
    // is why the pictures of one test use different fills unless a repeat is wanted.
    return Put(path, exiftest::ReadBytes(work_.JpegWithFill(std::to_string(fill) + ".jpg", fill)));
  }
  // Without this row a second upload of the same content is answered with the photo already known;
  // with it both are kept.
  void Keep(int64_t userId) {
    Sql("INSERT INTO user_config (user_id, k, v) VALUES (" + std::to_string(userId) + ", 'repeat_strategy', 'keep')");
  }
  hubmodel::Result<vo::BatchUploadResult> Notice(const std::vector<req::File>& files,
                                                 req::UploadNotice notice = {}) const {
    // notice is a copy, so a caller can reuse its own. Files set in it before are replaced by the
    // list given here.
    notice.Files = files;
    return uploads_.BatchHandle({}, kAlice, notice);
  }
  entity::UserPhoto UserPhotoRow(int64_t id) const {
    for (const entity::UserPhoto& up : UserPhotos()) {
      if (up.Id == id) return up;
    }
    // The empty row lets the test go on to its other checks after the failure has been noted.
    ADD_FAILURE() << "no user photo " << id;
    return {};
  }

  // In UTC a client's time and the stored local time read the same, which keeps the expected dates
  // simple. Tests about the shift set another zone.
  testproc::ScopedTimeZone tz_{"UTC"};
  const PhotoUploadService& uploads_ = PhotoUploadService::Instance();
};

// ---- the pure rules ----

TEST(UploadRules, NamesMustBeOneComponent) {
  // 255 is the longest length accepted and 256 the first refused. "." and ".." are refused as
  // whole names only, so "..a" passes. The NUL case gives its length, 3, because a plain literal
  // would end at the NUL and become the valid name "a".
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a.jpg", true},
      {"IMG 0001 (1).JPG", true},
      {"照片.jpg", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"/abs", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
      {"..a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(service::IsUploadFileName(c.name), c.ok) << c.name;
}

TEST(UploadRules, DateNameByCategoryAndFileType) {
  entity::Photo still;
  still.Category = "photo";
  still.FileType = "jpeg";
  entity::Photo video;
  video.Category = "video";
  video.FileType = "mp4";
  EXPECT_EQ(service::DateName(still, "2024:01:02 03:04:05"), "IMG_20240102_030405.jpeg");
  EXPECT_EQ(service::DateName(video, "2024:12:31 23:59:58"), "VID_20241231_235958.mp4");
}

// Four sources are tried in order, and each step below takes away the one that won before.
// Shanghai is eight hours ahead of UTC, so a mix-up of local time and UTC shows in both Date and
// FileTime.
TEST(UploadRules, DateRuleOrder) {
  testproc::ScopedTimeZone tz("Asia/Shanghai");
  const std::optional<sdatetime::StrDateTime> meta = *sdatetime::Of("2023:05:06 07:08:09");
  const sdatetime::Time fallback = *sdatetime::ToTime("2020:01:01 00:00:00");
  entity::Photo dated;
  dated.DateTime = "2022:02:03 04:05:06";
  entity::Photo undated;

  // The record's own date wins, and the file gets it as local time.
  auto own = service::buildUserPhotoDateTime(dated, "2024:01:02 03:04:05", meta, fallback);
  EXPECT_EQ(own.Date.Content, "2022:02:03 04:05:06");
  // 04:05:06 in Shanghai is 20:05:06 UTC on the day before, hence February 2 instead of 3.
  EXPECT_EQ(own.FileTime, sdatetime::ToTime("2022:02:02 20:05:06"));
  // Then the client's time, read as UTC.
  auto created = service::buildUserPhotoDateTime(undated, "2024:01:02 03:04:05", meta, fallback);
  EXPECT_EQ(created.Date.Content, "2024:01:02 11:04:05");
  // The client's 03:04:05 is already UTC, so the file time keeps it, while the date shown moves to
  // 11:04:05 local time.
  EXPECT_EQ(created.FileTime, sdatetime::ToTime("2024:01:02 03:04:05"));
  // Then the metadata's date.
  auto fromMeta = service::buildUserPhotoDateTime(undated, "not a time", meta, fallback);
  // "not a time" can't be parsed and counts as no client time at all, so the metadata's date is
  // used, as local time.
  EXPECT_EQ(fromMeta.Date.Content, "2023:05:06 07:08:09");
  EXPECT_EQ(fromMeta.FileTime, sdatetime::ToTime("2023:05:05 23:08:09"));
  // Else now, and only the fallback file time.
  hubtime::SetNowForTest(std::chrono::sys_days{std::chrono::year{2025} / 6 / 7} + std::chrono::hours(1));
  auto now = service::buildUserPhotoDateTime(undated, "", std::nullopt, fallback);
  // The clock is shared by the whole test program, so it is released before the checks. The fixed
  // 01:00 UTC is 09:00 in Shanghai.
  hubtime::SetNowForTest(std::nullopt);
  EXPECT_EQ(now.Date.Content, "2025:06:07 09:00:00");
  EXPECT_EQ(now.FileTime, fallback);
  // Without a fallback there is no file time, although the date is still filled with now.
  EXPECT_FALSE(service::buildUserPhotoDateTime(undated, "", std::nullopt).FileTime);
}

// ---- road 1 ----

TEST_F(UploadTest, SameNamesLandSideBySideAndTheUploadsGo) {
  // The fills differ on purpose: with equal content the second upload would be a repeat of the
  // first and never get the name a_1.jpg.
  Picture(std::string(kTemp) + "/u1.jpg", 10);
  Picture(std::string(kTemp) + "/u2.jpg", 200);
  auto result = Notice(
      {Upload("u1.jpg", "a.jpg", "2024:01:02 03:04:05", true), Upload("u2.jpg", "a.jpg", "2024:01:02 03:04:05")});
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(result->List.size(), 2u);
  EXPECT_EQ(result->CurrentUploadDir, kTemp);
  for (const vo::UploadItemResult& item : result->List) {
    EXPECT_GT(item.Id, 0);
    EXPECT_TRUE(item.Error.empty()) << item.Error;
  }
  EXPECT_EQ(result->List[0].FileName, "u1.jpg");
  EXPECT_EQ(PhotoPaths(),
            (std::vector<std::string>{std::string(kLibrary) + "/a.jpg", std::string(kLibrary) + "/a_1.jpg"}));
  EXPECT_TRUE(fs::is_empty(kTemp));
  // The file takes the client's time; the entry its source and flag.
  EXPECT_EQ(MtimeSeconds(std::string(kLibrary) + "/a.jpg"),
            sdatetime::ToTime("2024:01:02 03:04:05")->time_since_epoch().count() / 1000);
  // Only u1.jpg was sent with the collect flag, so the second entry must have 0: the flag belongs
  // to the item, not to the batch.
  const entity::UserPhoto first = UserPhotoRow(result->List[0].Id);
  EXPECT_EQ(first.Source, "upload");
  EXPECT_EQ(first.IsCollect, 1);
  EXPECT_EQ(first.DateTime, "2024:01:02 03:04:05");
  EXPECT_EQ(UserPhotoRow(result->List[1].Id).IsCollect, 0);
}

TEST_F(UploadTest, UploadSuffixGoesAndTheModificationTimeStays) {
  const std::string upload = Picture(std::string(kTemp) + "/IMG_0010.JPG.~#0", 30);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(upload, old);
  // Read back from the file and not worked out from old, so that the comparison after the move is
  // between two values of the same stat.
  const int64_t mtime = MtimeSeconds(upload);
  // With no client time and no date in the picture, the upload's own modification time is what is
  // left for the placed file.
  auto result = Notice({Upload("IMG_0010.JPG.~#0", "IMG_0010.JPG")});
  ASSERT_TRUE(result);
  ASSERT_GT(result->List[0].Id, 0) << result->List[0].Error;
  ASSERT_EQ(PhotoPaths().size(), 1u);
  const std::string placed = PhotoPaths()[0];
  EXPECT_EQ(fs::path(placed).filename(), "IMG_0010.JPG");
  EXPECT_EQ(MtimeSeconds(placed), mtime);
  EXPECT_TRUE(fs::is_empty(kTemp));
}

TEST_F(UploadTest, BadNamesFailTheirItemAndTouchNothing) {
  const std::string upload = Picture(std::string(kTemp) + "/u1.jpg", 40);
  // This file exists so that its item can't fail merely because the upload is missing. Without the
  // ending ".~#0" its name is just ".".
  Picture(std::string(kTemp) + "/..~#0", 41);
  struct Case {
    req::File file;
    req::UploadNotice notice;
  } cases[] = {
      {Upload("u1.jpg", "../x"), {}},
      {Upload("u1.jpg", ""), {}},
      {Upload("u1.jpg", "a/b.jpg"), {}},
      {Upload("u1.jpg", std::string("a\0.jpg", 6)), {}},
      {Upload("u1.jpg", "a\x01.jpg"), {}},
      {Upload("../Temporary/u1.jpg", "a.jpg"), {}},
      {Upload("..~#0", "a.jpg"), {}},
      {Upload("u1.jpg", "a.jpg"), Device(4, "../../x")},
      {Upload("u1.jpg", "a.jpg"), Device(3, "/abs")},
  };
  for (Case& c : cases) {
    // Device() leaves the folder empty, so it is set for each case. The notice itself is then
    // valid, and what fails is the item's name or the device folder.
    c.notice.UploadDir = kTemp;
    auto result = Notice({c.file}, c.notice);
    ASSERT_TRUE(result) << c.file.OriginalName;
    EXPECT_EQ(result->List[0], Failed("bad request", 400)) << c.file.FileName << " " << c.file.OriginalName;
    // The JSON has the two error fields and nothing else: an item that failed shows no id or file
    // name to the client.
    EXPECT_EQ(nlohmann::ordered_json(result->List[0]).dump(), R"({"error":"bad request","errorCode":400})");
  }
  EXPECT_TRUE(fs::exists(upload));
  EXPECT_TRUE(fs::exists(std::string(kTemp) + "/..~#0"));
  EXPECT_EQ(Count("photo"), 0);
  // The two device cases fail before a backup folder is made for them.
  EXPECT_FALSE(fs::exists(std::string(kDefault) + "/MobileBackup"));
}

TEST_F(UploadTest, UploadFolderChecksComeBeforeAnyFile) {
  // User 77 has no default folder, so the call ends with its own error before the upload, which
  // doesn't exist either, is looked for.
  Sql("INSERT INTO user (id, nas_uid) VALUES (77, 1002)");
  req::UploadNotice notice;
  notice.Files = {Upload("u1.jpg", "a.jpg")};
  auto none = uploads_.BatchHandle({}, 77, notice);
  ASSERT_FALSE(none);
  EXPECT_EQ(*none.error().Biz(), hubmodel::bizerror::ErrBackupPathNotSet);

  // The file is really there and the simulator lets Alice write in Bob's home, yet the notice is
  // refused: write access alone is not enough for an upload folder.
  const std::string bobs = Picture("/vol1/1001/home/u1.jpg", 50);
  // The third path begins in Alice's own tree and leaves it through its dots, so the beginning of
  // a path must not decide. The last case has neither a folder nor a device that could lead to
  // one.
  struct Case {
    std::string uploadDir;
    std::string deviceId;
    hubmodel::bizerror::BizError want;
  } cases[] = {
      {"/vol1/1001/home", "", hubmodel::bizerror::ErrForbidden},
      {"vol1/1000/Photos/Temporary", "", hubmodel::bizerror::ErrBadRequest},
      {"/vol1/1000/../../..", "", hubmodel::bizerror::ErrBadRequest},
      {"", "unknown-device", hubmodel::bizerror::ErrBadRequest},
  };
  for (const Case& c : cases) {
    req::UploadNotice n;
    n.UploadDir = c.uploadDir;
    n.DeviceId = c.deviceId;
    auto result = Notice({Upload("u1.jpg", "a.jpg")}, n);
    ASSERT_FALSE(result) << c.uploadDir;
    EXPECT_EQ(*result.error().Biz(), c.want) << c.uploadDir;
  }
  EXPECT_TRUE(fs::exists(bobs));
}

TEST_F(UploadTest, DateStrategyNamesByTheRecordAndModeZeroIsDated) {
  const std::string upload = Picture(std::string(kTemp) + "/u1.jpg", 60);
  // The date written into the file becomes the record's date, and from it come both the name and
  // the 2024/1 folder. The notice sends no client time.
  ASSERT_TRUE(exiftest::Tag(upload, {"-overwrite_original", "-DateTimeOriginal=2024:01:02 03:04:05"}));
  req::UploadNotice notice;
  notice.DeviceId = "dev-1";
  notice.DeviceName = "Pixel";
  notice.FolderManageMode = 0;
  // With this strategy "whatever.jpg" is dropped altogether, and even its ending gives way to the
  // file type's .jpeg.
  notice.RenameStrategy = 1;
  notice.UploadDir = kTemp;
  auto result = Notice({Upload("u1.jpg", "whatever.jpg")}, notice);
  ASSERT_TRUE(result);
  ASSERT_GT(result->List[0].Id, 0) << result->List[0].Error;
  EXPECT_EQ(PhotoPaths(),
            (std::vector<std::string>{std::string(kDefault) + "/MobileBackup/Pixel/2024/1/IMG_20240102_030405.jpeg"}));
}

TEST_F(UploadTest, ClientTimeIsUtcWhenTheFileHasNoDate) {
  // The picture has no date of its own, so the client's 03:04:05 UTC is used and stored as
  // 11:04:05 in Shanghai.
  tz_.Set("Asia/Shanghai");
  Picture(std::string(kTemp) + "/u1.jpg", 70);
  auto result = Notice({Upload("u1.jpg", "a.jpg", "2024:01:02 03:04:05")});
  ASSERT_TRUE(result);
  ASSERT_GT(result->List[0].Id, 0) << result->List[0].Error;
  EXPECT_EQ(UserPhotoRow(result->List[0].Id).DateTime, "2024:01:02 11:04:05");
}

TEST_F(UploadTest, IgnoreAnswersTheKnownPhotoAndDropsTheUpload) {
  const std::string bytes = exiftest::ReadBytes(work_.JpegWithFill("same.jpg", 80));
  Put(std::string(kTemp) + "/u1.jpg", bytes);
  Put(std::string(kTemp) + "/u2.jpg", bytes);
  auto result =
      Notice({Upload("u1.jpg", "a.jpg", "2024:01:02 03:04:05"), Upload("u2.jpg", "b.jpg", "2024:01:02 03:04:05")});
  ASSERT_TRUE(result);
  ASSERT_GT(result->List[0].Id, 0);
  // The second item succeeds with the id of the first, but under its own upload name, so the
  // client can match the answer to what it sent. No row is added and the upload is deleted.
  EXPECT_EQ(result->List[1].Id, result->List[0].Id);
  EXPECT_EQ(result->List[1].FileName, "u2.jpg");
  EXPECT_EQ(Count("photo"), 1);
  EXPECT_EQ(Count("user_photo"), 1);
  EXPECT_TRUE(fs::is_empty(kTemp));
}

TEST_F(UploadTest, KeepMakesTwoPhotos) {
  // The bytes and the wanted name are the same for both uploads, so the setting is the only thing
  // that separates this from a repeat.
  Keep(kAlice);
  const std::string bytes = exiftest::ReadBytes(work_.JpegWithFill("same.jpg", 90));
  Put(std::string(kTemp) + "/u1.jpg", bytes);
  Put(std::string(kTemp) + "/u2.jpg", bytes);
  auto result =
      Notice({Upload("u1.jpg", "a.jpg", "2024:01:02 03:04:05"), Upload("u2.jpg", "a.jpg", "2024:01:02 03:04:05")});
  ASSERT_TRUE(result);
  EXPECT_NE(result->List[0].Id, result->List[1].Id);
  EXPECT_EQ(Count("photo"), 2);
  EXPECT_EQ(Count("user_photo"), 2);
}

TEST_F(UploadTest, MissingAndUnsupportedUploadsFailAloneAndLeaveNothing) {
  Picture(std::string(kTemp) + "/good.jpg", 100);
  // Plain text is read but not taken as a photo, which gives code 4012, and the upload is removed
  // all the same: kTemp must end up empty. The missing upload gives the general 500, and neither
  // stops good.jpg.
  Put(std::string(kTemp) + "/notes", "plain text");
  auto result = Notice({Upload("missing", "a.jpg"), Upload("notes", "notes.txt"), Upload("good.jpg", "g.jpg")});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->List[0].ErrorCode, 500);
  EXPECT_EQ(result->List[0].Error, "system busy");
  EXPECT_EQ(result->List[1].ErrorCode, 4012);
  EXPECT_GT(result->List[2].Id, 0);
  EXPECT_TRUE(fs::is_empty(kTemp));
}

TEST_F(UploadTest, WithoutAnAlbumTheCountsAreTheFiles) {
  // A third of a JPEG: the library takes it, as a scan would.
  const std::string whole = exiftest::ReadBytes(work_.Jpeg("big.jpg", 1600, 1200));
  Put(std::string(kTemp) + "/cut.jpg", whole.substr(0, whole.size() / 3));
  Picture(std::string(kTemp) + "/a.jpg", 170);
  Picture(std::string(kTemp) + "/again.jpg", 170);  // the same content once more
  Picture(std::string(kTemp) + "/kept.jpg", 180);
  auto result = Notice({Upload("cut.jpg", "cut.jpg", "2024:01:02 03:04:05"), Upload("a.jpg", "a.jpg"),
                        Upload("again.jpg", "again.jpg"), Upload("kept.jpg", "../kept.jpg")});
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(result->List.size(), 4u);
  EXPECT_GT(result->List[0].Id, 0) << result->List[0].Error;
  EXPECT_EQ(result->List[2].Id, result->List[1].Id);
  EXPECT_EQ(result->List[3], Failed("bad request", 400));
  // Cut, a and again succeed, which makes 3, and again is also the one repeat. The refused name is
  // in neither count.
  EXPECT_EQ(result->SuccessCount, 3);
  EXPECT_EQ(result->RepeatCount, 1);
  EXPECT_EQ(result->AlbumId, 0);
  EXPECT_TRUE(fs::exists(std::string(kLibrary) + "/cut.jpg"));
  // The refused upload is left where it was; the others are gone from there.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(kTemp)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"kept.jpg"});
}

TEST_F(UploadTest, AlbumStepCountsAndFailsTheCallAfterTheFiles) {
  Picture(std::string(kTemp) + "/u1.jpg", 110);
  Picture(std::string(kTemp) + "/u2.jpg", 120);
  req::UploadNotice byName;
  byName.AlbumName = "Trip";
  auto named = Notice({Upload("u1.jpg", "a.jpg"), Upload("u2.jpg", "b.jpg")}, byName);
  ASSERT_TRUE(named) << named.error().Text();
  // With an album the counts are those of the album step: two new files give 2 and 2, where
  // counting files would give 2 and 0.
  EXPECT_EQ(named->SuccessCount, 2);
  EXPECT_EQ(named->RepeatCount, 2);
  EXPECT_GT(named->AlbumId, 0);
  EXPECT_EQ(named->AlbumName, "Trip");

  // A device album name reuses the album of that name.
  Picture(std::string(kTemp) + "/u3.jpg", 130);
  req::UploadNotice byDevice;
  byDevice.DeviceAlbumNames = {"Trip"};
  auto device = Notice({Upload("u3.jpg", "c.jpg")}, byDevice);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->AlbumId, named->AlbumId);
  EXPECT_EQ(device->SuccessCount, 1);
  EXPECT_EQ(device->RepeatCount, 1);

  // Another user's album: the call fails, the file stays placed.
  Sql("INSERT INTO user_album (name, user_id, source) VALUES ('Bobs', 2, 'user')");
  Picture(std::string(kTemp) + "/u4.jpg", 140);
  req::UploadNotice foreign;
  // The id is looked up because it depends on how many albums were made before this one.
  foreign.AlbumId = Int("SELECT id FROM user_album WHERE name = 'Bobs'");
  auto refused = Notice({Upload("u4.jpg", "d.jpg")}, foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().Biz(), hubmodel::bizerror::ErrForbidden);
  // The four are a, b and c from the earlier notices and d from the refused one: its photo was
  // recorded before the album was checked and is not taken back.
  EXPECT_EQ(Count("photo"), 4);
}

// ---- roads 2 and 3 ----

TEST_F(UploadTest, FolderUploadTakesTheOriginalNameBesideAnExistingOne) {
  const std::string folder = "/vol1/1000/Photos/Trips";
  // This a.jpg is on disk but has no photo row, so the name check has to look at the folder. It is
  // also why PhotoPaths lists a_1.jpg alone.
  Picture(folder + "/a.jpg", 150);
  Picture(folder + "/.tmp-1", 160);
  req::Upload2FolderReq r;
  // The slash at the end must not show up in the stored path, which is expected with a single one.
  r.FolderPath = folder + "/";
  r.FileList = {Upload(".tmp-1", "a.jpg", "", true), Upload(".tmp-missing", "b.jpg")};
  r.AlbumName = "Trips";
  auto result = uploads_.Upload2FolderNotice({}, kAlice, 1000, r);
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(result->List.size(), 2u);
  ASSERT_GT(result->List[0].Id, 0) << result->List[0].Error;
  // A missing upload has its own answer here, 404, while a notice to BatchHandle gives 500 for it.
  EXPECT_EQ(result->List[1], Failed("文件不存在", 404));
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{folder + "/a_1.jpg"}));
  EXPECT_FALSE(fs::exists(folder + "/.tmp-1"));
  EXPECT_EQ(UserPhotoRow(result->List[0].Id).IsCollect, 1);
  ASSERT_TRUE(result->AlbumRes);
  EXPECT_EQ(result->AlbumRes->AlbumName, "Trips");
  // Only the placed file reaches the album; the missing one adds nothing to the count.
  EXPECT_EQ(result->AlbumRes->SuccessCount, 1);
}

TEST_F(UploadTest, FolderUploadMovesTheRowOfAnUploadIndexedAlready) {
  const std::string folder = "/vol1/1000/Photos/Trips";
  const std::string upload = Picture(folder + "/.tmp-1.jpg", 165);
  auto photo = service::PhotoService::Instance().Save(upload);
  ASSERT_TRUE(photo);
  // With a photo row and Alice's entry in place, the upload must keep both: the answer carries
  // this entry's id, and the row's path and name change along with the file.
  const entity::UserPhoto entry = NewEntry(kAlice, photo->Id);
  req::Upload2FolderReq r;
  r.FolderPath = folder;
  r.FileList = {Upload(".tmp-1.jpg", "a.jpg")};
  auto result = uploads_.Upload2FolderNotice({}, kAlice, 1000, r);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->List[0].Id, entry.Id) << result->List[0].Error;
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{folder + "/a.jpg"}));
  EXPECT_EQ(Row(photo->Id).FileName, "a.jpg");
}

TEST_F(UploadTest, AnUploadAlreadyUnderItsNameStaysThere) {
  const std::string folder = "/vol1/1000/Photos/Same";
  // The file that holds the wanted name is the upload itself. If it counted as taken, the upload
  // would be renamed to a_1.jpg.
  Picture(folder + "/a.jpg", 167);
  req::Upload2FolderReq r;
  r.FolderPath = folder;
  r.FileList = {Upload("a.jpg", "a.jpg")};
  auto result = uploads_.Upload2FolderNotice({}, kAlice, 1000, r);
  ASSERT_TRUE(result);
  EXPECT_GT(result->List[0].Id, 0) << result->List[0].Error;
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{folder + "/a.jpg"}));
}

TEST_F(UploadTest, DeviceUploadOfAnotherUsersIndexedFileKeepsTheirEntry) {
  const std::string folder = "/vol1/1000/Photos/Phone";
  const std::string upload = Picture(folder + "/.up-1.jpg", 205);
  auto photo = service::PhotoService::Instance().Save(upload);
  ASSERT_TRUE(photo);
  // The photo row is shared between users and only the entries are personal. Alice's upload must
  // move that row and add an entry for her, while Bob's keeps its id and its photo.
  const entity::UserPhoto bobs = NewEntry(kBob, photo->Id);
  req::DeviceUpload2FolderReq r;
  r.FolderPath = folder;
  r.FileList = {Upload(".up-1.jpg", "x.jpg")};
  auto result = uploads_.DeviceUpload2FolderNotice({}, kAlice, 1000, r);
  ASSERT_TRUE(result);
  ASSERT_GT((*result)[0].Id, 0) << (*result)[0].Error;
  // One row, moved with the file; both users keep an entry.
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{folder + "/x.jpg"}));
  EXPECT_EQ(UserPhotoRow(bobs.Id).PhotoId, photo->Id);
  EXPECT_EQ(UserPhotoRow((*result)[0].Id).PhotoId, photo->Id);
}

TEST_F(UploadTest, FolderUploadsNeedWriteAccess) {
  // The upload exists in Alice's folder, so the refusal for Bob comes from his access and not from
  // a missing file.
  Picture("/vol1/1000/Photos/.tmp", 170);
  req::Upload2FolderReq r;
  r.FolderPath = kDefault;
  r.FileList = {Upload(".tmp", "a.jpg")};
  auto refused = uploads_.Upload2FolderNotice({}, kBob, 1001, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().Biz(), hubmodel::bizerror::ErrNotExistOrNoPermission);
  req::DeviceUpload2FolderReq d;
  d.FolderPath = kDefault;
  d.FileList = r.FileList;
  auto deviceRefused = uploads_.DeviceUpload2FolderNotice({}, kBob, 1001, d);
  ASSERT_FALSE(deviceRefused);
  EXPECT_EQ(*deviceRefused.error().Biz(), hubmodel::bizerror::ErrNotExistOrNoPermission);
  // A relative path fails even for Alice, who may write to the folder it resembles.
  d.FolderPath = "relative/Photos";
  EXPECT_FALSE(uploads_.DeviceUpload2FolderNotice({}, kAlice, 1000, d));
  // After the three refusals the upload is still under its temporary name and nothing has been
  // recorded.
  EXPECT_TRUE(fs::exists("/vol1/1000/Photos/.tmp"));
  EXPECT_EQ(Count("photo"), 0);
}

TEST_F(UploadTest, FolderDuplicateStaysWithoutRecord) {
  const std::string folder = "/vol1/1000/Photos/Dup";
  const std::string bytes = exiftest::ReadBytes(work_.JpegWithFill("dup.jpg", 180));
  Put(folder + "/.tmp-1", bytes);
  Put(folder + "/.tmp-2", bytes);
  req::Upload2FolderReq r;
  r.FolderPath = folder;
  r.FileList = {Upload(".tmp-1", "a.jpg"), Upload(".tmp-2", "b.jpg")};
  auto result = uploads_.Upload2FolderNotice({}, kAlice, 1000, r);
  ASSERT_TRUE(result);
  ASSERT_GT(result->List[0].Id, 0);
  // The repeat is answered with the first entry's id, but unlike an upload in Temporary its file
  // is not deleted: it gets its name b.jpg in the folder and has no photo row.
  EXPECT_EQ(result->List[1].Id, result->List[0].Id);
  // No album was named, so there is no album result at all, not one with zero counts.
  EXPECT_FALSE(result->AlbumRes);
  EXPECT_TRUE(fs::exists(folder + "/b.jpg"));
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{folder + "/a.jpg"}));
}

TEST_F(UploadTest, DeviceFolderUploadNamesByStrategyAndFillsDeviceAlbums) {
  const std::string folder = "/vol1/1000/Photos/Phone";
  const std::string upload = Picture(folder + "/.up-1.jpg", 190);
  // The two uploads get their names from different sources: this one from the date in the file,
  // the other, which has none, from the client's time.
  ASSERT_TRUE(exiftest::Tag(upload, {"-overwrite_original", "-DateTimeOriginal=2024:01:02 03:04:05"}));
  Picture(folder + "/.up-2.jpg", 195);
  req::DeviceUpload2FolderReq r;
  r.FolderPath = folder;
  r.RenameStrategy = 1;
  r.DeviceAlbumNames = {"Camera"};
  r.FileList = {Upload(".up-1.jpg", "x.jpg"), Upload(".up-2.jpg", "y.jpg", "2023:03:04 05:06:07")};
  auto result = uploads_.DeviceUpload2FolderNotice({}, kAlice, 1000, r);
  ASSERT_TRUE(result);
  ASSERT_GT((*result)[0].Id, 0) << (*result)[0].Error;
  ASSERT_GT((*result)[1].Id, 0) << (*result)[1].Error;
  EXPECT_EQ(PhotoPaths(),
            (std::vector<std::string>{folder + "/IMG_20230304_050607.jpeg", folder + "/IMG_20240102_030405.jpeg"}));
  // The answer of this call is a plain list with no album result, so the album's content is
  // checked in the database. Both files must be in it.
  EXPECT_EQ(Int("SELECT count(*) FROM album_user_photo aup JOIN user_album ua ON ua.id = aup.album_id "
                "WHERE ua.name = 'Camera'"),
            2);
}

TEST_F(UploadTest, DeviceFolderUploadRenamesAFileIndexedThereAlready) {
  const std::string folder = "/vol1/1000/Photos/Phone";
  const std::string upload = Picture(folder + "/.up-1.jpg", 200);
  // The file monitor indexed the upload under its temporary name.
  auto photo = service::PhotoService::Instance().Save(upload);
  ASSERT_TRUE(photo);
  // The entry made here must be the one that is answered. Its id stays, and the upload fills in
  // the source, the collect flag and the client's date, which the name is built from as well.
  const entity::UserPhoto entry = NewEntry(kAlice, photo->Id);
  req::DeviceUpload2FolderReq r;
  r.FolderPath = folder;
  r.RenameStrategy = 1;
  r.FileList = {Upload(".up-1.jpg", "x.jpg", "2024:01:02 03:04:05", true)};
  auto result = uploads_.DeviceUpload2FolderNotice({}, kAlice, 1000, r);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)[0].Id, entry.Id) << (*result)[0].Error;
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{folder + "/IMG_20240102_030405.jpeg"}));
  EXPECT_FALSE(fs::exists(upload));
  const entity::UserPhoto after = UserPhotoRow(entry.Id);
  EXPECT_EQ(after.Source, "upload");
  EXPECT_EQ(after.IsCollect, 1);
  EXPECT_EQ(after.DateTime, "2024:01:02 03:04:05");
}

TEST_F(UploadTest, DeviceFolderDuplicateIsRenamedWithoutRecord) {
  const std::string folder = "/vol1/1000/Photos/Phone";
  const std::string bytes = exiftest::ReadBytes(work_.JpegWithFill("dup.jpg", 210));
  Put(folder + "/.up-1.jpg", bytes);
  Put(folder + "/.up-2.jpg", bytes);
  req::DeviceUpload2FolderReq r;
  r.FolderPath = folder;
  // No rename strategy is set, so the original names are used. The second file becomes b.jpg on
  // disk and shares the first one's id without a row of its own, and the missing third fails by
  // itself with 404.
  r.FileList = {Upload(".up-1.jpg", "a.jpg"), Upload(".up-2.jpg", "b.jpg"), Upload(".gone", "c.jpg")};
  auto result = uploads_.DeviceUpload2FolderNotice({}, kAlice, 1000, r);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)[1].Id, (*result)[0].Id);
  EXPECT_EQ((*result)[2], Failed("文件不存在", 404));
  EXPECT_TRUE(fs::exists(folder + "/b.jpg"));
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{folder + "/a.jpg"}));
}

}  // namespace
}  // namespace upload_service_test


// The view converters of albums, recycle-bin entries, share links, file
// tasks and user tasks: derived values, the cases each view leaves empty,
// and the key order of their JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/converter/file_task_converter.h"
#include "core/model/converter/recycle_bin_converter.h"
#include "core/model/converter/share_link_converter.h"
#include "core/model/converter/user_album_converter.h"
#include "core/model/converter/user_task_converter.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubtime/clock.h"
#include "storage/photo_seed.h"
#include "storage/storage_fixture.h"
#include "support/scoped_env.h"

namespace {

using nlohmann::ordered_json;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// Converters read "now" and the local zone: both fixed here (UTC+8, a
// POSIX zone that needs no zone database).
class ViewTest : public storagetest::TempDirTest {
 protected:
  // The fixed time is process-wide, so it is dropped here; otherwise it would carry over into
  // later tests.
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    TempDirTest::TearDown();
  }
  static void FreezeAt(std::chrono::system_clock::time_point t) { hubtime::SetNowForTest(t); }
  // POSIX counts the offset westward, so "CST-8" lies eight hours ahead of UTC.
  testproc::ScopedTimeZone zone_{"CST-8"};
};

// The JSON keys of an object, in order.
std::vector<std::string> Keys(const ordered_json& j) {
  // ordered_json iterates in insertion order. Plain nlohmann::json sorts its keys, and the order
  // checks would then say nothing about the converter.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// ---- album detail ----

bo::UserAlbum Album(int64_t category, std::string birthday) {
  // Only category and birthday vary between tests: category 1 is the one expected to fill the baby
  // fields, 0 leaves them empty.
  bo::UserAlbum a;
  a.Id = 7;
  a.UserId = 3;
  a.Name = "宝宝";
  a.Source = "user";
  a.Shared = 1;
  a.PhotoCount = 10;
  a.VideoCount = 2;
  a.StartDateTime = "2020:01:25 10:00:00";
  a.EndDateTime = "2020:05:01 10:00:00";
  a.Category = category;
  a.Birthday = std::move(birthday);
  a.DisplayType = 1;
  return a;
}

TEST_F(ViewTest, BabyAlbumShowsItsAgeTodayAndLunarBirthday) {
  // 2020-05-03 04:00 local (still 2 May in UTC): the hundredth day.
  FreezeAt(sys_days{std::chrono::year(2020) / 5 / 2} + 20h);
  // From 25 January, three full months reach 25 April and eight more days reach 3 May. Counting
  // the birth day as day 1, January gives 7 days, February 29, March 31, April 30 and May 3, which
  // makes 100. Taking the UTC date, 2 May, would give seven days and no "hundred".
  auto album = Album(1, "2020-01-25");
  auto v = converter::UserAlbumConverter::BO2VODetail(&album, "/poster/1", "alice");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->BabyYear, 0);
  EXPECT_EQ(v->BabyMonth, 3);
  EXPECT_EQ(v->BabyDay, 8);
  EXPECT_EQ(v->SpecialNode, (std::vector<std::string>{"hundred"}));
  EXPECT_EQ(v->LunarMonth, "正月");
  EXPECT_EQ(v->LunarDay, "初一");

  const ordered_json j = *v;
  // The whole key list is compared, so an added, missing or moved key fails here even when its
  // value is right.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"albumId", "albumName", "source", "photoCount", "videoCount",
                                               "posterUrl", "posterImgUrl", "startDateTime", "endDateTime",
                                               "shared", "ownerId", "ownerName", "grants", "hasOtherUserPhoto",
                                               "grantPermission", "readableUsers", "category", "birthday",
                                               "displayType", "babyYear", "babyMonth", "babyDay", "lunarMonth",
                                               "lunarDay", "specialNode"}));
  EXPECT_EQ(j["albumId"], 7);
  EXPECT_EQ(j["ownerId"], 3);
  EXPECT_EQ(j["ownerName"], "alice");
  EXPECT_EQ(j["posterUrl"], "/poster/1");
  EXPECT_EQ(j["posterImgUrl"], "/poster/1");
  // These two keys stay in the object with a null value, unlike ownerName below, which disappears
  // when it is empty.
  EXPECT_TRUE(j["grants"].is_null());
  EXPECT_TRUE(j["hasOtherUserPhoto"].is_null());

  // 23 May 2020 opens the leap fourth lunar month, hence the 闰 prefix. The clock still stands at 3
  // May, so the birthday lies in the future, and the lunar fields must be filled all the same.
  auto leap = Album(1, "2020-05-23");
  auto l = converter::UserAlbumConverter::BO2VODetail(&leap, "", "");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->LunarMonth, "闰四月");
  EXPECT_EQ(l->LunarDay, "初一");
  EXPECT_FALSE(ordered_json(*l).contains("ownerName")) << "left out when empty";
  EXPECT_TRUE(ErrorLog().empty()) << ErrorLog();
}

TEST_F(ViewTest, UnreadableBirthdayLeavesTheBabyFieldsEmpty) {
  FreezeAt(sys_days{std::chrono::year(2024) / 6 / 1});
  // In turn: empty, wrong separator, missing zero padding, a day February lacks, a year just below
  // 1900, a year just above 2100, and a sign where a digit belongs. The last two groups have the
  // right length or shape, so checking the layout alone would not refuse them.
  for (const char* birthday : {"", "2020/01/25", "2020-1-25", "2020-02-30", "1899-12-31", "2101-01-01", "+020-01-25"}) {
    SCOPED_TRACE(birthday);
    auto album = Album(1, birthday);
    auto v = converter::UserAlbumConverter::BO2VODetail(&album, "", "");
    ASSERT_TRUE(v);
    // The text itself is still handed through unchanged; what is derived from it stays empty.
    EXPECT_EQ(v->Birthday, birthday);
    EXPECT_EQ(v->BabyYear + v->BabyMonth + v->BabyDay, 0);
    EXPECT_EQ(v->LunarMonth, "");
    EXPECT_EQ(v->LunarDay, "");
    EXPECT_FALSE(v->SpecialNode);
    // The message contains the birthday, so a line logged by an earlier round of the loop cannot
    // satisfy this check.
    EXPECT_NE(ErrorLog().find("parse birthday :" + std::string(birthday) + " failed: "), std::string::npos);
  }
  // Other albums have no age, whatever their birthday text.
  auto plain = Album(0, "2020-01-25");
  auto v = converter::UserAlbumConverter::BO2VODetail(&plain, "", "");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->LunarMonth, "");
  EXPECT_FALSE(v->SpecialNode);
  // A null album gives an empty result instead of a view.
  EXPECT_FALSE(converter::UserAlbumConverter::BO2VODetail(nullptr, "", ""));
}

// ---- recycle-bin item ----

entity::Photo BinnedPhoto() {
  // Width and height differ, as do the file type and category, so two swapped fields would show up
  // in the expected JSON.
  entity::Photo p;
  p.FileType = "heic";
  p.Category = "photo";
  p.FileName = "a.heic";
  p.FileSize = 2048;
  p.UUID = "uuid-1";
  p.FilePath = "/vol1/1000/Photos/a.heic";
  p.Width = 4000;
  p.Height = 3000;
  p.City = "杭州";
  p.Angle = 90;
  return p;
}

std::vector<entity::UserPhotoTagData> Tags() {
  entity::UserPhotoTagData t;
  // The link id and the tag id differ on purpose of the check: the view's tag "id" must be 31, the
  // link, and not 5.
  t.Id = 31;  // the link
  t.TagId = 5;
  t.UserPhotoId = 12;
  t.TagName = "海边";
  return {t};
}

TEST_F(ViewTest, RecycleBinItemFromSnapshotAndPhoto) {
  // 2024-03-01 00:00:00 UTC in ms: 08:00 local.
  const std::string snapshot =
      R"({"userPhoto":{"Id":12,"UserId":3,"DateTime":"2024:02:29 18:00:00","IsCollect":1,"IsLive":1,)"
      R"("CreatedAt":1709251200000},"tagInfo":[{"Id":31,"TagId":5,"UserPhotoId":12,"tagName":"海边"}]})";
  // The snapshot supplies the user's side (id, owner, date, collect and live flags, creation
  // time), and the photo supplies the file's side. The last argument comes out unchanged as
  // deleteAt.
  auto v = converter::recycleBinConverter::ConvertData2View(snapshot, BinnedPhoto(), Tags(), 1709300000);
  ASSERT_TRUE(v);
  const ordered_json j = *v;
  // Comparing the dump fixes key order and values together. CreatedAt is in milliseconds, so
  // 1709251200000 is divided down to 1709251200 seconds before it is shown in local time. An empty
  // ownerName and a zero mediaDuration are still written.
  EXPECT_EQ(j.dump(), R"({"id":12,"ownerId":3,"ownerName":"","dateTime":"2024:02:29 18:00:00",)"
                      R"("createdAt":"2024:03:01 08:00:00","fileType":"heic","category":"photo","fileName":"a.heic",)"
                      R"("fileSize":2048,"isCollect":1,"isLive":1,"photoUUID":"uuid-1",)"
                      R"("filePath":"/vol1/1000/Photos/a.heic","height":3000,"width":4000,"city":"杭州",)"
                      R"("mediaDuration":0,"rotation":90,"isCanPreview":1,"tags":[{"id":31,"tagName":"海边"}],)"
                      R"("deleteAt":1709300000})");

  // Empty values are left out where the view says so; a type without
  // previews.
  auto photo = BinnedPhoto();
  photo.FileType = "nrw";
  photo.FileSize = 0;
  // CreatedAt 0 means no time: the key is dropped rather than shown as a date in 1970. The
  // snapshot has no tagInfo here and the tag list is empty.
  auto bare = converter::recycleBinConverter::ConvertData2View(R"({"userPhoto":{"Id":12,"CreatedAt":0}})", photo,
                                                                {}, 0);
  ASSERT_TRUE(bare);
  const ordered_json b = *bare;
  for (const char* key : {"dateTime", "createdAt", "fileSize", "deleteAt"}) EXPECT_FALSE(b.contains(key)) << key;
  EXPECT_EQ(b["isCanPreview"], 0);
  // No tags still gives an empty array, neither null nor a missing key.
  EXPECT_EQ(b["tags"], ordered_json::array());
}

TEST_F(ViewTest, TextsThatAreNoSnapshotGiveNoItem) {
  // 100000 open brackets: a reader that recursed once per level could run out of stack, so such
  // text has to be refused without crashing the process.
  const std::string deep(100000, '[');
  // Besides plain non-JSON, the list holds valid JSON of the wrong shape (an array at the top, a
  // text Id, an object for tagInfo), bytes that cannot occur in UTF-8, and nesting under a key the
  // snapshot does not need. The last two are megabytes long and turn out wrong only at their end,
  // so a reader cannot accept them on the strength of a good beginning.
  const std::vector<std::string> texts = {
      "not json",
      "",
      "[1,2]",
      R"({"userPhoto":{"Id":"12"}})",
      R"({"userPhoto":{"Id":12},"tagInfo":{"Id":1}})",
      "{\"userPhoto\":{\"Id\":12,\"DateTime\":\"\xff\xfe\"}}",
      R"({"userPhoto":{"Id":12},"x":)" + deep + std::string(100000, ']') + "}",
      deep,
      "[" + std::string(4 << 20, '1') + "]" + "x",
      R"({"userPhoto":{"Description":")" + std::string(3 << 20, 'a') + R"("},"albumInfos":5})",
  };
  for (const auto& text : texts) {
    // Cut to 60 bytes, since some texts run to megabytes and would flood a failure report.
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_FALSE(converter::recycleBinConverter::ConvertStr2Data(text));
    EXPECT_FALSE(converter::recycleBinConverter::ConvertData2View(text, BinnedPhoto(), Tags(), 1));
  }
  EXPECT_NE(ErrorLog().find("json.Unmarshal error: "), std::string::npos);
  // The counterpart that must succeed: it has a Description like the last refused text, so that
  // key alone is not what caused the refusal.
  auto ok = converter::recycleBinConverter::ConvertStr2Data(R"({"userPhoto":{"Id":12,"Description":"x"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->UserPhoto.Id, 12);
}

// ---- share link ----

TEST_F(ViewTest, ShareLinkViewAndExpiry) {
  // Adding 0s turns the day-based time point into one counted in seconds.
  const auto now = sys_days{std::chrono::year(2024) / 3 / 1} + 0s;
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  FreezeAt(now);
  entity::ShareLink link;
  link.Id = 4;
  link.Name = "旅行";
  link.ShareId = "s1D";
  link.Owner = 3;
  link.AlbumId = 7;
  vo::UserAlbumBase album;
  album.PosterUpId = 12;
  album.PosterUUID = "uuid-1";
  album.PhotoCount = 10;
  album.VideoCount = 2;
  album.Category = 2;
  album.DisplayType = 1;

  struct Case {
    int64_t validTo;
    int status;
  };
  // The limit is inclusive: a link whose ValidTo equals the current second still has status 0, and
  // one second earlier gives 1. Zero stands for no limit.
  for (const Case c : {Case{0, 0}, Case{nowSeconds - 1, 1}, Case{nowSeconds, 0}, Case{nowSeconds + 1, 0}}) {
    SCOPED_TRACE(c.validTo);
    link.ValidTo = c.validTo;
    EXPECT_EQ(converter::shareLink::EntityConvert2Vo(link, album, "http://nas:5666").Status, c.status);
  }
  // Far in the future, a link without a limit is still not expired.
  FreezeAt(now + std::chrono::years(50));
  // Zero is smaller than the current time, so a bare comparison would report this link as expired;
  // the converter has to treat it separately.
  link.ValidTo = 0;
  // The url is the given base, then "/s/", then the ShareId; the same ShareId also appears as
  // taskId.
  const ordered_json j = converter::shareLink::EntityConvert2Vo(link, album, "http://nas:5666");
  EXPECT_EQ(j.dump(), R"({"id":4,"name":"旅行","taskId":"s1D","owner":3,"albumId":7,"password":"","validTo":0,)"
                      R"("url":"http://nas:5666/s/s1D","coverId":12,"coverUUID":"uuid-1","status":0,"photoCount":10,)"
                      R"("videoCount":2,"albumCategory":2,"displayType":1})");
}

// ---- file task ----

TEST_F(ViewTest, FileTaskViewReadsCreatedAtAsSeconds) {
  // The photo snapshot above keeps CreatedAt in milliseconds, a file task in seconds. Read as
  // milliseconds, this value would land in January 1970.
  entity::FileTask t;
  t.Id = 9;
  t.FileCount = 5;
  t.DoneCount = 2;
  t.TargetDir = "/vol1/1000/Photos/b";
  t.Action = "copy";
  t.Status = 1;
  t.CreatedAt = 1709251200;  // 2024-03-01 00:00:00 UTC
  auto v = converter::FileTaskConverter::ConvertToVO(&t);
  ASSERT_TRUE(v);
  EXPECT_EQ(ordered_json(*v).dump(), R"({"id":9,"fileCount":5,"doneCount":2,"errItems":null,)"
                                     R"("targetDir":"/vol1/1000/Photos/b","action":"copy","status":1,)"
                                     R"("createdAt":"2024:03:01 08:00:00"})");
  EXPECT_FALSE(converter::FileTaskConverter::ConvertToVO(nullptr));
}

// ---- user task ----

TEST_F(ViewTest, UserTaskCountersFollowHowTheTaskEnded) {
  // Ways a task can end. The last one has both a cancel and an error, to settle which of the two
  // decides the counters.
  enum class End { Running, Done, Canceled, Failed, CanceledAndFailed };
  struct Case {
    const char* name;
    int total, success, fail;
    End end;
    int64_t wantTotal, wantFail, wantCanceled;
  };
  // With total 10, success 3 and fail 2, five items were not handled. A cancel reports those five
  // as canceled; an error adds them to the failures, 2 + 5 = 7; a done or running task leaves them
  // out of both. When success and fail exceed the total, 10 + 5 against 12, the total is raised to
  // 15 and nothing remains to hand out, so canceled is 0 and not -3.
  const Case cases[] = {
      {"canceled", 10, 3, 2, End::Canceled, 10, 2, 5},
      {"ended by an error", 10, 3, 2, End::Failed, 10, 7, 0},
      {"cancel rule first", 10, 3, 2, End::CanceledAndFailed, 10, 2, 5},
      {"done", 10, 3, 2, End::Done, 10, 2, 0},
      {"running", 10, 3, 2, End::Running, 10, 2, 0},
      {"counters past the total", 12, 10, 5, End::Done, 15, 5, 0},
      {"past the total, canceled", 12, 10, 5, End::Canceled, 15, 5, 0},
      {"past the total, failed", 12, 10, 5, End::Failed, 15, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = bo::NewUserTask("scan", true);
    task->Total = c.total;
    task->SuccessCount = c.success;
    task->FailCount = c.fail;
    if (c.end == End::Done) task->UpgradeAsDone();
    if (c.end == End::Canceled) task->UpgradeAsCancel();
    if (c.end == End::Failed) task->Error(hubmodel::Error("disk gone"));
    // The cancel arrives first and a real error follows; the view must still count the five open
    // items as canceled.
    if (c.end == End::CanceledAndFailed) {
      task->HandleError(std::optional<hubmodel::Error>(bo::ErrManualCancel));
      task->Error(hubmodel::Error("disk gone"));
    }
    auto v = converter::UserTaskConverter::ToVO("folder-scan", task);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Total, c.wantTotal);
    EXPECT_EQ(v->SuccessCount, c.success);
    EXPECT_EQ(v->FailCount, c.wantFail);
    EXPECT_EQ(v->CanceledCount, c.wantCanceled);
    // A cancel or an error counts as done too; only the running case does not.
    EXPECT_EQ(v->Done, c.end != End::Running);
  }
}

TEST_F(ViewTest, UserTaskErrorsAndTimes) {
  FreezeAt(sys_days{std::chrono::year(2024) / 3 / 1} + 0s);
  // The tasks are created before the clock moves and ended after it, so CreatedAt and DoneAt come
  // out 90 seconds apart.
  auto biz = bo::NewUserTask("人脸识别", false);
  auto plain = bo::NewUserTask("x", false);
  auto fine = bo::NewUserTask("y", false);
  hubtime::AdvanceForTest(90s);
  // A business error brings its own code and message, while a plain error has no code and is shown
  // as -1 with its text. Code 0 is left for a task without an error.
  biz->Error(hubmodel::bizerror::ErrNoFace);
  plain->Error(hubmodel::Error("disk gone"));

  auto b = converter::UserTaskConverter::ToVO("face-rec", biz);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ErrCode, 4027);
  EXPECT_EQ(b->ErrMsg, "没有可操作的人脸");
  EXPECT_EQ(b->CreatedAt, "2024:03:01 08:00:00");
  EXPECT_EQ(b->DoneAt, "2024:03:01 08:01:30");
  EXPECT_EQ(b->Type, "face-rec");
  auto p = converter::UserTaskConverter::ToVO("face-rec", plain);
  EXPECT_EQ(p->ErrCode, -1);
  EXPECT_EQ(p->ErrMsg, "disk gone");
  auto f = converter::UserTaskConverter::ToVO("face-rec", fine);
  EXPECT_EQ(f->ErrCode, 0);
  EXPECT_EQ(f->ErrMsg, "");
  EXPECT_EQ(f->DoneAt, "") << "running";
  EXPECT_FALSE(converter::UserTaskConverter::ToVO("face-rec", nullptr));
}

// Failed items against user photos in a real photo.db.
class FailListTest : public storagetest::LibraryTest {};

TEST_F(FailListTest, OneEntryPerItemInTaskOrderNullWhereThePhotoIsGone) {
  // The tasks refer to user photos, not photos, so both rows are needed: the list takes path and
  // UUID from the photo behind the user photo.
  auto a = storagetest::AddPhoto(*photo_, "/vol1/1000/Photos/a.jpg", [](entity::Photo& p) { p.UUID = "uuid-a"; });
  auto b = storagetest::AddPhoto(*photo_, "/vol1/1000/Photos/b.jpg", [](entity::Photo& p) { p.UUID = "uuid-b"; });
  auto upA = storagetest::AddUserPhoto(*photo_, 1, a.Id);
  auto upB = storagetest::AddUserPhoto(*photo_, 1, b.Id);
  auto task = bo::NewUserTask("人脸识别", true);
  // The items go in as b, missing, a, b, which is neither id order nor free of repeats. A list
  // that was sorted or merged by id would fail below.
  task->AddError(upB.Id, "b.jpg", hubmodel::bizerror::ErrNoFace, 1);
  // The sum is larger than both existing ids, so it matches no user photo.
  task->AddError(upB.Id + upA.Id + 50, "gone.jpg", hubmodel::Error("decode failed"), 1);
  task->AddError(upA.Id, "a.jpg", hubmodel::Error("timeout"), 2);
  task->AddError(upB.Id, "b.jpg", hubmodel::Error("again"), 3);

  auto list = converter::UserTaskConverter::GetFailList(*task);
  ASSERT_EQ(list.List.size(), 4u);
  EXPECT_EQ(list.List[0], (vo::FailItem{upB.Id, b.FilePath, "uuid-b", 4027, "没有可操作的人脸", 1}));
  // The missing photo keeps its place as a null entry, so positions in the list still line up with
  // the order of the errors.
  EXPECT_FALSE(list.List[1]);
  EXPECT_EQ(list.List[2], (vo::FailItem{upA.Id, a.FilePath, "uuid-a", -1, "timeout", 2}));
  EXPECT_EQ(list.List[3], (vo::FailItem{upB.Id, b.FilePath, "uuid-b", -1, "again", 3}));
  EXPECT_EQ(ordered_json(list)["list"][1], nullptr);

  // A task without errors gives an empty array, not null.
  auto none = bo::NewUserTask("x", false);
  EXPECT_EQ(ordered_json(converter::UserTaskConverter::GetFailList(*none)).dump(), R"({"list":[]})");
}

}  // namespace

// What library folders and scans use of their neighbours: the refresh of a
// changed modification time, the recycle bin's photo tests and the removal
// of a folder's album conditions, against photo.db and a recording stream.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/mq/events/photo_change.h"
#include "core/service/photo_mod_time.h"
#include "core/service/recycle_bin_service.h"
#include "core/service/user_album_service.h"
#include "core/service/user_photo_service.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "services/photo_fixture.h"

namespace {

using events::PhotoChangeEventType;
using events::PhotoChangeMsg;

// Ten million seconds lie between the two times, which fall on 14 or 15 November 2023 and 9 or 10
// March 2024 depending on the time zone. Year, month and day therefore all differ, and a refresh
// that missed one of these fields would show.
constexpr int64_t kOldModTime = 1700000000;
constexpr int64_t kNewModTime = 1710000000;

// Expected texts go through the same sdatetime conversion as the dates handed to Add, so no test
// has to spell out a literal for either modification time.
std::string Local(int64_t unixSeconds) {
  return sdatetime::FromTime(sdatetime::Time(std::chrono::seconds(unixSeconds))).Content;
}

class FolderSupportTest : public phototest::PhotoLifecycleTest {
 protected:
  // A failed ASSERT leaves only this helper, not the calling test, so later checks may fail as
  // well; the printed statement points to the first cause.
  void Sql(const std::string& sql) { ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)) << sql; }
  // The row is read back after the UPDATE because the struct from InsertPhoto would not carry the
  // old modification time. An empty `date` makes a photo without a date of its own.
  entity::Photo PhotoWithModTime(const std::string& name, const std::string& date) {
    entity::Photo p = InsertPhoto("/vol1/lib/" + name, "photo", "", 0, 100, date);
    Sql("UPDATE photo SET mod_time = " + std::to_string(kOldModTime) + ", date_time = '" + date +
        "' WHERE id = " + std::to_string(p.Id));
    return Row(p.Id);
  }
  // `fallback` must be a text that sdatetime::Of can parse, as the result is dereferenced
  // unchecked. A failed Create marks the test as failed but hands back a default UserPhoto, so the
  // test runs on.
  entity::UserPhoto Add(const entity::Photo& p, int64_t user, const std::string& fallback) {
    auto up = service::UserPhotoService::Instance().Create({}, user, p, *sdatetime::Of(fallback), "folder", false);
    EXPECT_TRUE(up) << up.error().Text();
    return up.value_or(entity::UserPhoto{});
  }
  // A vanished row yields a text that equals no date, so the comparison fails readably.
  std::string DateOf(int64_t userPhotoId) {
    for (const auto& up : UserPhotos()) {
      if (up.Id == userPhotoId) return up.DateTime;
    }
    return "missing";
  }
};

TEST_F(FolderSupportTest, APhotoWithItsOwnDateOnlyTakesTheNewModificationTime) {
  entity::Photo p = PhotoWithModTime("a.jpg", "2023:07:08 09:10:11");
  entity::UserPhoto up = Add(p, 7, Local(kOldModTime));
  // The messages caused by Add have to be in before the count is taken, or they would pass for
  // messages of the refresh.
  rec_->Settled();
  const size_t before = rec_->Messages().size();
  ASSERT_TRUE(service::handlePhotoHasNewModTime(p, kNewModTime));
  EXPECT_EQ(kNewModTime, Row(p.Id).ModTime);
  EXPECT_EQ("2023:07:08 09:10:11", DateOf(up.Id));
  EXPECT_EQ(before, rec_->Settled().size());
}

TEST_F(FolderSupportTest, UserPhotosDatedByTheFileFollowItsNewModificationTime) {
  entity::Photo p = PhotoWithModTime("b.jpg", "");
  entity::UserPhoto first = Add(p, 7, Local(kOldModTime));
  entity::UserPhoto second = Add(p, 8, Local(kOldModTime));
  // This date differs from the text of the old modification time, which marks it as set by other
  // means than the file. The refresh has to leave it alone, while the rows of users 7 and 8 match
  // and move.
  entity::UserPhoto edited = Add(p, 9, "2021:01:02 03:04:05");
  rec_->Settled();
  const size_t before = rec_->Messages().size();
  ASSERT_TRUE(service::handlePhotoHasNewModTime(p, kNewModTime));
  EXPECT_EQ(kNewModTime, Row(p.Id).ModTime);
  const sdatetime::StrDateTime now = *sdatetime::Of(Local(kNewModTime));
  for (const auto& up : UserPhotos()) {
    SCOPED_TRACE("user " + std::to_string(up.UserId));
    if (up.Id == edited.Id) {
      EXPECT_EQ("2021:01:02 03:04:05", up.DateTime);
      continue;
    }
    EXPECT_EQ(now.Content, up.DateTime);
    EXPECT_EQ(now.Year, up.Year);
    EXPECT_EQ(now.Month, up.Month);
    EXPECT_EQ(now.Day, up.Day);
  }
  auto msgs = rec_->Settled();
  // Two of the three user photos change, so exactly two messages follow those of the set-up, one
  // per changed row and in the order of users 7 and 8.
  ASSERT_EQ(before + 2, msgs.size());
  EXPECT_EQ((std::vector<PhotoChangeMsg>{{PhotoChangeEventType::kUserPhotoUpdated, 7, p.Id, first.Id, 1},
                                         {PhotoChangeEventType::kUserPhotoUpdated, 8, p.Id, second.Id, 1}}),
            std::vector<PhotoChangeMsg>(msgs.begin() + static_cast<std::ptrdiff_t>(before), msgs.end()));
}

TEST_F(FolderSupportTest, AFailedRowUpdateChangesNoUserPhoto) {
  entity::Photo p = PhotoWithModTime("c.jpg", "");
  entity::UserPhoto up = Add(p, 7, Local(kOldModTime));
  // The trigger has to come after PhotoWithModTime, which updates mod_time itself and would be
  // refused too.
  Sql("CREATE TRIGGER no_mod_time BEFORE UPDATE OF mod_time ON photo BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_FALSE(service::handlePhotoHasNewModTime(p, kNewModTime));
  // The user photo keeps the old date although it matches the file's time, so a failed photo
  // update must not leave the two tables apart.
  EXPECT_EQ(Local(kOldModTime), DateOf(up.Id));
  EXPECT_NE(ErrorLog().find(" handlePhotoHasNewModTime UpdateByIdSelective err, file: /vol1/lib/c.jpg"),
            std::string::npos);
}

TEST_F(FolderSupportTest, RecycleBinTellsWhichPhotosItHolds) {
  // A recycle bin row holds up to two photos, the picture and its live video, so ids 1, 2 and 3
  // count as held. The 0 in the second row stands for no video.
  Sql("INSERT INTO recycle_bin (user_id, user_photo_id, photo_id, live_video_id) VALUES (7, 70, 1, 2), "
      "(8, 80, 3, 0);");
  for (int64_t id : {1, 2, 3}) EXPECT_TRUE(service::recycleBin.isTrashPhoto(id)) << id;
  EXPECT_FALSE(service::recycleBin.isTrashPhoto(4));
  const std::vector<int64_t> asked = {5, 1, 2, 4, 3};
  auto left = service::recycleBin.GetTrueDeletePhotoIds(asked);
  ASSERT_TRUE(left) << left.error().Text();
  // What remains keeps the order asked, not the order of ids: 5 comes before 4.
  EXPECT_EQ((std::vector<int64_t>{5, 4}), *left);
  // More ids than one query takes.
  std::vector<int64_t> many;
  for (int64_t id = 1; id <= 4000; ++id) many.push_back(id);
  auto rest = service::recycleBin.GetTrueDeletePhotoIds(many);
  ASSERT_TRUE(rest);
  // Of the 4000 ids only 1, 2 and 3 are in the bin, so results have to be joined across queries
  // without loss or repetition.
  EXPECT_EQ(3997u, rest->size());
  Sql("DROP TABLE recycle_bin;");
  // On a database error isTrashPhoto answers false, the same as for a photo not in the bin;
  // GetTrueDeletePhotoIds reports the error instead of a list.
  EXPECT_FALSE(service::recycleBin.isTrashPhoto(1));
  EXPECT_FALSE(service::recycleBin.GetTrueDeletePhotoIds(asked));
}

TEST_F(FolderSupportTest, RemovingAFolderDropsOnlyItsConditionsInTheUsersAlbums) {
  Sql("INSERT INTO user_album (id, name, user_id) VALUES (1, 'a', 7), (2, 'b', 8);"
      "INSERT INTO album_condition (album_id, add_user_id, related_folder_path, related_tag_id) VALUES "
      "(1, 7, '/vol1/1000/Trips/', 0), (1, 7, '/vol1/1000/Trips/2024/', 0), (1, 7, '/vol1/1000/TripsX/', 0), "
      "(1, 7, '', 5), (2, 8, '/vol1/1000/Trips/', 0);");
  // The folder is given without a trailing slash while the stored paths end in one. The folder and
  // its sub-folder 2024 match, but TripsX, which merely shares the leading characters, does not.
  ASSERT_TRUE(service::userAlbumService.cleanAlbumConditionByFolderPath(7, "/vol1/1000/Trips"));
  std::vector<std::string> left;
  hubdb::QueryRowsWithClient(hubdb::Client(*photo_), left,
                             "SELECT album_id || ':' || related_folder_path || ':' || related_tag_id "
                             "FROM album_condition ORDER BY id");
  // Rows read album:path:tag, so "1::5" is the tag condition with an empty path. The last row has
  // the very path removed, but belongs to the album of user 8.
  EXPECT_EQ((std::vector<std::string>{"1:/vol1/1000/TripsX/:0", "1::5", "2:/vol1/1000/Trips/:0"}), left);
  // A user without albums has nothing to remove.
  EXPECT_TRUE(service::userAlbumService.cleanAlbumConditionByFolderPath(99, "/vol1/1000/Trips"));
}

}  // namespace

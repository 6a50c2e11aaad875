// The photo column set and the joined record it fills: a misspelt alias or
// schema name would leave a field silently empty, so every column of the set
// must land in its own field.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/model/bo/user_photo.h"
#include "core/storage/dao/photo_columns.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "storage_fixture.h"

namespace {

// photo_ is the connection the base fixture opens. Distinct supplies the values, ExpectSetFilled
// pairs each of them with its field in the joined record, and Unmapped checks the column names of
// a statement, so a wrong alias is told apart from a wrong value.
class PhotoColumns : public storagetest::LibraryTest {
 protected:
  // A photo whose 22 set columns all hold different values.
  static entity::Photo Distinct() {
    // No two values are equal, so two columns swapped on the way into the record fail the
    // comparison. None is empty or zero either, so a field left unfilled cannot pass by matching
    // its default.
    entity::Photo p;
    p.FilePath = "/vol1/1000/a/x.jpg";
    p.DateTime = "2021-02-03 04:05:06";
    p.FileType = "jpg";
    p.Category = "photo";
    p.Model = "model";
    p.Fumber = "f/2";
    p.ExposureTime = "1/50";
    p.ISOSpeedRatings = "400";
    p.FocalLength = "35mm";
    p.FileSize = 1234;
    p.FileName = "x.jpg";
    p.Width = 4000;
    p.Height = 3000;
    p.Make = "make";
    p.ExposureProgram = "manual";
    p.MeteringMode = "spot";
    p.Flash = "off";
    p.Geo = "somewhere";
    p.UUID = "uuid-1";
    p.MediaDuration = 77;
    p.Angle = 90;
    p.HasThumbnail = 1;
    return p;
  }
  static void ExpectSetFilled(const bo::UserPhoto& got, const entity::Photo& p) {
    EXPECT_EQ(got.PhotoFilePath, p.FilePath);
    EXPECT_EQ(got.PhotoDateTime, p.DateTime);
    EXPECT_EQ(got.PhotoFileType, p.FileType);
    EXPECT_EQ(got.PhotoCategory, p.Category);
    EXPECT_EQ(got.PhotoModel, p.Model);
    EXPECT_EQ(got.PhotoFumber, p.Fumber);
    EXPECT_EQ(got.PhotoExposureTime, p.ExposureTime);
    EXPECT_EQ(got.PhotoISOSpeedRatings, p.ISOSpeedRatings);
    EXPECT_EQ(got.PhotoFocalLength, p.FocalLength);
    EXPECT_EQ(got.PhotoFileSize, p.FileSize);
    EXPECT_EQ(got.PhotoFileName, p.FileName);
    EXPECT_EQ(got.PhotoWidth, p.Width);
    EXPECT_EQ(got.PhotoHeight, p.Height);
    EXPECT_EQ(got.PhotoMake, p.Make);
    EXPECT_EQ(got.PhotoExposureProgram, p.ExposureProgram);
    EXPECT_EQ(got.PhotoMeteringMode, p.MeteringMode);
    EXPECT_EQ(got.PhotoFlash, p.Flash);
    EXPECT_EQ(got.PhotoGeo, p.Geo);
    EXPECT_EQ(got.PhotoUUID, p.UUID);
    EXPECT_EQ(got.PhotoMediaDuration, p.MediaDuration);
    EXPECT_EQ(got.PhotoAngle, p.Angle);
    EXPECT_EQ(got.PhotoHasThumbnail, p.HasThumbnail);
  }
  // The result column names of `sql` that bo::UserPhoto has no field for.
  std::set<std::string> Unmapped(const std::string& sql) {
    // The names are read inside the row callback, so a result without rows gives an empty set. The
    // caller has to insert a matching row first. One row is enough, since the names are the same
    // for each.
    std::set<std::string> out;
    auto st = hubdb::Client(*photo_).Query(sql, {}, [&](const hubdb::Row& row) {
      for (int i = 0; i < row.ColumnCount(); ++i) {
        std::string name(row.ColumnName(i));
        if (!bo::UserPhoto::Schema().Find(name)) out.insert(name);
      }
      return false;
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
};

TEST_F(PhotoColumns, EverySetColumnFillsItsField) {
  entity::Photo p = Distinct();
  // The photo goes in first because Insert writes the new id into p.Id, which the user photo then
  // refers to.
  ASSERT_TRUE(hubdb::Insert(*photo_, p));
  entity::UserPhoto up;
  up.PhotoId = p.Id;
  up.UserId = 3;
  ASSERT_TRUE(hubdb::Insert(*photo_, up));

  // The set is pasted in as text, so any qualifier in it has to resolve against the aliases given
  // here, up and p.
  const std::string joined = "select up.id, up.user_id, up.photo_id, " + dao::PhotoColumnSet() +
                             " from user_photo up join photo p on p.id = up.photo_id";
  // The names are compared before the values, so a misspelt alias is reported by its name and not
  // only as an empty field.
  EXPECT_EQ(Unmapped(joined), std::set<std::string>{});
  bo::UserPhoto got;
  ASSERT_NE(hubdb::QueryOneWithClient(*photo_, got, joined), nullptr);
  EXPECT_EQ(got.Id, up.Id);
  EXPECT_EQ(got.UserId, 3);
  EXPECT_EQ(got.PhotoId, p.Id);
  ExpectSetFilled(got, p);

  // The bare set has to work with no join and no alias to lean on.
  const std::string bare = "select " + dao::BarePhotoColumnSet() + " from photo where id = ?";
  bo::UserPhoto alone;
  ASSERT_NE(hubdb::QueryOneWithClient(*photo_, alone, bare, p.Id), nullptr);
  ExpectSetFilled(alone, p);
  // The bare set brings no column that lands in Id, so the photo's own id must not show up as that
  // of a user photo.
  EXPECT_EQ(alone.Id, 0);
}

}  // namespace

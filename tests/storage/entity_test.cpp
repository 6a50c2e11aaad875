/*
 * Checks the storage records against real SQLite databases and checks the JSON form of the
 * recycle-bin snapshot. The database tests share a fixture that opens a library database for each
 * test; records go in through the mapper's Insert and Update and are read back with plain SQL, so
 * the effects of the mapper's hooks on timestamps and on the photo's map point show up in the
 * stored row. The column tests compare each record's schema with what SQLite reports for its
 * table. The JSON tests need no database and build on one sample snapshot. Log checks read the
 * error log that the fixture exposes, so a test sees both the stored row and what was reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/common/coord.h"
#include "core/storage/entity/address_task.h"
#include "core/storage/entity/album.h"
#include "core/storage/entity/device.h"
#include "core/storage/entity/face.h"
#include "core/storage/entity/file_task.h"
#include "core/storage/entity/folder.h"
#include "core/storage/entity/key_language.h"
#include "core/storage/entity/person.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/recycle_bin.h"
#include "core/storage/entity/repeat_photo.h"
#include "core/storage/entity/share_link.h"
#include "core/storage/entity/sys_config.h"
#include "core/storage/entity/tag.h"
#include "core/storage/entity/user.h"
#include "core/storage/entity/user_photo.h"
#include "core/storage/entity/version.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubdb/mapper.h"
#include "storage_fixture.h"

namespace {

namespace fs = std::filesystem;
using hubdb::MakeArgs;

std::set<std::string> TableColumns(hubdb::Db& db, const std::string& table) {
  std::set<std::string> cols;
  // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can only be used in a function
  // that returns void.
  EXPECT_TRUE(
      hubdb::Client(db).Query("SELECT name FROM pragma_table_info(?)", MakeArgs(table), [&](const hubdb::Row& r) {
        // Returning true asks for the next row; the single-row reads further down return false to
        // stop.
        cols.emplace(r.Text(0));
        return true;
      }));
  return cols;
}

// What a record type says about itself, flattened to plain strings so that different record types
// fit in one array. The table name is held twice, from TableName() and from the schema, so the two
// can be compared. The columns stay in a vector because a set would hide a name given twice.
struct RecordColumns {
  std::string record;
  std::string table_name;  // TableName()
  std::string schema_table;
  std::vector<std::string> columns;
};

// Reads only static members of T, so no record is created and no database is touched. The text
// passed in is just a label for failure messages.
template <class T>
RecordColumns Describe(const char* record) {
  RecordColumns d{record, T::TableName(), T::Schema().Table(), {}};
  for (const auto& c : T::Schema().Columns()) d.columns.push_back(c.name);
  return d;
}

// Fixture for the tests that need a database. It owns one open library database per test, and the
// helpers below read and write through it, so no rows carry over from one test to another.
class Entity : public storagetest::TempDirTest {
 protected:
  // The base set-up runs first, and the database is opened only after it.
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = OpenLibraryDb("photo.db");
  }
  void TearDown() override {
    // Closes the database before the base class tears down, the reverse of the order in SetUp.
    db_.reset();
    TempDirTest::TearDown();
  }

  // Builds a fresh client over the open database on each call; it must not be used after TearDown
  // has reset the database.
  hubdb::Client client() { return hubdb::Client(*db_); }

  // The stored point as "%.6f" texts (longitude, latitude); nullopt for NULL.
  std::optional<std::pair<std::string, std::string>> Point(int64_t id) {
    // Stays empty when the geometry is NULL and also when no row has this id, so a test that
    // expects no point should know the row exists.
    std::optional<std::pair<std::string, std::string>> out;
    EXPECT_TRUE(client().Query("SELECT ST_X(geom), ST_Y(geom), ST_SRID(geom) FROM photo WHERE id = ?", MakeArgs(id),
                               [&](const hubdb::Row& r) {
                                 // ST_X of a NULL geometry is NULL, so the first column is enough
                                 // to tell whether a point is stored.
                                 if (r.IsNull(0)) return false;
                                 // Checked on each point read: the point is labelled 4326 even
                                 // when its coordinates were shifted to GCJ-02.
                                 EXPECT_EQ(r.Int(2), 4326);
                                 out.emplace(common::FormatCoord(r.Double(0)), common::FormatCoord(r.Double(1)));
                                 return false;
                               }));
    return out;
  }

  // Reads the full row back into a record. A missing row is recorded as a failure that names the
  // id, and the caller then goes on with a default photo, since a function returning a value
  // cannot use ASSERT.
  entity::Photo Load(int64_t id) {
    entity::Photo p;
    EXPECT_NE(hubdb::QueryOneWithClient(client(), p, "SELECT * FROM photo WHERE id = ?", id), nullptr) << id;
    return p;
  }

  // Fills just the path fields and the position; other fields keep their defaults. The name should
  // be new within a test, since CountByPath finds rows by the path built from it. Latitude comes
  // before longitude here, while Point returns longitude first.
  entity::Photo NewPhoto(const std::string& name, std::string lat, std::string lon, uint32_t gps) {
    entity::Photo p;
    p.FilePath = "/vol1/1000/Photos/" + name;
    p.FileDir = "/vol1/1000/Photos";
    p.FileName = name;
    p.Latitude = std::move(lat);
    p.Longitude = std::move(lon);
    p.GpsStandard = gps;
    return p;
  }

  int64_t CountByPath(const std::string& path) {
    std::vector<int64_t> n;
    hubdb::QueryRowsWithClient(client(), n, "SELECT count(*) FROM photo WHERE file_path = ?", path);
    // count(*) gives one row even when nothing matches, so at(0) holds the number; if the query
    // delivered nothing, at throws instead of reading past the end.
    return n.at(0);
  }

  // Makes every write of a new point fail, as a broken statement would;
  // writing back the stored value still works.
  void BreakGeometryWrites() {
    // IS NOT compares NULL as a value, so going from no point to a first point counts as a change;
    // with <> that comparison would be NULL and the trigger would not fire. ABORT backs out only
    // the failing statement, so an insert that ran before it disappears only if the mapper rolls
    // it back as well.
    ASSERT_TRUE(
        client().ExecBatch("CREATE TRIGGER refuse_geom BEFORE UPDATE OF geom ON photo WHEN NEW.geom IS NOT OLD.geom "
                           "BEGIN SELECT RAISE(ABORT, 'geom refused'); END"));
  }

  std::unique_ptr<hubdb::Db> db_;
};

// Compares both directions at once: a field without a column and a column without a field each
// make the sets differ. A new record type is covered only once it is added to the array.
TEST_F(Entity, EveryRecordMatchesItsTableColumnForColumn) {
  const RecordColumns records[] = {
      Describe<entity::Photo>("Photo"),
      Describe<entity::UserPhoto>("UserPhoto"),
      Describe<entity::User>("User"),
      Describe<entity::UserConfig>("UserConfig"),
      Describe<entity::UserFolder>("UserFolder"),
      Describe<entity::FolderCover>("FolderCover"),
      Describe<entity::UserAlbum>("UserAlbum"),
      Describe<entity::AlbumUserPhoto>("AlbumUserPhoto"),
      Describe<entity::AlbumCondition>("AlbumCondition"),
      Describe<entity::UserAlbumGrant>("UserAlbumGrant"),
      Describe<entity::ShareLink>("ShareLink"),
      Describe<entity::UserTag>("UserTag"),
      Describe<entity::UserPhotoTag>("UserPhotoTag"),
      Describe<entity::UserPhotoCategory>("UserPhotoCategory"),
      Describe<entity::Face>("Face"),
      Describe<entity::Person>("Person"),
      Describe<entity::FaceTaskLog>("FaceTaskLog"),
      Describe<entity::RecycleBin>("RecycleBin"),
      Describe<entity::RepeatPhoto>("RepeatPhoto"),
      Describe<entity::FileTask>("FileTask"),
      Describe<entity::ErrItemLog>("ErrItemLog"),
      Describe<entity::Device>("Device"),
      Describe<entity::AddressTask>("AddressTask"),
      Describe<entity::SysConfig>("SysConfig"),
      Describe<entity::DbVersion>("DbVersion"),
      Describe<entity::DataVersion>("DataVersion"),
  };
  // The trace puts the record's label on each failure, as the checks themselves are the same for
  // each entry.
  for (const auto& r : records) {
    SCOPED_TRACE(r.record);
    EXPECT_EQ(r.schema_table, r.table_name);
    std::set<std::string> table = TableColumns(*db_, r.table_name);
    // Stops here for a missing table, because the set comparison below would otherwise only show a
    // long list of unmatched fields.
    ASSERT_FALSE(table.empty()) << "no table " << r.table_name;
    std::set<std::string> fields(r.columns.begin(), r.columns.end());
    // A set keeps one copy of a repeated name, so a smaller size reveals the duplicate that the
    // comparison with the table would miss.
    EXPECT_EQ(fields.size(), r.columns.size()) << "a column is named twice";
    // A column without a field would be lost by a record written back.
    EXPECT_EQ(fields, table);
  }

  // The tag link with its name: the link's columns plus the joined name.
  auto data = Describe<entity::UserPhotoTagData>("UserPhotoTagData");
  EXPECT_EQ(data.table_name, "user_photo_tag");
  std::set<std::string> want = TableColumns(*db_, "user_photo_tag");
  // The joined name is no column of user_photo_tag, so it has to be added to the expected set by
  // hand.
  want.insert("tag_name");
  EXPECT_EQ(std::set<std::string>(data.columns.begin(), data.columns.end()), want);
}

// This table is not looked up in the library database but in one built from a generated script, so
// the test depends on the build directory and on the script having been produced beforehand.
TEST_F(Entity, KeyLanguageMatchesTheGeneratedSystemTable) {
  const char* build = std::getenv("VESK_BUILD_DIR");
  // Must be fatal: building a path from a null pointer on the next line would be undefined
  // behaviour.
  ASSERT_NE(build, nullptr) << "VESK_BUILD_DIR is set by CTest";
  fs::path script = fs::path(build) / "sql/system/1.key_language.sql";
  ASSERT_TRUE(fs::exists(script)) << script << " is made by the build target vesk_sql";
  // A private in-memory database, so the script's tables vanish with the handle and never mix with
  // the library database.
  auto db = hubdb::OpenSqlite("system", "file:keylang?mode=memory&cache=private", {});
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE(hubdb::Client(**db).ExecBatch(Read(script)));
  auto d = Describe<entity::KeyLanguage>("KeyLanguage");
  EXPECT_EQ(d.schema_table, "key_language");
  EXPECT_EQ(std::set<std::string>(d.columns.begin(), d.columns.end()), TableColumns(**db, "key_language"));

  std::vector<entity::KeyLanguage> rows;
  // Checks that the script brings data as well as tables, using one known row. The column name key
  // is quoted because KEY is an SQL keyword.
  hubdb::QueryRowsWithClient(hubdb::Client(**db), rows,
                             "SELECT * FROM key_language WHERE module = ? AND language = ? AND \"key\" = ?", "iso3166",
                             "en-US", "FR");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Value, "France");
}

// Exercises the record that has one field more than its table. Insert writes the new ids back into
// tag and link, which the join and the comparisons rely on.
TEST_F(Entity, TagLinkWithNameScansFromTheJoin) {
  entity::UserTag tag;
  tag.UserId = 1;
  tag.Name = "beach";
  ASSERT_TRUE(hubdb::Insert(client(), tag));
  entity::UserPhotoTag link;
  link.UserPhotoId = 7;
  link.TagId = tag.Id;
  ASSERT_TRUE(hubdb::Insert(client(), link));

  std::vector<entity::UserPhotoTagData> rows;
  // The alias tag_name is the column name that the record's schema lists for the joined value, so
  // the query has to use it. The star supplies the link's own columns.
  hubdb::QueryRowsWithClient(client(), rows,
                             "SELECT upt.*, ut.name AS tag_name FROM user_photo_tag upt "
                             "JOIN user_tag ut ON ut.id = upt.tag_id WHERE upt.user_photo_id = ?",
                             7);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, link.Id);
  EXPECT_EQ(rows[0].TagId, tag.Id);
  EXPECT_EQ(rows[0].UserPhotoId, 7);
  EXPECT_EQ(rows[0].CreatedAt, link.CreatedAt);
  EXPECT_EQ(rows[0].TagName, "beach");
}

// Follows the position texts through Insert to the stored point, covering the datum flag, the
// mainland boundary, a leading plus sign and rounding.
TEST_F(Entity, InsertedPhotoGetsItsMapPoint) {
  // The expected shift comes from the shared conversion function, so this test shows that Insert
  // applies the conversion, not that its formula is right.
  const common::LatLon shifted = common::Wgs84ToGcj02(31.2304, 121.4737);
  struct Case {
    const char* lat;
    const char* lon;
    uint32_t gps;
    // Longitude first, in the order Point returns, although the inputs above are latitude first.
    std::string want_lon, want_lat;
  } cases[] = {
      // Already GCJ-02: the point is the text itself.
      {"31.2304", "121.4737", 1, "121.473700", "31.230400"},
      // WGS-84 inside mainland China: shifted, six decimals.
      {"31.2304", "121.4737", 0, common::FormatCoord(shifted.longitude), common::FormatCoord(shifted.latitude)},
      // Outside mainland China nothing shifts.
      {"48.8566", "2.3522", 0, "2.352200", "48.856600"},
      {"-33.8688", "+151.2093", 1, "151.209300", "-33.868800"},
      // More decimals than the grid keeps.
      {"31.23045678", "121.47370049", 1, "121.473700", "31.230457"},
  };
  // If the conversion returned its input, the shifted case would pass without proving anything;
  // this guard rules that out.
  ASSERT_NE(cases[1].want_lon, "121.473700");  // the shift is real
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lat) + "," + c.lon + " gps " + std::to_string(c.gps));
    // The counter gives each photo its own path. The rounding case turns 31.23045678 into
    // 31.230457 and 121.47370049 into 121.473700.
    auto p = NewPhoto("p" + std::to_string(n++) + ".jpg", c.lat, c.lon, c.gps);
    auto st = hubdb::Insert(client(), p);
    ASSERT_TRUE(st) << st.error().Text();
    auto point = Point(p.Id);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->first, c.want_lon);
    EXPECT_EQ(point->second, c.want_lat);
  }

  // "Exactly": no drift beyond the double nearest to the grid point.
  auto p = NewPhoto("exact.jpg", "31.2304", "121.4737", 1);
  // Point compares six printed decimals, which would hide a small error, so this part reads the
  // raw doubles. EXPECT_DOUBLE_EQ allows a difference of at most four units in the last place.
  ASSERT_TRUE(hubdb::Insert(client(), p));
  ASSERT_TRUE(
      client().Query("SELECT ST_X(geom), ST_Y(geom) FROM photo WHERE id = ?", MakeArgs(p.Id), [](const hubdb::Row& r) {
        EXPECT_DOUBLE_EQ(r.Double(0), 121.4737);
        EXPECT_DOUBLE_EQ(r.Double(1), 31.2304);
        return false;
      }));

  // No position: no point, nothing logged.
  for (auto [lat, lon] : {std::pair{"", "121.4737"}, std::pair{"31.2304", ""}}) {
    // One empty text is enough to mean no position, whichever of the two it is.
    auto q = NewPhoto(std::string("none") + lat + lon + ".jpg", lat, lon, 0);
    ASSERT_TRUE(hubdb::Insert(client(), q));
    EXPECT_FALSE(Point(q.Id).has_value());
  }
  // Tells an absent position, which stays silent, from an unreadable one, which the next test
  // expects to be logged.
  EXPECT_EQ(ErrorLog().find("Invalid latitude/longitude"), std::string::npos);
}

// A position that cannot be used costs the photo its point but not its row.
TEST_F(Entity, PositionThatIsNoFiniteNumberIsLoggedAndTheInsertSucceeds) {
  // The texts cover words, not-a-number, infinities, a value beyond the range of a double (1e400),
  // trailing and leading extra characters and a decimal comma. A parser that stops at the first
  // odd character would accept 31.2304x as 31.2304, so the whole text has to be a number.
  const std::pair<const char*, const char*> bad[] = {
      {"abc", "121.4737"},   {"31.2304", "NaN"},       {"Inf", "121.4737"},      {"31.2304", "-inf"},
      {"1e400", "121.4737"}, {"31.2304x", "121.4737"}, {" 31.2304", "121.4737"}, {"31,2304", "121.4737"},
  };
  int n = 0;
  for (auto [lat, lon] : bad) {
    SCOPED_TRACE(std::string(lat) + "," + lon);
    auto p = NewPhoto("bad" + std::to_string(n++) + ".jpg", lat, lon, 1);
    auto st = hubdb::Insert(client(), p);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(CountByPath(p.FilePath), 1);
    EXPECT_FALSE(Point(p.Id).has_value());
    // The message carries the id that Insert assigned and the two texts as given, which lets a
    // reader of the log find the row.
    EXPECT_NE(ErrorLog().find("Invalid latitude/longitude format for photo id=" + std::to_string(p.Id) +
                              ", lat=" + lat + ", lon=" + lon),
              std::string::npos);
  }
}

// Runs one photo through a series of updates, each starting from a fresh Load, so that each step
// changes only what it names.
TEST_F(Entity, UpdateRewritesThePointOnlyWhenThePositionChanges) {
  auto p = NewPhoto("u.jpg", "31.2304", "121.4737", 1);
  ASSERT_TRUE(hubdb::Insert(client(), p));
  // A marker point shows whether a later update wrote the geometry again.
  ASSERT_TRUE(client().Exec("UPDATE photo SET geom = MakePoint(1, 2, 4326) WHERE id = ?", MakeArgs(p.Id)));
  // Plain SQL bypasses the mapper, so the stored point now disagrees with the position texts. If
  // an update computed the point again, it would return to 121.4737, 31.2304 and the marker would
  // be gone.
  const std::pair<std::string, std::string> marker{"1.000000", "2.000000"};

  entity::Photo loaded = Load(p.Id);
  loaded.FileName = "renamed.jpg";
  // Zeroed so that the range check below can only pass if Update stamped the field in the caller's
  // record.
  loaded.UpdatedAt = 0;
  ASSERT_TRUE(hubdb::Update(client(), loaded));
  EXPECT_EQ(Load(p.Id).FileName, "renamed.jpg");
  EXPECT_EQ(Point(p.Id), marker);
  // The two bounds tell the units apart: present-day seconds are about 1.7 thousand million, while
  // milliseconds would be a thousand times that and exceed the upper bound.
  EXPECT_GT(loaded.UpdatedAt, 1600000000);  // seconds
  EXPECT_LT(loaded.UpdatedAt, 100000000000);

  // Only the datum changes: the point is computed again, now shifted.
  loaded = Load(p.Id);
  // The texts stay the same, so the change of datum alone must count as a change of position.
  loaded.GpsStandard = 0;
  ASSERT_TRUE(hubdb::Update(client(), loaded));
  const common::LatLon shifted = common::Wgs84ToGcj02(31.2304, 121.4737);
  EXPECT_EQ(Point(p.Id), std::pair(common::FormatCoord(shifted.longitude), common::FormatCoord(shifted.latitude)));

  // A cleared position keeps the last point.
  loaded = Load(p.Id);
  // The row then has empty texts beside its earlier point; the two columns and the geometry may
  // differ after such an update.
  loaded.Latitude.clear();
  loaded.Longitude.clear();
  ASSERT_TRUE(hubdb::Update(client(), loaded));
  EXPECT_EQ(Load(p.Id).Latitude, "");
  EXPECT_EQ(Point(p.Id), std::pair(common::FormatCoord(shifted.longitude), common::FormatCoord(shifted.latitude)));

  // A bad text keeps it too, and the update itself goes through.
  loaded = Load(p.Id);
  // The bad text is stored as given, and only the geometry write is skipped.
  loaded.Latitude = "NaN";
  loaded.Longitude = "121.4737";
  ASSERT_TRUE(hubdb::Update(client(), loaded));
  EXPECT_EQ(Load(p.Id).Latitude, "NaN");
  EXPECT_EQ(Point(p.Id), std::pair(common::FormatCoord(shifted.longitude), common::FormatCoord(shifted.latitude)));
  EXPECT_NE(ErrorLog().find("Invalid latitude/longitude format for photo id=" + std::to_string(p.Id) +
                            ", lat=NaN, lon=121.4737"),
            std::string::npos);
}

// The row and its point are written by separate statements, so a failure in the second has to take
// the first back with it. The trigger from BreakGeometryWrites supplies that failure.
TEST_F(Entity, FailingGeometryWriteUndoesTheInsertOrUpdate) {
  auto kept = NewPhoto("kept.jpg", "31.2304", "121.4737", 1);
  // Has to be inserted before the trigger exists, since its own first point would be refused too.
  ASSERT_TRUE(hubdb::Insert(client(), kept));
  BreakGeometryWrites();

  auto p = NewPhoto("lost.jpg", "31.2304", "121.4737", 1);
  auto st = hubdb::Insert(client(), p);
  ASSERT_FALSE(st);
  // The caller receives the database's own message, not just a general failure.
  EXPECT_NE(st.error().Text().find("geom refused"), std::string::npos);
  EXPECT_EQ(CountByPath(p.FilePath), 0);
  EXPECT_NE(ErrorLog().find("AfterCreate geom failed, err: "), std::string::npos);

  // Inside a caller's transaction only the photo's own statements are undone.
  {
    // The device is written first so that there is earlier work in the transaction that the failed
    // photo must leave alone.
    auto tx = hubdb::Tx::Begin(*db_);
    hubdb::Client in_tx(tx);
    entity::Device d;
    d.DeviceName = "phone";
    ASSERT_TRUE(hubdb::Insert(in_tx, d));
    auto q = NewPhoto("lost2.jpg", "31.2304", "121.4737", 1);
    EXPECT_FALSE(hubdb::Insert(in_tx, q));
    // The commit still succeeds after the failed insert, so a caller may handle the error and
    // carry on with the same transaction.
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(CountByPath(q.FilePath), 0);
    std::vector<std::string> names;
    hubdb::QueryRowsWithClient(client(), names, "SELECT device_name FROM device");
    EXPECT_EQ(names, std::vector<std::string>{"phone"});
  }

  entity::Photo moved = Load(kept.Id);
  // Changes an ordinary column together with the position: if only the geometry statement were
  // undone, the new file name would remain in the row.
  moved.FileName = "moved.jpg";
  moved.Latitude = "30.0";
  st = hubdb::Update(client(), moved);
  ASSERT_FALSE(st);
  entity::Photo after = Load(kept.Id);
  EXPECT_EQ(after.FileName, "kept.jpg");
  EXPECT_EQ(after.Latitude, "31.2304");
  EXPECT_EQ(Point(kept.Id), std::pair(std::string("121.473700"), std::string("31.230400")));
  EXPECT_NE(ErrorLog().find("AfterUpdate geom failed, err: "), std::string::npos);

  // Without a position change the hook writes nothing, so nothing fails.
  after.FileName = "renamed.jpg";
  // Starts from the row as stored, so only the name differs. The trigger is still in place and
  // would refuse a newly computed point.
  EXPECT_TRUE(hubdb::Update(client(), after));
}

// Inserts a default record of type T and checks that the stored CreatedAt falls between two clock
// readings taken around the insert. T needs the fields Id and CreatedAt.
template <class T>
void ExpectCreatedAtNow(hubdb::Client c, const char* record) {
  SCOPED_TRACE(record);
  T rec{};
  // A value far in the past, so a hook that only fills an unset field would leave 123 behind and
  // fail the lower bound.
  rec.CreatedAt = 123;
  int64_t before = hubdb::NowSeconds();
  auto st = hubdb::Insert(c, rec);
  int64_t after = hubdb::NowSeconds();
  ASSERT_TRUE(st) << st.error().Text();
  T stored{};
  ASSERT_NE(hubdb::QueryOneWithClient(c, stored, "SELECT * FROM " + T::TableName() + " WHERE id = ?", rec.Id), nullptr);
  // Both bounds are inclusive, because in whole seconds the insert usually lands in the same
  // second as the two readings.
  EXPECT_GE(stored.CreatedAt, before);
  EXPECT_LE(stored.CreatedAt, after);
}

// These records overwrite their stamp on creation, unlike the share link further down, which keeps
// a value it was given.
TEST_F(Entity, CreateHooksStampSecondsWhateverTheRecordHeld) {
  ExpectCreatedAtNow<entity::FileTask>(client(), "FileTask");
  ExpectCreatedAtNow<entity::ErrItemLog>(client(), "ErrItemLog");
  ExpectCreatedAtNow<entity::AlbumCondition>(client(), "AlbumCondition");

  // Checked apart from the template because its stamp is DeleteAt and it has no part in the
  // CreatedAt pattern.
  entity::RecycleBin bin;
  bin.UserPhotoId = 9;
  bin.DeleteAt = 5;
  int64_t before = hubdb::NowSeconds();
  ASSERT_TRUE(hubdb::Insert(client(), bin));
  int64_t after = hubdb::NowSeconds();
  entity::RecycleBin stored;
  ASSERT_NE(hubdb::QueryOneWithClient(client(), stored, "SELECT * FROM recycle_bin WHERE id = ?", bin.Id), nullptr);
  EXPECT_GE(stored.DeleteAt, before);
  EXPECT_LE(stored.DeleteAt, after);
}

// Follows one task through an insert and a later update of the same record, which works because
// Insert fills in the Id that Update needs.
TEST_F(Entity, FileTaskCreatedAndUpdatedThroughTheMapperKeepsSeconds) {
  entity::FileTask task;
  task.UserId = 1;
  task.Action = "copy";
  // Larger than 2147483647, the highest signed 32-bit value, so a signed conversion on the way in
  // or out would change it.
  task.FileCount = 4000000000u;  // the unsigned 32-bit range survives
  int64_t before = hubdb::NowSeconds();
  ASSERT_TRUE(hubdb::Insert(client(), task));
  task.DoneCount = 3;
  task.UpdatedAt = 0;
  ASSERT_TRUE(hubdb::Update(client(), task));
  int64_t after = hubdb::NowSeconds();

  entity::FileTask stored;
  ASSERT_NE(hubdb::QueryOneWithClient(client(), stored, "SELECT * FROM file_task WHERE id = ?", task.Id), nullptr);
  EXPECT_EQ(stored.FileCount, 4000000000u);
  EXPECT_EQ(stored.DoneCount, 3u);
  // One pair of clock readings encloses both calls, so both stamps must fall inside it.
  for (int64_t t : {stored.CreatedAt, stored.UpdatedAt}) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
}

// Differs from the other creation stamps in two ways: the unit is nanoseconds, and a value already
// set is left as it is.
TEST_F(Entity, ShareLinkCreateTimeIsNanosecondsWhenUnset) {
  auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  entity::ShareLink link;
  link.Name = "trip";
  link.ShareId = "s1";
  link.Owner = 1;
  int64_t before = now_ns();
  ASSERT_TRUE(hubdb::Insert(client(), link));
  int64_t after = now_ns();

  entity::ShareLink given;
  given.Name = "old";
  given.ShareId = "s2";
  given.Owner = 1;
  // Any non-zero value does for showing that a given time is kept; 42 cannot be confused with a
  // clock reading.
  given.CreateTime = 42;
  ASSERT_TRUE(hubdb::Insert(client(), given));

  std::vector<entity::ShareLink> rows;
  // Ordering by id puts the link inserted first, the one without a time, in rows[0].
  hubdb::QueryRowsWithClient(client(), rows, "SELECT * FROM share_link ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_GE(rows[0].CreateTime, before);
  EXPECT_LE(rows[0].CreateTime, after);
  EXPECT_EQ(rows[1].CreateTime, 42);
}

// One snapshot shared by the JSON tests. Its expected text is spelled out in the next test, so a
// changed value here must be changed there too. The quotes in the description make the writer
// escape them, and the millisecond stamps need more than 32 bits.
entity::RecycleBinData SampleSnapshot() {
  entity::RecycleBinData d;
  d.UserPhoto = {.Id = 11,
                 .PhotoId = 22,
                 .UserId = 3,
                 .Description = "at the \"lake\"",
                 .IsCollect = 1,
                 .DateTime = "2023-07-01 10:20:30",
                 .Year = 2023,
                 .Month = 7,
                 .Day = 1,
                 .Source = "upload",
                 .LiveVideoId = 23,
                 .IsLive = 1,
                 .CreatedAt = 1688000000123,
                 .UpdatedAt = 1688000000456};
  d.AlbumInfo = {{.Id = 5, .AlbumId = 6, .UserPhotoId = 11, .Source = "user", .CreatedAt = 7, .UpdatedAt = 8}};
  // The two timestamps are left unset on purpose of coverage: they must still be written, as 0.
  entity::UserPhotoTagData tag;
  tag.Id = 9;
  tag.UserPhotoId = 11;
  tag.TagId = 10;
  tag.TagName = "lake";
  d.TagInfo = {tag};
  return d;
}

// Pins the exact text of the snapshot, key spelling and key order included, since stored text has
// to stay readable.
TEST(EntityJson, SnapshotIsWrittenWithItsFixedKeysAndReadBack) {
  const entity::RecycleBinData d = SampleSnapshot();
  const std::string want =
      R"({"userPhoto":{"Id":11,"PhotoId":22,"UserId":3,"Description":"at the \"lake\"","IsCollect":1,)"
      R"("DateTime":"2023-07-01 10:20:30","Year":2023,"Month":7,"Day":1,"Source":"upload","LiveVideoId":23,)"
      R"("IsLive":1,"CreatedAt":1688000000123,"UpdatedAt":1688000000456},)"
      R"("albumInfos":[{"Id":5,"AlbumId":6,"UserPhotoId":11,"Source":"user","CreatedAt":7,"UpdatedAt":8}],)"
      R"("tagInfo":[{"Id":9,"UserPhotoId":11,"TagId":10,"CreatedAt":0,"UpdatedAt":0,"tagName":"lake"}]})";
  // ordered_json keeps keys in the order they were written, so this comparison also fixes their
  // order; plain json would sort them.
  EXPECT_EQ(nlohmann::ordered_json(d).dump(), want);

  EXPECT_EQ(nlohmann::json::parse(want).get<entity::RecycleBinData>(), d);
  EXPECT_EQ(nlohmann::ordered_json::parse(want).get<entity::RecycleBinData>(), d);
  // Plain json sorts its keys on both sides, so this checks the same content through the other
  // JSON type, whatever the order.
  EXPECT_EQ(nlohmann::json(d), nlohmann::json::parse(want));

  // Empty lists are left out, and read back as empty.
  entity::RecycleBinData bare;
  bare.UserPhoto.Id = 1;
  const std::string bare_text = nlohmann::ordered_json(bare).dump();
  EXPECT_EQ(bare_text.find("albumInfos"), std::string::npos);
  EXPECT_EQ(bare_text.find("tagInfo"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(bare_text).get<entity::RecycleBinData>(), bare);
}

// Missing keys, unknown keys and null leave defaults in place, while a value of the wrong type
// must raise an error instead of being converted.
TEST(EntityJson, SnapshotReadingToleratesGapsButNotWrongTypes) {
  auto d = nlohmann::json::parse(R"({"userPhoto":{"Id":4,"Unknown":"x","IsLive":null},"future":[1]})")
               .get<entity::RecycleBinData>();
  EXPECT_EQ(d.UserPhoto.Id, 4);
  EXPECT_EQ(d.UserPhoto.IsLive, 0);
  EXPECT_TRUE(d.AlbumInfo.empty());

  // In turn: a string for a number, an array for an object, an object for a list, a number for a
  // string, and an array at the top level.
  for (const char* bad : {R"({"userPhoto":{"Id":"4"}})", R"({"userPhoto":[]})", R"({"albumInfos":{}})",
                          R"({"tagInfo":[{"tagName":3}]})", R"([])"}) {
    SCOPED_TRACE(bad);
    // Each text is valid JSON, so the parse succeeds and the error comes from the conversion to
    // the record.
    EXPECT_THROW(nlohmann::json::parse(bad).get<entity::RecycleBinData>(), nlohmann::json::type_error);
  }
}

// The bin entry uses its column names as keys, while the snapshot nested under data keeps its own
// spelling.
TEST(EntityJson, RecycleBinCarriesItsColumnNamesAndTheDecodedSnapshot) {
  // RecoverInfo deliberately holds less than Data, so a mix-up of the stored text and the decoded
  // snapshot would show.
  entity::RecycleBin bin{.Id = 1,
                         .UserId = 3,
                         .UserPhotoId = 11,
                         .PhotoId = 22,
                         .LiveVideoId = 23,
                         .RecoverInfo = R"({"userPhoto":{"Id":11}})",
                         .DeleteAt = 1700000000,
                         .Data = SampleSnapshot()};
  nlohmann::ordered_json j = bin;
  std::vector<std::string> keys;
  // Collected from ordered_json, so the list shows the order of writing.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "user_photo_id", "photo_id", "live_video_id",
                                            "recover_info", "delete_at", "data"}));
  EXPECT_EQ(j["recover_info"], bin.RecoverInfo);  // the text, not re-encoded
  EXPECT_EQ(j["data"]["userPhoto"]["Id"], 11);

  // Goes through text and plain json, so reading back cannot depend on the key order.
  auto back = nlohmann::json::parse(j.dump()).get<entity::RecycleBin>();
  EXPECT_EQ(back.Id, 1);
  EXPECT_EQ(back.UserId, 3);
  EXPECT_EQ(back.UserPhotoId, 11);
  EXPECT_EQ(back.PhotoId, 22);
  EXPECT_EQ(back.LiveVideoId, 23);
  EXPECT_EQ(back.RecoverInfo, bin.RecoverInfo);
  EXPECT_EQ(back.DeleteAt, 1700000000);
  EXPECT_EQ(back.Data, bin.Data);
}

}  // namespace

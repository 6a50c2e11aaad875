// The user-photo store and live-photo pairing against the real schema.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <numeric>
#include <string>
#include <vector>

#include "core/storage/dao/context.h"
#include "core/storage/dao/live_photo.h"
#include "core/storage/dao/user_photo.h"
#include "hubdb/common.h"
#include "photo_seed.h"
#include "storage_fixture.h"

namespace user_photo_test {
namespace {

using dao::UserPhotoDao;
using entity::UserPhoto;
using storagetest::AddPhoto;
using storagetest::AddUserPhoto;
using Ids = std::vector<int64_t>;

// Fixture whose helpers reach user_photo by plain SQL or direct writes on the inherited photo_
// handle, while the tests act through UserPhotoDao and the dao functions. Each DAO result is thus
// checked against rows read by another route. Numbered and Poison are meant to be used in that
// order: the rows must exist before a trigger blocks one of them.
class UserPhotoStore : public storagetest::LibraryTest {
 protected:
  // Selects whole rows, so comparing two results with EXPECT_EQ covers the timestamps too. A
  // missing row is a non-fatal failure that prints the id; the caller then carries on with a
  // default UserPhoto.
  UserPhoto Stored(int64_t id) {
    UserPhoto up;
    EXPECT_NE(hubdb::QueryOneWithClient(*photo_, up, "select * from user_photo where id = ?", id), nullptr) << id;
    return up;
  }
  // The condition is pasted into the SQL text unbound, so pass literals written in the test. The
  // default "1" is true for each row and counts the whole table.
  int64_t Rows(const std::string& where = "1") {
    std::vector<int64_t> n;
    hubdb::QueryRowsWithClient(*photo_, n, "select count(*) from user_photo where " + where);
    // count(*) yields one row even for an empty table. If the query itself fails, n stays empty
    // and at(0) throws instead of reporting zero rows.
    return n.at(0);
  }
  // A user photo with a chosen id.
  UserPhoto At(int64_t id, int64_t userId, int64_t photoId) {
    // The id is set in the callback that edits the row, which lets a test choose an id order that
    // differs from the insertion order.
    return AddUserPhoto(*photo_, userId, photoId, [&](UserPhoto& up) { up.Id = id; });
  }
  // A result that changed exactly one row, as a status.
  static hubmodel::Status Done(const hubmodel::Result<int64_t>& r) {
    // An error becomes a failed status the caller can test. A wrong row count is recorded as a
    // test failure instead, and the status returned is still a success.
    if (!r) return hubmodel::Fail(r.error());
    EXPECT_EQ(*r, 1);
    return {};
  }
  // Rows with chosen ids 1..n of user 1 and `photoId`, written at once.
  std::vector<UserPhoto> Numbered(int64_t n, int64_t photoId) {
    std::vector<UserPhoto> rows(static_cast<size_t>(n));
    for (int64_t id = 1; id <= n; ++id) {
      // Ids start at 1 and indexes at 0: the row with id 1600 is element 1599, which the recover
      // tests rely on when they pick snapshot entries.
      rows[id - 1].Id = id;
      rows[id - 1].UserId = 1;
      rows[id - 1].PhotoId = photoId;
    }
    // The write gets a mutable span over the same vector that is returned, so callers compare
    // stored rows with the records as they stand after the write.
    EXPECT_TRUE(hubdb::Upsert(*photo_, std::span<UserPhoto>(rows), 500));
    return rows;
  }
  // Tells time units apart by length: a present-day Unix time has 13 digits in milliseconds and 10
  // in seconds. 1709251200000 gives 13, 1709251200 gives 10.
  static int Digits(int64_t v) { return static_cast<int>(std::to_string(v).size()); }
  // Makes every statement touching the row `id` fail (insert, update or
  // delete), as a failing fragment.
  void Poison(int64_t id) {
    // A SQLite trigger handles one kind of event, hence three of them, each with the verb in its
    // name to keep the names distinct.
    for (const char* when : {"INSERT", "UPDATE", "DELETE"}) {
      // An insert has no OLD row and a delete no NEW row, so the alias must follow the verb. An
      // update is matched on the id it had before the change.
      std::string row = std::string(when) == "INSERT" ? "NEW" : "OLD";
      // RAISE(ABORT) undoes what the running statement has changed, so one poisoned id makes a
      // multi-row statement fail as a whole. The ASSERT leaves just this helper; the calling test
      // goes on.
      ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(
          std::string("CREATE TRIGGER poison_") + when + " BEFORE " + when + " ON user_photo WHEN " + row +
          ".id = " + std::to_string(id) + " BEGIN SELECT RAISE(ABORT, 'poisoned'); END;"));
    }
  }
};

TEST_F(UserPhotoStore, CreateAndLookups) {
  auto p = AddPhoto(*photo_, "/vol1/1000/a/x.jpg");
  UserPhoto up;
  up.UserId = 4;
  up.PhotoId = p.Id;
  up.Description = "d";
  // Create writes the new id back into the record passed to it; the lookups below depend on that.
  UserPhotoDao.Create(dao::Context{}, up);
  ASSERT_GT(up.Id, 0);
  // Thirteen digits mean milliseconds, and a fresh row starts with both timestamps equal.
  EXPECT_EQ(Digits(Stored(up.Id).CreatedAt), 13);
  EXPECT_EQ(Stored(up.Id).UpdatedAt, Stored(up.Id).CreatedAt);

  auto one = UserPhotoDao.SelectById(up.Id);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->PhotoId, p.Id);
  EXPECT_EQ(one->UserId, 4);
  EXPECT_EQ(one->Description, "");  // not selected
  EXPECT_FALSE(UserPhotoDao.SelectById(up.Id + 1));
  // This lookup does read the description, unlike SelectById above.
  EXPECT_EQ(UserPhotoDao.SelectByUserIdPhotoId(4, p.Id)->Description, "d");
  EXPECT_FALSE(UserPhotoDao.SelectByUserIdPhotoId(5, p.Id));

  // Create joins the caller's transaction.
  auto ctx = dao::BeginTx();
  UserPhoto inside;
  inside.UserId = 4;
  inside.PhotoId = p.Id;
  // Passing the transaction's context instead of an empty one is what ties this insert to the
  // rollback that follows.
  UserPhotoDao.Create(ctx, inside);
  ASSERT_TRUE(dao::Rollback(ctx));
  // The record in memory outlives the rollback, so its id can still be used to show that the row
  // is gone.
  EXPECT_FALSE(UserPhotoDao.SelectById(inside.Id));
}

TEST_F(UserPhotoStore, JoinedDetailsCarryThePhotoAndItsMapPoint) {
  // Longitude comes first, then latitude; the GeoLatitude and GeoLongitude checks below show which
  // is which.
  auto p = storagetest::AddPlacedPhoto(*photo_, "/vol1/1000/a/x.jpg", 121.4737, 31.2304, [](entity::Photo& ph) {
    ph.OriginalHash = "oh";
    ph.OriginalSize = 99;
    ph.ModTime = 1234;
    ph.CountryCode = "CN";
    ph.UUID = "u1";
  });
  auto up = AddUserPhoto(*photo_, 1, p.Id, [](UserPhoto& u) { u.Description = "desc"; });
  // p is the sole photo here, so p.Id + 100 matches no photo row. The detail queries must drop
  // this user photo rather than return it with empty photo fields.
  auto orphan = AddUserPhoto(*photo_, 1, p.Id + 100);  // photo gone

  auto d = UserPhotoDao.SelectDetailByUserPhotoId(up.Id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Description, "desc");
  EXPECT_EQ(d->PhotoFilePath, p.FilePath);
  EXPECT_EQ(d->PhotoUUID, "u1");
  EXPECT_EQ(d->PhotoOriginalHash, "oh");
  EXPECT_EQ(d->PhotoOriginalSize, 99);
  EXPECT_EQ(d->PhotoCountryCode, "CN");
  EXPECT_EQ(d->PhotoLatitude, p.Latitude);
  // The map point comes back as text, so it is parsed and compared as a number; its exact
  // formatting is not fixed by this test.
  EXPECT_DOUBLE_EQ(std::stod(d->GeoLatitude), 31.2304);
  EXPECT_DOUBLE_EQ(std::stod(d->GeoLongitude), 121.4737);
  EXPECT_EQ(d->PhotoModTime, 0);  // only the list reads it
  EXPECT_FALSE(UserPhotoDao.SelectDetailByUserPhotoId(orphan.Id));

  // The orphan is put first, so the single result also shows that an id without a photo does not
  // stop the ids after it from being read.
  auto list = UserPhotoDao.ListDetailByUserPhotoIds(Ids{orphan.Id, up.Id});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].PhotoModTime, 1234);
  EXPECT_EQ(list[0].PhotoFileDir, "/vol1/1000/a");
  EXPECT_EQ(list[0].GeoLatitude, d->GeoLatitude);

  auto base = UserPhotoDao.SelectPhotoBaseByUpId(up.Id);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->PhotoFileName, "x.jpg");
  // The base view leaves the directory empty although the photo has one; callers that need it must
  // use the detail list.
  EXPECT_EQ(base->PhotoFileDir, "");
  EXPECT_EQ(UserPhotoDao.ListPhotoBaseByIds(Ids{up.Id}).at(0).PhotoOriginalHash, "oh");

  auto held = UserPhotoDao.ListPhotoByPathAndUser(1, p.FilePath);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Id, up.Id);  // the user photo's id, not the photo's
  EXPECT_TRUE(UserPhotoDao.ListPhotoByPathAndUser(2, p.FilePath).empty());
}

// Id lists longer than one fragment come back whole, in fragment order.
TEST_F(UserPhotoStore, ChunkedListsReadEveryFragment) {
  auto p = AddPhoto(*photo_, "/vol1/1000/a/x.jpg");
  std::vector<UserPhoto> rows(1601);
  for (auto& r : rows) {
    r.UserId = 1;
    r.PhotoId = p.Id;
  }
  // Rows are inserted in bulk and their ids written back through the span, which the id list below
  // is built from.
  ASSERT_TRUE(hubdb::InsertBatch(*photo_, std::span<UserPhoto>(rows), 500));
  Ids ids;
  for (const auto& r : rows) ids.push_back(r.Id);
  // Zero covers the empty list. 1500 and 1501 differ by one id, so a list that loses the id just
  // past a 1500-id fragment shows at once; 1601 takes in the whole set.
  for (size_t n : {size_t{0}, size_t{1500}, size_t{1501}, size_t{1601}}) {
    SCOPED_TRACE(n);
    Ids want(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
    auto got = UserPhotoDao.ListByIds(want);
    Ids got_ids;
    for (const auto& g : got) got_ids.push_back(g.Id);
    // Comparing the vectors checks order as well as content, so fragments must be joined in the
    // order of the ids given.
    EXPECT_EQ(got_ids, want);
    EXPECT_EQ(UserPhotoDao.ListDetailByUserPhotoIds(want).size(), n);
    EXPECT_EQ(UserPhotoDao.ListDetailByIds(want).size(), n);
    EXPECT_EQ(UserPhotoDao.ListPhotoBaseByIds(want).size(), n);
  }
  // One photo id brings back 1601 rows: the fragment size limits the ids in a query, not the rows
  // it may return.
  EXPECT_EQ(UserPhotoDao.ListByPhotoIds(Ids{p.Id}).size(), 1601u);
  EXPECT_EQ(UserPhotoDao.ListByPhotoId(p.Id).size(), 1601u);
}

// User 1 holds ids 9 to 12, of which 11 shows the video, and user 2 holds 13. Leaving out 13
// proves the user filter, and leaving out 11 the category filter.
TEST_F(UserPhotoStore, CursorsCountsAndHashes) {
  auto photo = AddPhoto(*photo_, "/vol1/1000/a/x.jpg", [](entity::Photo& p) {
    p.OriginalHash = "h";
    p.ContentIdentifier = "c";
  });
  auto video = AddPhoto(*photo_, "/vol1/1000/a/x.mov", [](entity::Photo& p) { p.Category = "video"; });
  for (int64_t id : {9, 10, 11, 12}) At(id, 1, id == 11 ? video.Id : photo.Id);
  At(13, 2, photo.Id);

  // The arguments are user, cursor and limit, and the cursor itself is excluded: after 10 come 11
  // and 12. To read on, pass the last id received.
  EXPECT_EQ(UserPhotoDao.ListIdByUserIdCursor(1, 10, 10), (Ids{11, 12}));
  EXPECT_EQ(UserPhotoDao.ListIdByUserIdCursor(1, 0, 2), (Ids{9, 10}));
  // After 9 come 10, 11 and 12; 11 is a video and drops out.
  EXPECT_EQ(UserPhotoDao.ListIdByUserIdCursorPhotoCategory(1, 9, "photo", 10), (Ids{10, 12}));
  EXPECT_EQ(dao::BatchGetUserPhotoIdsByUserId(1, 10, 1).value(), (Ids{11}));
  auto hashes = UserPhotoDao.ListUserPhotoHash(1, 10, 2);
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].Id, 10);  // "from" is inclusive
  EXPECT_EQ(hashes[0].OriginalHash, "h");
  EXPECT_EQ(hashes[0].ContentIdentifier, "c");
  EXPECT_EQ(hashes[0].FileDir, "/vol1/1000/a");
  // The lower bound is exclusive and the upper inclusive, so 9 to 11 gives 10 and 11. Adjoining
  // ranges can therefore share a bound without reading a row twice.
  auto range = UserPhotoDao.ListByUserIdCursorRange(1, 9, 11, 10);
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(range[1].Id, 11);
  EXPECT_EQ(range[1].PhotoCategory, "video");

  EXPECT_EQ(UserPhotoDao.CountByUserId(1), 4);
  EXPECT_EQ(UserPhotoDao.CountByUserIdAndMinId(1), 4);  // every row of the user
  // Both bounds are exclusive in the counts: above 10 lie 11 and 12, and below 10 lies 9 alone.
  EXPECT_EQ(UserPhotoDao.CountByUserIdMinId(1, 10), 2);
  EXPECT_EQ(UserPhotoDao.CountByUserIdMaxId(1, 10), 1);
  EXPECT_EQ(UserPhotoDao.CountByUserIdMinIdPhotoCategory(1, 9, "photo"), 2);
}

TEST_F(UserPhotoStore, DuplicatesAndHashesHeld) {
  // a and b share the original hash but not the file hash, which lets the two repeat lists below
  // give different answers.
  auto a = AddPhoto(*photo_, "/vol1/1000/a/a.jpg", [](entity::Photo& p) {
    p.OriginalHash = "same";
    p.FileHash = "fa";
  });
  auto b = AddPhoto(*photo_, "/vol1/1000/a/b.jpg", [](entity::Photo& p) {
    p.OriginalHash = "same";
    p.FileHash = "fb";
  });
  auto still = AddPhoto(*photo_, "/vol1/1000/a/s.heic", [](entity::Photo& p) { p.OriginalHash = "still"; });
  auto video = AddPhoto(*photo_, "/vol1/1000/a/s.mov", [](entity::Photo& p) { p.OriginalHash = "video"; });
  // User 1 holds a three times, inserted out of id order.
  for (int64_t id : {30, 5, 17}) At(id, 1, a.Id);
  At(40, 1, b.Id);
  // User 2 holds a once. This must not count towards user 1's repeats, nor form a group of its
  // own.
  At(41, 2, a.Id);
  AddUserPhoto(*photo_, 1, still.Id, [&](UserPhoto& up) { up.LiveVideoId = video.Id; });

  // A repeat is the same photo held more than once by one user. b is held once, so a single group
  // remains.
  auto repeats = UserPhotoDao.ListRepeatUserPhoto().value();
  ASSERT_EQ(repeats.size(), 1u);
  EXPECT_EQ(repeats[0].UserID, 1);
  EXPECT_EQ(repeats[0].PhotoID, a.Id);
  // The ids are joined in ascending order although they were inserted as 30, 5, 17.
  EXPECT_EQ(repeats[0].IDs, "5,17,30");

  // A multiset ignores the order of the list but still shows a row returned twice, as a join of
  // equal hashes could do.
  std::multiset<int64_t> orig;
  for (const auto& r : UserPhotoDao.ListRepeatOriginalHashByUserId(1)) {
    EXPECT_EQ(r.PhotoOriginalHash, "same");
    orig.insert(r.Id);
  }
  // Row 40 belongs here because b carries the same original hash as a.
  EXPECT_EQ(orig, (std::multiset<int64_t>{5, 17, 30, 40}));
  std::multiset<int64_t> file;
  for (const auto& r : UserPhotoDao.ListRepeatFileHashByUserId(1)) file.insert(r.Id);
  // Row 40 is absent: "fb" occurs once among this user's rows, while "fa" occurs three times.
  EXPECT_EQ(file, (std::multiset<int64_t>{5, 17, 30}));

  auto held = UserPhotoDao.ListByOriginalHash(1, std::vector<std::string>{"video", "nope"});
  EXPECT_FALSE(held.err);
  EXPECT_EQ(held.rows, std::vector<std::string>{"video"});  // held only as the paired video
  // User 2 holds just photo a, so neither the still nor its paired video counts as held.
  EXPECT_TRUE(UserPhotoDao.ListByOriginalHash(2, std::vector<std::string>{"video", "still"}).rows.empty());
}

// Keys of a selective map become SQL: only columns of user_photo but id.
TEST_F(UserPhotoStore, SelectiveUpdatesTakeOnlyTheTablesColumns) {
  auto p = AddPhoto(*photo_, "/vol1/1000/a/x.jpg");
  auto up = AddUserPhoto(*photo_, 1, p.Id);
  using Op = std::function<hubmodel::Status(dao::UserPhotoColumns&)>;
  // The three calls return different types; wrapping them as one Op lets the same checks run on
  // each. Just one row shows p, so updating by photo id and by row id hit the same row.
  const std::map<std::string, Op> ops = {
      {"UpdateByPhotoIdSelective", [&](auto& v) { return UserPhotoDao.UpdateByPhotoIdSelective(p.Id, v); }},
      {"UpdateDiyMapById", [&](auto& v) { return Done(UserPhotoDao.UpdateDiyMapById(up.Id, v)); }},
      {"BatchUpdateDiyMapById", [&](auto& v) { return Done(UserPhotoDao.BatchUpdateDiyMapById(Ids{up.Id}, v)); }},
  };
  // Some keys would close the quoted column name and set a second column or start an SQL comment;
  // others differ from a real column merely by a table prefix, or by case and a trailing space.
  const std::vector<std::string> hostile = {"id", "nope", "", "is_collect` = 1, `user_id",
                                            "description=1 --", "user_photo.is_collect", "IS_COLLECT "};
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    for (const auto& key : hostile) {
      SCOPED_TRACE(key);
      // A valid column is paired with the refused key, so the check also shows that the update is
      // refused as a whole and not reduced to its valid part.
      dao::UserPhotoColumns values{{"is_collect", int64_t{1}}, {key, int64_t{7}}};
      EXPECT_FALSE(op(values));
      EXPECT_EQ(Stored(up.Id), up);  // nothing written
      // The caller's map gains updated_at even when the update is refused, so a map used again
      // after a failure is not the one first built.
      EXPECT_TRUE(values.count("updated_at"));
    }
    // A list value would expand into several placeholders.
    dao::UserPhotoColumns list{{"is_collect", std::vector<int64_t>{1, 2}}};
    EXPECT_FALSE(op(list));
    EXPECT_EQ(Stored(up.Id), up);
    // An otherwise empty map still stamps updated_at, in ms, and the caller
    // sees the value written.
    dao::UserPhotoColumns empty;
    ASSERT_TRUE(op(empty));
    ASSERT_TRUE(empty.count("updated_at"));
    EXPECT_EQ(Stored(up.Id).UpdatedAt, std::get<int64_t>(empty.at("updated_at")));
    EXPECT_EQ(Digits(Stored(up.Id).UpdatedAt), 13);
    // The quote and semicolon must come back unchanged, which shows that values are bound while
    // column names become part of the SQL.
    dao::UserPhotoColumns fav{{"is_collect", int64_t{1}}, {"description", std::string("it's; drop table x")}};
    ASSERT_TRUE(op(fav));
    EXPECT_EQ(Stored(up.Id).IsCollect, 1);
    EXPECT_EQ(Stored(up.Id).Description, "it's; drop table x");
    // Resets the row past the DAO, so the next operation starts from the same content and its
    // changes can be seen.
    ASSERT_TRUE(hubdb::Client(*photo_).Exec("update user_photo set is_collect = 0, description = '', updated_at = 0"));
    // Must follow the reset: the next round compares the stored row with up after each refused
    // update, and a stale copy would fail there.
    up = Stored(up.Id);
  }
}

// Operations naming updated_at write milliseconds; record updates left to
// the mapper write seconds.
TEST_F(UserPhotoStore, UpdatesAndTheirTimeUnits) {
  auto p = AddPhoto(*photo_, "/vol1/1000/a/x.jpg");
  auto q = AddPhoto(*photo_, "/vol1/1000/a/y.jpg");
  auto up = AddUserPhoto(*photo_, 1, p.Id);
  auto other = AddUserPhoto(*photo_, 2, p.Id);

  // An empty id list must change nothing; an update that lost its id condition would touch both
  // rows.
  EXPECT_EQ(UserPhotoDao.BatchUpdateCollectByIds(Ids{}, 1), 0);
  EXPECT_EQ(Stored(up.Id), up);
  EXPECT_EQ(Stored(other.Id), other);
  EXPECT_EQ(UserPhotoDao.BatchUpdateCollectByIds(Ids{up.Id}, 1), 1);
  EXPECT_EQ(Stored(up.Id).IsCollect, 1);
  EXPECT_EQ(Digits(Stored(up.Id).UpdatedAt), 13);
  EXPECT_EQ(UserPhotoDao.UpdateDescriptionById(other.Id, "x"), 1);
  EXPECT_EQ(Digits(Stored(other.Id).UpdatedAt), 13);

  // Replaces the photo id in the rows of both users, as the call takes no user.
  ASSERT_TRUE(UserPhotoDao.UpdatePhotoID(p.Id, q.Id));
  EXPECT_EQ(Stored(up.Id).PhotoId, q.Id);
  EXPECT_EQ(Stored(other.Id).PhotoId, q.Id);
  // The millisecond stamp checked above is now replaced by one in seconds, so the column can hold
  // either unit depending on the last write.
  EXPECT_EQ(Digits(Stored(up.Id).UpdatedAt), 10);

  UserPhotoDao.DeleteById(other.Id);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(UserPhotoStore, RecoverRestoresOldIdsAndOverwritesExistingOnes) {
  auto p = AddPhoto(*photo_, "/vol1/1000/a/x.jpg");
  std::vector<UserPhoto> snapshot = Numbered(1600, p.Id);
  // Takes rows from both ends of the id range, while row 3 stays in place for the overwrite case.
  UserPhotoDao.DeleteByIds(Ids{1, 2, 1600});
  EXPECT_EQ(Rows(), 1597);
  // Index 2 is the row with id 3, which was not deleted. Recovery must replace its content,
  // including the creation time, instead of skipping it or failing on the duplicate id.
  snapshot[2].Description = "overwritten";
  snapshot[2].CreatedAt = 5;
  UserPhotoDao.BatchRecoverData(snapshot);
  EXPECT_EQ(Rows(), 1600);
  // The whole record is compared, so the restored row has its old id and its old timestamps.
  EXPECT_EQ(Stored(1), snapshot[0]);
  EXPECT_EQ(Stored(1600), snapshot[1599]);
  EXPECT_EQ(Stored(3), snapshot[2]);

  Ids all(1600);
  std::iota(all.begin(), all.end(), 1);
  UserPhotoDao.DeleteByIds(all);
  EXPECT_EQ(Rows(), 0);
}

// A failing fragment of a chunked write reaches the caller; the other
// fragments are still written.
TEST_F(UserPhotoStore, ChunkedWritesPassAFailedFragmentOn) {
  auto p = AddPhoto(*photo_, "/vol1/1000/a/x.jpg");
  std::vector<UserPhoto> snapshot = Numbered(1600, p.Id);
  // Must come after Numbered, since the insert trigger would otherwise stop the row from being
  // written.
  Poison(1590);
  Ids all(1600);
  std::iota(all.begin(), all.end(), 1);
  // Id 1590 lies in the second fragment, 801 to 1600. The first, 1 to 800, is deleted even though
  // the call ends in an exception.
  EXPECT_THROW(UserPhotoDao.DeleteByIds(all), hubmodel::Error);
  EXPECT_EQ(Rows(), 800);  // the second fragment of 800 failed as a whole
  EXPECT_THROW(UserPhotoDao.DeleteByIds(Ids{1590}), hubmodel::Error);

  for (auto& s : snapshot) s.Description = "restored";
  EXPECT_THROW(UserPhotoDao.BatchRecoverData(snapshot), hubmodel::Error);
  // Rows 1 to 800 are written again with the new text. Rows 801 to 1600 survived the failed delete
  // and, their fragment failing here too, keep the old description.
  EXPECT_EQ(Rows("description = 'restored'"), 800);
  // Index 1589 is the poisoned id 1590. A list that fits one fragment must report its failure in
  // the same way.
  EXPECT_THROW(UserPhotoDao.BatchRecoverData(std::vector<UserPhoto>{snapshot[1589]}), hubmodel::Error);
}

// Bound texts match literally: no wildcard of LIKE or GLOB reaches them.
TEST_F(UserPhotoStore, HostileTextsMatchOnlyThemselves) {
  const std::vector<std::string> hostile = {"*", "?", "[", "]", "%", "_", "\\", "[a-z]", "%_%", "' or '1'='1"};
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i]);
    // The index keeps the directories and hashes of the rounds apart, so rows left by earlier
    // rounds cannot match.
    std::string dir = "/vol1/1000/d" + hostile[i] + std::to_string(i);
    std::string ci = "ci" + hostile[i];
    std::string hash = "h" + hostile[i] + std::to_string(i);
    auto p = AddPhoto(*photo_, dir + "/x" + hostile[i] + ".jpg", [&](entity::Photo& ph) {
      ph.ContentIdentifier = ci;
      ph.OriginalHash = hash;
    });
    // This sibling has a Q where the other photo has the hostile text. Read as a pattern, "ci*" or
    // "ci_" would match "ciQ" as well and the counts below would rise to two.
    AddPhoto(*photo_, dir + "/xQ.jpg", [&](entity::Photo& ph) {
      ph.ContentIdentifier = "ciQ";
      ph.OriginalHash = "hQ" + std::to_string(i);
    });
    auto up = AddUserPhoto(*photo_, 1, p.Id);
    // Relies on the sibling having been given the id right after p, which is why nothing may be
    // inserted between the two photos.
    AddUserPhoto(*photo_, 1, p.Id + 1);

    EXPECT_EQ(UserPhotoDao.ListPhotoByPathAndUser(1, p.FilePath).size(), 1u);
    // No file has this path. As a pattern, "/xQ.jpg*" would match the sibling's path and return a
    // row.
    EXPECT_TRUE(UserPhotoDao.ListPhotoByPathAndUser(1, dir + "/xQ" + ".jpg" + hostile[i]).empty());
    auto live = dao::CheckLivePhotosByContentId(dao::Context{}, 1, ci, dir, 0);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].Id, up.Id);
    EXPECT_EQ(UserPhotoDao.ListByOriginalHash(1, std::vector<std::string>{hash}).rows,
              std::vector<std::string>{hash});
  }
}

TEST_F(UserPhotoStore, PairingWritesAndReads) {
  auto still = AddPhoto(*photo_, "/vol1/1000/a/s.heic", [](entity::Photo& p) {
    p.ContentIdentifier = "cid";
    p.DateTime = "2024-01-02 00:00:00";
  });
  auto video = AddPhoto(*photo_, "/vol1/1000/a/s.mov", [](entity::Photo& p) {
    p.ContentIdentifier = "cid";
    p.Category = "video";
    p.DateTime = "2024-01-03 00:00:00";
  });
  // The row showing the video is created before the one showing the still, so the newest-first
  // result below cannot come from descending ids.
  auto shows_video = AddUserPhoto(*photo_, 1, video.Id);
  auto shows_still = AddUserPhoto(*photo_, 1, still.Id);
  auto other_user = AddUserPhoto(*photo_, 2, still.Id);

  // Candidates on the plain handle, newest first; then the pairing in one
  // transaction.
  auto candidates = dao::CheckLivePhotosByContentId(dao::Context{}, 1, "cid", "/vol1/1000/a", 0);
  // User 2 also holds the still, yet two rows come back: the search stays with user 1. The video
  // leads because its date is one day later.
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].PhotoId, video.Id);
  EXPECT_EQ(candidates[0].Category, "video");
  EXPECT_EQ(candidates[1].Id, shows_still.Id);
  EXPECT_EQ(candidates[1].ContentIdentifier, "cid");

  auto ctx = dao::BeginTx();
  // The candidate search refuses a context that holds a transaction, so it has to run before
  // BeginTx. The transaction remains usable and the pairing below commits in it.
  EXPECT_THROW(dao::CheckLivePhotosByContentId(ctx, 1, "cid", "/vol1/1000/a", 0), hubmodel::Error);
  ASSERT_TRUE(dao::ChangeVideo2LivePhoto(ctx, shows_video.Id, still.Id, 0, 3));  // video id 0: nothing
  ASSERT_TRUE(dao::ChangePhoto2LivePhoto(ctx, shows_still.Id, 0, 3));
  // The row that showed the video now shows the still and keeps the video as its live video; the
  // last argument becomes IsLive.
  ASSERT_TRUE(dao::ChangeVideo2LivePhoto(ctx, shows_video.Id, still.Id, video.Id, 3));
  ASSERT_TRUE(dao::CommitTx(ctx));
  // The call with video id 0 reported success but left this row as it was, updated_at included.
  EXPECT_EQ(Stored(shows_still.Id), shows_still);
  auto paired = Stored(shows_video.Id);
  EXPECT_EQ(paired.PhotoId, still.Id);
  EXPECT_EQ(paired.LiveVideoId, video.Id);
  EXPECT_EQ(paired.IsLive, 3);
  EXPECT_EQ(Digits(paired.UpdatedAt), 10);
  // For a row that already shows the still, the video id and the live value are enough. An empty
  // context runs this outside a transaction.
  ASSERT_TRUE(dao::ChangePhoto2LivePhoto(dao::Context{}, other_user.Id, video.Id, 2));

  EXPECT_EQ(UserPhotoDao.ListByLiveVideoId(video.Id).size(), 2u);
  EXPECT_EQ(UserPhotoDao.ListSelfUserPhotosByLiveVideoId(video.Id, 2).at(0).Id, other_user.Id);
  // User 1 now has two rows showing the still: the paired one and the original.
  EXPECT_EQ(UserPhotoDao.FindSelfUserPhotosByPhotoId(still.Id, 1).size(), 2u);
  // No row shows the video as its photo any more, so this match comes from the live video id.
  auto either = UserPhotoDao.ListByUserIdPhotoIdsOrLiveId(1, Ids{video.Id});
  ASSERT_EQ(either.size(), 1u);
  EXPECT_EQ(either[0].Id, shows_video.Id);

  auto re = dao::BeginTx();
  ASSERT_TRUE(UserPhotoDao.ReplaceUserPhotosLiveVideoId(re, video.Id, 77));
  // Replaces the photo id just in paired rows, which is why the unpaired row showing the same
  // still keeps it below.
  ASSERT_TRUE(UserPhotoDao.ReplaceLivePhotosPhotoId(re, still.Id, 66));
  ASSERT_TRUE(dao::CommitTx(re));
  EXPECT_EQ(Stored(shows_video.Id).LiveVideoId, 77);
  EXPECT_EQ(Stored(shows_video.Id).PhotoId, 66);
  EXPECT_EQ(Stored(shows_still.Id).PhotoId, still.Id);  // not paired: kept
  EXPECT_EQ(Stored(shows_video.Id).UpdatedAt, paired.UpdatedAt);
}

TEST_F(UserPhotoStore, UnpairingRevertsCleansAndResets) {
  // Photo and video ids are bare numbers here, as this test adds no photo rows: unpairing works on
  // the user_photo columns alone.
  auto up = AddUserPhoto(*photo_, 1, 7, [](UserPhoto& u) {
    u.LiveVideoId = 9;
    u.IsLive = 1;
  });
  auto kept = AddUserPhoto(*photo_, 1, 8, [](UserPhoto& u) {
    u.LiveVideoId = 10;
    u.IsLive = 1;
  });
  // Reverting moves the live video id into the photo id: 7 paired with 9 becomes a plain row
  // showing 9, with both live fields at 0.
  ASSERT_TRUE(UserPhotoDao.BatchRevertLivePhotosByIds(dao::Context{}, Ids{up.Id}));
  auto reverted = Stored(up.Id);
  EXPECT_EQ(reverted.PhotoId, 9);
  EXPECT_EQ(reverted.LiveVideoId, 0);
  EXPECT_EQ(reverted.IsLive, 0);
  EXPECT_EQ(Stored(kept.Id), kept);

  // The ids given here are those of videos, not of user photos. The link is cleared but IsLive
  // stays 1, unlike the revert above.
  ASSERT_TRUE(UserPhotoDao.BatchCleanLiveVideoId(dao::Context{}, Ids{10}));
  EXPECT_EQ(Stored(kept.Id).LiveVideoId, 0);
  EXPECT_EQ(Stored(kept.Id).IsLive, 1);

  // Pairs both rows again, so the reset below has live fields to clear in one row and to leave
  // alone in the other.
  ASSERT_TRUE(hubdb::Client(*photo_).Exec("update user_photo set live_video_id = 5, is_live = 2"));
  // Matches on photo id: kept still shows 8, while up shows 9 since the revert. Hence the count of
  // 1, and up keeps IsLive 2.
  auto n = UserPhotoDao.BatchResetLiveFieldsByPhotoIds(dao::Context{}, Ids{8});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Stored(kept.Id).IsLive, 0);
  EXPECT_EQ(Stored(kept.Id).LiveVideoId, 0);
  EXPECT_EQ(Digits(Stored(kept.Id).UpdatedAt), 13);
  EXPECT_EQ(Stored(up.Id).IsLive, 2);
}

}  // namespace
}  // namespace user_photo_test

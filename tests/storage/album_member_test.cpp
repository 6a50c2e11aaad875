// Album members and conditions against photo.db from the real schema
// scripts: chunked member lists, restores under old ids, the timelines and
// their sort texts, condition paths, the conditions' own transaction and
// the stop of a context-bound listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <string>
#include <vector>

#include "album_fixture.h"
#include "core/storage/dao/album_condition.h"
#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/context.h"
#include "hubdb/interrupt.h"

namespace {

using dao::AlbumUserPhotoDao;
using entity::AlbumCondition;
using entity::AlbumUserPhoto;

// Runs the member and condition stores on a database seeded row by row, then checks much of the
// result with plain SQL, so that a store is not judged by its own queries alone. Ids keeps the
// order of the rows because a listing's order is under test, while UserPhotoIds sorts for calls
// compared as sets. Paths lists the folder paths of every album in the order of their ids, with an
// empty text for a tag or person condition. Folder names user 1 as the one who added the
// condition, which the listing by user counts on.
class AlbumMembers : public storagetest::AlbumLibraryTest {
 protected:
  static std::vector<int64_t> Ids(const std::vector<bo::UserPhoto>& rows) {
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.Id);
    return ids;
  }
  template <class T>
  static std::vector<int64_t> UserPhotoIds(const std::vector<T>& rows) {
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.UserPhotoId);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    hubdb::QueryRowsWithClient(Photo(), out, "SELECT related_folder_path FROM album_condition ORDER BY id");
    return out;
  }
  static AlbumCondition Folder(int64_t albumId, const std::string& path) {
    return {.AlbumId = albumId, .AddUserId = 1, .RelatedFolderPath = path};
  }
  // A tag or person condition.
  static AlbumCondition Other(int64_t albumId, int64_t tagId, int64_t personId) {
    AlbumCondition c = Folder(albumId, "");
    c.RelatedTagId = tagId;
    c.RelatedPersonId = personId;
    return c;
  }
};

TEST_F(AlbumMembers, ChunkedMemberListsMatchOneStatement) {
  int64_t album = AddAlbum(1, "big");
  std::vector<AlbumUserPhoto> rows;
  // Members get the even user photo ids from 10 to 6008, so that a list of consecutive ids hits
  // every second one. No user photo rows stand behind them.
  for (int i = 0; i < 3000; ++i) rows.push_back({.AlbumId = album, .UserPhotoId = 10 + 2 * i, .Source = "self"});
  // The trace fires when a statement starts to run, so an insert prepared once and run row by row
  // would be seen 3000 times. Exactly two are expected.
  auto statements = TraceStatements([&] { EXPECT_EQ(AlbumUserPhotoDao.BatchCreate(rows), 3000); });
  EXPECT_EQ(std::count_if(statements.begin(), statements.end(),
                          [](const std::string& s) { return s.starts_with("INSERT INTO album_user_photo"); }),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM album_user_photo"), 3000);
  std::vector<int64_t> stored;
  hubdb::QueryRowsWithClient(Photo(), stored, "SELECT id FROM album_user_photo ORDER BY user_photo_id");
  // rows are in ascending user photo id, like the query above, so the two lists agree position by
  // position only if BatchCreate wrote every new id back to its own row, across both inserts.
  std::vector<int64_t> held;
  for (const auto& r : rows) held.push_back(r.Id);
  EXPECT_EQ(held, stored);

  // 3001 asked ids, every other one a member: three fragments, same answer
  // as one statement over all of them.
  std::vector<int64_t> ask;
  for (int i = 0; i < 3001; ++i) ask.push_back(10 + i);
  std::vector<int64_t> want;
  hubdb::QueryRowsWithClient(Photo(), want,
                             "SELECT user_photo_id FROM album_user_photo WHERE album_id = ? AND user_photo_id "
                             "BETWEEN 10 AND 3010 ORDER BY 1",
                             album);
  EXPECT_EQ(UserPhotoIds(AlbumUserPhotoDao.ListByAlbumIdUserPhotoIds(album, ask)), want);
  // The ids asked run from 10 to 3010 and the even ones are members: (3010 - 10) / 2 + 1 = 1501.
  EXPECT_EQ(want.size(), 1501u);
  EXPECT_TRUE(AlbumUserPhotoDao.ListByAlbumIdUserPhotoIds(album, {}).empty());
  EXPECT_EQ(UserPhotoIds(AlbumUserPhotoDao.ListByUserPhotoIds(ask)), want);
  EXPECT_EQ(UserPhotoIds(AlbumUserPhotoDao.ListByIds(held)).size(), 3000u);
  EXPECT_TRUE(AlbumUserPhotoDao.ListByIds({}).empty());

  EXPECT_EQ(AlbumUserPhotoDao.BatchDeleteByAlbumIdUserPhotoIds(album, ask), 1501);
  // An empty list deletes nothing, not the whole album. 3000 - 1501 leaves 1499 members with 3012
  // as the lowest, and the two deleted next bring the count to 1497.
  EXPECT_EQ(AlbumUserPhotoDao.BatchDeleteByAlbumIdUserPhotoIds(album, {}), 0);
  AlbumUserPhotoDao.DeleteByUserPhotoIds(std::vector<int64_t>{3012, 3014});
  EXPECT_EQ(Count("SELECT count(*) FROM album_user_photo"), 1497);
  EXPECT_EQ(AlbumUserPhotoDao.DeleteByAlbumId(album), 1497);
}

TEST_F(AlbumMembers, RecoverOverwritesUnderOldIds) {
  int64_t album = AddAlbum(1, "a");
  int64_t kept = AddMember(album, 7, 100, "self");
  // The first entry takes the id of a row that exists and replaces it, user photo 7 becoming 8;
  // the second has a free id and is inserted under it.
  std::vector<AlbumUserPhoto> saved = {
      {.Id = kept, .AlbumId = album, .UserPhotoId = 8, .Source = "share", .CreatedAt = 50, .UpdatedAt = 60},
      {.Id = kept + 40, .AlbumId = album, .UserPhotoId = 9, .Source = "self", .CreatedAt = 70, .UpdatedAt = 80},
  };
  int64_t before = hubdb::NowSeconds();
  AlbumUserPhotoDao.BatchRecoverData(saved);
  auto rows = AlbumUserPhotoDao.ListByUserPhotoIds(std::vector<int64_t>{7, 8, 9});
  ASSERT_EQ(rows.size(), 2u);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  EXPECT_EQ(rows[0].Id, kept);
  EXPECT_EQ(rows[0].UserPhotoId, 8);
  EXPECT_EQ(rows[0].Source, "share");
  EXPECT_EQ(rows[0].CreatedAt, 50);
  EXPECT_EQ(rows[1].Id, kept + 40);
  for (const auto& r : rows) {
    // created_at comes from the snapshot, but updated_at is the time of the restore and not the
    // saved 60 or 80.
    EXPECT_GE(r.UpdatedAt, before);
    EXPECT_EQ(std::to_string(r.UpdatedAt).size(), 10u);  // seconds
  }
  EXPECT_EQ(saved[0].UpdatedAt, 60);  // the caller's snapshot is untouched
}

TEST_F(AlbumMembers, TimelinesAndSortTexts) {
  int64_t album = AddAlbum(1, "a");
  int64_t u2021 = AddUserPhoto(1, "2021:01:01 00:00:00", "photo", "c.jpg");
  int64_t u2019 = AddUserPhoto(1, "2019:01:01 00:00:00", "video", "a.jpg");
  int64_t u2020 = AddUserPhoto(1, "2020:01:01 00:00:00", "photo", "b.jpg");
  // A member owned by user 2. The album listings below include it, whereas those that take a user
  // id leave it out.
  int64_t other = AddUserPhoto(2, "2020:06:01 00:00:00");
  AddMember(album, u2021, 3);
  AddMember(album, u2019, 1);
  AddMember(album, other, 2);
  int64_t outside = AddUserPhoto(1, "2020:05:01 00:00:00");
  int64_t orphan = AddEntry(1, 777777, "2020:07:01 00:00:00");  // no photo row

  std::vector<int64_t> byDateAsc{u2019, other, u2021}, byDateDesc{u2021, other, u2019};
  struct Case {
    std::string key, dir;
    std::vector<int64_t> want;
  };
  // Of the directions tried, just the exact "asc" sorts upward: "ASC", an empty text or one with
  // more behind it sorts downward. A key outside the known ones falls back to the photo date. The
  // two texts with a DROP are treated the same way, as a key and a direction that match nothing,
  // and the count of 3 after the loop shows that they were not run as SQL.
  std::vector<Case> cases = {
      {"date_time", "asc", byDateAsc},
      {"name", "asc", byDateAsc},  // unknown key: photo date
      {"file_name", "asc", {u2019, other, u2021}},
      {"created_at", "asc", {u2019, other, u2021}},
      {"created_at", "desc", {u2021, other, u2019}},
      {"date_time", "ASC", byDateDesc},
      {"up.id; DROP TABLE album_user_photo", "asc", byDateAsc},
      {"date_time", "asc; DROP TABLE album_user_photo", byDateDesc},
      {"", "", byDateDesc},
  };
  // Make file names and join times order differently from dates.
  ASSERT_TRUE(Photo().Exec("UPDATE photo SET file_name = 'b2.jpg' WHERE id = (SELECT photo_id FROM user_photo WHERE id = ?)",
                           hubdb::MakeArgs(other)));
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(AlbumUserPhotoDao.ListByAlbumId(album, c.key, c.dir, 0, 10)), c.want) << c.key << " " << c.dir;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM album_user_photo"), 3);
  auto page = AlbumUserPhotoDao.ListByAlbumId(album, "date_time", "asc", 1, 1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Id, other);
  EXPECT_EQ(page[0].PhotoFileName, "b2.jpg");

  auto base = AlbumUserPhotoDao.ListPhotoBaseByAlbumId(album);
  ASSERT_EQ(base.size(), 3u);
  for (const auto& b : base) EXPECT_FALSE(b.PhotoUUID.empty());

  // Members in a date window: no user condition; "ASC" is descending.
  EXPECT_EQ(Ids(AlbumUserPhotoDao.ListUserPhotoByUserIdAndAlbumIdDatetime(album, "2019:06:01 00:00:00",
                                                                          "2022:01:01 00:00:00", 0, 10, "asc")),
            (std::vector<int64_t>{other, u2021}));
  EXPECT_EQ(Ids(AlbumUserPhotoDao.ListUserPhotoByUserIdAndAlbumIdDatetime(album, "2019:06:01 00:00:00",
                                                                          "2022:01:01 00:00:00", 0, 10, "ASC")),
            (std::vector<int64_t>{u2021, other}));

  // The user's photos not in the album, newest first; the one without a
  // photo row is listed with empty photo columns.
  auto exclude = AlbumUserPhotoDao.ListUserPhotoByUserIdExcludeAlbumIdDatetime(1, album, "2000:01:01 00:00:00",
                                                                               "2030:01:01 00:00:00", 0, 10);
  // July, May and January 2020. The members u2021 and u2019 are left out, and so is other, which
  // belongs to user 2.
  EXPECT_EQ(Ids(exclude), (std::vector<int64_t>{orphan, outside, u2020}));
  EXPECT_EQ(exclude[0].PhotoFilePath, "");
  EXPECT_EQ(exclude[0].PhotoUUID, "");
  EXPECT_EQ(exclude[0].DateTime, "2020:07:01 00:00:00");

  EXPECT_EQ(AlbumUserPhotoDao.ListUserPhotoIdByUserIdAndAlbumIdDatetime(1, album, "2020:01:01 00:00:00",
                                                                        "2022:01:01 00:00:00"),
            (std::vector<int64_t>{u2021}));
  // u2020 is dated exactly at the start of the window, so the lower bound is inclusive. The wanted
  // ids are in the order of insertion, which is why the result is sorted first.
  auto excluded = AlbumUserPhotoDao.ListUserPhotoIdByUserIdExcludeAlbumIdDatetime(1, album, "2020:01:01 00:00:00",
                                                                                   "2020:12:31 00:00:00");
  std::sort(excluded.begin(), excluded.end());
  EXPECT_EQ(excluded, (std::vector<int64_t>{u2020, outside, orphan}));
  // Using one value as both bounds checks that both are inclusive. The fixture gives an entry 1000
  // plus a running number, 1001 for this first photo, so no other row falls in. As u2021 is a
  // member, the same window finds nothing outside the album.
  int64_t createdOf2021 = Count("SELECT created_at FROM user_photo WHERE id = " + std::to_string(u2021));
  EXPECT_EQ(AlbumUserPhotoDao.ListUserPhotoIdByUserIdAndAlbumIdCreatedAt(1, album, createdOf2021, createdOf2021),
            (std::vector<int64_t>{u2021}));
  EXPECT_TRUE(AlbumUserPhotoDao.ListUserPhotoIdByUserIdExcludeAlbumIdCreatedAt(1, album, createdOf2021, createdOf2021)
                  .empty());

  auto counts = AlbumUserPhotoDao.StatUserPhotoCountByAlbumId(album);
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.UserId < b.UserId; });
  EXPECT_EQ(counts, (std::vector<bo::UserItemCount>{{1, 2}, {2, 1}}));
  auto one = AlbumUserPhotoDao.SelectByAlbumIdUserPhotoId(album, u2019);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->UserPhotoId, u2019);
  EXPECT_FALSE(AlbumUserPhotoDao.SelectByAlbumIdUserPhotoId(album, outside));
  EXPECT_EQ(AlbumUserPhotoDao.ListByUserPhotoId(u2019).at(0).AlbumId, album);
  EXPECT_EQ(AlbumUserPhotoDao.ListUserPhotoIDsByAlbumId(album).size(), 3u);
  AddMember(album, outside, 9, "share");
  EXPECT_EQ(AlbumUserPhotoDao.BatchDeleteByAlbumIdSource(album, "share"), 1);
}

TEST_F(AlbumMembers, MembershipIndexesAreUsed) {
  int64_t album = AddAlbum(1, "a");
  AddMember(album, AddUserPhoto(1, "2020:01:01 00:00:00"));
  std::vector<int64_t> ids{1, 2, 3};
  // Catches the statements as the store writes them and asks SQLite for their plans, so a change
  // in the store's SQL that loses an index fails here. The texts keep their placeholders; a plan
  // needs no bound values.
  auto statements = TraceStatements([&] {
    AlbumUserPhotoDao.ListByAlbumId(album, "date_time", "desc", 0, 10);
    AlbumUserPhotoDao.ListUserPhotoByUserIdExcludeAlbumIdDatetime(1, album, "2000", "2030", 0, 10);
    AlbumUserPhotoDao.ListByAlbumIdUserPhotoIds(album, ids);
    AlbumUserPhotoDao.ListByUserPhotoIds(ids);
  });
  // One statement per call, in the order of the calls; the positions checked below depend on it.
  // The last call has no album id to search by, so it is expected on a different index.
  ASSERT_EQ(statements.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(Plan(statements[i]).find("idx_album_user_photo_album_id_user_photo_id"), std::string::npos)
        << statements[i] << "\n" << Plan(statements[i]);
  }
  EXPECT_NE(Plan(statements[3]).find("idx_album_user_photo_user_photo_id"), std::string::npos) << Plan(statements[3]);
}

TEST_F(AlbumMembers, ContextBoundListingStopsOnRequest) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(AddUserPhoto(1, "2020:01:01 00:00:00"));
  ids.push_back(AddUserPhoto(2, "2020:01:01 00:00:00"));
  ids.push_back(AddEntry(1, 888888, "2020:01:01 00:00:00"));

  auto all = dao::ListUserPhotoBoByUserIdAndUserPhotoIds({}, 1, ids);
  EXPECT_FALSE(all.err);
  EXPECT_EQ(all.rows.size(), 5u);  // not the other user's; the one without photo with empty columns

  std::stop_source stop;
  dao::Context ctx = dao::WithStop({}, stop.get_token());
  EXPECT_EQ(dao::ListUserPhotoBoByUserIdAndUserPhotoIds(ctx, 1, ids).rows.size(), 5u);
  stop.request_stop();
  auto stopped = dao::ListUserPhotoBoByUserIdAndUserPhotoIds(ctx, 1, ids);
  ASSERT_TRUE(stopped.err);
  // The error has to be recognisable as an interruption, so that a caller can tell it from a
  // failed query.
  EXPECT_TRUE(hubdb::IsInterrupted(*stopped.err)) << stopped.err->Text();
  EXPECT_NE(ErrorLog().find("ListUserPhotoBoByUserIdAndUserPhotoIds userId:1 userPhotoIds:["), std::string::npos);

  // Several fragments: each ends with the error.
  std::vector<int64_t> many(3100, ids[0]);
  auto chunked = dao::ListUserPhotoBoByUserIdAndUserPhotoIds(ctx, 1, many);
  ASSERT_TRUE(chunked.err);
  EXPECT_TRUE(chunked.rows.empty());
}

// A stop requested while a statement runs ends it, on a pooled connection
// and inside a transaction; the connection works normally afterwards.
TEST_F(AlbumMembers, StopInterruptsARunningStatement) {
  // Needs no tables and yields ten million rows, so the statement is still far from its end when
  // the stop comes at the tenth.
  const char* longScan = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000) SELECT i FROM n";
  auto run = [&](hubdb::Client client) {
    std::stop_source stop;
    int64_t seen = 0;
    auto st = hubdb::WithStop(client, stop.get_token(), [&](hubdb::Client& c) {
      return c.Query(longScan, {}, [&](const hubdb::Row&) {
        if (++seen == 10) stop.request_stop();
        return true;
      });
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(hubdb::IsInterrupted(st.error())) << st.error().Text();
    // Some rows may still arrive between the request and the interruption, hence a wide bound that
    // is still far below the ten million.
    EXPECT_LT(seen, 100000);
  };
  run(Photo());
  EXPECT_EQ(Count("SELECT 41 + 1"), 42);
  dao::Context tx = dao::BeginTx();
  run(dao::GetDBFromContext(tx));
  // An interrupted SELECT leaves the transaction open, so the commit must work. With an INSERT,
  // UPDATE or DELETE, SQLite would have rolled the whole transaction back.
  EXPECT_TRUE(dao::CommitTx(tx));
  EXPECT_EQ(Count("SELECT 41 + 1"), 42);
}

TEST_F(AlbumMembers, ConditionsAddedTwiceAreSkipped) {
  // /vol1/a/ is repeated inside one batch, /vol1/b/ against a row already stored; both are skipped
  // without an error. The same path in album 2 is not a repeat, so four rows remain, the person
  // condition with an empty path.
  std::vector<AlbumCondition> add = {Folder(1, "/vol1/a/"), Folder(1, "/vol1/b/"), Folder(1, "/vol1/a/"),
                                     Other(1, 0, 5)};
  ASSERT_TRUE(dao::albumCondition.BatchAddRelatedCondition({}, add));
  std::vector<AlbumCondition> more = {Folder(1, "/vol1/b/"), Folder(2, "/vol1/a/")};
  ASSERT_TRUE(dao::albumCondition.BatchAddRelatedCondition({}, more));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/vol1/a/", "/vol1/b/", "", "/vol1/a/"}));
  int64_t created = Count("SELECT min(created_at) FROM album_condition");
  EXPECT_EQ(std::to_string(created).size(), 10u);  // seconds

  auto listed = dao::albumCondition.ListRelatedCondition({}, 1, 1);
  ASSERT_TRUE(listed);
  // Two folders and the person condition of album 1. The listing by user below has one more,
  // because album 2's condition was added by user 1 too.
  EXPECT_EQ(listed->size(), 3u);
  auto byUser = dao::albumCondition.ListConditionByUserId(1);
  ASSERT_TRUE(byUser);
  EXPECT_EQ(byUser->size(), 4u);
  std::vector<int64_t> persons{5, 6};
  auto byPerson = dao::albumCondition.ListConditionByRelatedPersonIds({}, persons);
  EXPECT_FALSE(byPerson.err);
  EXPECT_EQ(byPerson.rows.size(), 1u);
  EXPECT_TRUE(dao::albumCondition.ListConditionByRelatedPersonIds({}, {}).rows.empty());
  std::vector<int64_t> albums{1, 2};
  // A row must match both lists to go: here that is just the condition on person 5 in album 1. The
  // folder conditions stay, 4 - 1 = 3.
  ASSERT_TRUE(dao::albumCondition.DeleteConditionByAlbumIdsAndPersonIds({}, albums, persons));
  EXPECT_EQ(Count("SELECT count(*) FROM album_condition"), 3);
  EXPECT_EQ(dao::albumCondition.DeleteByAlbumId(2), 1);
  EXPECT_EQ(dao::albumCondition.DeleteByAlbumId(2), 0);
}

TEST_F(AlbumMembers, SetConditionListIsAllOrNothing) {
  std::vector<AlbumCondition> start = {Folder(1, "/vol1/keep/"), Folder(1, "/vol1/gone/")};
  ASSERT_TRUE(dao::albumCondition.BatchAddRelatedCondition({}, start));
  int64_t gone = Count("SELECT id FROM album_condition WHERE related_folder_path = '/vol1/gone/'");

  // 150 new rows, the 120th repeating a kept one: it fails in its second
  // insert statement, after the delete and the first 100 rows.
  std::vector<AlbumCondition> add;
  for (int i = 0; i < 150; ++i) add.push_back(Folder(1, "/vol1/n" + std::to_string(i) + "/"));
  // Unlike BatchAddRelatedCondition, which skips a repeated condition, SetConditionList must fail
  // on it.
  add[119].RelatedFolderPath = "/vol1/keep/";
  std::vector<int64_t> remove{gone};
  EXPECT_FALSE(dao::albumCondition.SetConditionList(remove, add));
  // Both starting rows are there again, so the delete and the first 100 inserts were undone along
  // with the failed statement.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/vol1/keep/", "/vol1/gone/"}));

  add[119].RelatedFolderPath = "/vol1/n119/";
  ASSERT_TRUE(dao::albumCondition.SetConditionList(remove, add));
  // One kept row and 150 new ones. The id check on the last row shows that ids are also written
  // back from the second insert statement.
  EXPECT_EQ(Count("SELECT count(*) FROM album_condition"), 151);
  EXPECT_GT(add[149].Id, 0);
  ASSERT_TRUE(dao::albumCondition.SetConditionList({}, {}));
  std::vector<int64_t> drop{add[0].Id, add[1].Id};
  ASSERT_TRUE(dao::albumCondition.RemoveRelatedConditionByIdsAndAlbumId({}, 2, drop));  // another album: nothing
  EXPECT_EQ(Count("SELECT count(*) FROM album_condition"), 151);
  ASSERT_TRUE(dao::albumCondition.RemoveRelatedConditionByIdsAndAlbumId({}, 1, drop));
  EXPECT_EQ(Count("SELECT count(*) FROM album_condition"), 149);
}

TEST_F(AlbumMembers, ConditionPathsMatchWholeFolders) {
  // Replaces the table's content with the given paths, in this order. The tag condition added last
  // has no path, which is why the expected lists of the deletes end in ""; no change by path may
  // touch it.
  auto seed = [&](std::vector<std::string> paths) {
    ASSERT_TRUE(Photo().ExecBatch("DELETE FROM album_condition"));
    std::vector<AlbumCondition> rows;
    for (const auto& p : paths) rows.push_back(Folder(1, p));
    rows.push_back(Other(1, 3, 0));
    ASSERT_TRUE(dao::albumCondition.BatchAddRelatedCondition({}, rows));
  };
  std::vector<int64_t> album{1};
  struct DeleteCase {
    std::string prefix;
    std::vector<std::string> left;
  };
  // The folder /vol1/ab/ begins with the text /vol1/a but is another folder. *, ? and [1] are
  // wildcards in SQLite's GLOB and must count as plain characters here: taken as a pattern,
  // /vol1/a? would also match /vol1/ab.
  std::vector<std::string> paths = {"/vol1/a/", "/vol1/a/x/", "/vol1/ab/", "/vol1/a*/", "/vol1/a[1]/", "/vol1/a?/"};
  // A folder means the same with or without its closing slash: both forms remove /vol1/a/ and
  // /vol1/a/x/ and leave the other four paths. An empty prefix deletes nothing, although every
  // path begins with it.
  std::vector<DeleteCase> deletes = {
      {"/vol1/a", {"/vol1/ab/", "/vol1/a*/", "/vol1/a[1]/", "/vol1/a?/", ""}},
      {"/vol1/a/", {"/vol1/ab/", "/vol1/a*/", "/vol1/a[1]/", "/vol1/a?/", ""}},
      {"/vol1/a*", {"/vol1/a/", "/vol1/a/x/", "/vol1/ab/", "/vol1/a[1]/", "/vol1/a?/", ""}},
      {"/vol1/a[1]", {"/vol1/a/", "/vol1/a/x/", "/vol1/ab/", "/vol1/a*/", "/vol1/a?/", ""}},
      {"/vol1/a?", {"/vol1/a/", "/vol1/a/x/", "/vol1/ab/", "/vol1/a*/", "/vol1/a[1]/", ""}},
      {"", {"/vol1/a/", "/vol1/a/x/", "/vol1/ab/", "/vol1/a*/", "/vol1/a[1]/", "/vol1/a?/", ""}},
  };
  for (const auto& c : deletes) {
    seed(paths);
    ASSERT_TRUE(dao::albumCondition.DeleteConditionByAlbumIdsAndDirPrefix({}, album, c.prefix));
    EXPECT_EQ(Paths(), c.left) << c.prefix;
  }
  seed(paths);
  // No albums means no deletion, not a deletion in all of them: the six paths and the tag
  // condition remain.
  ASSERT_TRUE(dao::albumCondition.DeleteConditionByAlbumIdsAndDirPrefix({}, {}, "/vol1/a"));
  EXPECT_EQ(Paths().size(), 7u);

  struct RenameCase {
    std::string from, to;
    std::vector<std::string> want;
  };
  // Just the leading folder is replaced: in /vol1/a/x/vol1/a/y/ the second /vol1/a stays, giving
  // /vol1/c/x/vol1/a/y/. An empty source renames nothing.
  std::vector<RenameCase> renames = {
      {"/vol1/a", "/vol1/c", {"/vol1/c/x/vol1/a/y/", "/vol1/ab/", "/vol1/c/", "/vol1/a*/"}},
      {"/vol1/a/", "/vol1/c/", {"/vol1/c/x/vol1/a/y/", "/vol1/ab/", "/vol1/c/", "/vol1/a*/"}},
      {"/vol1/a*", "/vol2/s", {"/vol1/a/x/vol1/a/y/", "/vol1/ab/", "/vol1/a/", "/vol2/s/"}},
      {"", "/vol2", {"/vol1/a/x/vol1/a/y/", "/vol1/ab/", "/vol1/a/", "/vol1/a*/"}},
  };
  for (const auto& c : renames) {
    seed({"/vol1/a/x/vol1/a/y/", "/vol1/ab/", "/vol1/a/", "/vol1/a*/"});
    ASSERT_TRUE(dao::albumCondition.UpdateRelatedConditionByPath({}, c.from, c.to));
    auto got = Paths();
    got.pop_back();  // the tag condition
    EXPECT_EQ(got, c.want) << c.from;
  }

  // A condition stored without the trailing "/" goes and moves with its
  // folder too.
  for (const char* folder : {"/vol1/a", "/vol1/a/"}) {
    SCOPED_TRACE(folder);
    seed({"/vol1/a", "/vol1/a/x", "/vol1/ab"});
    ASSERT_TRUE(dao::albumCondition.DeleteConditionByAlbumIdsAndDirPrefix({}, album, folder));
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/vol1/ab", ""}));
    seed({"/vol1/a", "/vol1/a/x", "/vol1/ab"});
    // The new folder is given with a closing slash, yet a path stored without one keeps its form:
    // /vol1/a becomes /vol1/c and /vol1/a/x becomes /vol1/c/x.
    ASSERT_TRUE(dao::albumCondition.UpdateRelatedConditionByPath({}, folder, "/vol1/c/"));
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/vol1/c", "/vol1/c/x", "/vol1/ab", ""}));
  }
  // The root is both a stored path of its own and the parent of /vol1/a, so deleting by "/"
  // removes the two.
  seed({"/", "/vol1/a"});
  ASSERT_TRUE(dao::albumCondition.DeleteConditionByAlbumIdsAndDirPrefix({}, album, "/"));
  EXPECT_EQ(Paths(), (std::vector<std::string>{""}));  // not the tag condition's empty path

  // seed gives its tag condition tag 3, and the delete by "/" has left it in place, so there is
  // one row to remove.
  std::vector<int64_t> tags{3};
  ASSERT_TRUE(dao::albumCondition.DeleteConditionByTagIds({}, tags));
  EXPECT_EQ(Count("SELECT count(*) FROM album_condition WHERE related_tag_id = 3"), 0);
}

}  // namespace

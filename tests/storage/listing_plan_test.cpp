// The query plans of the listing, filter and tag statements, and what they
// do with hostile texts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/storage/dao/context.h"
#include "core/storage/dao/filters.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/dao/user_photo_category.h"
#include "core/storage/dao/user_photo_tag.h"
#include "core/storage/dao/user_tag.h"
#include "listing_fixture.h"

namespace {

using dao::UserPhotoDao;
using storagetest::Shot;

// Collects the statements that the DAO calls really run, then asks SQLite for the plan of each. A
// set keeps one copy of a text however often it runs.
class ListingPlans : public storagetest::ListingTest {
 protected:
  // Records the text of every statement the photo.db connection runs.
  void Trace(bool on) {
    ASSERT_TRUE(Photo().WithConn([&](hubdb::Conn& conn) -> hubmodel::Status {
      if (on) {
        // The C callback can't capture, so the fixture travels as the context pointer. sqlite3_sql
        // gives the text with its placeholders rather than the bound values, so runs that differ
        // just in their arguments share one entry.
        sqlite3_trace_v2(
            conn.raw(), SQLITE_TRACE_STMT,
            [](unsigned, void* self, void* stmt, void*) {
              static_cast<ListingPlans*>(self)->seen_.insert(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
              return 0;
            },
            this);
      } else {
        // A zero mask with a null callback ends the tracing, after which the connection no longer
        // holds the fixture's pointer.
        sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
      }
      return {};
    }));
  }
  // The plan lines of `sql`, parameters unbound.
  std::vector<std::string> Plan(const std::string& sql) {
    std::vector<std::string> lines;
    EXPECT_TRUE(Photo().WithConn([&](hubdb::Conn& conn) -> hubmodel::Status {
      sqlite3_stmt* s = nullptr;
      std::string text = "EXPLAIN QUERY PLAN " + sql;
      // A statement that can't be prepared adds a line the test searches for. An empty plan would
      // pass the checks unnoticed.
      if (sqlite3_prepare_v2(conn.raw(), text.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        lines.push_back(std::string("prepare failed: ") + sqlite3_errmsg(conn.raw()));
        return {};
      }
      while (sqlite3_step(s) == SQLITE_ROW) lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
      // Column 3 holds the readable detail of a plan row. It is copied into the vector before the
      // next step, since SQLite may reuse the text buffer then.
      sqlite3_finalize(s);
      return {};
    }));
    return lines;
  }
  std::set<std::string> seen_;
};

// Many of the results are ignored: the calls run so that their statement texts get recorded, and
// the plans are read after tracing ends.
TEST_F(ListingPlans, NoStatementScansPhotoOrUserPhoto) {
  auto ids = Seed({{.dir = "/vol1/a", .city = "Paris", .country = "FR", .geo = "x", .exposure = "1/60"},
                   {.dir = "/vol1/a/b", .type = "gif", .isCollect = 1}});
  Album("a", ids);
  int64_t tag = Tag("t", ids);
  Face(ids[0], 3);
  std::vector<int64_t> tags{tag};
  std::vector<std::string> names{"t"};
  Trace(true);
  const auto& L = UserPhotoDao;
  L.ListByUserIdDatetime(1, "", "9", 0, 10);
  L.ListCollectedByUserIdDatetime(1, "", "9", 0, 10);
  L.ListIdByUserIdDatetime(1, "", "9");
  L.ListCollectedIdByUserIdDatetime(1, "", "9");
  L.ListIdByUserIdCreatedAt(1, 0, 9);
  L.ListCollectedIdByUserIdCreatedAt(1, 0, 9);
  L.ListByUserIdCreatedAt(1, 0, 9, 0, 10);
  L.ListRandomlyByUserIdIsCollectHasThumbnail(1, 0, 1, 10);
  L.ListByUserIdAndPersonIdDatetime(1, 3, "", "9", 0, 10);
  ASSERT_TRUE(L.ListIdByUserPersonIdDatetime(1, 3, "", "9"));
  for (int kind = 0; kind < 4; ++kind) L.ListUserPhotoByFileDir(1, "/vol1/a", kind, true, 10, 0);
  L.CountUserPhotoByFileDir(1, "/vol1/a");
  L.ListPhotoBaseByDir(1, "/vol1/a");
  L.ListByUserIdFileDirPrefix(1, "/vol1/a");
  L.ListByUserPhotoIdFileDirPrefix(1, "/vol1/a");
  L.StatTimelineByUserId(1);
  L.StatCollectedTimelineByUserId(1);
  L.StatTimelineByUserIdExcludedAlbumId(1, 1);
  L.StatTimelineByUserIdAndAlbumId(1, "asc");
  L.StatCreatedAtTimelineByUserId(1);
  L.StatTimelineByUserPhotoId(dao::Context{}, ids);
  L.StatByUserId(1);
  ASSERT_TRUE(L.StatCategoryByUserId(1));
  L.StatDirCategoryCountByUserId(1);
  L.StatCityByUserIdOrderByCnt(1, 0, -1);
  // Unlike the call above, this one has a limit. The two give separate texts, which the count of
  // city statements at the end relies on.
  L.StatCityByUserIdOrderByCnt(1, 0, 5);
  L.StatTagByUserIdOrderByCnt(1, 0, -1);
  ASSERT_TRUE(dao::BatchSelectPhotoIndexDetailByUserPhotoIds(ids));
  dao::CheckLivePhotoTypeIsExist(1);
  dao::CheckCollectedPhotoIsExist(1);
  dao::CheckNotAlbumPhotoIsExist(1);
  dao::CheckNotTagPhotoIsExist(1);
  dao::CheckNotGeoPhotoIsExist(1);
  dao::CheckExistPhotoType(1);
  dao::CheckExistCategory(1);
  dao::ListExistPhotosYearMonth(1);
  dao::ListExistPhotosLocationInfoList(1);
  dao::ListExistPhotoModelAndMake(1);
  dao::ListExistPhotoFolder(1);
  dao::ListExistPhotoShootingInfoOrderCast(1, dao::kShootingFumber);
  dao::ListExistPhotoExposureTime(1);
  dao::GetMostUserPhotoAlbumName(ids, 1);
  dao::UserTagDao.StatTagUserId(1);
  dao::UserTagDao.SearchByUserIdAndName(1, "t", 5);
  dao::UserTagDao.ListByNames(1, names);
  dao::UserPhotoTagDao.ListByTagIdsUserPhotoIds(tags, ids);
  dao::UserPhotoCategoryDao.ListUserPhotoIdsByUserIdCategoryName(1, "c", 5);
  dao::UserPhotoCategoryDao.StatUserCategoryByUserId(1);
  dao::UserPhotoCategoryDao.StatUserCategoryByUserIdMainCategory(1, "m");
  Trace(false);

  // Without recorded statements the loops below would have nothing to check and would pass.
  ASSERT_GT(seen_.size(), 50u);
  // A full pass over either table, by rows or by a whole index.
  std::regex scan(R"(\bSCAN (up|p|up_inner|p_inner|user_photo|photo)\b)");
  // The pattern lists aliases as well as table names, as a plan prints the alias in place of the
  // table. SCAN up USING INDEX is caught too, while SEARCH up is fine. The closing \b keeps SCAN
  // user_photo_tag and SCAN upt from matching.
  for (const std::string& sql : seen_) {
    for (const std::string& line : Plan(sql)) {
      EXPECT_FALSE(std::regex_search(line, scan)) << line << "\n  in: " << sql;
      EXPECT_EQ(line.find("prepare failed"), std::string::npos) << line << "\n  in: " << sql;
    }
  }
  // The city counts read the user's rows once: a sub-select per city would
  // walk them again for every city.
  int cityStatements = 0;
  for (const std::string& sql : seen_) {
    // Two fragments of the text pick out the city statements. A rewording that drops either one
    // lowers the count checked below instead of skipping the check silently.
    if (sql.find("p.city != ''") == std::string::npos || sql.find("first_user_photo_id") == std::string::npos) continue;
    ++cityStatements;
    for (const std::string& line : Plan(sql)) EXPECT_EQ(line.find("CORRELATED"), std::string::npos) << line;
  }
  EXPECT_EQ(cityStatements, 2);  // with and without paging
}

// Texts that would be syntax or patterns if they reached the statement
// unbound or unescaped: each gives a clear error or a literal match.
TEST_F(ListingPlans, HostileTextsMatchLiterallyOrFailClearly) {
  const std::vector<std::string> dirs = {"/vol1/a*",    "/vol1/a?", "/vol1/[ab]", "/vol1/a%",
                                         "/vol1/a'b\"", "/vol1/a\\", "/vol1/a]"};
  // Each folder in the list gets a photo in itself and one in a subfolder, so a prefix read must
  // give two rows and a read of the folder alone one.
  for (const std::string& dir : dirs) Seed({{.dir = dir}, {.dir = dir + "/s"}});
  // Decoys for patterns: taken as a glob, /vol1/a? would also match /vol1/ab, and /vol1/[ab] would
  // match /vol1/a.
  Seed({{.dir = "/vol1/ab"}, {.dir = "/vol1/a"}, {.dir = "/vol1/aa/s"}});
  for (const std::string& dir : dirs) {
    for (const std::string& given : {dir, dir + "/"}) {  // a trailing "/" names the same folder
      SCOPED_TRACE(given);
      auto prefixed = UserPhotoDao.ListByUserIdFileDirPrefix(1, given);
      ASSERT_EQ(prefixed.size(), 2u);
      for (const auto& r : prefixed) EXPECT_TRUE(r.PhotoFileDir == dir || r.PhotoFileDir == dir + "/s");
      EXPECT_EQ(UserPhotoDao.ListByUserPhotoIdFileDirPrefix(1, given).size(), 2u);
      EXPECT_EQ(UserPhotoDao.ListPhotoBaseByDir(1, given).size(), 2u);
      EXPECT_EQ(UserPhotoDao.CountUserPhotoByFileDir(1, given), 1);
      EXPECT_EQ(UserPhotoDao.ListUserPhotoByFileDir(1, given, 0, true, 10, 0).size(), 1u);
    }
  }

  // A column name can't be bound as a parameter, so it has to be checked against known names
  // before it enters the statement. The match is exact: ISO_speed_ratings passes,
  // iso_speed_ratings doesn't.
  struct Column {
    std::string name;
    bool accepted;
  };
  for (const Column& c : std::vector<Column>{{"ISO_speed_ratings", true},
                                             {"focal_length", true},
                                             {"fumber", true},
                                             {"iso_speed_ratings", false},
                                             {"model", false},
                                             {"", false},
                                             {"fumber FROM photo; DROP TABLE photo; --", false},
                                             {"fumber,(select file_path from photo)", false}}) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW(dao::ListExistPhotoShootingInfoOrderCast(1, c.name));
    } else {
      // Returning normally is a failure here, and so is another exception type, which escapes the
      // handler and fails the test.
      try {
        dao::ListExistPhotoShootingInfoOrderCast(1, c.name);
        ADD_FAILURE() << "accepted";
      } catch (const hubmodel::Error& e) {
        EXPECT_NE(e.Text().find("not a shooting column"), std::string::npos) << e.Text();
      }
    }
  }
  // Seven folders with two photos each and the three decoys make 17; the table and its rows have
  // outlived the DROP text.
  EXPECT_EQ(hubdb::QueryRows<int64_t>(Photo(), "select count(1) from photo")->at(0), 17);

  // Tag search binds the text: quotes and backslashes match literally, "%"
  // and "_" are the user's wildcards.
  for (std::string name : {"it's", "a\\b", "50%", "a_b", "\"q\"", "plain"}) {
    entity::UserTag t{.UserId = 1, .Name = name};
    dao::UserTagDao.Create(t);
  }
  struct Search {
    std::string text;
    std::set<std::string> want;
  };
  // The text is found anywhere in a name, so a lone quote finds it's. An underscore stands for one
  // character and so finds each of the six names; 0% finds just 50%, the one name with a zero.
  for (const Search& s : std::vector<Search>{{"'", {"it's"}},
                                             {"\\", {"a\\b"}},
                                             {"\"", {"\"q\""}},
                                             {"'; DROP TABLE user_tag; --", {}},
                                             {"_", {"it's", "a\\b", "50%", "a_b", "\"q\"", "plain"}},
                                             {"%", {"it's", "a\\b", "50%", "a_b", "\"q\"", "plain"}},
                                             {"0%", {"50%"}}}) {
    std::set<std::string> got;
    for (const auto& t : dao::UserTagDao.SearchByUserIdAndName(1, s.text, 100)) got.insert(t.Name);
    EXPECT_EQ(got, s.want) << s.text;
  }
  EXPECT_EQ(dao::UserTagDao.ListByUserId(1).size(), 6u);
}

}  // namespace

// The query plans of the stores' hot statements: none reads the whole of
// photo or user_photo. The statements are caught as the connection prepares
// them, so the plans are those of the texts the stores really run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include "core/storage/dao/map_view.h"
#include "core/storage/dao/user_photo.h"
#include "hubdb/common.h"
#include "photo_seed.h"
#include "storage_fixture.h"

namespace {

using Ids = std::vector<int64_t>;

// Statements records what the store calls send to SQLite, and Plan asks SQLite how it would run
// each recorded text. The tests then look for table scans or for the expected index in the plan
// lines. Both helpers go through photo_, which the fixture limits to one open connection, so the
// traced connection is also the one the stores use. Recording has to finish before planning
// starts, because the trace writes into a vector that lives only as long as the Statements call.
class StorePlans : public storagetest::LibraryTest {
 protected:
  // Runs `ops` and returns every statement text the connection ran.
  std::vector<std::string> Statements(const std::function<void()>& ops) {
    std::vector<std::string> seen;
    // The lambda captures nothing so that it converts to the plain function pointer SQLite takes;
    // the vector comes in through ctx instead.
    auto trace = [](unsigned, void* ctx, void*, void* x) {
      const char* sql = static_cast<const char*>(x);
      // For a trigger, SQLite passes a comment starting with "--" in place of statement text. It
      // has no plan, so it is left out.
      if (std::string_view(sql).substr(0, 2) != "--") static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
      return 0;
    };
    EXPECT_TRUE(hubdb::Client(*photo_).WithConn([&](hubdb::Conn& c) -> hubmodel::Status {
      sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, trace, &seen);
      return {};
    }));
    ops();
    // A zero mask and a null callback end the trace. Without this, the next statement on the
    // connection would write to seen after it is gone.
    EXPECT_TRUE(hubdb::Client(*photo_).WithConn([&](hubdb::Conn& c) -> hubmodel::Status {
      sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
      return {};
    }));
    return seen;
  }
  // The detail lines of the statement's plan.
  std::vector<std::string> Plan(const std::string& sql) {
    std::vector<std::string> lines;
    EXPECT_TRUE(hubdb::Client(*photo_).WithConn([&](hubdb::Conn& c) -> hubmodel::Status {
      sqlite3_stmt* s = nullptr;
      // EXPLAIN QUERY PLAN only describes the statement, so its parameters can stay unbound.
      // Column 3 of each row holds the readable detail.
      std::string explain = "EXPLAIN QUERY PLAN " + sql;
      // A text that cannot be prepared fails the test here and gives an empty plan, so the
      // callers' loops do not have to report it.
      if (sqlite3_prepare_v2(c.raw(), explain.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(c.raw()) << ": " << sql;
        return {};
      }
      while (sqlite3_step(s) == SQLITE_ROW) lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
      sqlite3_finalize(s);
      return {};
    }));
    return lines;
  }
};

TEST_F(StorePlans, HotStatementsSearchTheirTables) {
  auto p = storagetest::AddPlacedPhoto(*photo_, "/vol1/1000/a/x.jpg", 116, 40, [](entity::Photo& ph) {
    ph.OriginalHash = "h";
  });
  for (int64_t user : {1, 2}) storagetest::AddUserPhoto(*photo_, user, p.Id);
  // The two boxes cover both values of the leading flag: world spans -180 to 180, while crossing
  // runs from 170 over the 180th meridian to -170. Each map query below runs with both.
  const dao::MapBox world{false, -180, -90, 180, 90};
  const dao::MapBox crossing{true, 170, -90, -170, 90};
  const std::vector<bo::XPoint> out{{1, 2}};

  auto statements = Statements([&] {
    const Ids ids{1, 2};
    dao::UserPhotoDao.ListDetailByUserPhotoIds(ids);
    dao::UserPhotoDao.ListPhotoBaseByIds(ids);
    dao::UserPhotoDao.ListByIds(ids);
    dao::UserPhotoDao.ListByPhotoIds(ids);
    dao::UserPhotoDao.ListIdByUserIdCursor(1, 0, 10);
    dao::UserPhotoDao.ListIdByUserIdCursorPhotoCategory(1, 0, "photo", 10);
    dao::UserPhotoDao.ListByUserIdCursorRange(1, 0, 10, 10);
    dao::UserPhotoDao.ListUserPhotoHash(1, 0, 10);
    dao::UserPhotoDao.CountByUserIdMinIdPhotoCategory(1, 0, "photo");
    dao::UserPhotoDao.ListByOriginalHash(1, std::vector<std::string>{"h"});
    dao::UserPhotoDao.ListByUserIdPhotoIdsOrLiveId(1, ids);
    dao::UserPhotoDao.ListByLiveVideoId(1);
    dao::UserPhotoDao.ListPhotoByPathAndUser(1, p.FilePath);
    (void)dao::mapDao.GetMapBoundary(1);
    for (const auto& box : {world, crossing}) {
      (void)dao::mapDao.ListAggregatedPhotos(1, box, 10);
      (void)dao::mapDao.ListAggregatedPhotosPoint(1, box, 10);
      (void)dao::mapDao.PhotoList(1, "2000", "3000", 10, 0, box, out);
      (void)dao::mapDao.GetIds(1, "2000", "3000", box, {});
      (void)dao::mapDao.StatTimeline(1, box, out);
    }
  });
  // The calls above number 24, counting the five map queries twice. The floor of 20 keeps the loop
  // below from passing because little or nothing was recorded.
  ASSERT_GE(statements.size(), 20u);
  // Matches "SCAN up" and also "SCAN up USING INDEX ...", since a walk over a whole index is still
  // a full read. "SEARCH up ..." and a longer name such as "SCAN user_photo_tag" do not match.
  const std::regex full_scan(R"(^SCAN (p|up|photo|user_photo)( |$))");
  for (const auto& sql : statements) {
    for (const auto& line : Plan(sql)) {
      EXPECT_FALSE(std::regex_search(line, full_scan)) << line << "\n  in: " << sql;
    }
  }
}

// A backing-up client sends its hashes in chunks of 1000: each chunk must
// start from the hash index, not walk every photo of the user.
TEST_F(StorePlans, BackupHashLookupStartsFromTheHashes) {
  const auto statements =
      Statements([] { (void)dao::UserPhotoDao.ListByOriginalHash(1, std::vector<std::string>{"h1", "h2"}); });
  // Both hashes must go into one statement; the checks below look at that plan alone.
  ASSERT_EQ(statements.size(), 1u);
  const std::vector<std::string> plan = Plan(statements[0]);
  ASSERT_FALSE(plan.empty());
  // The first plan line is where the lookup begins, so the hash index has to be named there and
  // not just somewhere in the plan.
  EXPECT_NE(plan[0].find("idx_photo_original_hash"), std::string::npos) << plan[0];
  // A detail line lists the columns that an index search is bound by, as in "(user_id=?)". No line
  // may show user_id, which would mean that rows are being found through the user.
  for (const auto& line : plan) EXPECT_EQ(line.find("user_id"), std::string::npos) << line;
}

}  // namespace

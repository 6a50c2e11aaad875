// Chunked reads over a real table give what one statement over the whole
// list gives, in fragment order.
#include <gtest/gtest.h>

#include <numeric>

#include "core/storage/dao/concurrency.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "storage_fixture.h"

namespace {

class ChunkedQuery : public storagetest::TempDirTest {};

TEST_F(ChunkedQuery, SameRowsAsOneStatementForEveryListLength) {
  auto opened = hubdb::OpenSqlite("photo", Path("photo.db"), {});
  ASSERT_TRUE(opened);
  hubdb::Db& db = **opened;
  db.SetMaxOpenConns(1);
  ASSERT_TRUE(hubdb::Client(db).ExecBatch(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO t SELECT i, 'v' || i FROM n;"));
  std::vector<int64_t> all(10000);
  // The ids run from 1001 to 11000 inside a table of 1 to 12000, so a query that ignored its list
  // would return too many rows.
  std::iota(all.begin(), all.end(), 1001);
  for (size_t n : {0u, 1u, 1500u, 1501u, 10000u}) {
    std::vector<int64_t> ids(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    int calls = 0;
    auto chunked = dao::concurrencyQueryInWithoutError(
        [&](std::span<const int64_t> frag) {
          ++calls;
          std::vector<std::string> rows;
          // Sorting happens within a fragment; the joined rows match the single statement because
          // the ids themselves rise from one fragment to the next.
          hubdb::QueryRowsWithClient(db, rows, "SELECT v FROM t WHERE id IN ? ORDER BY id", frag);
          return rows;
        },
        ids, 1500);
    std::vector<std::string> whole;
    hubdb::QueryRowsWithClient(db, whole, "SELECT v FROM t WHERE id IN ? ORDER BY id", ids);
    EXPECT_EQ(chunked, whole) << n << " ids";
    EXPECT_EQ(chunked.size(), n);
    // Rounds up: 1501 ids need 3000 / 1500 = 2 calls and 10000 need 7. An empty list still makes
    // one call, where the formula would give 0.
    EXPECT_EQ(calls, n <= 1500 ? 1 : static_cast<int>((n + 1499) / 1500)) << n << " ids";
  }
}

}  // namespace

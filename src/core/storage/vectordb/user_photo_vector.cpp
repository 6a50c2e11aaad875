/*
 * Stores and searches photo vectors that are spread over several tables per user. A photo id picks
 * its table by remainder, so all rows of one photo share a table, and per-photo methods touch just
 * that one. Methods that concern the whole user walk ShardList, which also creates missing tables,
 * and join the results; ranked searches then merge and cut them again. Inserts are first built in
 * memory, which checks the vectors, and are sent by RunInserts afterwards. The placement depends
 * on the shard count, so rows written under one count are looked for elsewhere under another.
 */
#include "core/storage/vectordb/user_photo_vector.h"

#include <algorithm>
#include <map>

#include "core/storage/vectordb/concurrency.h"
#include "core/storage/vectordb/table.h"
#include "core/storage/vectordb/tool.h"
#include "hubconfig/config.h"
#include "pgvector-host/vector_text.h"

namespace vectordb {

using namespace internal;

namespace {

constexpr int kFragment = 2000;
// A row takes two parameters, so a full batch uses 2000, far below the 65535 that the PostgreSQL
// protocol allows in one statement.
constexpr std::size_t kInsertBatch = 1000;

std::shared_ptr<pgvector_host::DB> PhotoDB(const std::string& table) { return DBWithTable(table, PhotoTableDdl(table)); }

// "(user photo id, vector or NULL)" of one row, its vector checked.
std::string RowValues(Params& p, int64_t user_photo_id, const std::optional<std::vector<float>>& vector) {
  // Each placeholder carries its own number, so the text matches the values in whatever order the
  // calls are evaluated. The cast gives a NULL parameter the same type as the vectors in other
  // rows.
  return "(" + p.Int(user_photo_id) + "," + (vector ? p.Vector(*vector, kPhotoDim) : p.Null() + "::vector") + ")";
}

// One pending statement with its values. Params can be neither copied nor moved, so it is held by
// pointer; that lets an Insert move when the vector holding it grows.
struct Insert {
  std::string table;
  std::string sql;
  std::unique_ptr<Params> params = std::make_unique<Params>();
};

void StartInsert(Insert& ins, const std::string& table) {
  ins.table = table;
  ins.sql = "INSERT INTO " + table + " (user_photo_id, vector) VALUES ";
}

void RunInserts(const std::vector<Insert>& inserts) {
  if (inserts.empty()) return;
  auto db = GetDB();
  // Each statement commits on its own, so when one fails the ones before it stay stored.
  for (const auto& ins : inserts) {
    EnsureTable(*db, ins.table, PhotoTableDdl(ins.table));
    Exec(*db, ins.sql, *ins.params);
  }
}

// Raises before anything is sent when `query` is not 1024 finite values.
void CheckQuery(std::span<const float> query) {
  // The searches call this ahead of GetDB, so a malformed query does not start the server.
  if (auto st = pgvector_host::CheckVector(query, kPhotoDim); !st) throw st.error();
}

// Hits of several shard tables, nearest first, cut to `limit`.
template <class T>
void MergeNearest(std::vector<T>& hits, int64_t limit) {
  // Each table has already returned its own nearest `limit` hits, so the overall nearest are among
  // them. With limit 2, distances 0.1, 0.4 from one table and 0.2, 0.3 from another leave 0.1 and
  // 0.2. Equal distances keep table order.
  std::stable_sort(hits.begin(), hits.end(), [](const T& a, const T& b) { return a.Distance < b.Distance; });
  if (limit >= 0 && hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
}

}  // namespace

int64_t UserPhotoVectorStore::ShardCount() const {
  // Read once and then fixed for this store object, so a later change of the setting cannot move
  // photos to other tables while it is in use. Zero or a negative setting becomes 1, which also
  // keeps ShardOf from dividing by zero. If the read throws, the next call tries again.
  std::call_once(shard_once_, [this] {
    int64_t n = hubconfig::GetInt("app.vectordb.user_photo_shard");
    shards_ = n > 0 ? n : 1;
  });
  return shards_;
}

int64_t UserPhotoVectorStore::ShardOf(int64_t user_photo_id) const {
  const int64_t n = ShardCount();
  // The remainder in C++ takes the sign of the id, so n is added to bring it into 0 to n-1. With 4
  // shards, id -3 gives -3, then 1, and id 6 gives 2.
  return ((user_photo_id % n) + n) % n;
}

std::string UserPhotoVectorStore::ShardTable(int64_t user_id, int64_t user_photo_id) const {
  return PhotoTable(user_id, ShardOf(user_photo_id));
}

// Returns the tables in shard order, each one existing by then, so callers can query them without
// a check of their own.
std::vector<std::string> UserPhotoVectorStore::ShardList(int64_t user_id) const {
  std::vector<std::string> out;
  auto db = GetDB();
  for (int64_t s = 0; s < ShardCount(); ++s) {
    out.push_back(PhotoTable(user_id, s));
    EnsureTable(*db, out.back(), PhotoTableDdl(out.back()));
  }
  return out;
}

int64_t UserPhotoVectorStore::CountNotNullByUserPhotoId(int64_t user_id, int64_t user_photo_id) const {
  const std::string t = ShardTable(user_id, user_photo_id);
  Params p;
  std::string sql = "select count(1) from " + t + " where user_photo_id = " + p.Int(user_photo_id) +
                    " and vector is not null";
  // PhotoDB creates a missing table, so an unknown user counts 0. An ungrouped count returns
  // exactly one row, so front() has an element.
  return Query<int64_t>(*PhotoDB(t), sql, p).front();
}

void UserPhotoVectorStore::CreateInBatch(int64_t user_id, int64_t user_photo_id,
                                         std::span<const std::optional<std::vector<float>>> vectors) const {
  // An INSERT needs at least one row after VALUES, so an empty list must stop here.
  if (vectors.empty()) return;
  std::vector<Insert> inserts(1);
  StartInsert(inserts[0], ShardTable(user_id, user_photo_id));
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    inserts[0].sql += (i ? "," : "") + RowValues(*inserts[0].params, user_photo_id, vectors[i]);
  }
  RunInserts(inserts);
}

void UserPhotoVectorStore::CreateWithItems(int64_t user_id, std::span<const UserPhotoVectorEntity> items) const {
  // Groups the items by shard because a statement writes to one table. The pointers refer into
  // `items`, which outlives them here.
  std::map<int64_t, std::vector<const UserPhotoVectorEntity*>> by_shard;
  for (const auto& item : items) by_shard[ShardOf(item.UserPhotoId)].push_back(&item);
  std::vector<Insert> inserts;
  for (const auto& [shard, rows] : by_shard) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Starts a new statement at every 1000th row of a shard: 2500 rows give statements of 1000,
      // 1000 and 500. The reference to the last Insert is taken after this line because
      // emplace_back may move the elements.
      if (i % kInsertBatch == 0) StartInsert(inserts.emplace_back(), PhotoTable(user_id, shard));
      Insert& ins = inserts.back();
      ins.sql += (i % kInsertBatch ? "," : "") + RowValues(*ins.params, rows[i]->UserPhotoId, rows[i]->Vector);
    }
  }
  RunInserts(inserts);
}

void UserPhotoVectorStore::DeleteInBatch(int64_t user_id, std::span<const int64_t> user_photo_ids) const {
  // Sends one DELETE per table instead of one per id. An empty list leaves the map empty, and the
  // server is not contacted.
  std::map<std::string, std::vector<int64_t>> by_table;
  for (int64_t id : user_photo_ids) by_table[ShardTable(user_id, id)].push_back(id);
  for (const auto& [table, ids] : by_table) {
    Params p;
    Exec(*PhotoDB(table), "DELETE FROM " + table + " WHERE user_photo_id = ANY(" + p.Ids(ids) + ")", p);
  }
}

// `ids` are row ids, which each table numbers for itself, so the same id can occur in several
// shards. The photo id is needed to choose the table; it is not part of the condition.
void UserPhotoVectorStore::DeleteByUserIdUserPhotoIdIds(int64_t user_id, int64_t user_photo_id,
                                                        std::span<const int64_t> ids) const {
  const std::string t = ShardTable(user_id, user_photo_id);
  auto db = GetDB();
  // A missing table has nothing to delete, so it is not created just for this.
  if (!TableExists(*db, t)) return;
  Params p;
  Exec(*db, "DELETE FROM " + t + " WHERE id = ANY(" + p.Ids(ids) + ")", p);
}

std::vector<int64_t> UserPhotoVectorStore::ListUserPhotoNullVectorIds(int64_t user_id, int64_t user_photo_id) const {
  const std::string t = ShardTable(user_id, user_photo_id);
  auto db = GetDB();
  if (!TableExists(*db, t)) return {};
  Params p;
  // These are row ids, not photo ids, and they have meaning only within this photo's table, as
  // DeleteByUserIdUserPhotoIdIds expects them.
  return Query<int64_t>(*db, "select id from " + t + " where user_photo_id = " + p.Int(user_photo_id) +
                                 " and vector is null",
                        p);
}

void UserPhotoVectorStore::DeleteByUserId(int64_t user_id) const {
  auto db = GetDB();
  // The tables are emptied, not dropped, so their entries in the known-table set stay true and
  // ForgetTable is not needed.
  for (const auto& t : ShardList(user_id)) Exec(*db, "TRUNCATE TABLE " + t);
}

std::vector<int64_t> UserPhotoVectorStore::ListExistsUserPhotoIdsByRange(int64_t user_id, int64_t first,
                                                                         int64_t last) const {
  auto db = GetDB();
  std::vector<int64_t> out;
  // Both ends of the range are included. DISTINCT works within one table, which is enough because
  // a photo's rows share a table. The ids are not sorted.
  for (const auto& t : ShardList(user_id)) {
    Params p;
    auto ids = Query<int64_t>(*db, "select distinct user_photo_id from " + t + " where user_photo_id between " +
                                       p.Int(first) + " and " + p.Int(last),
                              p);
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

std::optional<UserPhotoVectorEntity> UserPhotoVectorStore::SelectFirstNotNull(int64_t user_id) const {
  auto db = GetDB();
  // Stops at the first shard that has a vector. Without an ORDER BY, the server is free to choose
  // which row of that shard comes back.
  for (const auto& t : ShardList(user_id)) {
    auto rows = Query<UserPhotoVectorEntity>(
        *db, "SELECT id, user_photo_id, vector FROM " + t + " where vector is not null LIMIT 1", Params());
    if (!rows.empty()) return std::move(rows.front());
  }
  return std::nullopt;
}

std::optional<UserPhotoVectorEntity> UserPhotoVectorStore::SelectFirstNotNullByUserPhotoId(
    int64_t user_id, int64_t user_photo_id) const {
  const std::string t = ShardTable(user_id, user_photo_id);
  auto db = GetDB();
  if (!TableExists(*db, t)) return std::nullopt;
  Params p;
  // Only the vector column is selected, so the row's id and photo id are not read.
  auto rows = Query<UserPhotoVectorEntity>(
      *db, "SELECT vector FROM " + t + " where user_photo_id = " + p.Int(user_photo_id) + " and vector is not null limit 1",
      p);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<Item> UserPhotoVectorStore::Search(int64_t user_id, std::span<const float> query, int64_t limit,
                                               double threshold) const {
  CheckQuery(query);
  auto db = GetDB();
  auto tables = ShardList(user_id);
  std::vector<Item> out;
  for (const auto& t : tables) {
    Params p;
    const std::string q = p.Vector(query, kPhotoDim);
    // Grouping makes LIMIT count photos rather than rows, and min keeps the nearest vector of
    // each: a photo with rows at 0.3 and 0.5 under threshold 0.6 is one hit at 0.3. The query
    // vector is sent once and its placeholder used twice.
    auto hits = Query<Item>(*db,
                            "SELECT user_photo_id as biz_id, min(vector <-> " + q + ") as distance FROM " + t +
                                " where vector <-> " + q + " < " + p.Float(threshold) +
                                " group by 1 ORDER BY distance LIMIT " + p.Int(limit),
                            p);
    out.insert(out.end(), hits.begin(), hits.end());
  }
  // A single table's hits are already ordered and limited by the statement.
  if (tables.size() > 1) MergeNearest(out, limit);
  return out;
}

std::vector<int64_t> UserPhotoVectorStore::SearchUserPhotoIds(int64_t user_id, std::span<const float> query,
                                                              int64_t limit, double threshold) const {
  CheckQuery(query);
  auto db = GetDB();
  std::vector<int64_t> out;
  // No distance is selected, so the ids come grouped by shard and not ranked by nearness.
  for (const auto& t : ShardList(user_id)) {
    Params p;
    auto ids = Query<int64_t>(*db,
                              "SELECT distinct user_photo_id FROM " + t + " where vector <-> " +
                                  p.Vector(query, kPhotoDim) + " < " + p.Float(threshold) + " LIMIT " + p.Int(limit),
                              p);
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

namespace {

// One row of the similarity query, with Columns tying the selected column names to the members; a
// renamed column must be changed in both places.
struct SimilarHit {
  int64_t UserPhotoId = 0;
  double Distance = 0;
  static const pgvector_host::Fields<SimilarHit>& Columns() {
    static const pgvector_host::Fields<SimilarHit> f(
        {pgvector_host::Field("user_photo_id", &SimilarHit::UserPhotoId),
         pgvector_host::Field("distance", &SimilarHit::Distance)});
    return f;
  }
};

}  // namespace

std::vector<int64_t> UserPhotoVectorStore::SearchSimilarByUserPhotoId(int64_t user_id, int64_t user_photo_id,
                                                                      int64_t limit, double threshold) const {
  auto db = GetDB();
  auto tables = ShardList(user_id);
  const std::string own = ShardTable(user_id, user_photo_id);
  std::vector<SimilarHit> hits;
  // The reference vector is read from the photo's own table even while another shard is scanned.
  // When the photo has no row there, the join is empty and so is the result. The photo itself is
  // left out by its id.
  for (const auto& t : tables) {
    Params p;
    const std::string photo = p.Int(user_photo_id);
    // The distance rides along so that several shards' hits can be merged.
    auto rows = Query<SimilarHit>(*db,
                                  "SELECT t.user_photo_id, t.vector <-> v.vector AS distance FROM " + t +
                                      " t, (SELECT vector FROM " + own + " WHERE user_photo_id = " + photo +
                                      " LIMIT 1) v WHERE t.user_photo_id != " + photo + " AND t.vector <-> v.vector < " +
                                      p.Float(threshold) + " ORDER BY t.vector <-> v.vector ASC LIMIT " + p.Int(limit),
                                  p);
    hits.insert(hits.end(), rows.begin(), rows.end());
  }
  if (tables.size() > 1) MergeNearest(hits, limit);
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(h.UserPhotoId);
  return out;
}

std::vector<bo::UserPhotoVectorStat> UserPhotoVectorStore::StatUserPhotoIdsVectorCount(
    int64_t user_id, std::span<const int64_t> user_photo_ids) const {
  auto db = GetDB();
  auto tables = ShardList(user_id);
  // The tables are ensured once, before the ids are split: 4500 ids make fragments of 2000, 2000
  // and 500. Each fragment asks every shard, yet a photo's count is not split, since its rows
  // share one table. Photos without rows are absent from the result.
  return concurrencyQueryInWithArgsWithoutError(
      [&](std::span<const int64_t> ids, int64_t) {
        std::vector<bo::UserPhotoVectorStat> out;
        for (const auto& t : tables) {
          Params p;
          auto rows = Query<bo::UserPhotoVectorStat>(*db,
                                                     "SELECT user_photo_id, count(1) count FROM " + t +
                                                         " where user_photo_id = ANY(" + p.Ids(ids) + ") group by 1",
                                                     p);
          out.insert(out.end(), rows.begin(), rows.end());
        }
        return out;
      },
      user_photo_ids, kFragment, user_id);
}

std::vector<bo::UserPhotoVectorStat> UserPhotoVectorStore::StatUserNullVectorByUserId(int64_t user_id,
                                                                                      int64_t min_count) const {
  auto db = GetDB();
  std::vector<bo::UserPhotoVectorStat> out;
  for (const auto& t : ShardList(user_id)) {
    Params p;
    // The inner select keeps photos with at least one NULL vector, but count covers all their
    // rows. A photo with 3 rows, one of them NULL, gives count 3 and is_null_count 1; it passes
    // min_count 3 and fails 4. The outer select is there because a WHERE cannot use the count
    // alias of its own level.
    auto rows = Query<bo::UserPhotoVectorStat>(
        *db,
        "select * from (SELECT user_photo_id, count(1) count, count(case when vector is null then 1 else null end) "
        "is_null_count FROM " +
            t + " where user_photo_id in (select distinct(user_photo_id) from " + t +
            " where vector is null) group by 1) t where count >= " + p.Int(min_count),
        p);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

}  // namespace vectordb

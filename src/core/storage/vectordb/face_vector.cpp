/*
 * Stores each user's face vectors in a table of their own and searches, binds and unbinds them by
 * person. Most methods derive the table name from the user id, get a handle that has the table
 * made when missing, and bind values through Params. Id lists of any length go through the
 * fragment executors, and the person updates share ChunkedUpdate. Methods that return a Status
 * hand back statement errors, while the others throw them. The two methods that drop a table use
 * the plain handle and then call ForgetTable.
 */
#include "core/storage/vectordb/face_vector.h"

#include "core/storage/vectordb/concurrency.h"
#include "core/storage/vectordb/table.h"
#include "core/storage/vectordb/tool.h"

namespace vectordb {

using namespace internal;
using pgentity::FaceVectorEntity;

namespace {

constexpr int kFragment = 2000;
// Rows per INSERT; at five values a row, a statement carries at most 250 values.
constexpr std::size_t kUpsertBatch = 50;

// The handle, with the user's face table made when missing.
std::shared_ptr<pgvector_host::DB> FaceDB(const std::string& table) { return DBWithTable(table, FaceTableDdl(table)); }

// Drops the result rows and keeps the error, because concurrencyExecInWithArgs accepts only
// operations that return exactly hubmodel::Status.
hubmodel::Status Returned(hubmodel::Result<pqxx::result> r) {
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

// One upsert statement per batch, with its parameters; built before anything
// is sent, so a bad vector stops the call with nothing written.
struct UpsertBatch {
  std::string sql;
  // Held by pointer, so the Params object stays where it is when the vector of batches grows and
  // moves its elements.
  std::unique_ptr<Params> params = std::make_unique<Params>();
};

std::vector<UpsertBatch> UpsertBatches(const std::string& table, std::span<const FaceVectorEntity> faces) {
  std::vector<UpsertBatch> out;
  // 120 faces give three statements of 50, 50 and 20 rows.
  for (std::size_t start = 0; start < faces.size(); start += kUpsertBatch) {
    UpsertBatch& b = out.emplace_back();
    b.sql = "INSERT INTO " + table + " (face_id, user_photo_id, person_id, source, vector) VALUES ";
    for (std::size_t i = start; i < std::min(faces.size(), start + kUpsertBatch); ++i) {
      const FaceVectorEntity& f = faces[i];
      if (i > start) b.sql += ',';
      b.sql += "(" + b.params->Int(f.FaceId) + "," + b.params->Int(f.UserPhotoId) + "," + b.params->Int(f.PersonId) +
               "," + b.params->Int(f.Source) + "," + b.params->Vector(f.Vector, kFaceDim) + ")";
    }
    // ON CONFLICT needs a unique index on face_id. PostgreSQL refuses to update one row twice in a
    // statement, so a face_id must not repeat within a batch; when it repeats across batches, the
    // later one wins. An existing row also has its person_id and source overwritten.
    b.sql +=
        " ON CONFLICT (face_id) DO UPDATE SET user_photo_id = EXCLUDED.user_photo_id, person_id = EXCLUDED.person_id, "
        "source = EXCLUDED.source, vector = EXCLUDED.vector";
  }
  return out;
}

hubmodel::Status Upsert(pgvector_host::DB& db, const std::vector<UpsertBatch>& batches) {
  // All batches share one transaction. If a statement throws, tx is destroyed without a commit and
  // rolls back, so either every face is written or none.
  return db.WithConnection([&](pqxx::connection_base& c) {
    pqxx::work tx(c);
    for (const auto& b : batches) Run(tx, b.sql, *b.params);
    tx.commit();
  });
}

// Makes "<table>_face_id" a unique index again.
void RepairFaceIdIndex(pgvector_host::DB& db, const std::string& table) {
  const std::string index = table + "_face_id";
  Params p;
  auto unique = pgvector_host::ScanRows<bool>(Exec(db,
                                                   "SELECT i.indisunique FROM pg_index i JOIN pg_class c ON c.oid = "
                                                   "i.indexrelid WHERE c.relname = " +
                                                       p.Text(index) + " LIMIT 1",
                                                   p));
  // CREATE ... IF NOT EXISTS compares only the name, so a plain index of that name would block the
  // unique one and has to go first. When no index was found the drop does nothing, and when it is
  // already unique both steps leave it alone.
  if (unique.empty() || !unique.front()) Exec(db, "DROP INDEX IF EXISTS " + index);
  // Fails, and throws to the caller, when the table already holds duplicate face_ids.
  Exec(db, "CREATE UNIQUE INDEX IF NOT EXISTS " + index + " ON " + table + " (face_id)");
}

}  // namespace

void FaceVectorStore::CreateInBatch(int64_t user_id, std::span<const FaceVectorEntity> faces) const {
  if (faces.empty()) return;
  const std::string table = FaceTable(user_id);
  // Built before FaceDB, so a bad vector raises before the database is asked for anything.
  auto batches = UpsertBatches(table, faces);
  auto db = FaceDB(table);
  auto st = Upsert(*db, batches);
  if (st) return;
  // 42P10 is PostgreSQL's answer to an ON CONFLICT target without a matching unique index. Only
  // that error leads to a repair; any other is thrown at once.
  if (pgvector_host::SqlState(st.error()) != "42P10") throw st.error();
  RepairFaceIdIndex(*db, table);
  // The same batches can be sent again because the failed transaction wrote nothing. There is one
  // retry, and its error is final.
  if (auto again = Upsert(*db, batches); !again) throw again.error();
}

void FaceVectorStore::DeleteInBatchByUserPhotoIds(int64_t user_id, std::span<const int64_t> user_photo_ids) const {
  const std::string table = FaceTable(user_id);
  auto db = FaceDB(table);
  // Each fragment is a statement of its own with its own Params, as fragments run on several
  // threads. There is no common transaction: when one fragment fails, the rows deleted by the
  // others stay deleted, and the error is thrown after all have finished.
  auto st = concurrencyExecInWithArgs(
      [&](std::span<const int64_t> ids, const std::string& t) {
        Params p;
        return Returned(TryExec(*db, "DELETE FROM " + t + " WHERE user_photo_id = ANY(" + p.Ids(ids) + ")", p));
      },
      user_photo_ids, kFragment, table);
  if (!st) throw st.error();
}

void FaceVectorStore::DeleteByUserId(int64_t user_id) const {
  const std::string table = FaceTable(user_id);
  // Uses GetDB, since FaceDB would create a missing table only to drop it. ForgetTable comes after
  // the drop and is skipped when the drop throws.
  Exec(*GetDB(), "DROP TABLE IF EXISTS " + table + " ");
  ForgetTable(table);
}

std::vector<FaceVectorEntity> FaceVectorStore::ListFacesByUserPhotoIdRange(int64_t user_id, int64_t last_id,
                                                                           int64_t limit) const {
  const std::string table = FaceTable(user_id);
  auto db = FaceDB(table);
  Params p;
  // Pages by id: pass the last id of the previous page to get the rows after it. Only rows with
  // source 0 are listed, and person_id and source are not read, so they must not be relied on in
  // the result.
  std::string sql = "select id,face_id,user_photo_id,vector from " + table + " where id > " + p.Int(last_id) +
                    " and source = " + p.Int(0) + " order by id limit " + p.Int(limit);
  return Query<FaceVectorEntity>(*db, sql, p);
}

namespace {

// The faces of `face_ids`, with or without their vectors.
std::vector<FaceVectorEntity> ListByFaceIds(int64_t user_id, std::span<const int64_t> face_ids, bool with_vector) {
  const std::string table = FaceTable(user_id);
  auto db = FaceDB(table);
  const std::string columns = with_vector ? "id,face_id,person_id,user_photo_id,vector" : "id,face_id,person_id,user_photo_id";
  // With two or more fragments, one that fails is logged and its faces are missing from the
  // result, so a short list does not prove that the other faces do not exist; with a single
  // fragment the error is thrown. Rows have no set order within a fragment.
  return concurrencyQueryInWithArgsWithoutError(
      [&](std::span<const int64_t> ids, const std::string& t) {
        Params p;
        return Query<FaceVectorEntity>(*db, "select " + columns + " from " + t + " where face_id = ANY(" + p.Ids(ids) + ")",
                                       p);
      },
      face_ids, kFragment, table);
}

}  // namespace

std::vector<FaceVectorEntity> FaceVectorStore::ListFacesByFaceIds(int64_t user_id,
                                                                  std::span<const int64_t> face_ids) const {
  return ListByFaceIds(user_id, face_ids, false);
}

std::vector<FaceVectorEntity> FaceVectorStore::ListFaceVectorsByFaceIds(int64_t user_id,
                                                                        std::span<const int64_t> face_ids) const {
  return ListByFaceIds(user_id, face_ids, true);
}

std::vector<Item> FaceVectorStore::SearchSimilarFace(int64_t user_id, int64_t face_id, int64_t limit,
                                                     double threshold) const {
  const std::string t = FaceTable(user_id);
  auto db = FaceDB(t);
  Params p;
  // The returned text is used in several places of the statement, so the face id is bound only
  // once.
  const std::string face = p.Int(face_id);
  // When the face is not stored this subquery is NULL, every comparison with it is NULL too, and
  // the search returns no rows.
  const std::string ref = "(SELECT vector FROM " + t + " WHERE face_id = " + face + ")";
  // <=> is pgvector's cosine distance, smaller meaning more alike. Only faces without a person are
  // searched, and the threshold is exclusive: with 0.5, distances 0.2 and 0.35 are returned but
  // 0.5 is not.
  std::string sql = "SELECT face_id as biz_id, min(vector <=> " + ref + ") as distance FROM " + t +
                    " WHERE face_id != " + face + " AND person_id = 0 AND vector <=> " + ref + " < " +
                    p.Float(threshold) + " GROUP BY face_id,person_id ORDER BY distance LIMIT " + p.Int(limit);
  return Query<Item>(*db, sql, p);
}

std::vector<SimilarFacePersonItem> FaceVectorStore::SearchSimilarPersonFace(int64_t user_id, int64_t face_id,
                                                                            int64_t limit, double threshold) const {
  const std::string t = FaceTable(user_id);
  auto db = FaceDB(t);
  Params p;
  const std::string face = p.Int(face_id);
  const std::string ref = "(SELECT vector FROM " + t + " WHERE face_id = " + face + ")";
  // Only persons with at least 20 face rows are candidates; one with 19 is passed over however
  // close its faces are. Grouping is by face, so a person can appear several times, and the limit
  // counts faces, not persons.
  std::string sql = "SELECT person_id, face_id, MIN(vector <=> " + ref + ") AS distance FROM " + t +
                    " WHERE face_id != " + face + " AND person_id IN (SELECT person_id FROM " + t +
                    " WHERE person_id != 0 GROUP BY person_id HAVING COUNT(*) >= 20) AND vector <=> " + ref + " < " +
                    p.Float(threshold) + " GROUP BY face_id, person_id ORDER BY distance LIMIT " + p.Int(limit);
  return Query<SimilarFacePersonItem>(*db, sql, p);
}

namespace {

// Runs `set` ("person_id = ..., source = ...") on the rows of the face table
// where `column` is one of a fragment's ids and `extra_where` holds.
hubmodel::Status ChunkedUpdate(int64_t user_id, std::span<const int64_t> ids, const std::string& column,
                               const std::function<std::string(Params&)>& set,
                               const std::function<std::string(Params&)>& extra_where) {
  const std::string table = FaceTable(user_id);
  auto db = FaceDB(table);
  // As with the batch delete, fragments commit separately, so an error can leave part of the ids
  // updated.
  return concurrencyExecInWithArgs(
      [&](std::span<const int64_t> frag, const std::string& t) {
        Params p;
        // `set` and `extra_where` are called once per fragment, possibly at the same time, and
        // must add their values to the Params they are given. They should only read what they
        // capture.
        std::string sql = "UPDATE " + t + " SET " + set(p) + " WHERE " + column + " = ANY(" + p.Ids(frag) + ")";
        // An empty function, which callers pass as nullptr, means no further condition.
        if (extra_where) sql += " AND " + extra_where(p);
        return Returned(TryExec(*db, sql, p));
      },
      ids, kFragment, table);
}

}  // namespace

hubmodel::Status FaceVectorStore::BindFacePerson(int64_t user_id, std::span<const int64_t> face_ids, int64_t person_id,
                                                 int64_t source) const {
  return ChunkedUpdate(
      user_id, face_ids, "face_id",
      [&](Params& p) { return "person_id = " + p.Int(person_id) + ", source = " + p.Int(source); }, nullptr);
}

hubmodel::Status FaceVectorStore::UnBindFacePerson(int64_t user_id, std::span<const int64_t> face_ids) const {
  // Source becomes 1, not 0, so an unbound face no longer shows up in ListFacesByUserPhotoIdRange,
  // while SearchSimilarFace can still find it through person_id 0.
  return ChunkedUpdate(
      user_id, face_ids, "face_id", [](Params&) { return std::string("person_id = 0, source = 1"); }, nullptr);
}

hubmodel::Status FaceVectorStore::UnBindFacePersonByUserPhotoIds(int64_t user_id,
                                                                 std::span<const int64_t> user_photo_ids,
                                                                 int64_t person_id) const {
  // The extra condition spares other people in the same photos: if a photo shows persons 3 and 4,
  // unbinding 3 leaves the face of 4 bound.
  return ChunkedUpdate(
      user_id, user_photo_ids, "user_photo_id", [](Params&) { return std::string("person_id = 0, source = 1"); },
      [&](Params& p) { return "person_id = " + p.Int(person_id); });
}

hubmodel::Status FaceVectorStore::BatchTransferByPersonIdAndUserPhotoIds(int64_t user_id,
                                                                         std::span<const int64_t> user_photo_ids,
                                                                         int64_t old_person_id,
                                                                         int64_t new_person_id) const {
  // Only faces now bound to the old person move. For a photo with persons 3 and 4, a transfer from
  // 3 to 9 changes the first face and leaves the second.
  return ChunkedUpdate(
      user_id, user_photo_ids, "user_photo_id",
      [&](Params& p) { return "person_id = " + p.Int(new_person_id) + ", source = 1"; },
      [&](Params& p) { return "person_id = " + p.Int(old_person_id); });
}

hubmodel::Status FaceVectorStore::UnBindFacePersonByPersonIds(int64_t user_id,
                                                              std::span<const int64_t> person_ids) const {
  return ChunkedUpdate(
      user_id, person_ids, "person_id", [](Params&) { return std::string("person_id = 0, source = 1"); }, nullptr);
}

hubmodel::Status FaceVectorStore::MergeFacePerson(int64_t user_id, std::span<const int64_t> person_ids,
                                                  int64_t target_person_id) const {
  // Source is left as it was, unlike in the other person updates. Merging 4 and 6 into 9 gives all
  // their faces person 9; having 9 in the list as well changes nothing.
  return ChunkedUpdate(
      user_id, person_ids, "person_id", [&](Params& p) { return "person_id = " + p.Int(target_person_id); }, nullptr);
}

hubmodel::Status FaceVectorStore::CleanUpFacePerson(int64_t user_id) const {
  const std::string table = FaceTable(user_id);
  auto db = FaceDB(table);
  // Resets every row in one statement. With source back at 0, the faces are listed by
  // ListFacesByUserPhotoIdRange again.
  return Returned(TryExec(*db, "UPDATE " + table + " SET person_id = 0, source = 0 WHERE 1=1", Params()));
}

hubmodel::Result<bool> FaceVectorStore::CheckMaxDistanceGreaterThanThreshold(int64_t user_id,
                                                                             std::span<const int64_t> face_ids,
                                                                             double threshold) const {
  const std::string t = FaceTable(user_id);
  auto db = FaceDB(t);
  Params p;
  const std::string ids = p.Ids(face_ids);
  // Runs as one statement and not in fragments, because the two faces of a pair could fall into
  // different ones. Each pair is compared in both directions, which does not alter the maximum,
  // and the work grows with the square of the list: 100 faces make 9900 comparisons.
  auto r = TryExec(*db,
                   "SELECT MAX(f1.vector <=> f2.vector) AS max_distance FROM " + t + " f1, " + t +
                       " f2 WHERE f1.face_id = ANY(" + ids + ") AND f2.face_id = ANY(" + ids + ") AND f1.id != f2.id",
                   p);
  if (!r) return hubmodel::Fail(r.error());
  // MAX over no pairs yields one row holding NULL, hence the optional. With no face or just one,
  // the answer is therefore false.
  auto max = pgvector_host::ScanRows<std::optional<double>>(*r);
  return !max.empty() && max.front() && threshold < *max.front();
}

void PersonVectorStore::CleanupPersonVectorByUser(int64_t user_id) const {
  const std::string table = PersonTable(user_id);
  // Drops the user's person table only; the face table and the person ids in it are untouched.
  Exec(*GetDB(), "DROP TABLE IF EXISTS " + table);
  ForgetTable(table);
}

}  // namespace vectordb

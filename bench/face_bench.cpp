// The person, face and recycle-bin stores against bare sqlite3 calls, in one
// run on one photo.db (the schema scripts, SpatiaLite loaded).
//
// Library: one user with --photos photos and user photos (one in ten a
// video), 2,000 persons, one face per user photo (one in ten bound to
// nobody, the others spread over the persons) and 10,000 bin entries.
// Reads, each timed --rounds times, bare and ours taking turns:
//   stat   personDao.ListPersonWithStat (the person list's cache-miss build)
//          against the same statement prepared, stepped and copied into
//          bo::Person by hand;
//   faces  faceDao.BatchListUnLonelyFacesBaseByUserPhotoId of 10,000 ids
//          (seven fragments of at most 1500) against one bare statement
//          holding all 10,000 values, copied into entity::Face by hand;
//   bin    recycleBin.List, a page of 100 at offset 5,000, against the same
//          statement bare.
// Prints the medians and the ratio ours/bare (aim: at most 1.5).
//
// Run:
//   ninja -C build face_bench vesk_sql
//   build/bench/face_bench [--photos=100000] [--rounds=15]

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "core/model/bo/person.h"
#include "core/storage/dao/face.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/person.h"
#include "core/storage/dao/recycle_bin.h"
#include "core/storage/entity/face.h"
#include "core/storage/entity/person.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/recycle_bin.h"
#include "core/storage/entity/user_photo.h"
#include "datamigrator/datamigrator.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubdb/mapper.h"
#include "hublog/log.h"

namespace {

using benchkit::Median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Owner of each seeded user photo, person, face and bin entry, and the user the person and bin
// reads filter by, so those filters drop no row.
constexpr int64_t kUser = 1;
constexpr int kPersons = 2000;
constexpr int kBinEntries = 10000;
constexpr int kFaceIds = 10000;
// Offset plus page size, 5,100, has to stay within kBinEntries, or the page comes back short and
// the bin read measures less work.
constexpr int kPageOffset = 5000;
constexpr int kPageSize = 100;

// Being noreturn, it lets callers dereference a result right after the failure check.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Writes the rows in batches of 1,000. The span is mutable because Seed depends on each row's Id
// being filled in here: later tables take their references from those Ids.
template <class T>
void Insert(hubdb::Client c, std::vector<T>& rows) {
  if (auto n = hubdb::InsertBatch(c, std::span<T>(rows), 1000); !n) Die(n.error().Text());
}

// The library through the mapper, in one transaction.
std::vector<int64_t> Seed(hubdb::Db& db, int photos) {
  // Parents go in before children (photos, user photos, persons, faces), since each step reads the
  // Ids of the one before. Every insert goes through the transaction's client.
  auto tx = hubdb::Tx::Begin(db);
  hubdb::Client c(tx);
  std::vector<entity::Photo> ps(photos);
  for (int i = 0; i < photos; ++i) {
    // A thousand photos share a folder: photo 12345 lies in folder 12.
    ps[i].FilePath = "/vol1/1000/Photos/" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".jpg";
    ps[i].FileDir = "/vol1/1000/Photos/" + std::to_string(i / 1000);
    ps[i].Category = i % 10 == 0 ? "video" : "photo";
  }
  Insert(c, ps);
  std::vector<entity::UserPhoto> ups(photos);
  for (int i = 0; i < photos; ++i) {
    ups[i].PhotoId = ps[i].Id;
    ups[i].UserId = kUser;
  }
  Insert(c, ups);
  std::vector<entity::Person> persons(kPersons);
  for (int i = 0; i < kPersons; ++i) {
    persons[i].UserId = kUser;
    // Every third person stays unnamed, 667 of the 2,000.
    persons[i].Name = i % 3 == 0 ? "" : "Person " + std::to_string(i);
  }
  Insert(c, persons);
  std::vector<entity::Face> faces(photos);
  for (int i = 0; i < photos; ++i) {
    faces[i].UserPhotoId = ups[i].Id;
    faces[i].UserId = kUser;
    faces[i].Bbox = "10,20,110,140";
    faces[i].RelativeBbox = "0.1,0.2,0.3,0.4";
    // As kPersons is a multiple of 10, an index ending in 3 recurs for the same persons, so 200 of
    // them own no face at all. With 100,000 photos the other 1,800 own 50 each: person 7 gets
    // faces 7, 2007, 4007 and so on.
    faces[i].PersonId = i % 10 == 3 ? 0 : persons[i % kPersons].Id;
  }
  Insert(c, faces);
  std::vector<entity::RecycleBin> bin(kBinEntries);
  for (int i = 0; i < kBinEntries; ++i) {
    bin[i].UserId = kUser;
    bin[i].UserPhotoId = 1000000 + i;
    bin[i].PhotoId = ps[i].Id;
    bin[i].RecoverInfo = R"({"userPhoto":{"Id":)" + std::to_string(1000000 + i) + R"(,"Source":"folder"}})";
  }
  Insert(c, bin);
  // Spreads the sort key of the bin page. Rows that start with equal times end 60 apart per id, so
  // ids 1 and 2 land 60 and 120 below the start, and the order by delete_at has no ties among
  // them.
  if (!hubdb::Run(c, "UPDATE recycle_bin SET delete_at = delete_at - id * 60")) Die("spreading delete_at");
  if (!tx->Commit()) Die("commit");
  std::vector<int64_t> ids;
  // A library smaller than kFaceIds simply gives a shorter list.
  for (int i = 0; i < std::min(kFaceIds, photos); ++i) ids.push_back(ups[i].Id);
  return ids;
}

// The hand-written side of the comparison: one connection of its own and three statements, each
// prepared on first use and kept for later calls. Every read binds, steps to the end, copies the
// rows into a vector and resets.
class Bare {
 public:
  explicit Bare(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("open");
  }
  ~Bare() {
    // Statements go before the connection, because sqlite3_close refuses while any is unfinalized.
    // Finalizing a null pointer does nothing, so a read that never ran needs no check.
    for (auto* s : {stat_, faces_, page_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // The left joins keep persons without faces: their joined photo columns are NULL, COUNT skips
  // NULL, and they come out with zero totals. DISTINCT counts a photo once even if several faces
  // of one person point to it.
  size_t Stat() {
    Prepare(stat_,
            "SELECT ps.id AS id, ps.name AS name, ps.birthday AS birthday, ps.poster_face_id AS poster_face_id, "
            "ps.status AS status, "
            "COUNT(DISTINCT CASE WHEN p.category = 'photo' THEN p.id ELSE NULL END) AS photo_count, "
            "COUNT(DISTINCT CASE WHEN p.category = 'video' THEN p.id ELSE NULL END) AS video_count, "
            "COUNT(DISTINCT CASE WHEN p.category IN ('photo', 'video') THEN p.id END) AS total "
            "FROM person AS ps LEFT JOIN face AS f ON f.person_id = ps.id "
            "LEFT JOIN user_photo AS up ON up.id = f.user_photo_id LEFT JOIN photo AS p ON p.id = up.photo_id "
            "WHERE ps.user_id = ? GROUP BY ps.id LIMIT ?");
    sqlite3_bind_int64(stat_, 1, kUser);
    // A negative LIMIT means no limit in SQLite.
    sqlite3_bind_int64(stat_, 2, -1);
    std::vector<bo::Person> out;
    while (sqlite3_step(stat_) == SQLITE_ROW) {
      bo::Person p;
      p.ID = sqlite3_column_int64(stat_, 0);
      p.Name = Text(stat_, 1);
      p.Birthday = Text(stat_, 2);
      p.PosterFacePerson = sqlite3_column_int64(stat_, 3);
      p.Status = sqlite3_column_int64(stat_, 4);
      p.PhotoCount = sqlite3_column_int64(stat_, 5);
      p.VideoCount = sqlite3_column_int64(stat_, 6);
      p.Total = sqlite3_column_int64(stat_, 7);
      out.push_back(std::move(p));
    }
    // A statement that has been stepped must be reset before it can take new bindings in the next
    // call.
    sqlite3_reset(stat_);
    return out.size();
  }

  // The placeholder count is fixed by the first call, so every later call must pass a list of the
  // same length. main hands over the same vector each time.
  size_t Faces(const std::vector<int64_t>& ids) {
    // Checked here as well as in Prepare so the long text is built once, not in every timed call.
    if (!faces_) {
      // One placeholder is already in the text and the loop adds the rest: 10,000 ids give 1 +
      // 9,999.
      std::string sql = "SELECT id,user_id,user_photo_id,person_id FROM face WHERE user_photo_id IN (?";
      for (size_t i = 1; i < ids.size(); ++i) sql += ",?";
      Prepare(faces_, sql + ") and person_id > 0");
    }
    // Parameters count from 1, while the result columns below count from 0.
    for (size_t i = 0; i < ids.size(); ++i) sqlite3_bind_int64(faces_, static_cast<int>(i + 1), ids[i]);
    std::vector<entity::Face> out;
    while (sqlite3_step(faces_) == SQLITE_ROW) {
      entity::Face f;
      f.Id = sqlite3_column_int64(faces_, 0);
      f.UserId = sqlite3_column_int64(faces_, 1);
      f.UserPhotoId = sqlite3_column_int64(faces_, 2);
      f.PersonId = sqlite3_column_int64(faces_, 3);
      out.push_back(f);
    }
    sqlite3_reset(faces_);
    return out.size();
  }

  size_t Page() {
    // The columns are read by position, so the order of the fields below must follow the table's
    // column order in the schema scripts.
    Prepare(page_, "SELECT * FROM recycle_bin WHERE user_id = ? ORDER BY delete_at desc LIMIT ? OFFSET ?");
    sqlite3_bind_int64(page_, 1, kUser);
    sqlite3_bind_int64(page_, 2, kPageSize);
    sqlite3_bind_int64(page_, 3, kPageOffset);
    std::vector<entity::RecycleBin> out;
    while (sqlite3_step(page_) == SQLITE_ROW) {
      entity::RecycleBin e;
      e.Id = sqlite3_column_int64(page_, 0);
      e.UserId = sqlite3_column_int64(page_, 1);
      e.UserPhotoId = sqlite3_column_int64(page_, 2);
      e.PhotoId = sqlite3_column_int64(page_, 3);
      e.LiveVideoId = sqlite3_column_int64(page_, 4);
      e.RecoverInfo = Text(page_, 5);
      e.DeleteAt = sqlite3_column_int64(page_, 6);
      out.push_back(std::move(e));
    }
    sqlite3_reset(page_);
    return out.size();
  }

 private:
  // A null pointer marks a statement not yet prepared. The reference stores the new handle in the
  // member, so only the first call pays for preparing, and the median over the rounds damps that
  // cost.
  void Prepare(sqlite3_stmt*& s, const std::string& sql) {
    if (!s && sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
  }
  // SQL NULL becomes an empty string. The text is fetched before its byte count, so the length
  // belongs to the converted text, and embedded zero bytes survive.
  static std::string Text(sqlite3_stmt* s, int c) {
    const unsigned char* v = sqlite3_column_text(s, c);
    return v ? std::string(reinterpret_cast<const char*>(v), sqlite3_column_bytes(s, c)) : std::string();
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stat_ = nullptr;
  sqlite3_stmt* faces_ = nullptr;
  sqlite3_stmt* page_ = nullptr;
};

// Unwraps a store's result to its row count and ends the run on an error, so a failed read never
// enters the figures.
size_t Rows(const auto& r) {
  if (!r) Die(r.error().Text());
  return r->size();
}

// Medians of `rounds` timed calls of each side, taking turns; both sides
// must find the same number of rows.
void Compare(const char* name, int rounds, const std::function<size_t()>& bare, const std::function<size_t()>& ours) {
  std::vector<double> b, o;
  size_t bn = 0, on = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    bn = bare();
    // This reading ends the bare call and starts ours. With readings at 0, 40 and 100 ms, bare
    // took 40 and ours 60, a ratio of 1.50.
    auto t1 = Clock::now();
    on = ours();
    auto t2 = Clock::now();
    b.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    o.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  if (bn != on) Die(std::string(name) + ": bare and ours found different rows");
  std::printf("%-6s %7zu rows  bare %9.3f ms  ours %9.3f ms  ratio ours/bare %.2f\n", name, on, Median(b), Median(o),
              Median(o) / Median(b));
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = static_cast<int>(benchkit::IntFlag(argc, argv, "photos", 100000));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 15));
  hublog::SetLevel(hublog::Level::Error);  // the scripts' progress lines are not figures
  // The process id keeps simultaneous runs in separate directories.
  std::string dir = (fs::temp_directory_path() / ("face-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  std::string path = dir + "/photo.db";
  auto opened = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
  if (!opened) Die(opened.error().Text());
  auto& db = **opened;
  datamigrator::DbUpgrade(db, VESK_SQL_DIR "/photo", 0);
  // Our side is held to one connection, as Bare has one.
  db.SetMaxOpenConns(1);
  db.SetMaxIdleConns(1);
  // The stores reach the database through these handles, so they must be set before the first
  // Compare.
  dao::SetHandlesForTest(&db, nullptr);
  std::vector<int64_t> ids = Seed(db, photos);

  // Opened after Seed has committed, so the second connection sees the whole library. It loads no
  // extension, and its three statements use only built-in functions.
  Bare bare(path);
  std::printf("%d photos, %d persons, %d faces, %d bin entries; median of %d rounds\n", photos, kPersons, photos,
              kBinEntries, rounds);
  Compare(
      "stat", rounds, [&] { return bare.Stat(); },
      [&] { return Rows(dao::personDao.ListPersonWithStat(kUser, 0, true)); });
  // Both sides should find 9,000 rows for 10,000 ids, as the faces bound to nobody are filtered
  // out.
  Compare(
      "faces", rounds, [&] { return bare.Faces(ids); },
      [&] { return Rows(dao::faceDao.BatchListUnLonelyFacesBaseByUserPhotoId(ids)); });
  // Twenty times the rounds for this one small page: 15 becomes 300 timed pairs.
  Compare(
      "bin", rounds * 20, [&] { return bare.Page(); },
      [&] { return Rows(dao::recycleBin.List(kUser, 0, 0, kPageOffset, kPageSize)); });
  // The handles are cleared before the database they point to is destroyed. After the reset, `db`
  // refers to nothing and must not be used.
  dao::SetHandlesForTest(nullptr, nullptr);
  opened->reset();
  fs::remove_all(dir);
  return 0;
}

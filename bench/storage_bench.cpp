// Library-database throughput against bare sqlite3 loops, in one run.
//
// Both sides start from the same empty photo.db (the schema scripts, with
// SpatiaLite loaded) and write the same N photos with one user photo each,
// in transactions of 1000 photos:
//   bare   one prepared single-row INSERT per table, every column bound by
//          hand, sqlite3_step/reset per row;
//   ours   hubdb::InsertBatch of entity::Photo and entity::UserPhoto in a
//          hubdb::Tx (multi-row statements, ids read back).
// Then every photo is read back by id: bare with one prepared statement of
// 1500 placeholders per slice, columns copied into the record by hand; ours
// through dao::concurrencyQueryInWithoutError (fragments of 1500) with
// QueryRowsWithClient. Each side runs --rounds times on fresh databases; the
// medians are printed with the ratio bare/ours (aim: at least 0.7).
//
// Run:
//   ninja -C build storage_bench vesk_sql
//   build/bench/storage_bench [--photos=100000] [--rounds=3]

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "core/storage/dao/concurrency.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"
#include "datamigrator/datamigrator.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubdb/mapper.h"
#include "hublog/log.h"
#include "library_gen.h"

namespace {

using namespace benchgen;
using benchkit::Median;

// Wall-clock seconds one side spent in one round. Insert runs from before the first transaction
// until after the last commit, and read covers fetching the rows and copying them into records.
struct Times {
  double insert = 0;
  double read = 0;
};

// Opening, loading the extension and preparing statements happen outside both timed spans. The
// source photos stay untouched: new row ids go into a separate vector, which then drives the read.
Times Bare(const std::string& path, const std::vector<entity::Photo>& src) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db);
  // SQLite keeps extension loading off by default, so the load on the next line would fail without
  // this.
  sqlite3_enable_load_extension(db, 1);
  Check(sqlite3_load_extension(db, "mod_spatialite", nullptr, nullptr), db);
  // The 38 columns here set the order of the bind calls in the loop, so a column added or moved
  // here must be added or moved there too. The id is left out, so SQLite assigns it.
  const char* photo_sql =
      "INSERT INTO photo (file_path,file_dir,date_time,file_type,category,model,fumber,exposure_time,"
      "ISO_speed_ratings,focal_length,file_size,original_size,file_name,width,height,make,exposure_program,"
      "metering_mode,flash,geo,uuid,media_duration,latitude,longitude,country_code,city,file_hash,original_hash,"
      "live_photo_video_index,content_identifier,angle,has_thumbnail,motion_type,mod_time,created_at,updated_at,"
      "gps_standard,geom) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  const char* user_sql =
      "INSERT INTO user_photo (photo_id,user_id,description,is_collect,date_time,year,month,day,source,"
      "live_video_id,is_live,created_at,updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)";
  sqlite3_stmt* ps = nullptr;
  sqlite3_stmt* us = nullptr;
  Check(sqlite3_prepare_v2(db, photo_sql, -1, &ps, nullptr), db);
  Check(sqlite3_prepare_v2(db, user_sql, -1, &us, nullptr), db);
  std::vector<int64_t> ids;
  ids.reserve(src.size());
  auto start = Clock::now();
  // With 2500 photos the bases are 0, 1000 and 2000, and the min ends the last batch at 2500. An
  // empty source opens no transaction.
  for (size_t base = 0; base < src.size(); base += 1000) {
    Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    for (size_t i = base; i < std::min(src.size(), base + 1000); ++i) {
      const entity::Photo& p = src[i];
      // SQLite numbers parameters from 1. The first list fills 1 to 10, so FileSize lands on 11.
      int k = 1;
      // Pointers are listed because an initializer list of strings would copy each one inside the
      // timed loop.
      for (const std::string* t : {&p.FilePath, &p.FileDir, &p.DateTime, &p.FileType, &p.Category, &p.Model,
                                   &p.Fumber, &p.ExposureTime, &p.ISOSpeedRatings, &p.FocalLength}) {
        BindText(ps, k++, *t);
      }
      sqlite3_bind_int64(ps, k++, p.FileSize);
      sqlite3_bind_int64(ps, k++, p.OriginalSize);
      BindText(ps, k++, p.FileName);
      sqlite3_bind_int64(ps, k++, p.Width);
      sqlite3_bind_int64(ps, k++, p.Height);
      for (const std::string* t : {&p.Make, &p.ExposureProgram, &p.MeteringMode, &p.Flash, &p.Geo, &p.UUID}) {
        BindText(ps, k++, *t);
      }
      sqlite3_bind_int64(ps, k++, p.MediaDuration);
      for (const std::string* t : {&p.Latitude, &p.Longitude, &p.CountryCode, &p.City, &p.FileHash, &p.OriginalHash}) {
        BindText(ps, k++, *t);
      }
      sqlite3_bind_int64(ps, k++, p.LivePhotoVideoIndex);
      BindText(ps, k++, p.ContentIdentifier);
      // The list needs a single element type, hence the cast. These seven values fill parameters
      // 31 to 37.
      for (int64_t v : {p.Angle, p.HasThumbnail, p.MotionType, p.ModTime, p.CreatedAt, p.UpdatedAt,
                        static_cast<int64_t>(p.GpsStandard)}) {
        sqlite3_bind_int64(ps, k++, v);
      }
      // Parameter 38, geom, is stored as NULL.
      sqlite3_bind_null(ps, k++);
      Check(sqlite3_step(ps), db);
      sqlite3_reset(ps);
      // Must be read before the user_photo insert below, which would replace the connection's last
      // rowid with its own.
      int64_t id = sqlite3_last_insert_rowid(db);
      ids.push_back(id);
      k = 1;
      sqlite3_bind_int64(us, k++, id);
      sqlite3_bind_int64(us, k++, 1);
      BindText(us, k++, std::string());
      sqlite3_bind_int64(us, k++, 0);
      BindText(us, k++, p.DateTime);
      // Year, month and day are constants, not parsed from the DateTime bound just above.
      for (int64_t v : {int64_t{2024}, int64_t{5}, int64_t{10}}) sqlite3_bind_int64(us, k++, v);
      static const std::string folder = "folder";
      BindText(us, k++, folder);
      for (int64_t v : {int64_t{0}, int64_t{0}, p.CreatedAt, p.UpdatedAt}) sqlite3_bind_int64(us, k++, v);
      Check(sqlite3_step(us), db);
      sqlite3_reset(us);
    }
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  Times t;
  t.insert = Seconds(Clock::now() - start);

  // One placeholder here plus 1499 from the loop make 1500.
  std::string sql = "SELECT * FROM photo WHERE id IN (?";
  for (int i = 1; i < 1500; ++i) sql += ",?";
  sql += ")";
  sqlite3_stmt* rs = nullptr;
  Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &rs, nullptr), db);
  std::vector<entity::Photo> back;
  back.reserve(ids.size());
  start = Clock::now();
  for (size_t base = 0; base < ids.size(); base += 1500) {
    size_t n = std::min<size_t>(1500, ids.size() - base);
    // Every slot is bound for each slice, because a reset keeps old bindings. With 100000 ids the
    // 67th slice has 1000 left, so 500 slots become NULL, which matches no row. Otherwise ids from
    // the previous slice would be returned again.
    for (size_t i = 0; i < 1500; ++i) {
      if (i < n) {
        sqlite3_bind_int64(rs, static_cast<int>(i + 1), ids[base + i]);
      } else {
        sqlite3_bind_null(rs, static_cast<int>(i + 1));
      }
    }
    // The loop stops on an error as well as at the end of the rows; the count check after the
    // timing catches a shortfall.
    while (sqlite3_step(rs) == SQLITE_ROW) {
      entity::Photo p;
      // The text is copied because SQLite's pointer is valid only until the next step or reset. A
      // NULL column becomes an empty string.
      auto text = [&](int c) {
        const unsigned char* v = sqlite3_column_text(rs, c);
        return v ? std::string(reinterpret_cast<const char*>(v), sqlite3_column_bytes(rs, c)) : std::string();
      };
      int cols = sqlite3_column_count(rs);
      // Columns are matched by name since SELECT * follows the schema's order. Eight fields are
      // kept; the others are still fetched and dropped, so their reading cost counts.
      for (int c = 0; c < cols; ++c) {
        const char* name = sqlite3_column_name(rs, c);
        if (!std::strcmp(name, "id")) p.Id = sqlite3_column_int64(rs, c);
        else if (!std::strcmp(name, "file_path")) p.FilePath = text(c);
        else if (!std::strcmp(name, "file_dir")) p.FileDir = text(c);
        else if (!std::strcmp(name, "date_time")) p.DateTime = text(c);
        else if (!std::strcmp(name, "file_name")) p.FileName = text(c);
        else if (!std::strcmp(name, "uuid")) p.UUID = text(c);
        else if (!std::strcmp(name, "file_hash")) p.FileHash = text(c);
        else if (!std::strcmp(name, "file_size")) p.FileSize = sqlite3_column_int64(rs, c);
        else if (sqlite3_column_type(rs, c) == SQLITE_TEXT) (void)text(c);
        else (void)sqlite3_column_int64(rs, c);
      }
      back.push_back(std::move(p));
    }
    // A statement that has been stepped must be reset before its parameters can be bound again.
    sqlite3_reset(rs);
  }
  t.read = Seconds(Clock::now() - start);
  if (back.size() != ids.size()) {
    std::fprintf(stderr, "bare read %zu of %zu\n", back.size(), ids.size());
    std::exit(1);
  }
  // Statements are finalized first, since sqlite3_close refuses to close a connection that still
  // has some.
  sqlite3_finalize(ps);
  sqlite3_finalize(us);
  sqlite3_finalize(rs);
  sqlite3_close(db);
  return t;
}

// Photos are taken by value because the insert fills in their Id fields; the caller's records stay
// unchanged for later rounds, and the copy is made before the clock starts.
Times Ours(const std::string& path, std::vector<entity::Photo> photos) {
  auto opened = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
  if (!opened) std::exit(1);
  auto& db = **opened;
  // One connection, as on the bare side.
  db.SetMaxOpenConns(1);
  auto start = Clock::now();
  benchgen::InsertLibrary(db, photos);
  Times t;
  t.insert = Seconds(Clock::now() - start);
  std::vector<int64_t> ids;
  ids.reserve(photos.size());
  // Collecting the ids falls between the two timed spans and counts towards neither.
  for (const auto& p : photos) ids.push_back(p.Id);
  start = Clock::now();
  // Each fragment's rows are returned by the lambda and gathered into one result. The size 1500
  // equals the bare side's slice, so keep the two in step.
  auto back = dao::concurrencyQueryInWithoutError(
      [&](std::span<const int64_t> frag) {
        std::vector<entity::Photo> rows;
        hubdb::QueryRowsWithClient(db, rows, "SELECT * FROM photo WHERE id IN ?", frag);
        return rows;
      },
      ids, 1500);
  t.read = Seconds(Clock::now() - start);
  // The lambda passes on whatever rows it got, so a failed fragment shows up here as a short
  // count.
  if (back.size() != ids.size()) {
    std::fprintf(stderr, "read %zu of %zu\n", back.size(), ids.size());
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = static_cast<int>(benchkit::IntFlag(argc, argv, "photos", 100000));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 3));
  hublog::SetLevel(hublog::Level::Error);  // the scripts' progress lines are not figures
  std::string scripts = VESK_SQL_DIR "/photo";
  // The process id keeps the databases of simultaneous runs apart.
  std::string dir = (fs::temp_directory_path() / ("storage-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  std::vector<entity::Photo> src;
  src.reserve(photos);
  // Generated once, so both sides and all rounds write the same records.
  for (int i = 0; i < photos; ++i) src.push_back(MakePhoto(i));

  std::vector<double> bi, br, oi, orr;
  // The sides alternate within each round, so a gradual change in the machine's speed affects both
  // medians similarly.
  for (int r = 0; r < rounds; ++r) {
    Times b = Bare(FreshDatabase(dir, "bare" + std::to_string(r) + ".db", scripts), src);
    Times o = Ours(FreshDatabase(dir, "ours" + std::to_string(r) + ".db", scripts), src);
    bi.push_back(b.insert);
    br.push_back(b.read);
    oi.push_back(o.insert);
    orr.push_back(o.read);
  }
  std::printf("%d photos with their user photos, median of %d rounds\n", photos, rounds);
  // These are times, so a higher ratio favours ours: 0.7 s bare against 1.0 s ours gives 0.70, and
  // above 1 ours is faster.
  std::printf("insert  bare %.3f s  ours %.3f s  ratio bare/ours %.2f\n", Median(bi), Median(oi), Median(bi) / Median(oi));
  std::printf("read    bare %.3f s  ours %.3f s  ratio bare/ours %.2f\n", Median(br), Median(orr), Median(br) / Median(orr));
  fs::remove_all(dir);
  return 0;
}

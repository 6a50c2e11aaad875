// Library listings against the same statements through bare sqlite3 calls,
// in one run.
//
// One photo.db (the schema scripts, SpatiaLite loaded) holds 100,000 photos
// of one user in 200 folders, with 300 tags (every photo one, every third a
// second), 50 cities on half the photos, videos, GIFs, raw and live photos.
// Each operation first runs once through the store with the connection's
// trace on, which records the statement with its values written in
// (sqlite3_expanded_sql); the bare side prepares that text once on the
// store's own connection and steps it, copying every column of every row out
// as the store's scan does. The values are literals on the bare side, which
// can give the planner another plan than the bound parameters do. Both
// sides then run --rounds times; the medians are printed with the ratio
// ours/bare (aim: at most 1.5).
//
// Then the tag statistics against the statement they replaced (a correlated
// sub-select per tag), both through the store's connection with the user id
// bound: the two must give the same rows; their medians (the old one over
// --old-rounds, it takes seconds) are printed with the ratio old/new.
//
// Run:
//   ninja -C build listing_bench vesk_sql
//   build/bench/listing_bench [--photos=100000] [--rounds=15] [--old-rounds=3]

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "bench_kit.h"
#include "core/storage/dao/filters.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/tag.h"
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

constexpr int kFolders = 200;
constexpr int kTags = 300;
constexpr int kCities = 50;

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string Date(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "20%02d-%02d-%02d %02d:%02d:00", 10 + i % 14, 1 + i % 12, 1 + i % 28, i % 24,
                i % 60);
  return buf;
}

void Seed(hubdb::Db& db, int n) {
  static const char* kTypes[] = {"jpg", "heic", "png", "dng", "gif"};
  for (int base = 0; base < n; base += 5000) {
    int count = std::min(5000, n - base);
    std::vector<entity::Photo> photos(count);
    for (int k = 0; k < count; ++k) {
      int i = base + k;
      entity::Photo& p = photos[k];
      p.FileDir = "/vol1/1000/Photos/f" + std::to_string(i % kFolders);
      p.FileName = "IMG_" + std::to_string(i) + ".jpg";
      p.FilePath = p.FileDir + "/" + p.FileName;
      p.DateTime = Date(i);
      bool video = i % 10 == 0;
      p.Category = video ? "video" : "photo";
      p.FileType = video ? "mp4" : (i % 50 == 1 ? "gif" : (i % 40 == 3 ? "dng" : kTypes[i % 3]));
      if (i % 2 == 0) {
        p.City = "City" + std::to_string(i % kCities);
        p.CountryCode = "C" + std::to_string(i % 7);
      }
      p.UUID = "uuid-" + std::to_string(i);
      p.HasThumbnail = 1;
      p.FileSize = 1000000 + i;
      p.Model = "Camera " + std::to_string(i % 9);
    }
    auto tx = hubdb::Tx::Begin(db);
    hubdb::Client c(tx);
    if (!hubdb::InsertBatch(c, std::span<entity::Photo>(photos), 1500)) Die("photo insert failed");
    std::vector<entity::UserPhoto> ups(count);
    for (int k = 0; k < count; ++k) {
      int i = base + k;
      entity::UserPhoto& u = ups[k];
      u.PhotoId = photos[k].Id;
      u.UserId = 1;
      u.DateTime = photos[k].DateTime;
      u.Year = std::stoi(u.DateTime.substr(0, 4));
      u.Month = std::stoi(u.DateTime.substr(5, 2));
      u.Day = std::stoi(u.DateTime.substr(8, 2));
      u.IsLive = i % 20 == 5 ? 1 : 0;
      u.IsCollect = i % 7 == 0 ? 1 : 0;
      u.Source = "folder";
      u.CreatedAt = 1700000000000 + i;
    }
    if (!hubdb::InsertBatch(c, std::span<entity::UserPhoto>(ups), 1500)) Die("user photo insert failed");
    if (base == 0) {
      std::vector<entity::UserTag> tags(kTags);
      for (int t = 0; t < kTags; ++t) tags[t] = {.UserId = 1, .Name = "tag" + std::to_string(t)};
      if (!hubdb::InsertBatch(c, std::span<entity::UserTag>(tags), 1500)) Die("tag insert failed");
    }
    std::vector<entity::UserPhotoTag> links;
    for (int k = 0; k < count; ++k) {
      int i = base + k;
      links.push_back({.UserPhotoId = ups[k].Id, .TagId = 1 + i % kTags});
      if (i % 3 == 0) links.push_back({.UserPhotoId = ups[k].Id, .TagId = 1 + (i / 3 + 7) % kTags});
    }
    if (!hubdb::InsertBatch(c, std::span<entity::UserPhotoTag>(links), 1500)) Die("link insert failed");
    if (!tx->Commit()) Die("commit failed");
  }
  if (!hubdb::Client(db).ExecBatch("ANALYZE")) Die("analyze failed");
}

// The statements one call ran, with their values written in.
std::vector<std::string> Capture(hubdb::Db& db, const std::function<void()>& op) {
  std::vector<std::string> texts;
  auto trace = [&](bool on) {
    auto st = hubdb::Client(db).WithConn([&](hubdb::Conn& conn) -> hubmodel::Status {
      if (!on) {
        sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
        return {};
      }
      sqlite3_trace_v2(
          conn.raw(), SQLITE_TRACE_STMT,
          [](unsigned, void* out, void* stmt, void*) {
            char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
            static_cast<std::vector<std::string>*>(out)->emplace_back(text ? text : "");
            sqlite3_free(text);
            return 0;
          },
          &texts);
      return {};
    });
    if (!st) Die(st.error().Text());
  };
  trace(true);
  op();
  trace(false);
  return texts;
}

using Value = std::variant<std::monostate, int64_t, double, std::string>;

// Runs the statements bare, copying every column out; returns the rows.
size_t Bare(sqlite3* db, const std::vector<sqlite3_stmt*>& stmts) {
  size_t rows = 0;
  for (sqlite3_stmt* s : stmts) {
    std::vector<std::vector<Value>> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      int n = sqlite3_column_count(s);
      auto& row = out.emplace_back(n);
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_INTEGER: row[c] = static_cast<int64_t>(sqlite3_column_int64(s, c)); break;
          case SQLITE_FLOAT: row[c] = sqlite3_column_double(s, c); break;
          case SQLITE_NULL: break;
          default:
            row[c] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                 static_cast<size_t>(sqlite3_column_bytes(s, c)));
        }
      }
    }
    if (rc != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(s);
    rows += out.size();
  }
  return rows;
}

// The tag statistics as they were read before the grouped pass.
constexpr const char* kCorrelatedTagStatement =
    "select ut.id, ut.name, count(1) as item_count, "
    "(select up_inner.id from user_photo_tag upt_inner "
    "inner join user_photo up_inner on up_inner.id = upt_inner.user_photo_id "
    "inner join photo p_inner on p_inner.id = up_inner.photo_id "
    "where upt_inner.tag_id = ut.id order by up_inner.date_time desc limit 1) as first_user_photo_id "
    "from user_tag ut inner join user_photo_tag upt on upt.tag_id = ut.id "
    "inner join user_photo up on up.id = upt.user_photo_id inner join photo p on p.id = up.photo_id "
    "where ut.user_id = ? group by ut.id, ut.name order by item_count desc";

template <class F>
double TimeMs(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = static_cast<int>(benchkit::IntFlag(argc, argv, "photos", 100000));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 15));
  const int oldRounds = static_cast<int>(benchkit::IntFlag(argc, argv, "old-rounds", 3));
  hublog::SetLevel(hublog::Level::Error);
  std::string dir = (fs::temp_directory_path() / ("listing-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  std::string path = dir + "/photo.db";
  auto opened = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
  if (!opened) Die(opened.error().Text());
  hubdb::Db& db = **opened;
  datamigrator::DbUpgrade(db, VESK_SQL_DIR "/photo", 0);
  db.SetMaxOpenConns(1);
  db.SetMaxIdleConns(1);
  Seed(db, photos);
  dao::SetHandlesForTest(&db, nullptr);

  // The bare side runs on the store's own connection (the pool keeps its
  // single one), so both read through the same page cache.
  sqlite3* bare = nullptr;
  if (!hubdb::Client(db).WithConn([&](hubdb::Conn& conn) -> hubmodel::Status {
        bare = conn.raw();
        return {};
      })) {
    Die("no connection");
  }

  const auto& L = dao::UserPhotoDao;
  struct Op {
    const char* name;
    std::function<size_t()> run;  // returns the rows it got
  };
  std::vector<Op> ops = {
      {"ListByUserIdDatetime page at 0",
       [&] { return L.ListByUserIdDatetime(1, "0000", "9999", 0, 100).size(); }},
      {"ListByUserIdDatetime page at 50000",
       [&] { return L.ListByUserIdDatetime(1, "0000", "9999", 50000, 100).size(); }},
      {"StatTimelineByUserId", [&] { return L.StatTimelineByUserId(1).size(); }},
      {"StatCategoryByUserId", [&] { return L.StatCategoryByUserId(1)->size(); }},
      {"StatCityByUserIdOrderByCnt (all)", [&] { return L.StatCityByUserIdOrderByCnt(1, 0, -1).size(); }},
      {"StatTagByUserIdOrderByCnt (all)", [&] { return L.StatTagByUserIdOrderByCnt(1, 0, -1).size(); }},
      {"ListExistPhotoFolder", [&] { return dao::ListExistPhotoFolder(1).size(); }},
  };
  std::printf("%d photos of one user, %d folders, %d tags; median of %d rounds\n", photos, kFolders, kTags, rounds);
  std::printf("%-38s %8s %10s %10s %8s\n", "operation", "rows", "bare ms", "ours ms", "ours/bare");
  for (const Op& op : ops) {
    size_t rows = 0;
    auto texts = Capture(db, [&] { rows = op.run(); });
    std::vector<sqlite3_stmt*> stmts;
    for (const auto& t : texts) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(bare, t.c_str(), -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(bare));
      stmts.push_back(s);
    }
    std::vector<double> b, o;
    for (int r = 0; r < rounds; ++r) {
      b.push_back(TimeMs([&] { Bare(bare, stmts); }));
      o.push_back(TimeMs([&] { op.run(); }));
    }
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
    std::printf("%-38s %8zu %10.3f %10.3f %8.2f\n", op.name, rows, Median(b), Median(o), Median(o) / Median(b));
  }

  {
    auto fresh = [&] { return L.StatTagByUserIdOrderByCnt(1, 0, -1); };
    auto old = [&] {
      auto r = hubdb::QueryRows<bo::UserTagStat>(hubdb::Client(db), kCorrelatedTagStatement, 1);
      if (!r) Die(r.error().Text());
      return std::move(*r);
    };
    const auto want = old();
    if (fresh() != want) Die("StatTagByUserIdOrderByCnt: the grouped pass and the correlated statement differ");
    // CPU time of this thread too (SQLite runs on it): on a shared machine
    // it grows less with the load than the wall time does.
    auto cpuMs = [] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    std::vector<double> n, c, nCpu, cCpu;
    for (int r = 0; r < rounds; ++r) {
      const double cpu = cpuMs();
      n.push_back(TimeMs(fresh));
      nCpu.push_back(cpuMs() - cpu);
    }
    for (int r = 0; r < oldRounds; ++r) {
      const double cpu = cpuMs();
      c.push_back(TimeMs(old));
      cCpu.push_back(cpuMs() - cpu);
    }
    std::printf("\ntag statistics, %zu rows (equal to the old statement's):\n", want.size());
    std::printf("  grouped pass:          %10.3f ms, CPU %10.3f ms (median of %d)\n", Median(n), Median(nCpu), rounds);
    std::printf("  correlated statement:  %10.3f ms, CPU %10.3f ms (median of %d)\n", Median(c), Median(cCpu),
                oldRounds);
    std::printf("  old/new: %.1f, CPU %.1f\n", Median(c) / Median(n), Median(cCpu) / Median(nCpu));
  }
  dao::SetHandlesForTest(nullptr, nullptr);
  opened->reset();
  fs::remove_all(dir);
  return 0;
}

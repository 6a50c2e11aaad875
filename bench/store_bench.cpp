// The user-photo and map stores against the same statements through bare
// sqlite3 calls, in one run, on one generated library (the generator of
// storage_bench: --photos photos of one user, 30% geotagged, half of those
// around one city).
//
// Cases:
//   detail  UserPhotoDao.ListDetailByUserPhotoIds of 1,500 random ids
//   page    mapDao.PhotoList, a page of 100 rows at offset 200 in the city box
//   world   mapDao.ListAggregatedPhotos, the whole world, grid 10 degrees
//   city    mapDao.ListAggregatedPhotos, the city box, grid 0.01 degrees
// The store's own statement text is caught as the connection prepares it;
// the bare side prepares that text on its own connection to the same file
// once, then binds, steps and copies every column into the same record by
// hand. The sides alternate, --rounds runs each; the medians are printed
// with the ratio ours/bare (aim: at most 1.5).
//
// Run (Release):
//   BUILD_TYPE=Release BUILD_DIR=build-release scripts/build store_bench vesk_sql
//   build-release/bench/store_bench [--photos=100000] [--rounds=15]

#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "core/model/bo/map.h"
#include "core/model/bo/user_photo.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/map_view.h"
#include "core/storage/dao/user_photo.h"
#include "hublog/log.h"
#include "library_gen.h"

namespace {

using namespace benchgen;
using benchkit::Median;

std::vector<bo::MapUserPhoto> BarePage(sqlite3_stmt* s, const dao::MapBox& box) {
  int k = 1;
  sqlite3_bind_int64(s, k++, 1);
  for (double v : {box.West, box.South, box.East, box.North}) sqlite3_bind_double(s, k++, v);
  static const std::string start = "2000", end = "3000";
  BindText(s, k++, start);
  BindText(s, k++, end);
  sqlite3_bind_int64(s, k++, 100);
  sqlite3_bind_int64(s, k++, 200);
  std::vector<bo::MapUserPhoto> out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    bo::MapUserPhoto& m = out.emplace_back();
    int c = 0;
    m.Id = sqlite3_column_int64(s, c++);
    m.PhotoUUID = Text(s, c++);
    m.Lon = sqlite3_column_double(s, c++);
    m.Lat = sqlite3_column_double(s, c++);
    m.FileName = Text(s, c++);
    m.FileSize = Text(s, c++);
    m.Category = Text(s, c++);
    m.DateTime = Text(s, c++);
    m.FileType = Text(s, c++);
    m.Width = sqlite3_column_int64(s, c++);
    m.Height = sqlite3_column_int64(s, c++);
    m.FilePath = Text(s, c++);
    m.PhotoAngle = sqlite3_column_int64(s, c++);
    m.MediaDuration = sqlite3_column_int64(s, c++);
    m.IsCollect = sqlite3_column_int64(s, c++);
    m.IsLive = sqlite3_column_int64(s, c++);
  }
  sqlite3_reset(s);
  return out;
}

std::vector<bo::MapItem> BareCells(sqlite3_stmt* s, const dao::MapBox& box, double grid) {
  int k = 1;
  auto bind_box = [&] {
    sqlite3_bind_int64(s, k++, 1);
    for (double v : {box.West, box.South, box.East, box.North}) sqlite3_bind_double(s, k++, v);
  };
  for (int i = 0; i < 2; ++i) sqlite3_bind_double(s, k++, grid);
  bind_box();
  for (int i = 0; i < 4; ++i) sqlite3_bind_double(s, k++, grid);
  bind_box();
  std::vector<bo::MapItem> out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    bo::MapItem& m = out.emplace_back();
    int c = 0;
    m.Id = sqlite3_column_int64(s, c++);
    m.PhotoId = sqlite3_column_int64(s, c++);
    m.PhotoUUID = Text(s, c++);
    m.Category = Text(s, c++);
    (void)Text(s, c++);  // file_type: no field
    m.DateTime = Text(s, c++);
    m.Count = sqlite3_column_int64(s, c++);
    m.West = sqlite3_column_double(s, c++);
    m.South = sqlite3_column_double(s, c++);
    m.East = sqlite3_column_double(s, c++);
    m.North = sqlite3_column_double(s, c++);
    m.AvgLat = sqlite3_column_double(s, c++);
    m.AvgLon = sqlite3_column_double(s, c++);
  }
  sqlite3_reset(s);
  return out;
}

struct Case {
  const char* name;
  std::function<size_t()> ours;
  std::function<size_t()> bare;
};

double Time(const std::function<size_t()>& f, size_t& rows) {
  auto start = Clock::now();
  rows = f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = static_cast<int>(benchkit::IntFlag(argc, argv, "photos", 100000));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 15));
  hublog::SetLevel(hublog::Level::Error);
  std::string dir = (fs::temp_directory_path() / ("store-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  std::string path = FreshDatabase(dir, "photo.db", VESK_SQL_DIR "/photo");

  auto opened = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
  if (!opened) return 1;
  hubdb::Db& db = **opened;
  db.SetMaxOpenConns(1);
  std::vector<entity::Photo> src;
  src.reserve(photos);
  for (int i = 0; i < photos; ++i) {
    src.push_back(MakePhoto(i));
    Geotag(src.back(), i);
  }
  InsertLibrary(db, src);
  SetMapPoints(db);
  dao::SetHandlesForTest(&db, nullptr);

  std::mt19937 rng(1);
  std::vector<int64_t> ids(1500);
  std::uniform_int_distribution<int64_t> pick(1, photos);
  for (auto& id : ids) id = pick(rng);
  const dao::MapBox world{false, -180, -90, 180, 90};
  const dao::MapBox city{false, kCityLon - 0.1, kCityLat - 0.1, kCityLon + 0.1, kCityLat + 0.1};

  BareConn bare(path);
  sqlite3_stmt* detail = bare.Prepare(CaughtStatement(db, [&] { dao::UserPhotoDao.ListDetailByUserPhotoIds(ids); }));
  sqlite3_stmt* page =
      bare.Prepare(CaughtStatement(db, [&] { (void)dao::mapDao.PhotoList(1, "2000", "3000", 100, 200, city, {}); }));
  sqlite3_stmt* cells = bare.Prepare(CaughtStatement(db, [&] { (void)dao::mapDao.ListAggregatedPhotos(1, world, 10); }));

  std::vector<Case> cases = {
      {"detail 1500 ids", [&] { return dao::UserPhotoDao.ListDetailByUserPhotoIds(ids).size(); },
       [&] { return BareDetail(detail, ids).size(); }},
      {"map page 100 at 200", [&] { return dao::mapDao.PhotoList(1, "2000", "3000", 100, 200, city, {})->size(); },
       [&] { return BarePage(page, city).size(); }},
      {"clusters world /10", [&] { return dao::mapDao.ListAggregatedPhotos(1, world, 10)->size(); },
       [&] { return BareCells(cells, world, 10).size(); }},
      {"clusters city /0.01", [&] { return dao::mapDao.ListAggregatedPhotos(1, city, 0.01)->size(); },
       [&] { return BareCells(cells, city, 0.01).size(); }},
  };
  std::printf("%d photos of one user, 30%% geotagged; median of %d rounds\n", photos, rounds);
  for (const auto& c : cases) {
    std::vector<double> ours, base;
    size_t ours_rows = 0, bare_rows = 0;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(Time(c.ours, ours_rows));
      base.push_back(Time(c.bare, bare_rows));
    }
    if (ours_rows != bare_rows) {
      std::fprintf(stderr, "%s: %zu rows against %zu bare\n", c.name, ours_rows, bare_rows);
      return 1;
    }
    std::printf("%-22s rows %6zu  bare %9.3f ms  ours %9.3f ms  ratio ours/bare %.2f\n", c.name, ours_rows,
                Median(base), Median(ours), Median(ours) / Median(base));
  }
  for (sqlite3_stmt* s : {detail, page, cells}) sqlite3_finalize(s);
  dao::SetHandlesForTest(nullptr, nullptr);
  fs::remove_all(dir);
  return 0;
}

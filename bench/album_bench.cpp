// Album and folder store reads against the same statements through bare
// sqlite3 calls, in one run.
//
// One photo.db (the schema scripts, SpatiaLite loaded) holds N photos of
// one user (dates over ten years), 500 albums of 200 members each and 200
// library folders with three covers each. Measured, each as the median of
// --rounds rounds of up to --reps calls:
//   stat page      UserAlbumDao.StatByUserIdSource, 50 albums by date
//   stat 100 ids   UserAlbumDao.StatByAlbumIds of 100 albums, by date
//   member page    AlbumUserPhotoDao.ListByAlbumId, 100 members by date
//   exclude page   AlbumUserPhotoDao.ListUserPhotoByUserIdExcludeAlbumIdDatetime, 100
//   covers         FolderCoverDao.ListFolderCover of the 200 folder paths
// "bare" prepares the very text the store ran (caught with sqlite3_trace_v2
// on the store's connection), binds the same values on its own connection
// and copies every column of every row out (integers as such, texts into
// strings), as the store's row scan must. Printed: both times per call and
// the ratio ours/bare (aim: at most 1.5); then the query plans, which must
// name the membership indexes.
//
// Run:
//   ninja -C build album_bench vesk_sql
//   build/bench/album_bench [--photos=100000] [--rounds=5] [--reps=200]

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "bench_kit.h"
#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/folder_cover.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/user_album.h"
#include "core/storage/entity/album.h"
#include "core/storage/entity/folder.h"
#include "core/storage/entity/photo.h"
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

constexpr int kAlbums = 500;
// With 500 albums this makes 100000 membership rows. An album must hold at least 100 members for
// the member page to fill its limit.
constexpr int kMembers = 200;
constexpr int kFolders = 200;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Accepts any result type that tests as true on success and offers error().Text(), so opening,
// inserting, committing and WithConn share one check.
template <class R>
void Must(const R& r) {
  if (!r) Die(r.error().Text());
}

// Every field is zero-padded, so text order is time order, which the date range in main depends
// on. Days stop at 28 to exist in every month. Date(4000) is "2015:05:25 16:40:06". The sequence
// repeats after 25200 values, so larger photo counts contain equal dates.
std::string Date(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", 2015 + i % 10, 1 + i % 12, 1 + i % 28, i % 24,
                i % 60, (i / 60) % 60);
  return buf;
}

void Seed(hubdb::Db& db, int photos) {
  auto tx = hubdb::Tx::Begin(db);
  hubdb::Client c(tx);
  std::vector<entity::Photo> ps(photos);
  for (int i = 0; i < photos; ++i) {
    auto& p = ps[i];
    p.FileDir = "/vol1/1000/Photos/f" + std::to_string(i % kFolders);
    p.FilePath = p.FileDir + "/IMG_" + std::to_string(i) + ".jpg";
    p.FileName = "IMG_" + std::to_string(i) + ".jpg";
    p.DateTime = Date(i);
    // Every tenth photo is a video. The year in Date also comes from i % 10, so all videos are
    // dated 2015 and lie before the range that main uses for the exclude page.
    p.Category = i % 10 ? "photo" : "video";
    p.FileType = "jpg";
    p.UUID = "uuid-" + std::to_string(i);
    p.Width = 4032;
    p.Height = 3024;
  }
  Must(hubdb::InsertBatch(c, std::span<entity::Photo>(ps), 1500));
  std::vector<entity::UserPhoto> ups(photos);
  for (int i = 0; i < photos; ++i) {
    // The ids come from the preceding InsertBatch, which has to fill them in; albums and members
    // below rely on the same behaviour. This fixes the order of the inserts.
    ups[i].PhotoId = ps[i].Id;
    ups[i].UserId = 1;
    ups[i].DateTime = ps[i].DateTime;
    ups[i].Source = "folder";
    ups[i].CreatedAt = 1700000000000 + i;
  }
  Must(hubdb::InsertBatch(c, std::span<entity::UserPhoto>(ups), 1500));
  std::vector<entity::UserAlbum> albums(kAlbums);
  for (int a = 0; a < kAlbums; ++a) {
    albums[a].UserId = 1;
    albums[a].Name = "album " + std::to_string(a);
    albums[a].NamePinyin = albums[a].Name;
    albums[a].Source = "user";
    albums[a].ModTime = a;
  }
  Must(hubdb::InsertBatch(c, std::span<entity::UserAlbum>(albums), 500));
  // A fixed seed gives the same memberships in every run with the same photo count. The engine is
  // used directly with %, since its sequence is set by the standard while that of the library
  // distributions is not. Picks may repeat within an album.
  std::mt19937 rng(7);
  std::vector<entity::AlbumUserPhoto> members;
  members.reserve(kAlbums * kMembers);
  for (const auto& a : albums) {
    for (int m = 0; m < kMembers; ++m) {
      members.push_back({.AlbumId = a.Id,
                         .UserPhotoId = ups[rng() % ups.size()].Id,
                         .Source = "self",
                         .CreatedAt = 1700000000000 + m,
                         .UpdatedAt = 1700000000000 + m});
    }
  }
  Must(hubdb::InsertBatch(c, std::span<entity::AlbumUserPhoto>(members), 1500));
  std::vector<entity::UserFolder> folders(kFolders);
  std::vector<entity::FolderCover> covers;
  for (int f = 0; f < kFolders; ++f) {
    folders[f].UserId = 1;
    folders[f].FolderPath = "/vol1/1000/Photos/f" + std::to_string(f);
    for (int k = 0; k < 3; ++k) {
      entity::FolderCover cover;
      cover.FolderPath = folders[f].FolderPath;
      // Spreads the covers seven user photos apart: folder 2, cover 1 gives (2 * 3 + 1) * 7 = 49.
      // The remainder only matters with fewer than 4194 photos. The chosen photo need not lie in
      // the folder it covers.
      cover.UserPhotoId = ups[(f * 3 + k) * 7 % ups.size()].Id;
      covers.push_back(cover);
    }
  }
  Must(hubdb::InsertBatch(c, std::span<entity::UserFolder>(folders), 500));
  Must(hubdb::InsertBatch(c, std::span<entity::FolderCover>(covers), 1500));
  Must(tx->Commit());
  // Stores table statistics in the database file for the query planner. It runs after the commit
  // and before the bare connection is opened, so that connection plans with the same figures.
  Must(hubdb::Client(db).ExecBatch("ANALYZE"));
}

// One bare measurement: the statement text and how to bind it.
using Bind = std::variant<int64_t, std::string>;

// Owns neither pointer: main opens the connection, prepares the statement and finalizes it.
// `binds` holds the values in placeholder order.
struct Bare {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::vector<Bind> binds;

  size_t Run() {
    for (size_t i = 0; i < binds.size(); ++i) {
      if (const auto* v = std::get_if<int64_t>(&binds[i])) {
        // SQLite numbers parameters from 1, hence i + 1.
        sqlite3_bind_int64(stmt, static_cast<int>(i + 1), *v);
      } else {
        const auto& s = std::get<std::string>(binds[i]);
        // SQLITE_STATIC means SQLite keeps the pointer and makes no copy. The strings live in
        // `binds`, which must not change while the statement is being stepped.
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
      }
    }
    struct Cell {
      int64_t i = 0;
      std::string s;
    };
    std::vector<std::vector<Cell>> rows;
    int cols = sqlite3_column_count(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto& row = rows.emplace_back(cols);
      for (int c = 0; c < cols; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
          row[c].s.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)), sqlite3_column_bytes(stmt, c));
        } else {
          // Whatever is not text is read as an integer, so a NULL becomes 0 and a real loses its
          // fraction.
          row[c].i = sqlite3_column_int64(stmt, c);
        }
      }
    }
    // Rewinds the statement so the next Run can step it from the start, and ends the read it held
    // open.
    sqlite3_reset(stmt);
    return rows.size();
  }
};

// For SQLITE_TRACE_STMT the third argument is the prepared statement. sqlite3_sql returns its text
// with the placeholders still in it, which is what lets main prepare it again and bind its own
// values.
int Collect(unsigned, void* ctx, void* stmt, void*) {
  if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
  }
  return 0;
}

// The statement texts `fn` runs on the store's connection.
std::vector<std::string> Trace(hubdb::Db& db, const std::function<void()>& fn) {
  std::vector<std::string> seen;
  auto set = [&](bool on) {
    // The hook belongs to a single connection. main limits the pool to one, so the connection
    // hooked here is the one the store call uses. It must be removed before Trace returns, because
    // it points at the local `seen`.
    Must(hubdb::Client(db).WithConn([&](hubdb::Conn& c) -> hubmodel::Status {
      sqlite3_trace_v2(c.raw(), on ? SQLITE_TRACE_STMT : 0, on ? &Collect : nullptr, on ? &seen : nullptr);
      return {};
    }));
  };
  set(true);
  fn();
  set(false);
  return seen;
}

// Microseconds per call: `reps` calls, or fewer (at least 3) once a round
// has taken half a second, so the whole-table statistics stay affordable.
double PerCall(int reps, const std::function<size_t()>& fn, size_t& rows) {
  // The clock is read only between calls. At 10 ms a call, a round ends after about 50 calls; at
  // 300 ms it ends after 3. Dividing by the calls actually made keeps both comparable. `rows`
  // keeps the count of the last call.
  auto start = Clock::now();
  int n = 0;
  while (n < reps && (n < 3 || Clock::now() - start < std::chrono::milliseconds(500))) {
    rows = fn();
    ++n;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// EXPLAIN QUERY PLAN does not run the statement, so its parameters can stay unbound. Column 3
// holds the readable detail of each step. The plans are printed for a reader; the program does not
// test them for index names.
std::string Plan(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  std::string out;
  while (sqlite3_step(s) == SQLITE_ROW) out += std::string("    ") + reinterpret_cast<const char*>(sqlite3_column_text(s, 3)) + "\n";
  sqlite3_finalize(s);
  return out;
}

// `binds` must follow the placeholders in the SQL that the store builds, not the arguments of the
// call in `ours`. A change to that SQL has to be repeated here.
struct Case {
  const char* name;
  std::function<size_t()> ours;
  std::vector<Bind> binds;
};

}  // namespace

int main(int argc, char** argv) {
  const int photos = static_cast<int>(benchkit::IntFlag(argc, argv, "photos", 100000));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 5));
  const int reps = static_cast<int>(benchkit::IntFlag(argc, argv, "reps", 200));
  hublog::SetLevel(hublog::Level::Error);
  std::string dir = (fs::temp_directory_path() / ("album-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  std::string path = dir + "/photo.db";
  auto opened = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
  Must(opened);
  hubdb::Db& db = **opened;
  datamigrator::DbUpgrade(db, VESK_SQL_DIR "/photo", 0);
  db.SetMaxOpenConns(1);
  db.SetMaxIdleConns(1);
  dao::SetHandlesForTest(&db, nullptr);
  Seed(db, photos);

  std::vector<int64_t> albumIds;
  hubdb::QueryRowsWithClient(db, albumIds, "SELECT id FROM user_album ORDER BY id");
  // Needs at least 100 albums, so kAlbums must not drop below that.
  std::vector<int64_t> hundred(albumIds.begin(), albumIds.begin() + 100);
  int64_t album = albumIds[albumIds.size() / 2];
  std::vector<std::string> paths;
  hubdb::QueryRowsWithClient(db, paths, "SELECT folder_path FROM user_folder ORDER BY id");
  // Month and day 00 sort before any real date of the year, so as text the range covers exactly
  // 2016 to 2021, six of the ten seeded years, whether or not the bounds are inclusive.
  const std::string from = "2016:00:00 00:00:00", to = "2022:00:00 00:00:00";

  // The hundred ids come first, then the 0 and 100 that the call passes last.
  std::vector<Bind> hundredBinds(hundred.begin(), hundred.end());
  hundredBinds.push_back(int64_t{0});
  hundredBinds.push_back(int64_t{100});
  std::vector<Bind> pathBinds(paths.begin(), paths.end());
  std::vector<Case> cases = {
      {"stat page",
       [] { return dao::UserAlbumDao.StatByUserIdSource(1, "user", "date_time", "desc", 0, 50).size(); },
       {int64_t{1}, std::string("user"), int64_t{2}, int64_t{0}, int64_t{50}}},
      {"stat 100 ids", [&] { return dao::UserAlbumDao.StatByAlbumIds(hundred, "date_time", "asc", 0, 100).size(); },
       hundredBinds},
      {"member page", [&] { return dao::AlbumUserPhotoDao.ListByAlbumId(album, "date_time", "desc", 0, 100).size(); },
       {album, int64_t{0}, int64_t{100}}},
      {"exclude page",
       [&] {
         // The call takes the user before the album, while the values listed below start with the
         // album, as the statement's placeholders do.
         return dao::AlbumUserPhotoDao.ListUserPhotoByUserIdExcludeAlbumIdDatetime(1, album, from, to, 0, 100).size();
       },
       {album, int64_t{1}, from, to, int64_t{0}, int64_t{100}}},
      {"covers", [&] { return dao::FolderCoverDao.ListFolderCover(paths).rows.size(); }, pathBinds},
  };

  // Opened after seeding, so it sees the committed rows. It does not load mod_spatialite, so the
  // traced statements must do without its functions.
  sqlite3* bare = nullptr;
  if (sqlite3_open_v2(path.c_str(), &bare, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Die("open");
  std::printf("%d photos, %d albums of %d members, %d folders; per call, median of %d rounds of %d\n", photos,
              kAlbums, kMembers, kFolders, rounds, reps);
  std::string plans;
  for (auto& c : cases) {
    auto texts = Trace(db, [&] { c.ours(); });
    // The bare side replays a single text, so a store call that ran several statements could not
    // be compared fairly.
    if (texts.size() != 1) Die(std::string(c.name) + ": expected one statement");
    Bare b{bare, nullptr, c.binds};
    if (sqlite3_prepare_v2(bare, texts[0].c_str(), -1, &b.stmt, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(bare));
    std::vector<double> ours, raw;
    size_t oursRows = 0, bareRows = 0;
    for (int r = 0; r < rounds; ++r) {
      // The two sides alternate within each round, so a slow spell of the machine tends to hit
      // both. The bare statement was prepared once, outside the timing.
      raw.push_back(PerCall(reps, [&] { return b.Run(); }, bareRows));
      ours.push_back(PerCall(reps, c.ours, oursRows));
    }
    if (oursRows != bareRows) Die(std::string(c.name) + ": row counts differ");
    std::printf("%-13s rows %4zu  bare %9.1f us  ours %9.1f us  ratio ours/bare %.2f\n", c.name, oursRows,
                Median(raw), Median(ours), Median(ours) / Median(raw));
    plans += std::string("  ") + c.name + ":\n" + Plan(bare, texts[0]);
    // Must come before sqlite3_close, which refuses to close a connection that still has
    // statements.
    sqlite3_finalize(b.stmt);
  }
  std::printf("query plans:\n%s", plans.c_str());
  sqlite3_close(bare);
  dao::SetHandlesForTest(nullptr, nullptr);
  fs::remove_all(dir);
  return 0;
}

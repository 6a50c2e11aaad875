// A moved library folder against the same statements through bare sqlite3,
// in one run, each side on its own copy of one generated photo.db (the real
// schema): --photos rows at or below /vol1/1000/Trip (a fifth of them in ten
// sub-folders), 10,000 more in the sibling /vol1/1000/Trips that must stay,
// one user photo of user 1 on each row.
//
// Cases:
//   rewrite  dao::PhotoDao.UpdateByFileDir, the photo rewrite RenameDir runs
//            (RenameDir itself starts a folder scan, which is not measured
//            here); rounds move the folder to /vol1/1000/Trip 2024 and back
//   hashes   service::DeviceBackupService::ListByHashList of --hashes hashes
//            (four in five held by the user), queries of 1000 hashes
// The store's own statement text is caught as its connection prepares it;
// the bare side prepares that text once on its connection and binds, steps
// and resets it (for the hashes, once per chunk of 1000, copying every
// returned text). Both run in this one thread, one call at a time, the sides
// alternating; --rounds of each. The medians are printed as rates with the
// ratio ours/bare (aim: at least 0.8).
//
// Run:
//   ninja -C build folder_move_bench vesk_sql
//   build/bench/folder_move_bench [--photos=100000] [--hashes=10000] [--rounds=9]

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench_kit.h"
#include "core/service/device_service.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/photo.h"
#include "hubdb/common.h"
#include "hublog/log.h"
#include "library_gen.h"

namespace {

using namespace benchgen;
using benchkit::Median;

constexpr const char* kFolder = "/vol1/1000/Trip";
constexpr const char* kMoved = "/vol1/1000/Trip 2024";
constexpr const char* kSibling = "/vol1/1000/Trips";
constexpr int kSiblingRows = 10000;
constexpr size_t kChunk = 1000;

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The library at `path`, written through the mapper, then checkpointed so
// that the file alone holds it.
void Generate(const std::string& path, int photos) {
  auto opened = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
  if (!opened) Fail(opened.error().Text());
  hubdb::Db& db = **opened;
  db.SetMaxOpenConns(1);
  std::vector<entity::Photo> rows;
  rows.reserve(photos + kSiblingRows);
  for (int i = 0; i < photos + kSiblingRows; ++i) {
    entity::Photo p = MakePhoto(i);
    if (i >= photos) {
      p.FileDir = kSibling;
    } else if (i % 5 == 0) {
      p.FileDir = std::string(kFolder) + "/day" + std::to_string(i / 5 % 10);
    } else {
      p.FileDir = kFolder;
    }
    p.FilePath = p.FileDir + "/" + p.FileName;
    rows.push_back(std::move(p));
  }
  InsertLibrary(db, rows);
  if (auto r = hubdb::Client(db).ExecBatch("PRAGMA wal_checkpoint(TRUNCATE)"); !r) Fail(r.error().Text());
}

int64_t Count(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), db);
  Check(sqlite3_step(s), db);
  const int64_t n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return n;
}

// Rows at or below `dir`, and rows of the sibling folder, of the file.
std::pair<int64_t, int64_t> Placed(const std::string& path, const std::string& dir) {
  BareConn c(path);
  return {Count(c.db, "SELECT count(*) FROM photo WHERE file_path GLOB '" + dir + "/*'"),
          Count(c.db, std::string("SELECT count(*) FROM photo WHERE file_dir = '") + kSibling + "'")};
}

// The rewrite statement as UpdateByFileDir binds it: new, old, new, old, the
// GLOB pattern of the rows below (no GLOB characters in these paths), old.
int64_t BareRewrite(sqlite3* db, sqlite3_stmt* s, const std::string& from, const std::string& to) {
  const std::string below = from + "/*";
  int k = 1;
  for (const std::string* v : {&to, &from, &to, &from, &below, &from}) BindText(s, k++, *v);
  Check(sqlite3_step(s), db);
  sqlite3_reset(s);
  return sqlite3_changes64(db);
}

std::vector<std::string> BareHashes(sqlite3* db, sqlite3_stmt* s, std::span<const std::string> hashes) {
  std::vector<std::string> out;
  for (size_t at = 0; at < hashes.size(); at += kChunk) {
    sqlite3_bind_int64(s, 1, 1);
    for (size_t i = 0; i < kChunk; ++i) BindText(s, static_cast<int>(i + 2), hashes[at + i]);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(Text(s, 0));
    Check(rc, db);
    sqlite3_reset(s);
  }
  return out;
}

double Millis(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Print(const char* name, const char* unit, double items, const std::vector<double>& ours,
           const std::vector<double>& bare) {
  const double o = Median(ours), b = Median(bare);
  std::printf("%-8s bare %9.2f ms %12.0f %s/s   ours %9.2f ms %12.0f %s/s   ratio ours/bare %.2f\n", name, b,
              items / b * 1000, unit, o, items / o * 1000, unit, b / o);
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = static_cast<int>(benchkit::IntFlag(argc, argv, "photos", 100000));
  const long hashCount = benchkit::IntFlag(argc, argv, "hashes", 10000);
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 9));
  if (photos < 1 || rounds < 1 || hashCount < 1 || hashCount % kChunk != 0) {
    std::fprintf(stderr, "--photos and --rounds above 0, --hashes a multiple of %zu\n", kChunk);
    return 2;
  }
  hublog::SetLevel(hublog::Level::Error);
  const std::string dir = (fs::temp_directory_path() / ("folder-move-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  const std::string gen = FreshDatabase(dir, "gen.db", VESK_SQL_DIR "/photo");
  Generate(gen, photos);
  if (fs::exists(gen + "-wal") && fs::file_size(gen + "-wal") > 0) Fail("the write-ahead log was not emptied");
  const std::string oursPath = dir + "/ours.db", barePath = dir + "/bare.db";
  fs::copy_file(gen, oursPath);
  fs::copy_file(gen, barePath);

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, photos + kSiblingRows - 1);
  std::vector<std::string> hashes(static_cast<size_t>(hashCount));
  for (size_t i = 0; i < hashes.size(); ++i) {
    hashes[i] = i % 5 == 4 ? "absent" + std::to_string(i) : "hash" + std::to_string(pick(rng));
  }

  std::vector<double> oursRewrite, bareRewrite, oursHashes, bareHashes;
  size_t oursFound = 0, bareFound = 0;
  {
    auto opened = hubdb::OpenSqlite("photo", oursPath, {"mod_spatialite"});
    if (!opened) Fail(opened.error().Text());
    hubdb::Db& db = **opened;
    db.SetMaxOpenConns(1);
    dao::SetHandlesForTest(&db, nullptr);
    BareConn bare(barePath);
    sqlite3_stmt* rewrite = bare.Prepare(CaughtStatement(db, [] {
      if (!dao::PhotoDao.UpdateByFileDir("/vol1/1000/none", "/vol1/1000/none2")) Fail("UpdateByFileDir failed");
    }));
    std::span<const std::string> firstChunk(hashes.data(), kChunk);
    sqlite3_stmt* lookup = bare.Prepare(
        CaughtStatement(db, [&] { (void)service::DeviceBackupService::ListByHashList(1, 1000, firstChunk); }));
    if (sqlite3_bind_parameter_count(lookup) != static_cast<int>(kChunk + 1)) Fail("unexpected lookup statement");

    for (int r = 0; r < rounds; ++r) {
      const std::string from = r % 2 ? kMoved : kFolder, to = r % 2 ? kFolder : kMoved;
      oursRewrite.push_back(Millis([&] {
        if (auto st = dao::PhotoDao.UpdateByFileDir(from, to); !st) Fail(st.error().Text());
      }));
      int64_t changed = 0;
      bareRewrite.push_back(Millis([&] { changed = BareRewrite(bare.db, rewrite, from, to); }));
      if (changed != photos) Fail("bare rewrite changed " + std::to_string(changed) + " rows");
    }
    // One untimed pass each first: both start from warm pages.
    for (int r = -1; r < rounds; ++r) {
      double o = Millis([&] {
        auto found = service::DeviceBackupService::ListByHashList(1, 1000, hashes);
        if (!found) Fail(found.error().Text());
        oursFound = found->size();
      });
      double b = Millis([&] { bareFound = BareHashes(bare.db, lookup, hashes).size(); });
      if (r < 0) continue;
      oursHashes.push_back(o);
      bareHashes.push_back(b);
    }
    sqlite3_finalize(rewrite);
    sqlite3_finalize(lookup);
    dao::SetHandlesForTest(nullptr, nullptr);
  }

  const std::string last = rounds % 2 ? kMoved : kFolder;
  const auto oursPlaced = Placed(oursPath, last), barePlaced = Placed(barePath, last);
  if (oursPlaced != barePlaced || oursPlaced.first != photos || oursPlaced.second != kSiblingRows) {
    Fail("the copies differ after the rewrites: ours " + std::to_string(oursPlaced.first) + "/" +
         std::to_string(oursPlaced.second) + ", bare " + std::to_string(barePlaced.first) + "/" +
         std::to_string(barePlaced.second));
  }
  if (oursFound != bareFound) {
    Fail("hashes found: ours " + std::to_string(oursFound) + ", bare " + std::to_string(bareFound));
  }

  std::printf("%d photo rows in one folder (+%d in a sibling), one user; one thread; median of %d rounds\n", photos,
              kSiblingRows, rounds);
  Print("rewrite", "rows", photos, oursRewrite, bareRewrite);
  std::printf("%-8s %ld hashes, %zu found, queries of %zu\n", "", hashCount, oursFound, kChunk);
  Print("hashes", "hashes", static_cast<double>(hashCount), oursHashes, bareHashes);
  fs::remove_all(dir);
  return 0;
}

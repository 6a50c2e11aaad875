// The version-3 position walk (FixService::FixAllPhotoGPSAndGeoLocation up
// to the store of version 3) over --files generated JPEGs with GPS, beside
// one plain `exiftool` batch reading the same tags of the same files, in one
// run.
//
// The files: a few pictures drawn by vips and tagged by exiftool (datum
// "WGS-84", "GCJ-02", none with Make "OnePlus"), copied under distinct names.
// photo.db comes from the schema scripts with one photo row and one user
// photo per file; queue.db is a file, as in the service. Each round:
//   batch  `exiftool -j -q <the tags the walk asks for> -@ <list of files>`:
//          one process, every file, the JSON read back whole;
//   walk   the real walk on one pool worker: positions read through the
//          ExifTool pool (warm: its process started before timing), sixteen
//          files per request, the next sixteen while each photo of these
//          has its row updated and its queue item pushed, one after another;
//          the rows are set back and the queue emptied before each round.
// Also the walk's reads alone (the same reads, no database work), which
// tells the reads from the stores. Prints the medians of --rounds rounds and
// the ratio batch/walk as throughput ours/baseline (aim: at least 0.8).
// --dir chooses where files and databases go.
//
// Run:
//   scripts/build -j3 fix_gps_bench
//   build/bench/fix_gps_bench [--files=20000] [--rounds=3] [--dir=/tmp]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "tagged_jpegs.h"
#include "core/mq/events/events.h"
#include "core/service/file_event_service.h"
#include "core/service/fix_service.h"
#include "core/service/repeat_photo_service.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/version.h"
#include "core/storage/entity/photo.h"
#include "core/storage/entity/user_photo.h"
#include "core/util/exif/exif.h"
#include "core/util/exif/pool.h"
#include "datamigrator/datamigrator.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubdb/mapper.h"
#include "hublog/log.h"
#include "hubutils/pool/worker_pool.h"
#include "hubutils/process/child.h"

namespace {

namespace fs = std::filesystem;
namespace proc = hubutils::process;
using Clock = std::chrono::steady_clock;
using benchkit::Fail;

std::vector<std::string> MakeFiles(const fs::path& dir, int n) {
  std::vector<std::vector<std::string>> tags = {
      {"-GPSPosition=31.230416 N, 121.473701 E", "-GPSMapDatum=WGS-84", "-Make=Canon"},
      {"-GPSPosition=39.904200 N, 116.407396 E", "-GPSMapDatum=GCJ-02", "-Make=Xiaomi"},
      {"-GPSPosition=22.543096 N, 114.057865 E", "-Make=OnePlus"},
      {"-GPSPosition=48.856613 N, 2.352222 E", "-GPSMapDatum=WGS-84", "-Model=Pixel 7"},
  };
  for (auto& set : tags) set.insert(set.end(), {"-DateTimeOriginal=2023:05:01 10:00:00", "-FNumber=1.8", "-ISO=200"});
  return benchgen::TaggedJpegCopies(dir, n, tags);
}

void Seed(hubdb::Db& db, const std::vector<std::string>& files) {
  std::vector<entity::Photo> photos(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    entity::Photo& p = photos[i];
    p.FilePath = files[i];
    p.FileDir = fs::path(files[i]).parent_path().string();
    p.FileName = fs::path(files[i]).filename().string();
    p.FileType = "jpeg";
    p.Category = "photo";
    p.Make = i % 4 == 2 ? "OnePlus" : "";
  }
  auto tx = hubdb::Tx::Begin(db);
  hubdb::Client c(tx);
  if (!hubdb::InsertBatch(c, std::span<entity::Photo>(photos), 1500)) Fail("photo insert failed");
  std::vector<entity::UserPhoto> ups(photos.size());
  for (size_t i = 0; i < photos.size(); ++i) {
    ups[i].PhotoId = photos[i].Id;
    ups[i].UserId = 1;
    ups[i].Source = "folder";
  }
  if (!hubdb::InsertBatch(c, std::span<entity::UserPhoto>(ups), 1500)) Fail("user photo insert failed");
  if (!tx->Commit()) Fail("commit failed");
}

double BatchSeconds(const fs::path& dir, const std::vector<std::string>& files, const std::vector<std::string>& tags) {
  const std::string list = (dir / "files.txt").string();
  {
    std::ofstream out(list);
    for (const auto& f : files) out << f << "\n";
  }
  std::vector<std::string> argv = {"exiftool", "-j", "-q"};
  for (const auto& t : tags) argv.push_back("-" + t);
  argv.insert(argv.end(), {"-@", list});
  auto start = Clock::now();
  auto r = proc::Run(argv, proc::Output::kSeparate);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r || !proc::Succeeded(r->status)) Fail("exiftool batch failed");
  if (r->out.size() < 30 * files.size()) Fail("exiftool batch answered too little");
  return s;
}

// The walk's reads alone: the same files through the pool, sixteen per
// request as the walk reads them, no database work.
double ReadsSeconds(const std::vector<std::string>& files) {
  constexpr size_t kPerRequest = service::FixService::kPositionReads;
  auto start = Clock::now();
  for (size_t at = 0; at < files.size(); at += kPerRequest) {
    std::vector<std::string> some(files.begin() + at, files.begin() + std::min(files.size(), at + kPerRequest));
    auto positions = exif::GetFilesGPSPositions(some);
    for (size_t i = 0; i < some.size(); ++i) {
      if (!positions[i] || positions[i]->latitude.empty()) Fail("a read failed: " + some[i]);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The walk of one round, on a fresh queue.db of its own.
double WalkSeconds(hubdb::Db& db, size_t files, const fs::path& dir, int round) {
  if (!hubdb::Client(db).ExecBatch("DELETE FROM data_version; UPDATE photo SET latitude = '', longitude = '', "
                                   "gps_standard = 0, geom = NULL;")) {
    Fail("reset failed");
  }
  const std::string queue = (dir / ("queue-" + std::to_string(round) + ".db")).string();
  hubconfig::SetForTest("infra.queue.dsn", queue + "?_journal_mode=WAL");
  events::Init();
  hubutils::pool::WorkerPool pool;
  service::FixService fix(pool, [] {}, service::PhotoFileEventService::Instance(),
                          service::UserPhotoService::Instance(), service::RepeatPhotoService::Instance());
  auto start = Clock::now();
  if (auto st = fix.FixAllPhotoGPSAndGeoLocation(); !st) Fail(st.error().Text());
  if (auto st = fix.WaitForVersion3(); !st) Fail(st.error().Text());
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  auto task = fix.TaskStorager()->List(service::kSystemUserId).value().at(0);
  if (static_cast<size_t>(task->SuccessCount.load()) != files) Fail("the walk did not take every photo");
  int64_t repaired = 0, queued = 0;
  hubdb::QueryOneWithClient(hubdb::Client(db), repaired, "SELECT count(*) FROM photo WHERE geom IS NOT NULL");
  auto check = hubdb::OpenSqlite("queue-check", queue, {});
  if (!check) Fail(check.error().Text());
  hubdb::QueryOneWithClient(hubdb::Client(**check), queued, "SELECT count(*) FROM messages");
  if (static_cast<size_t>(repaired) != files || static_cast<size_t>(queued) != files) {
    Fail("repaired " + std::to_string(repaired) + ", queued " + std::to_string(queued));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = static_cast<int>(benchkit::IntFlag(argc, argv, "files", 20000));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 3));
  // Where the files and databases go (a disk by default; /dev/shm leaves out
  // the cost of the commits' flushes).
  const fs::path base = benchkit::TextFlag(argc, argv, "dir", fs::temp_directory_path().string());
  hublog::SetLevel(hublog::Level::Error);

  const fs::path dir = base / ("fix-gps-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<std::string> files = MakeFiles(dir, n);

  auto opened = hubdb::OpenSqlite("photo", (dir / "photo.db").string(), {"mod_spatialite"});
  if (!opened) Fail(opened.error().Text());
  hubdb::Db& db = **opened;
  datamigrator::DbUpgrade(db, VESK_SQL_DIR "/photo", 0);
  db.SetMaxOpenConns(1);
  db.SetMaxIdleConns(1);
  Seed(db, files);
  dao::SetHandlesForTest(&db, nullptr);
  exif::initExifToolPool(1, std::chrono::minutes(10), 1);
  {
    // Warm: the process is up before timing.
    auto first = exif::GetFileGPSPosition(files[0]);
    if (!first || first->latitude.empty()) Fail("the first file has no position");
  }

  std::printf("%d JPEGs with GPS, %d round(s) (medians), the walk against one exiftool batch\n", n,
              rounds);
  std::vector<double> batch, walk, reads;
  for (int r = 0; r < rounds; ++r) {
    batch.push_back(BatchSeconds(dir, files, exif::GPSPositionTags()));
    walk.push_back(WalkSeconds(db, files.size(), dir, r));
    reads.push_back(ReadsSeconds(files));
  }
  const double b = benchkit::Median(batch), w = benchkit::Median(walk), rd = benchkit::Median(reads);
  std::printf("%-6s %10s %12s\n", "side", "seconds", "photos/s");
  for (auto [name, s] : {std::pair{"batch", b}, {"walk", w}, {"reads", rd}}) {
    std::printf("%-6s %10.2f %12.0f\n", name, s, n / s);
  }
  std::printf("ratio walk/batch (throughput) %.2f\n(reads: the walk's reads alone, without its database work)\n",
              b / w);
  exif::Shutdown();
  dao::SetHandlesForTest(nullptr, nullptr);
  opened->reset();
  fs::remove_all(dir);
  return 0;
}

// New files becoming library entries: Save, the user's entry and the four
// thumbnails of N generated 12-megapixel JPEGs by P workers, each file under
// its path lock, thumbnails through the generator chain and the bus
// simulator's image service with P permits; against the bare pipeline in the
// same run: one `exiftool -j` batch over the files, then P vipsthumbnail
// processes at once making "m" from the file and each smaller size from the
// one before (quality 75). Prints files per second and the ratio
// ours/bare (aim: at least 0.9).
//
// Run (as root: the simulator's sockets live under a private /run):
//   ninja -C build photo_lifecycle_bench vesk-bus-sim
//   build/bench/photo_lifecycle_bench [--files=200] [--workers=0 (processors)]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "core/locks/locks.h"
#include "core/mq/events/photo_change.h"
#include "core/service/photo_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/photo.h"
#include "core/util/exif/pool.h"
#include "core/util/image/image.h"
#include "core/util/sdatetime/sdatetime.h"
#include "datamigrator/datamigrator.h"
#include "hubconfig/config.h"
#include "hubdb/hubdb.h"
#include "hublog/log.h"
#include "hubutils/permits/permits.h"
#include "support/bus_sim.h"
#include "support/private_namespace.h"
#include "support/temp_dir.h"
#include "thumb_baseline.h"
#include "veskrpc/client.h"

namespace {

namespace fs = std::filesystem;
using benchkit::thumbs::Clock;
using benchkit::thumbs::Parallel;

// Ours: every file saved, entered for one user and thumbnailed.
double Ours(const std::vector<std::string>& files, int workers) {
  auto& photos = service::PhotoService::Instance();
  auto& users = service::UserPhotoService::Instance();
  return Parallel(workers, static_cast<int>(files.size()), [&](int i) {
    locks::Guard pathLock(locks::FileNameLock(files[i]));
    auto photo = photos.Save(files[i]);
    if (!photo) return false;
    if (!users.Create({}, 1, *photo, sdatetime::Now(), "folder", false)) return false;
    photos.GenerateThumbnail(photo->Id);
    auto made = dao::PhotoDao.SelectById(photo->Id);
    return made && made->HasThumbnail == 1;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int count = static_cast<int>(benchkit::IntFlag(argc, argv, "files", 200));
  int workers = static_cast<int>(benchkit::IntFlag(argc, argv, "workers", 0));
  if (workers <= 0) workers = hubutils::permits::AvailableProcessors();
  if (!testproc::EnterPrivateNamespace()) return 1;
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);
  hublog::SetLevel(hublog::Level::Warn);

  testproc::TempDir work("photo-bench-");
  std::printf("generating %d 12-megapixel JPEGs...\n", count);
  std::vector<std::string> files = benchkit::thumbs::Generate(work.path(), count);
  hubconfig::SetForTest("app.storage.data", work.path() + "/data");

  auto db = hubdb::OpenSqlite("photo", work.path() + "/photo.db", {"mod_spatialite"});
  if (!db) {
    std::fprintf(stderr, "photo.db: %s\n", db.error().Text().c_str());
    return 1;
  }
  datamigrator::DbUpgrade(**db, VESK_SOURCE_DIR_PATH "/src/resources/sql/photo", 0);
  (*db)->SetMaxOpenConns(1);
  (*db)->SetMaxIdleConns(1);
  dao::SetHandlesForTest(db->get(), nullptr);

  std::string config = testproc::BusSim::Config();
  config = std::regex_replace(config, std::regex("thread: 8"), "thread: " + std::to_string(2 * workers));
  testproc::BusSim sim(config);
  sim.Start();
  hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
  hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
  hubconfig::SetForTest("infra.vesk-rpc.appkey", testproc::BusSim::kAppKey);
  hubconfig::SetForTest("infra.vesk-rpc.service-ids", "com.vesk.imagesrv com.vesk.resmon");
  veskrpc::defaultInit();
  image::Init();
  fs::current_path(work.path());
  exif::initExifToolPool(workers, std::chrono::seconds(60), workers);
  events::PhotoChangeStream stream;
  events::SetStreamForTest(&stream);
  for (std::size_t i = 0; i < events::kPhotoMsgConsumerCount; ++i) {
    stream.StartReader(i, "drop", [](const events::PhotoChangeMsg&) {});
  }

  std::printf("P = %d workers, %d image-service permits\n", workers, image::PermitCount());
  double ours = Ours(files, workers);
  double bare = benchkit::thumbs::ExiftoolBatchAndVipsthumbnail(files, work / "bare", workers);
  std::printf("ours %8.2f files/s   bare %8.2f files/s   ratio %.2f\n", count / ours, count / bare, bare / ours);

  stream.Close();
  events::SetStreamForTest(nullptr);
  exif::Shutdown();
  dao::SetHandlesForTest(nullptr, nullptr);
  return 0;
}

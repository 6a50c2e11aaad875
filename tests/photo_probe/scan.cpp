// Indexes a folder the way a folder scan does, one file at a time under the
// file's path lock: Save, the user's entry (source "folder"), the thumbnails.
// It prints "saved <path>", "created <path>" and "thumbs <path>" after each
// step and "done" at the end, so a test can kill it at a chosen point and run
// it again. The change stream's readers drop what they take.
//
//   photo_scan_probe <media folder> <photo.db> <data folder> <schema scripts>
// with the bus of the simulated platform running. A new photo.db gets the
// schema; an existing one is used as it is.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/locks/locks.h"
#include "core/mq/events/photo_change.h"
#include "core/service/photo_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/handles.h"
#include "core/util/diskcache/diskcache.h"
#include "core/util/exif/pool.h"
#include "core/util/image/image.h"
#include "core/util/sdatetime/sdatetime.h"
#include "datamigrator/datamigrator.h"
#include "hubconfig/config.h"
#include "hubdb/hubdb.h"
#include "hublog/log.h"
#include "veskrpc/client.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kUser = 1;

void Say(const char* what, const std::string& path) {
  std::printf("%s %s\n", what, path.c_str());
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <media> <photo.db> <data> <scripts>\n", argv[0]);
    return 2;
  }
  const std::string media = argv[1], dbPath = argv[2], data = argv[3], scripts = argv[4];
  hubconfig::SetForTest("infra.logger.path", data + "/log");
  hubconfig::SetForTest("app.storage.data", data);
  hubconfig::SetForTest("app.diskcache.enabled", "true");
  hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
  hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
  hubconfig::SetForTest("infra.vesk-rpc.appkey", "0b7e4c2a-5d1f-4e3a-9c8b-7a6d5e4f3c2b");
  hubconfig::SetForTest("infra.vesk-rpc.service-ids",
                        "com.vesk.main com.vesk.sysinfo com.vesk.usersrv com.vesk.filestor com.vesk.mountmgr "
                        "com.vesk.imagesrv com.vesk.resmon");
  hublog::Init();
  diskcache::InitAfterConfigReady();

  const bool fresh = !fs::exists(dbPath);
  auto db = hubdb::OpenSqlite("photo", dbPath, {"mod_spatialite"});
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", dbPath.c_str(), db.error().Text().c_str());
    return 1;
  }
  if (fresh) datamigrator::DbUpgrade(**db, scripts, 0);
  (*db)->SetMaxOpenConns(1);
  (*db)->SetMaxIdleConns(1);
  dao::SetHandlesForTest(db->get(), nullptr);
  exif::initExifToolPool(1, std::chrono::seconds(60), 2);
  veskrpc::defaultInit();
  image::Init();

  events::PhotoChangeStream stream;
  events::SetStreamForTest(&stream);
  for (std::size_t i = 0; i < events::kPhotoMsgConsumerCount; ++i) {
    stream.StartReader(i, "drop", [](const events::PhotoChangeMsg&) {});
  }

  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(media)) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  auto& photos = service::PhotoService::Instance();
  auto& users = service::UserPhotoService::Instance();
  for (const std::string& file : files) {
    locks::Guard pathLock(locks::FileNameLock(file));
    auto photo = photos.Save(file);
    if (!photo) {
      Say("skipped", file);
      continue;
    }
    Say("saved", file);
    auto up = users.Create({}, kUser, *photo, sdatetime::Now(), "folder", false);
    if (!up) {
      Say("failed", file);
      continue;
    }
    Say("created", file);
    photos.GenerateThumbnail(photo->Id);
    Say("thumbs", file);
  }
  stream.Close();
  events::SetStreamForTest(nullptr);
  exif::Shutdown();
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const hubmodel::Error& err) {
    std::fprintf(stderr, "failed: %s\n", err.Text().c_str());
    return 1;
  }
}

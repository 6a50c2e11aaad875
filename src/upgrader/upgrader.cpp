/*
 * Brings photo.db up to date at start-up. AppUpgrade runs the schema scripts on the calling
 * thread, registers the data steps with a migration manager and asks it for version 6. If a
 * version-3 walk has to be repeated, a thread runs that step first and starts the manager only
 * when it succeeded. The manager and the thread are shared state of the file, so a new run waits
 * for the old one before replacing them.
 */
#include "upgrader/upgrader.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/service/fix_service.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/version.h"
#include "datamigrator/datamigrator.h"
#include "hublog/log.h"

namespace upgrader {

namespace {

std::unique_ptr<datamigrator::Manager> manager;
// Has to be joined before it is assigned again, since assigning to a joinable std::thread
// terminates the process; AppUpgrade calls WaitForTest for this.
std::thread walkAgain;

// A version-3 work that returns only once its walk stored version 3.
hubmodel::Status UntilVersion3(hubmodel::Status started) {
  if (!started) return started;
  return service::FixService::Instance().WaitForVersion3();
}

using Work = std::function<hubmodel::Status()> DataWorks::*;

struct StepDef {
  const char* start;
  // Points to a member of DataWorks instead of holding a function, so RunStep looks the work up in
  // Works() when the step runs and uses a replacement set by then.
  Work work;
  const char* failure;
  bool storesVersion6 = false;
};

constexpr StepDef kGps0{"Start to upgrade data 0 to version 3", &DataWorks::FixAllPhotoGPSAndGeoLocation,
                        "FixAllPhotoData error: %v"};
constexpr StepDef kGps1{"Start to upgrade data 1 to version 3", &DataWorks::FixAllPhotoGPSAndGeoLocation,
                        "FixAllPhotoData error: %v"};
constexpr StepDef kGeo2{"Start to upgrade data 2 to version 3", &DataWorks::FixAllPhotoGeoLocation,
                        "FixAllPhotoGeoLocation error: %v"};
constexpr StepDef kAlbum3{"Start to upgrade data 3 to version 4", &DataWorks::FixUserAlbumCategory,
                          "FixUserAlbumCategory error: %v"};
constexpr StepDef kData6{"Start to upgrade data to version 6", &DataWorks::FixAllPhotoData,
                         "FixAllPhotoDataAndType error: %v", true};

// One data step: its start line, its work, its failure line.
hubmodel::Status RunStep(const StepDef& step) {
  hublog::Infof("%s", step.start);
  auto st = (Works().*step.work)();
  if (!st) {
    hublog::Errorf(step.failure, st.error().Text());
    return st;
  }
  // Version 6 is stored only after the work succeeded; if storing fails, the step fails too.
  if (step.storesVersion6) {
    if (auto v = dao::DataVersionDao.SetCurrentDataVersion(6); !v) {
      hublog::Errorf(step.failure, v.error().Text());
      return v;
    }
    hublog::Infof("Upgrade data to version 6 Done");
  }
  return {};
}

// Captures a reference, so `step` must outlive the manager. The constants above do; a local
// StepDef would dangle.
datamigrator::MigrationFunc Step(const StepDef& step) {
  return [&step] { return RunStep(step); };
}

// The version-3 step to run again before the path from `current`: none when
// the library has no photos, holds a version-3 row, or is below 3 anyway.
std::optional<StepDef> WalkAgainStep(int current) {
  // At 3 or below no later version can hide a missing version-3 row, so the normal path is enough.
  if (current <= 3) return std::nullopt;
  auto versions = dao::DataVersionDao.ListDataVersions();
  if (!versions) {
    // A failed query here or below skips only the extra walk: AppUpgrade then goes on with the
    // normal path.
    hublog::Errorf("get data version error: %v", versions.error().Text());
    return std::nullopt;
  }
  if (std::ranges::find(*versions, 3) != versions->end()) return std::nullopt;
  auto photos = dao::PhotoDao.CountTotal();
  if (!photos) {
    hublog::Errorf("fixAllPhotoData error: %s", photos.error().Text());
    return std::nullopt;
  }
  if (*photos == 0) return std::nullopt;
  // Rows 1, 2, 4 leave 2 here, so kGeo2 runs. Rows 0, 4 leave 0, and a lone 4 keeps the initial 0;
  // both give kGps0.
  int below = 0;
  for (int v : *versions) {
    if (v < 3) below = v;
  }
  hublog::Infof("data version %d without version 3: the version 3 walk runs again", current);
  return below == 2 ? kGeo2 : kGps0;
}

void Upgrade() {
  if (auto st = manager->Upgrade(6); !st) hublog::Errorf("Upgrade data to version 3 error: %v", st.error().Text());
}

}  // namespace

DataWorks& Works() {
  static DataWorks works{
      [] { return UntilVersion3(service::FixService::Instance().FixAllPhotoGPSAndGeoLocation()); },
      [] { return UntilVersion3(service::FixService::Instance().FixAllPhotoGeoLocation()); },
      [] { return service::FixService::Instance().FixUserAlbumCategory(); },
      [] { return service::FixService::Instance().FixAllPhotoData(); },
  };
  return works;
}

void AppUpgrade() {
  int db_version = dao::DbVersionDao.GetCurrentDbVersion();
  hublog::Infof("Current db version: %d", db_version);
  // Comes before any data step, so a script that throws leaves the data untouched by them.
  datamigrator::DbUpgrade(dao::PhotoDB(), "", db_version);

  int data_version = dao::DataVersionDao.GetCurrentDataVersion();
  WaitForTest();
  manager = datamigrator::NewManager(data_version);
  // Each entry gives the version it starts from, the version it leads to and its work: a library
  // at 1 goes through 3 and 4 to 6, one at 5 straight to 6.
  manager->RegisterMigration({0, 3, Step(kGps0)});
  manager->RegisterMigration({1, 3, Step(kGps1)});
  manager->RegisterMigration({2, 3, Step(kGeo2)});
  manager->RegisterMigration({3, 4, Step(kAlbum3)});
  manager->RegisterMigration({4, 6, Step(kData6)});
  manager->RegisterMigration({5, 6, Step(kData6)});
  auto again = WalkAgainStep(data_version);
  if (!again) {
    Upgrade();
    return;
  }
  // The manager is used by this thread alone from here on.
  walkAgain = std::thread([step = *again] {
    // The thread holds its own copy of the step because `again` ends with AppUpgrade.
    if (RunStep(step)) Upgrade();
  });
}

void WaitForTest() {
  // The join comes first because this thread may still be about to start the manager; waiting on
  // the manager earlier could miss that upgrade.
  if (walkAgain.joinable()) walkAgain.join();
  if (manager) manager->Wait();
}

}  // namespace upgrader

#include "upgrader/upgrader.h"

#include <memory>
#include <vector>

#include "core/storage/dao/handles.h"
#include "core/storage/dao/version.h"
#include "datamigrator/datamigrator.h"
#include "hubdb/common.h"
#include "hublog/log.h"

namespace upgrader {

namespace {

std::unique_ptr<datamigrator::Manager> manager;

int64_t Count(const char* sql) {
  std::vector<int64_t> n;
  hubdb::QueryRowsWithClient(dao::PhotoDB(), n, sql);
  return n.empty() ? 0 : n[0];
}

hubmodel::Error NotAvailable(const char* work) {
  return hubmodel::Error(std::string(work) + ": this build cannot fix existing photos yet");
}

// A library without photos has no positions to fix: version 3 at once.
hubmodel::Status EmptyLibraryToVersion3(const char* work) {
  try {
    if (Count("SELECT count(1) FROM photo") != 0) return hubmodel::Fail(NotAvailable(work));
  } catch (const hubmodel::Error& e) {
    hublog::Errorf("fixAllPhotoData error: %s", e.Text());
    return hubmodel::Fail(e);
  }
  if (auto st = dao::DataVersionDao.SetCurrentDataVersion(3); !st) {
    hublog::Errorf("Upgrade data to version 3 error: %s", st.error().Text());
    return st;
  }
  return {};
}

hubmodel::Status BuiltInAlbumCategory() {
  auto r = dao::PhotoClient().Exec("UPDATE user_album SET category = 0 WHERE category IS NULL");
  if (!r) return hubmodel::Fail(r.error());
  if (auto st = dao::DataVersionDao.SetCurrentDataVersion(4); !st) {
    hublog::Errorf("Upgrade data to version 4 error: %s", st.error().Text());
    return st;
  }
  hublog::Infof("Upgrade data to version 4 Done");
  return {};
}

// Nothing to repair when there are no photos and no duplicate groups.
hubmodel::Status BuiltInPhotoData() {
  try {
    if (Count("SELECT count(1) FROM photo") + Count("SELECT count(DISTINCT group_id) FROM repeat_photo") != 0) {
      return hubmodel::Fail(NotAvailable("FixAllPhotoData"));
    }
  } catch (const hubmodel::Error& e) {
    hublog::Errorf("fixAllPhotoData error: %s", e.Text());
    return hubmodel::Fail(e);
  }
  return {};
}

// One data step: its start line, its work, its failure line.
datamigrator::MigrationFunc Step(const char* start, std::function<hubmodel::Status()> DataWorks::*work,
                                 const char* failure, bool stores_version_6 = false) {
  return [=]() -> hubmodel::Status {
    hublog::Infof("%s", start);
    auto st = (Works().*work)();
    if (!st) {
      hublog::Errorf(failure, st.error().Text());
      return st;
    }
    if (stores_version_6) {
      if (auto v = dao::DataVersionDao.SetCurrentDataVersion(6); !v) {
        hublog::Errorf(failure, v.error().Text());
        return v;
      }
      hublog::Infof("Upgrade data to version 6 Done");
    }
    return {};
  };
}

}  // namespace

DataWorks& Works() {
  static DataWorks works{
      [] { return EmptyLibraryToVersion3("FixAllPhotoGPSAndGeoLocation"); },
      [] { return EmptyLibraryToVersion3("FixAllPhotoGeoLocation"); },
      BuiltInAlbumCategory,
      BuiltInPhotoData,
  };
  return works;
}

void AppUpgrade() {
  int db_version = dao::DbVersionDao.GetCurrentDbVersion();
  hublog::Infof("Current db version: %d", db_version);
  datamigrator::DbUpgrade(dao::PhotoDB(), "", db_version);

  int data_version = dao::DataVersionDao.GetCurrentDataVersion();
  if (manager) manager->Wait();
  manager = datamigrator::NewManager(data_version);
  using W = DataWorks;
  manager->RegisterMigration({0, 3,
                              Step("Start to upgrade data 0 to version 3", &W::FixAllPhotoGPSAndGeoLocation,
                                   "FixAllPhotoData error: %v")});
  manager->RegisterMigration({1, 3,
                              Step("Start to upgrade data 1 to version 3", &W::FixAllPhotoGPSAndGeoLocation,
                                   "FixAllPhotoData error: %v")});
  manager->RegisterMigration(
      {2, 3, Step("Start to upgrade data 2 to version 3", &W::FixAllPhotoGeoLocation, "FixAllPhotoGeoLocation error: %v")});
  manager->RegisterMigration(
      {3, 4, Step("Start to upgrade data 3 to version 4", &W::FixUserAlbumCategory, "FixUserAlbumCategory error: %v")});
  manager->RegisterMigration({4, 6,
                              Step("Start to upgrade data to version 6", &W::FixAllPhotoData,
                                   "FixAllPhotoDataAndType error: %v", true)});
  manager->RegisterMigration({5, 6,
                              Step("Start to upgrade data to version 6", &W::FixAllPhotoData,
                                   "FixAllPhotoDataAndType error: %v", true)});
  if (auto st = manager->Upgrade(6); !st) hublog::Errorf("Upgrade data to version 3 error: %v", st.error().Text());
}

void WaitForTest() {
  if (manager) manager->Wait();
}

}  // namespace upgrader

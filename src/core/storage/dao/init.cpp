/*
 * Prepares the data layer at start-up: it creates the person cache, binds the handles, then
 * configures and checks photo.db before adding a column that older databases lack. The checks
 * throw, whereas a failed column change is only logged.
 */
#include "core/storage/dao/init.h"

#include <string>

#include "core/storage/dao/handles.h"
#include "core/storage/dao/person_cache.h"
#include "hubdb/hubdb.h"
#include "hublog/log.h"

namespace dao {

namespace {

// Older databases have a device table without the backup folder column. A
// database whose schema is not made yet has no device table: nothing to add.
void AddDeviceBackupPath(hubdb::Db& db) {
  bool table = false;
  bool column = false;
  auto st = hubdb::Client(db).Query("PRAGMA table_info(device)", {}, [&](const hubdb::Row& r) {
    table = true;
    for (int i = 0; i < r.ColumnCount(); ++i) {
      if (r.ColumnName(i) == "name" && r.Text(i) == "backup_path") column = true;
    }
    return true;
  });
  if (st && (!table || column)) return;
  if (st) st = hubdb::Client(db).ExecBatch("ALTER TABLE device ADD COLUMN backup_path text");
  if (!st) hublog::Errorf("Migrator backup_path error: %v", st.error().Text());
}

}  // namespace

void Init() {
  internal::MakePersonCache();
  BindConfiguredHandles();
  // Asks the registry directly because PhotoDB() would throw on an unconfigured source, and
  // start-up is meant to go on without it.
  hubdb::Db* photo = hubdb::Get("photo");
  if (!photo) {
    hublog::Errorf("GetDBFromContext failed: %v", "photo database is not configured");
    return;
  }
  photo->SetMaxOpenConns(1);
  photo->SetMaxIdleConns(1);
  std::string version;
  // The call fails unless SpatiaLite is loaded, which makes it a test of the extension; one row is
  // enough.
  auto st = hubdb::Client(*photo).Query("SELECT spatialite_version()", {}, [&](const hubdb::Row& r) {
    version = std::string(r.Text(0));
    return false;
  });
  if (!st) {
    hublog::Errorf("Load extension failed: %v", st.error().Text());
    throw st.error();
  }
  if (auto ping = photo->Ping(); !ping) {
    hublog::Errorf("Ping db failed: %v", ping.error().Text());
    throw ping.error();
  }
  AddDeviceBackupPath(*photo);
}

}  // namespace dao

/*
 * Holds the two process-wide database pointers that the stores reach through accessors, which
 * throw while a pointer is null.
 */
#include "core/storage/dao/handles.h"

#include "hubdb/hubdb.h"

namespace dao {

namespace {
hubdb::Db* photo_db = nullptr;
hubdb::Db* system_db = nullptr;
}  // namespace

hubdb::Db& PhotoDB() {
  if (!photo_db) throw hubmodel::Error("photo database is not initialised");
  return *photo_db;
}

hubdb::Db& SystemDB() {
  if (!system_db) throw hubmodel::Error("system database is not initialised");
  return *system_db;
}

hubdb::Client PhotoClient() { return hubdb::Client(PhotoDB()); }

void BindConfiguredHandles() {
  // An unconfigured source yields null here, so the error appears at first use and not while
  // binding.
  photo_db = hubdb::Get("photo");
  system_db = hubdb::Get("system");
}

void SetHandlesForTest(hubdb::Db* photo, hubdb::Db* system) {
  photo_db = photo;
  system_db = system;
}

}  // namespace dao

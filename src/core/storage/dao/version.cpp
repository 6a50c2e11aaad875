/*
 * Reads and records the schema and data versions kept in photo.db. Both getters share one lookup
 * of the highest version_code and turn a failed read into a logged 0, so callers cannot tell that
 * from a new library. Data versions are added as rows, never updated, which leaves the full list
 * readable.
 */
#include "core/storage/dao/version.h"

#include <vector>

#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/sqlite.h"
#include "hubdb/mapper.h"
#include "hublog/log.h"

namespace dao {

namespace {

// A new library has neither table before its schema scripts ran, and no
// data version before its first data step: version 0, nothing wrong.
hubmodel::Result<int> Highest(const char* table) {
  // The table name is joined into the SQL because a name cannot be bound as an argument; callers
  // pass literals.
  auto v = hubdb::QueryOne<int64_t>(PhotoDB(), std::string("SELECT version_code FROM ") + table +
                                                   " ORDER BY version_code DESC, id LIMIT 1");
  if (!v) {
    if (hubdb::IsMissingTable(v.error())) return 0;
    return hubmodel::Fail(v.error());
  }
  // The read succeeded but the table holds no row, which is distinct from the error handled above.
  if (!*v) return 0;
  return static_cast<int>(**v);
}

}  // namespace

int dbVersion::GetCurrentDbVersion() const {
  auto v = Highest("db_version");
  if (!v) {
    hublog::Errorf("get db version error: %v", v.error().Text());
    return 0;
  }
  return *v;
}

int dataVersion::GetCurrentDataVersion() const {
  auto v = Highest("data_version");
  if (!v) {
    hublog::Errorf("get data version error: %v", v.error().Text());
    return 0;
  }
  return *v;
}

hubmodel::Status dataVersion::SetCurrentDataVersion(int version) const {
  constexpr const char* kSql = "INSERT INTO data_version (version_code, created_at) VALUES (?, ?)";
  // Seconds, unlike the milliseconds of currentTime().
  int64_t now = hubdb::NowSeconds();
  hublog::Infof("[sql] %s [%d %d]", kSql, version, now);
  // The highest code counts, not the latest row: storing 3 after 5 leaves the current version at
  // 5.
  auto r = hubdb::Client(PhotoDB()).Exec(kSql, hubdb::MakeArgs(version, now));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

hubmodel::Result<std::vector<int>> dataVersion::ListDataVersions() const {
  auto codes = hubdb::QueryRows<int64_t>(PhotoClient(),
                                         "SELECT DISTINCT version_code FROM data_version ORDER BY version_code");
  if (!codes) return hubmodel::Fail(codes.error());
  return std::vector<int>(codes->begin(), codes->end());
}

}  // namespace dao

#pragma once
// Records of the schema and data versions of photo.db (tables "db_version"
// and "data_version"): one row per upgrade applied.
//
// Plain values; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct DbVersion {
  int64_t Id = 0;
  int64_t VersionCode = 0;
  int64_t CreatedAt = 0;

  static std::string TableName();  // "db_version"
  static const hubdb::Schema<DbVersion>& Schema();
};

struct DataVersion {
  int64_t Id = 0;
  int64_t VersionCode = 0;
  int64_t CreatedAt = 0;

  static std::string TableName();  // "data_version"
  static const hubdb::Schema<DataVersion>& Schema();
};

}  // namespace entity

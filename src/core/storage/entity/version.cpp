/*
 * Maps the schema version and the data version to separate tables with the same three columns.
 */
#include "core/storage/entity/version.h"

namespace entity {

using hubdb::Field;

std::string DbVersion::TableName() { return "db_version"; }

const hubdb::Schema<DbVersion>& DbVersion::Schema() {
  static const hubdb::Schema<DbVersion> s(TableName(),
                                          {Field("id", &DbVersion::Id), Field("version_code", &DbVersion::VersionCode),
                                           Field("created_at", &DbVersion::CreatedAt)});
  return s;
}

std::string DataVersion::TableName() { return "data_version"; }

const hubdb::Schema<DataVersion>& DataVersion::Schema() {
  // The columns repeat DbVersion's, but the distinct record type keeps the compiler from accepting
  // one kind of version where the other is expected.
  static const hubdb::Schema<DataVersion> s(
      TableName(), {Field("id", &DataVersion::Id), Field("version_code", &DataVersion::VersionCode),
                    Field("created_at", &DataVersion::CreatedAt)});
  return s;
}

}  // namespace entity

/*
 * Maps the local users and their settings to two tables, one column per member.
 */
#include "core/storage/entity/user.h"

namespace entity {

using hubdb::Field;

std::string User::TableName() { return "user"; }

const hubdb::Schema<User>& User::Schema() {
  // NasUid is 32 bits unsigned while its neighbours are 64 bits signed; the field takes its type
  // from the member.
  static const hubdb::Schema<User> s(
      TableName(), {Field("id", &User::Id), Field("nas_uid", &User::NasUid), Field("created_at", &User::CreatedAt),
                    Field("updated_at", &User::UpdatedAt)});
  return s;
}

std::string UserConfig::TableName() { return "user_config"; }

const hubdb::Schema<UserConfig>& UserConfig::Schema() {
  // The column is "user_id" though the member is spelled Userid; the string is what has to match
  // the table.
  static const hubdb::Schema<UserConfig> s(
      TableName(), {Field("id", &UserConfig::Id), Field("user_id", &UserConfig::Userid), Field("k", &UserConfig::K),
                    Field("v", &UserConfig::V), Field("created_at", &UserConfig::CreatedAt),
                    Field("updated_at", &UserConfig::UpdatedAt)});
  return s;
}

}  // namespace entity

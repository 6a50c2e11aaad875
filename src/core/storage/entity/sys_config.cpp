/*
 * Maps the settings record to its table: three columns, with the value held as text whatever it
 * means.
 */
#include "core/storage/entity/sys_config.h"

namespace entity {

using hubdb::Field;

std::string SysConfig::TableName() { return "sys_config"; }

const hubdb::Schema<SysConfig>& SysConfig::Schema() {
  static const hubdb::Schema<SysConfig> s(
      TableName(), {Field("id", &SysConfig::Id), Field("key", &SysConfig::Key), Field("value", &SysConfig::Value)});
  return s;
}

}  // namespace entity

#pragma once
// Record of a service-wide setting (photo.db table "sys_config").
//
// A plain value; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct SysConfig {
  int64_t Id = 0;
  std::string Key;
  std::string Value;

  static std::string TableName();  // "sys_config"
  static const hubdb::Schema<SysConfig>& Schema();
};

}  // namespace entity

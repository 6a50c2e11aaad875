#pragma once
// Record of a client device that backs up into the library (photo.db table
// "device").
//
// A plain value; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct Device {
  int64_t Id = 0;
  int64_t UserId = 0;
  std::string DeviceId;
  std::string DeviceName;
  std::string DeviceUniqName;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string BackupPath;  // the column start-up adds to older databases

  static std::string TableName();  // "device"
  static const hubdb::Schema<Device>& Schema();
};

}  // namespace entity

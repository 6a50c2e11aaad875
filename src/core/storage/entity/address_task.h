#pragma once
// Record of a photo whose place name is still to be looked up (photo.db
// table "address_task").
//
// A plain value; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct AddressTask {
  int64_t Id = 0;
  int64_t PhotoId = 0;
  std::string Latitude;
  std::string Longitude;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "address_task"
  static const hubdb::Schema<AddressTask>& Schema();
};

}  // namespace entity

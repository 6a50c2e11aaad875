#pragma once
// Record of the asset table "ZASSET" of an external photo-library database
// file (not photo.db). Only read: its primary key is Z_PK, not "id", so it is
// not for the mapper's inserts and updates.
//
// A plain value; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct ZASSEST {
  int64_t Z_PK = 0;
  int64_t ZFAVORITE = 0;  // 1 for a favourite
  std::string ZDIRECTORY;
  std::string ZFILENAME;

  static std::string TableName();  // "ZASSET"
  static const hubdb::Schema<ZASSEST>& Schema();
};

}  // namespace entity

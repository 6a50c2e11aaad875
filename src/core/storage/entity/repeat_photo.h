#pragma once
// Record of a member of a duplicate group (photo.db table "repeat_photo").
//
// A plain value; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct RepeatPhoto {
  int64_t Id = 0;
  int64_t UserId = 0;
  int64_t UserPhotoId = 0;
  int64_t GroupId = 0;  // duplicate group number within the user
  int64_t Keeped = 0;   // 1 for the member to keep

  static std::string TableName();  // "repeat_photo"
  static const hubdb::Schema<RepeatPhoto>& Schema();
};

}  // namespace entity

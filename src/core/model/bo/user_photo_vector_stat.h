#pragma once
// How many photo vectors a user photo has, and how many of them are NULL
// placeholders (rows of the photo-vector tables).
//
// Plain value; Columns() is built once and safe to share between threads.

#include <cstdint>

#include "pgvector-host/fields.h"

namespace bo {

struct UserPhotoVectorStat {
  int64_t UserPhotoId = 0;
  int64_t Count = 0;
  int64_t IsNullCount = 0;

  static const pgvector_host::Fields<UserPhotoVectorStat>& Columns() {
    using pgvector_host::Field;
    static const pgvector_host::Fields<UserPhotoVectorStat> f({
        Field("user_photo_id", &UserPhotoVectorStat::UserPhotoId),
        Field("count", &UserPhotoVectorStat::Count),
        Field("is_null_count", &UserPhotoVectorStat::IsNullCount),
    });
    return f;
  }
  bool operator==(const UserPhotoVectorStat&) const = default;
};

}  // namespace bo

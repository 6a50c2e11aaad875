#pragma once
// A row of a user's face-vector table ("face_vector_<user id>"); the table
// name is the store's business, so the record names none.
//
// Plain value; Columns() is built once and safe to share between threads.

#include <cstdint>
#include <vector>

#include "pgvector-host/fields.h"

namespace pgentity {

struct FaceVectorEntity {
  int64_t Id = 0;
  int64_t FaceId = 0;       // the face row of photo.db
  int64_t PersonId = 0;     // 0: nobody
  int64_t UserPhotoId = 0;
  std::vector<float> Vector;  // 512 values; empty when the statement did not read it
  // 0 by default and after a person clean-up (clustering reads only these);
  // 1 after an unbind or a transfer; binding writes its caller's value.
  int64_t Source = 0;

  static const pgvector_host::Fields<FaceVectorEntity>& Columns() {
    using pgvector_host::Field;
    static const pgvector_host::Fields<FaceVectorEntity> f({
        Field("id", &FaceVectorEntity::Id),
        Field("face_id", &FaceVectorEntity::FaceId),
        Field("person_id", &FaceVectorEntity::PersonId),
        Field("user_photo_id", &FaceVectorEntity::UserPhotoId),
        Field("vector", &FaceVectorEntity::Vector),
        Field("source", &FaceVectorEntity::Source),
    });
    return f;
  }
  bool operator==(const FaceVectorEntity&) const = default;
};

}  // namespace pgentity

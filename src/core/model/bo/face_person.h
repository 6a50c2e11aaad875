#pragma once
// A face of a user photo with the person it is bound to (the faces of one
// photo on the detail page, the face service).
//
// Read-only result record (Schema() names no table; fields fill from the
// result columns of the same name). A plain value; Schema() is built once and
// safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace bo {

struct FacePerson {
  int64_t FaceID = 0;
  int64_t UserID = 0;
  std::string Bbox;      // x1,y1,x2,y2 relative to the photo's size
  int64_t PersonID = 0;  // 0: bound to nobody
  std::string Name;
  std::string Birthday;
  int64_t Status = 0;
  // Filled by the services, never by a read of the stores.
  int64_t PhotoCount = 0;
  int64_t VideoCount = 0;
  int64_t Total = 0;

  static const hubdb::Schema<FacePerson>& Schema();
  bool operator==(const FacePerson&) const = default;
};

// Defined here: scanning rows belongs to the storage layer (see user_photo.h).
inline const hubdb::Schema<FacePerson>& FacePerson::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<FacePerson> s(
      "", {Field("face_id", &FacePerson::FaceID), Field("user_id", &FacePerson::UserID),
           Field("bbox", &FacePerson::Bbox), Field("person_id", &FacePerson::PersonID),
           Field("name", &FacePerson::Name), Field("birthday", &FacePerson::Birthday),
           Field("status", &FacePerson::Status)});
  return s;
}

}  // namespace bo

#pragma once
// A person with the number of distinct photos and videos that show one of its
// faces (the people page, the search filters, the face service).
//
// Read-only result record (Schema() names no table; fields fill from the
// result columns of the same name). A plain value; Schema() is built once and
// safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace bo {

struct Person {
  int64_t ID = 0;
  int64_t UserId = 0;  // filled by the detail reads only
  std::string Name;    // empty for an unnamed person
  std::string Birthday;
  int64_t PosterFacePerson = 0;  // the cover face id, 0 = none
  int64_t PhotoCount = 0;
  int64_t VideoCount = 0;
  int64_t Total = 0;   // photos and videos
  int64_t Status = 0;  // 0 shown, any other value hidden

  static const hubdb::Schema<Person>& Schema();
  bool operator==(const Person&) const = default;
};

// Defined here: scanning rows belongs to the storage layer (see user_photo.h).
inline const hubdb::Schema<Person>& Person::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<Person> s(
      "", {Field("id", &Person::ID), Field("user_id", &Person::UserId), Field("name", &Person::Name),
           Field("birthday", &Person::Birthday), Field("poster_face_id", &Person::PosterFacePerson),
           Field("photo_count", &Person::PhotoCount), Field("video_count", &Person::VideoCount),
           Field("total", &Person::Total), Field("status", &Person::Status)});
  return s;
}

}  // namespace bo

#pragma once
// Record of a person, a group of faces of one user (photo.db table
// "person").
//
// A plain value; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct Person {
  int64_t Id = 0;
  int64_t UserId = 0;
  std::string Name;
  std::string Birthday;      // a date, as text
  int64_t PosterFaceId = 0;  // the face shown as the person's picture
  int64_t Status = 0;

  static std::string TableName();  // "person"
  static const hubdb::Schema<Person>& Schema();
};

}  // namespace entity

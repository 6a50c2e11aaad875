/*
 * Pairs the columns of the person table with the record's fields; poster_face_id holds a face's
 * id, not a photo's, and birthday stays text.
 */
#include "core/storage/entity/person.h"

namespace entity {

using hubdb::Field;

std::string Person::TableName() { return "person"; }

const hubdb::Schema<Person>& Person::Schema() {
  static const hubdb::Schema<Person> s(
      TableName(), {Field("id", &Person::Id), Field("user_id", &Person::UserId), Field("name", &Person::Name),
                    Field("birthday", &Person::Birthday), Field("poster_face_id", &Person::PosterFaceId),
                    Field("status", &Person::Status)});
  return s;
}

}  // namespace entity

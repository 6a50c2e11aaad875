/*
 * Pairs the columns of face and face_task_log with their records, through schemas that are built
 * on first use and then shared by reference.
 */
#include "core/storage/entity/face.h"

namespace entity {

using hubdb::Field;

std::string Face::TableName() { return "face"; }

const hubdb::Schema<Face>& Face::Schema() {
  static const hubdb::Schema<Face> s(
      TableName(), {Field("id", &Face::Id), Field("user_photo_id", &Face::UserPhotoId), Field("user_id", &Face::UserId),
                    Field("bbox", &Face::Bbox), Field("relative_bbox", &Face::RelativeBbox),
                    Field("person_id", &Face::PersonId), Field("source", &Face::Source)});
  return s;
}

std::string FaceTaskLog::TableName() { return "face_task_log"; }

// A row holds no result or status, just the user photo and its user, so its presence alone marks
// the recognition as done.
const hubdb::Schema<FaceTaskLog>& FaceTaskLog::Schema() {
  static const hubdb::Schema<FaceTaskLog> s(
      TableName(), {Field("id", &FaceTaskLog::Id), Field("user_photo_id", &FaceTaskLog::UserPhotoId),
                    Field("user_id", &FaceTaskLog::UserId)});
  return s;
}

}  // namespace entity

/*
 * Maps the duplicate-group record to its table by pairing each column with a member; the column is
 * spelled "keeped", so keep that spelling in queries too.
 */
#include "core/storage/entity/repeat_photo.h"

namespace entity {

using hubdb::Field;

std::string RepeatPhoto::TableName() { return "repeat_photo"; }

const hubdb::Schema<RepeatPhoto>& RepeatPhoto::Schema() {
  static const hubdb::Schema<RepeatPhoto> s(
      TableName(), {Field("id", &RepeatPhoto::Id), Field("user_id", &RepeatPhoto::UserId),
                    Field("user_photo_id", &RepeatPhoto::UserPhotoId), Field("group_id", &RepeatPhoto::GroupId),
                    Field("keeped", &RepeatPhoto::Keeped)});
  return s;
}

}  // namespace entity

/*
 * Maps tags, tag links and smart categories to their tables, and turns a tag link with its tag's
 * name into JSON and back. The link exists in two shapes over one table: the plain row, and a
 * derived type that adds the name found by a join. Only the derived one has JSON templates, since
 * it is what the recycle-bin snapshot holds.
 */
#include "core/storage/entity/tag.h"

#include "core/storage/entity/json_fields.h"

namespace entity {

using hubdb::Field;
using internal::ReadKey;

std::string UserTag::TableName() { return "user_tag"; }

const hubdb::Schema<UserTag>& UserTag::Schema() {
  static const hubdb::Schema<UserTag> s(
      TableName(), {Field("id", &UserTag::Id), Field("user_id", &UserTag::UserId), Field("name", &UserTag::Name),
                    Field("use_time", &UserTag::UseTime), Field("created_at", &UserTag::CreatedAt),
                    Field("updated_at", &UserTag::UpdatedAt)});
  return s;
}

std::string UserPhotoTag::TableName() { return "user_photo_tag"; }

const hubdb::Schema<UserPhotoTag>& UserPhotoTag::Schema() {
  static const hubdb::Schema<UserPhotoTag> s(
      TableName(), {Field("id", &UserPhotoTag::Id), Field("user_photo_id", &UserPhotoTag::UserPhotoId),
                    Field("tag_id", &UserPhotoTag::TagId), Field("created_at", &UserPhotoTag::CreatedAt),
                    Field("updated_at", &UserPhotoTag::UpdatedAt)});
  return s;
}

std::string UserPhotoTagData::TableName() { return "user_photo_tag"; }

const hubdb::Schema<UserPhotoTagData>& UserPhotoTagData::Schema() {
  // The members are the base's: name the derived type for the field table.
  using D = UserPhotoTagData;
  // &D::Id has the type int64_t UserPhotoTag::*, so deduction would yield a field of the base and
  // not fit a Schema<D>. Naming the arguments lets the pointer convert to the derived type.
  // TagName is declared in D itself, so its entry can be deduced.
  static const hubdb::Schema<D> s(
      TableName(), {Field<D, int64_t>("id", &D::Id), Field<D, int64_t>("user_photo_id", &D::UserPhotoId),
                    Field<D, int64_t>("tag_id", &D::TagId), Field<D, int64_t>("created_at", &D::CreatedAt),
                    Field<D, int64_t>("updated_at", &D::UpdatedAt), Field("tag_name", &D::TagName)});
  return s;
}

namespace {

template <class J>
void WriteJson(J& j, const UserPhotoTagData& v) {
  // Keys here must match ReadJson letter for letter: a key renamed on one side only is skipped on
  // reading, and the member silently keeps its old value. Renaming both sides does the same to
  // snapshots already stored.
  j = J{{"Id", v.Id},
        {"UserPhotoId", v.UserPhotoId},
        {"TagId", v.TagId},
        {"CreatedAt", v.CreatedAt},
        {"UpdatedAt", v.UpdatedAt},
        {"tagName", v.TagName}};
}

template <class J>
void ReadJson(const J& j, UserPhotoTagData& v) {
  ReadKey(j, "Id", v.Id);
  ReadKey(j, "UserPhotoId", v.UserPhotoId);
  ReadKey(j, "TagId", v.TagId);
  ReadKey(j, "CreatedAt", v.CreatedAt);
  ReadKey(j, "UpdatedAt", v.UpdatedAt);
  ReadKey(j, "tagName", v.TagName);
}

}  // namespace

ENTITY_JSON_OVERLOADS(UserPhotoTagData)

std::string UserPhotoCategory::TableName() { return "user_photo_category"; }

const hubdb::Schema<UserPhotoCategory>& UserPhotoCategory::Schema() {
  // Field types follow from the member pointers, so distance is handled as a double and the two
  // category names as text.
  static const hubdb::Schema<UserPhotoCategory> s(
      TableName(), {Field("id", &UserPhotoCategory::Id), Field("user_id", &UserPhotoCategory::UserId),
                    Field("user_photo_id", &UserPhotoCategory::UserPhotoId),
                    Field("category_name", &UserPhotoCategory::CategoryName),
                    Field("main_category_name", &UserPhotoCategory::MainCategoryName),
                    Field("distance", &UserPhotoCategory::Distance), Field("created_at", &UserPhotoCategory::CreatedAt),
                    Field("updated_at", &UserPhotoCategory::UpdatedAt)});
  return s;
}

}  // namespace entity

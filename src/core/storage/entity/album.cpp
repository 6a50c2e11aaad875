/*
 * Maps the rows of the album tables to their records and turns AlbumUserPhoto to and from JSON.
 * The schemas pair column names with member pointers in function-local statics, made on the first
 * call and returned by reference. JSON calls arrive at the overloads that ENTITY_JSON_OVERLOADS
 * defines and go on to WriteJson or ReadJson, which have to agree on the key names. AlbumCondition
 * also stamps its creation time before an insert.
 */
#include "core/storage/entity/album.h"

#include "core/storage/entity/json_fields.h"
#include "hubdb/mapper.h"

namespace entity {

using hubdb::Field;
using internal::ReadKey;

std::string UserAlbum::TableName() { return "user_album"; }

const hubdb::Schema<UserAlbum>& UserAlbum::Schema() {
  static const hubdb::Schema<UserAlbum> s(
      TableName(),
      {Field("id", &UserAlbum::Id), Field("name", &UserAlbum::Name), Field("name_pinyin", &UserAlbum::NamePinyin),
       Field("user_id", &UserAlbum::UserId), Field("poster_album_user_photo_id", &UserAlbum::PosterAlbumUserPhotoId),
       Field("shared", &UserAlbum::Shared), Field("source", &UserAlbum::Source), Field("mod_time", &UserAlbum::ModTime),
       Field("share_mod_time", &UserAlbum::ShareModTime), Field("category", &UserAlbum::Category),
       Field("display_type", &UserAlbum::DisplayType), Field("birthday", &UserAlbum::Birthday),
       Field("created_at", &UserAlbum::CreatedAt), Field("updated_at", &UserAlbum::UpdatedAt)});
  return s;
}

std::string AlbumUserPhoto::TableName() { return "album_user_photo"; }

const hubdb::Schema<AlbumUserPhoto>& AlbumUserPhoto::Schema() {
  static const hubdb::Schema<AlbumUserPhoto> s(
      TableName(), {Field("id", &AlbumUserPhoto::Id), Field("album_id", &AlbumUserPhoto::AlbumId),
                    Field("user_photo_id", &AlbumUserPhoto::UserPhotoId), Field("source", &AlbumUserPhoto::Source),
                    Field("created_at", &AlbumUserPhoto::CreatedAt), Field("updated_at", &AlbumUserPhoto::UpdatedAt)});
  return s;
}

namespace {

// The keys must match those in ReadJson: a key renamed on one side raises no error, since ReadKey
// skips a missing key and the field keeps its old value.
template <class J>
void WriteJson(J& j, const AlbumUserPhoto& v) {
  j = J{{"Id", v.Id},         {"AlbumId", v.AlbumId},     {"UserPhotoId", v.UserPhotoId},
        {"Source", v.Source}, {"CreatedAt", v.CreatedAt}, {"UpdatedAt", v.UpdatedAt}};
}

// Fields are filled in the order below, with no rollback: {"Id": 7, "AlbumId": "x"} sets Id to 7
// and then throws at AlbumId, leaving the later fields untouched.
template <class J>
void ReadJson(const J& j, AlbumUserPhoto& v) {
  // A j that is not an object already throws in this first call, before v has changed.
  ReadKey(j, "Id", v.Id);
  ReadKey(j, "AlbumId", v.AlbumId);
  ReadKey(j, "UserPhotoId", v.UserPhotoId);
  ReadKey(j, "Source", v.Source);
  ReadKey(j, "CreatedAt", v.CreatedAt);
  ReadKey(j, "UpdatedAt", v.UpdatedAt);
}

}  // namespace

// Stands after both templates, which the overloads call, and outside the unnamed namespace, so
// that it defines the functions declared in the header rather than file-local ones.
ENTITY_JSON_OVERLOADS(AlbumUserPhoto)

std::string AlbumCondition::TableName() { return "album_condition"; }

const hubdb::Schema<AlbumCondition>& AlbumCondition::Schema() {
  static const hubdb::Schema<AlbumCondition> s(
      TableName(),
      {Field("id", &AlbumCondition::Id), Field("album_id", &AlbumCondition::AlbumId),
       Field("add_user_id", &AlbumCondition::AddUserId),
       Field("related_folder_path", &AlbumCondition::RelatedFolderPath),
       Field("related_tag_id", &AlbumCondition::RelatedTagId),
       Field("related_person_id", &AlbumCondition::RelatedPersonId), Field("created_at", &AlbumCondition::CreatedAt)});
  return s;
}

// The record has no updated_at column, so this is the one time it carries.
void AlbumCondition::BeforeCreate() { CreatedAt = hubdb::NowSeconds(); }

std::string UserAlbumGrant::TableName() { return "user_album_grant"; }

const hubdb::Schema<UserAlbumGrant>& UserAlbumGrant::Schema() {
  static const hubdb::Schema<UserAlbumGrant> s(
      TableName(), {Field("id", &UserAlbumGrant::Id), Field("album_id", &UserAlbumGrant::AlbumId),
                    Field("type", &UserAlbumGrant::Type), Field("permission", &UserAlbumGrant::Permission),
                    Field("target_id", &UserAlbumGrant::TargetId), Field("created_at", &UserAlbumGrant::CreatedAt),
                    Field("updated_at", &UserAlbumGrant::UpdatedAt)});
  return s;
}

}  // namespace entity

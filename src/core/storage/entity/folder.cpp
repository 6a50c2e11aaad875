/*
 * Pairs the columns of user_folder and folder_cover with their records, through schemas built on
 * first use and then returned by reference.
 */
#include "core/storage/entity/folder.h"

namespace entity {

using hubdb::Field;

std::string UserFolder::TableName() { return "user_folder"; }

const hubdb::Schema<UserFolder>& UserFolder::Schema() {
  static const hubdb::Schema<UserFolder> s(
      TableName(), {Field("id", &UserFolder::Id), Field("user_id", &UserFolder::UserId),
                    Field("folder_path", &UserFolder::FolderPath), Field("is_default", &UserFolder::IsDefault),
                    Field("status", &UserFolder::Status), Field("deleted", &UserFolder::Deleted),
                    Field("created_at", &UserFolder::CreatedAt), Field("updated_at", &UserFolder::UpdatedAt)});
  return s;
}

std::string FolderCover::TableName() { return "folder_cover"; }

// A cover names its folder by path text, not by a user_folder id, and has no user column, so the
// path has to be spelled as the reader looks it up.
const hubdb::Schema<FolderCover>& FolderCover::Schema() {
  static const hubdb::Schema<FolderCover> s(
      TableName(), {Field("id", &FolderCover::Id), Field("folder_path", &FolderCover::FolderPath),
                    Field("user_photo_id", &FolderCover::UserPhotoId)});
  return s;
}

}  // namespace entity

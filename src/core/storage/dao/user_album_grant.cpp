/*
 * Stores album grants and reads them back by album, or by grant type and target. Database errors
 * leave each method as an exception, through panicIfDBError, rowsOrRaise or photoRows, so there is
 * no status for callers to check. The reads name their columns, and a field whose column is not
 * named stays unfilled.
 */
#include "core/storage/dao/user_album_grant.h"

#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/photo_rows.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

using entity::UserAlbumGrant;

namespace {

// SQLite limits how many values one statement may bind, and each row binds several, so check that
// limit before raising this. 1200 grants go in as 500, 500 and 200.
constexpr size_t kGrantRowsPerInsert = 500;


}  // namespace

void UserAlbumGrantStore::BatchCreate(std::span<UserAlbumGrant> grants) const {
  panicIfDBError(hubdb::InsertBatch(PhotoClient(), grants, kGrantRowsPerInsert));
}

int64_t UserAlbumGrantStore::BatchDeleteByAlbumId(int64_t albumId) const {
  return rowsOrRaise(PhotoClient().Exec("DELETE FROM user_album_grant WHERE album_id = ?", hubdb::MakeArgs(albumId)));
}

std::vector<UserAlbumGrant> UserAlbumGrantStore::ListByAlbumId(int64_t albumId) const {
  return photoRows<UserAlbumGrant>("select id, type, permission, target_id\n\t\t\tfrom user_album_grant\n\t\t\twhere album_id = ?", albumId);
}

std::vector<UserAlbumGrant> UserAlbumGrantStore::ListByAlbumIdPermission(int64_t albumId,
                                                                         std::string_view permission) const {
  return photoRows<UserAlbumGrant>(
      "select id, type, permission, target_id\n\t\t\tfrom user_album_grant\n\t\t\twhere album_id = ? and permission = ?",
      albumId, permission);
}

std::vector<UserAlbumGrant> UserAlbumGrantStore::ListByAlbumIds(std::span<const int64_t> albumIds) const {
  // The result mixes albums, so album_id is needed to tell which grant belongs to which.
  return photoRows<UserAlbumGrant>("select id, type, permission, target_id, album_id\n\t\t\tfrom user_album_grant\n\t\t\twhere album_id in ?",
             albumIds);
}

std::vector<UserAlbumGrant> UserAlbumGrantStore::ListByType(std::string_view type) const {
  return photoRows<UserAlbumGrant>("select id, album_id, type, permission, target_id\n\t\t\tfrom user_album_grant\n\t\t\twhere type = ?",
             type);
}

std::vector<UserAlbumGrant> UserAlbumGrantStore::ListByTypeTargetIds(std::string_view type,
                                                                     std::span<const int64_t> targetIds) const {
  // Type and target are matched together because a user and a group can share the same numeric id.
  return photoRows<UserAlbumGrant>(
      "select id, album_id, type, permission, target_id\n\t\t\tfrom user_album_grant\n\t\t\twhere type = ? and "
      "target_id in ?",
      type, targetIds);
}

}  // namespace dao

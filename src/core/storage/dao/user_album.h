#pragma once
// The albums (photo.db table "user_album") and their statistics, and the
// duplicate-name test.
//
// A stateless store with one process-wide constant object, `UserAlbumDao`;
// safe from any thread. Statements run on the plain photo handle, never in
// a caller's transaction. Operations marked "raises" throw the database's
// hubmodel::Error; a missing row is never such an error. Times written here
// are Unix milliseconds (dao::currentTime) except the mapper's own stamps.
//
// Sort keys and directions come from outside: only the texts of
// AlbumSortColumn and SortDirection ever reach a statement.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/bo/album.h"
#include "core/storage/entity/album.h"
#include "hubmodel/error.h"

namespace dao {

// True for a violated UNIQUE key: SQLite's SQLITE_CONSTRAINT with
// SQLITE_CONSTRAINT_UNIQUE in `err` or an error it wraps (a PRIMARY KEY
// violation is not one); for an error without SQLite's codes, when its text
// holds "UNIQUE constraint failed".
bool IsUniqueConstraintError(const hubmodel::Error& err);
// False for success, else as above.
bool IsUniqueConstraintError(const hubmodel::Status& st);

// The order column of the album statistics for a sort key: "album_name"
// ua.name_pinyin, "updated_at" ua.mod_time, "share_mod_time"
// ua.share_mod_time; "date_time" and every other key the earliest member
// date for an ascending (SortDirection) and the latest for a descending sort.
std::string_view AlbumSortColumn(std::string_view sortKey, std::string_view direction);

class UserAlbumStore {
 public:
  // Stamps created_at and updated_at (now), sets NamePinyin from Name and
  // inserts; album.Id is the new id. A name the user already has logs
  // "Album already exist:err %v" and gives ErrAlbumNameExists (4014) with
  // nothing written and album.Id left 0; other errors are returned.
  hubmodel::Status Create(entity::UserAlbum& album) const;

  // Lookups; nullopt when no row. Raise.
  std::optional<entity::UserAlbum> SelectByAlbumId(int64_t albumId) const;
  std::optional<entity::UserAlbum> SelectByUserIdAlbumId(int64_t userId, int64_t albumId) const;
  std::optional<entity::UserAlbum> SelectByUserIdAlbumName(int64_t userId, std::string_view name) const;
  // The user's albums whose name begins with `prefix`, taken literally ("%",
  // "_" and "\" in it match themselves). On error logs
  // "PrefixSelectByUserIdAlbumName name:%s error: %v" and raises.
  std::vector<entity::UserAlbum> PrefixSelectByUserIdAlbumName(int64_t userId, std::string_view prefix) const;
  // Id, Name and UserId of the albums among `ids` (one statement). Raises.
  std::vector<entity::UserAlbum> ListByIds(std::span<const int64_t> ids) const;
  // Id and Name of the user's albums; of those the user made (source
  // "user"). Raise.
  std::vector<entity::UserAlbum> ListByUserId(int64_t userId) const;
  std::vector<entity::UserAlbum> ListByOwnerUserId(int64_t userId) const;
  // Id of the user's albums with this shared flag. Raises.
  std::vector<entity::UserAlbum> ListByUserIdShared(int64_t userId, int64_t shared) const;
  // The albums holding the user photo, newest membership first.
  hubmodel::Result<std::vector<int64_t>> ListAlbumIdsByUserPhotoId(int64_t userPhotoId) const;

  // Statistics (see bo::UserAlbum). The user's albums of `source`, never
  // share-link albums (category 2) nor rows whose category is NULL, one page
  // ("limit offset, limit") in the order of AlbumSortColumn. Raises.
  std::vector<bo::UserAlbum> StatByUserIdSource(int64_t userId, std::string_view source, std::string_view sortKey,
                                                std::string_view direction, int64_t offset, int64_t limit) const;
  // The albums among `ids`, sorted so and then by id, one page. Raises.
  std::vector<bo::UserAlbum> StatByAlbumIds(std::span<const int64_t> ids, std::string_view sortKey,
                                            std::string_view direction, int64_t offset, int64_t limit) const;
  std::optional<bo::UserAlbum> StatByAlbumId(int64_t albumId) const;
  // The albums among `ids`, in no order. Raises.
  std::vector<bo::UserAlbum> StatOnlyByAlbumIds(std::span<const int64_t> ids) const;

  // Renames (name_pinyin as given) and stamps mod_time and updated_at with
  // now. A name another album of the user holds logs "Album already exist"
  // and gives ErrAlbumNameExists with nothing written; other errors are
  // returned. A missing album changes nothing and succeeds.
  hubmodel::Status UpdateNameById(int64_t albumId, std::string_view name, std::string_view namePinyin) const;
  // As UpdateNameById, also writing birthday, category and display type.
  hubmodel::Status UpdateSettingById(int64_t albumId, std::string_view name, std::string_view namePinyin,
                                     std::string_view birthday, int64_t category, int64_t displayType) const;
  // Column updates stamping updated_at with now; the rows changed. Raise.
  int64_t UpdateModTimeById(int64_t albumId, int64_t modTime) const;
  int64_t UpdatePosterById(int64_t albumId, int64_t albumUserPhotoId) const;
  int64_t UpdateSharedById(int64_t albumId, int64_t shared, int64_t shareModTime) const;
  int64_t UpdateSourceById(int64_t albumId, std::string_view source) const;
  // Every album of every user whose category is NULL becomes category 0
  // (updated_at: the mapper's stamp in seconds). The rows changed. Raises.
  int64_t UpdateNullCategoryToZero() const;
  // The rows deleted. Raises.
  int64_t DeleteById(int64_t albumId) const;
  // Deletes the share-link albums (category 2) among `ids`; other albums
  // among them stay.
  hubmodel::Status BatchDeleteShareLinkAlbumByIds(std::span<const int64_t> ids) const;
};

inline constexpr UserAlbumStore UserAlbumDao{};

}  // namespace dao

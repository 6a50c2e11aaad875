#pragma once
// The grants of albums to other users, groups or everybody (photo.db table
// "user_album_grant").
//
// A stateless store with one process-wide constant object,
// `UserAlbumGrantDao`; safe from any thread. Statements run on the plain
// photo handle. Every operation raises (throws the database's
// hubmodel::Error); a missing row is never an error. Lists by id take one
// statement; an empty list matches nothing.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/storage/entity/album.h"

namespace dao {

class UserAlbumGrantStore {
 public:
  // Inserts `grants` in statements of at most 500 rows; each holds its new
  // id afterwards. A failing statement raises and those before it stay.
  void BatchCreate(std::span<entity::UserAlbumGrant> grants) const;
  // Deletes the album's grants; the rows deleted.
  int64_t BatchDeleteByAlbumId(int64_t albumId) const;
  // Id, Type, Permission and TargetId of the album's grants (AlbumId not
  // filled); of those with this permission.
  std::vector<entity::UserAlbumGrant> ListByAlbumId(int64_t albumId) const;
  std::vector<entity::UserAlbumGrant> ListByAlbumIdPermission(int64_t albumId, std::string_view permission) const;
  // As ListByAlbumId with AlbumId, for the albums among `albumIds`.
  std::vector<entity::UserAlbumGrant> ListByAlbumIds(std::span<const int64_t> albumIds) const;
  // Grants of this type ("all", "user", "group"); of those to `targetIds`.
  std::vector<entity::UserAlbumGrant> ListByType(std::string_view type) const;
  std::vector<entity::UserAlbumGrant> ListByTypeTargetIds(std::string_view type,
                                                          std::span<const int64_t> targetIds) const;
};

inline constexpr UserAlbumGrantStore UserAlbumGrantDao{};

}  // namespace dao

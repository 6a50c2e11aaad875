#pragma once
// Album membership (photo.db table "album_user_photo"): which user photos an
// album holds, the album timelines and the member lists of search,
// downloads, grants, the recycle bin and duplicate merging.
//
// A stateless store with one process-wide constant object,
// `AlbumUserPhotoDao`; safe from any thread. Statements run on the plain
// photo handle. Every operation raises (throws the database's
// hubmodel::Error); a missing row is never an error. Id lists of any length
// run in fragments of 1500 through the executors of concurrency.h: a list
// that fits one fragment raises in the caller, and with more fragments a
// failing fragment is logged and adds nothing (writes: see each operation).
// An empty list matches nothing.
//
// Members are listed with no user condition unless the operation names one:
// the album service checks access first. Dates are compared as text (the
// StrDateTime form orders by time). Sort keys and directions come from
// outside: only the texts of MemberSortColumn and SortDirection reach a
// statement.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/bo/album.h"
#include "core/model/bo/user_photo.h"
#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/context.h"
#include "core/storage/entity/album.h"

namespace dao {

// The order column of ListByAlbumId: "file_name" p.file_name, "created_at"
// aup.created_at (joining the album), "date_time" and every other key
// up.date_time.
std::string_view MemberSortColumn(std::string_view sortKey);

class AlbumUserPhotoStore {
 public:
  // Id and UserPhotoId of the membership row; nullopt when not a member.
  std::optional<entity::AlbumUserPhoto> SelectByAlbumIdUserPhotoId(int64_t albumId, int64_t userPhotoId) const;
  std::vector<int64_t> ListUserPhotoIDsByAlbumId(int64_t albumId) const;
  // AlbumId of every membership of the user photo.
  std::vector<entity::AlbumUserPhoto> ListByUserPhotoId(int64_t userPhotoId) const;
  // Whole membership rows of the user photos.
  std::vector<entity::AlbumUserPhoto> ListByUserPhotoIds(std::span<const int64_t> userPhotoIds) const;
  // Id and UserPhotoId of the membership rows with these ids (covers).
  std::vector<entity::AlbumUserPhoto> ListByIds(std::span<const int64_t> ids) const;
  // UserPhotoId of those among `userPhotoIds` that are members already.
  std::vector<entity::AlbumUserPhoto> ListByAlbumIdUserPhotoIds(int64_t albumId,
                                                               std::span<const int64_t> userPhotoIds) const;
  // One (user id, member count) pair per user with photos in the album.
  std::vector<bo::UserItemCount> StatUserPhotoCountByAlbumId(int64_t albumId) const;

  // Inserts `members` in statements of at most 1500 rows; each holds its
  // new id. Returns the rows inserted. With more than one fragment a failing
  // one is logged, the others are written, and its error is thrown at the
  // end.
  int64_t BatchCreate(std::span<entity::AlbumUserPhoto> members) const;
  // Writes recycle-bin snapshots back under their own ids: a missing row is
  // inserted, an existing id overwritten with every saved value; updated_at
  // becomes now in Unix seconds. `members` is not changed. Fragments as
  // BatchCreate.
  void BatchRecoverData(std::span<const entity::AlbumUserPhoto> members) const;
  // Removes the user photos from every album. Fragments as BatchCreate.
  void DeleteByUserPhotoIds(std::span<const int64_t> userPhotoIds) const;
  // The rows deleted.
  int64_t DeleteByAlbumId(int64_t albumId) const;
  int64_t BatchDeleteByAlbumIdUserPhotoIds(int64_t albumId, std::span<const int64_t> userPhotoIds) const;
  // The members added with this source ("share": a cancelled grant's).
  int64_t BatchDeleteByAlbumIdSource(int64_t albumId, std::string_view source) const;

  // Members with the photo columns (inner joins: a member without user
  // photo or photo is left out), sorted by MemberSortColumn in
  // SortDirection, one page ("limit offset, limit").
  std::vector<bo::UserPhoto> ListByAlbumId(int64_t albumId, std::string_view sortKey, std::string_view direction,
                                           int64_t offset, int64_t limit) const;
  // Every member with path, type, category, name, UUID and thumbnail state
  // of its photo, in no order (album download).
  std::vector<bo::UserPhoto> ListPhotoBaseByAlbumId(int64_t albumId) const;
  // Members dated from start to end (inclusive), ascending when direction is
  // exactly "asc" else descending, then by id; one page.
  std::vector<bo::UserPhoto> ListUserPhotoByUserIdAndAlbumIdDatetime(int64_t albumId, std::string_view start,
                                                                     std::string_view end, int64_t offset,
                                                                     int64_t limit, std::string_view direction) const;
  // The user's photos dated from start to end that are not members, newest
  // first then by id; one page. A user photo whose photo row is gone is
  // listed with empty photo columns.
  std::vector<bo::UserPhoto> ListUserPhotoByUserIdExcludeAlbumIdDatetime(int64_t userId, int64_t albumId,
                                                                         std::string_view start, std::string_view end,
                                                                         int64_t offset, int64_t limit) const;

  // User photo ids of the user's members (or non-members) with a date
  // (date-time text) or created_at (Unix ms) from start to end, inclusive.
  std::vector<int64_t> ListUserPhotoIdByUserIdAndAlbumIdDatetime(int64_t userId, int64_t albumId,
                                                                 std::string_view start, std::string_view end) const;
  std::vector<int64_t> ListUserPhotoIdByUserIdAndAlbumIdCreatedAt(int64_t userId, int64_t albumId, int64_t start,
                                                                  int64_t end) const;
  std::vector<int64_t> ListUserPhotoIdByUserIdExcludeAlbumIdDatetime(int64_t userId, int64_t albumId,
                                                                     std::string_view start,
                                                                     std::string_view end) const;
  std::vector<int64_t> ListUserPhotoIdByUserIdExcludeAlbumIdCreatedAt(int64_t userId, int64_t albumId, int64_t start,
                                                                      int64_t end) const;
};

inline constexpr AlbumUserPhotoStore AlbumUserPhotoDao{};

// The user's photos among `userPhotoIds` with their photo columns (left
// join: empty when the photo row is gone), in the database's order; photos
// of other users are left out. Runs through the context (its transaction,
// if any) and ends when the context's stop token asks: the statement is
// interrupted and its error returned (hubdb::IsInterrupted). A failing
// statement logs "ListUserPhotoBoByUserIdAndUserPhotoIds userId:%d
// userPhotoIds:%v err:%v" and gives its error in `err`, with the rows of the
// fragments that succeeded. Never raises.
QueryResult<bo::UserPhoto> ListUserPhotoBoByUserIdAndUserPhotoIds(const Context& ctx, int64_t userId,
                                                                  std::span<const int64_t> userPhotoIds);

}  // namespace dao

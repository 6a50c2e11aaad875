#pragma once
// The conditions of conditional albums (photo.db table "album_condition"):
// the library folders, persons and tags whose photos an album takes in by
// itself. One row carries one kind: a folder path (then tag and person are
// 0) or a tag or a person (then the path is empty).
//
// A stateless store with one process-wide constant object, `albumCondition`;
// safe from any thread. Operations that take a Context run through it (its
// transaction, if any). Every operation returns the database's error except
// DeleteByAlbumId, which raises. Chunked lists run in fragments of 1500 (see
// concurrency.h); an empty list matches nothing.
//
// Folder paths of conditions end in "/": the operations on a path append
// one to a path given without it, so a condition on /vol1/a/ is never taken
// for /vol1/ab/. GLOB characters in paths match themselves.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/context.h"
#include "core/storage/entity/album.h"
#include "hubmodel/error.h"

namespace dao {

class AlbumConditionStore {
 public:
  // Inserts the conditions (created_at: now in seconds); a row equal to one
  // the album has (the unique key) is skipped silently. Ids are not read
  // back.
  hubmodel::Status BatchAddRelatedCondition(const Context& ctx, std::span<entity::AlbumCondition> conditions) const;
  // In one photo.db transaction of its own: deletes the conditions of
  // `removeIds`, then inserts `add` in statements of at most 100 rows (each
  // holds its new id). Any failure, a repeated condition included, undoes
  // the whole call. Called while the calling thread holds a photo.db
  // transaction it fails at once with hubdb's error.
  hubmodel::Status SetConditionList(std::span<const int64_t> removeIds,
                                    std::span<entity::AlbumCondition> add) const;
  hubmodel::Status RemoveRelatedConditionByIdsAndAlbumId(const Context& ctx, int64_t albumId,
                                                         std::span<const int64_t> ids) const;
  // The conditions the user set on the album.
  hubmodel::Result<std::vector<entity::AlbumCondition>> ListRelatedCondition(const Context& ctx, int64_t albumId,
                                                                           int64_t addUserId) const;
  // The person conditions of these persons (every album).
  QueryResult<entity::AlbumCondition> ListConditionByRelatedPersonIds(const Context& ctx,
                                                                      std::span<const int64_t> personIds) const;
  // Every condition the user set.
  hubmodel::Result<std::vector<entity::AlbumCondition>> ListConditionByUserId(int64_t userId) const;
  // Deletes the albums' folder conditions on `folder` and below it. A
  // condition on the folder itself counts whether it was stored with a
  // trailing "/" or without, and `folder` may be given either way. An empty
  // folder deletes nothing.
  hubmodel::Status DeleteConditionByAlbumIdsAndDirPrefix(const Context& ctx, std::span<const int64_t> albumIds,
                                                         std::string_view folder) const;
  // A folder renamed or moved: every folder condition on `oldFolder` or
  // below it gets `newFolder` in place of that leading part; the rest of the
  // path is kept, even where it repeats the old text, and so is a trailing
  // "/" of the condition (either folder may be given with or without one). An empty old folder
  // changes nothing. A condition that would then equal another of its album
  // fails the statement (the unique key) and nothing changes.
  hubmodel::Status UpdateRelatedConditionByPath(const Context& ctx, std::string_view oldFolder,
                                                std::string_view newFolder) const;
  hubmodel::Status DeleteConditionByTagIds(const Context& ctx, std::span<const int64_t> tagIds) const;
  hubmodel::Status DeleteConditionByAlbumIdsAndPersonIds(const Context& ctx, std::span<const int64_t> albumIds,
                                                         std::span<const int64_t> personIds) const;
  // The album's conditions deleted (an album being deleted); the rows
  // deleted. Raises.
  int64_t DeleteByAlbumId(int64_t albumId) const;
};

inline constexpr AlbumConditionStore albumCondition{};

}  // namespace dao

#pragma once
// The local copy of the album share links of the share-link service
// (photo.db table "share_link").
//
// A stateless store with one process-wide constant object, `shareLinkDao`;
// safe from any thread. Statements run on the plain photo handle. Every
// operation returns the database's error; none raises. An empty id list
// matches nothing. valid_to is Unix seconds (0: never expires); a link has
// expired when valid_to is above 0 and below now.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/storage/entity/share_link.h"
#include "hubmodel/error.h"

namespace dao {

class ShareLinkStore {
 public:
  // Inserts `link` (a zero CreateTime becomes now in nanoseconds); link.Id
  // is the new id.
  hubmodel::Status Create(entity::ShareLink& link) const;
  // Writes Name, Owner and ValidTo onto the row of link.Id, and AlbumId only
  // when it is not 0 (0 keeps the stored album). A missing row changes
  // nothing and succeeds.
  hubmodel::Status Update(const entity::ShareLink& link) const;
  // The link with this id; nullopt (no error) when there is none.
  hubmodel::Result<std::optional<entity::ShareLink>> GetByID(int64_t id) const;
  // The link with this share id (the smallest id among equals); a missing
  // link gives hubdb::ErrRecordNotFound().
  hubmodel::Result<entity::ShareLink> GetByShareId(std::string_view shareId) const;
  hubmodel::Result<std::vector<entity::ShareLink>> ListByIds(std::span<const int64_t> ids) const;
  hubmodel::Result<std::vector<entity::ShareLink>> ListByAlbumIds(std::span<const int64_t> albumIds) const;
  // The owner's expired links (never one with valid_to 0); of one album
  // when albumId is 1 or more.
  hubmodel::Result<std::vector<entity::ShareLink>> ListInvalid(int64_t owner, int64_t albumId) const;
  // The owner's links, of one album when albumId is above 0, ordered by
  // name when sortKey is "name", else by create time, in SortDirection;
  // one page ("LIMIT limit OFFSET offset") only when limit is above 0.
  hubmodel::Result<std::vector<entity::ShareLink>> ListShareLinksByUser(int64_t owner, int64_t albumId,
                                                                       std::string_view sortKey,
                                                                       std::string_view direction, int64_t offset,
                                                                       int64_t limit) const;
  hubmodel::Status DeleteByAlbumIDs(std::span<const int64_t> albumIds) const;
  hubmodel::Status BatchDeleteByIDs(std::span<const int64_t> ids) const;
};

inline constexpr ShareLinkStore shareLinkDao{};

}  // namespace dao

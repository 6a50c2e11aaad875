/*
 * Stores and looks up album share links, handing errors back as values. Most operations are one
 * fixed statement. The listing by user instead grows its SQL text and its argument list side by
 * side, so a clause with a placeholder must push its argument at the same point.
 */
#include "core/storage/dao/share_link.h"

#include <string>

#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/sort_order.h"
#include "hubdb/common.h"
#include "hubdb/errors.h"
#include "hubdb/mapper.h"

namespace dao {

using entity::ShareLink;
using hubdb::MakeArgs;
using hubdb::ToArg;

hubmodel::Status ShareLinkStore::Create(ShareLink& link) const { return hubdb::Insert(PhotoClient(), link); }

hubmodel::Status ShareLinkStore::Update(const ShareLink& link) const {
  // The columns are named one by one, so an empty name or a ValidTo of 0 is really written, and
  // columns not listed here, such as share_id, keep their stored value.
  hubdb::Assignments sets{{"name", ToArg(link.Name)}, {"owner", ToArg(link.Owner)}, {"valid_to", ToArg(link.ValidTo)}};
  if (link.AlbumId != 0) sets.emplace_back("album_id", ToArg(link.AlbumId));
  auto r = hubdb::Updates<ShareLink>(PhotoClient(), std::move(sets), "id = ?", MakeArgs(link.Id));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

hubmodel::Result<std::optional<ShareLink>> ShareLinkStore::GetByID(int64_t id) const {
  return hubdb::QueryOne<ShareLink>(PhotoClient(), "SELECT * FROM share_link WHERE id = ? LIMIT 1", id);
}

hubmodel::Result<ShareLink> ShareLinkStore::GetByShareId(std::string_view shareId) const {
  auto row = hubdb::QueryOne<ShareLink>(PhotoClient(),
                                        "SELECT * FROM share_link WHERE share_id = ? ORDER BY id LIMIT 1", shareId);
  if (!row) return hubmodel::Fail(row.error());
  // Unlike GetByID, a missing link is an error here, so callers must tell ErrRecordNotFound apart
  // from a real database failure.
  if (!*row) return hubmodel::Fail(hubdb::ErrRecordNotFound());
  // The first star opens the Result, the second the optional; both were checked above.
  return std::move(**row);
}

hubmodel::Result<std::vector<ShareLink>> ShareLinkStore::ListByIds(std::span<const int64_t> ids) const {
  return hubdb::QueryRows<ShareLink>(PhotoClient(), "SELECT * FROM share_link WHERE id in ? ", ids);
}

hubmodel::Result<std::vector<ShareLink>> ShareLinkStore::ListByAlbumIds(std::span<const int64_t> albumIds) const {
  return hubdb::QueryRows<ShareLink>(PhotoClient(), "SELECT * FROM share_link WHERE album_id in ? ", albumIds);
}

hubmodel::Result<std::vector<ShareLink>> ShareLinkStore::ListInvalid(int64_t owner, int64_t albumId) const {
  int64_t now = hubdb::NowSeconds();
  // Both bounds are strict: with now at 1000, a valid_to of 999 is listed, while 1000 and 0 are
  // not.
  if (albumId < 1) {
    return hubdb::QueryRows<ShareLink>(
        PhotoClient(), "SELECT * FROM share_link WHERE owner = ? AND valid_to > 0 AND valid_to < ? ", owner, now);
  }
  return hubdb::QueryRows<ShareLink>(
      PhotoClient(), "SELECT * FROM share_link WHERE owner = ? AND album_id = ? AND valid_to > 0 AND valid_to < ? ",
      owner, albumId, now);
}

// Owner 3, album 7, key "name", direction "asc", offset 40 and limit 20 give "... WHERE owner = ?
// AND album_id = ? ORDER BY name asc LIMIT ? OFFSET ?" with the arguments 3, 7, 20, 40.
hubmodel::Result<std::vector<ShareLink>> ShareLinkStore::ListShareLinksByUser(int64_t owner, int64_t albumId,
                                                                             std::string_view sortKey,
                                                                             std::string_view direction,
                                                                             int64_t offset, int64_t limit) const {
  std::string sql = "SELECT * FROM share_link WHERE owner = ?";
  hubdb::Args args = MakeArgs(owner);
  if (albumId > 0) {
    sql += " AND album_id = ?";
    args.push_back(ToArg(albumId));
  }
  // Column names and directions cannot be bound as arguments, so they go into the text. The
  // caller's key is only compared, never appended, which keeps its text out of the statement; a
  // new sort key needs its own literal here.
  sql += sortKey == "name" ? " ORDER BY name " : " ORDER BY create_time ";
  sql += SortDirection(direction);
  // With a limit of 0 or less the offset is ignored too, and all matching links come back.
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    args.push_back(ToArg(limit));
    args.push_back(ToArg(offset));
  }
  std::vector<ShareLink> rows;
  hubdb::RowScanner<ShareLink> scanner;
  // The number of arguments is known only at run time, so this calls Query with a list instead of
  // QueryRows. Each row is scanned straight into a new element, and returning true asks for the
  // next row.
  auto st = PhotoClient().Query(sql, args, [&](const hubdb::Row& row) {
    scanner.Scan(row, rows.emplace_back());
    return true;
  });
  // Rows gathered before a failure are dropped, so a caller never takes a partial list for the
  // full one.
  if (!st) return hubmodel::Fail(st.error());
  return rows;
}

// MakeArgs receives the span as one argument for the one placeholder, so the full list runs as a
// single statement without slicing.
hubmodel::Status ShareLinkStore::DeleteByAlbumIDs(std::span<const int64_t> albumIds) const {
  return execStatus(PhotoClient().Exec("DELETE FROM share_link WHERE album_id in ?", MakeArgs(albumIds)));
}

hubmodel::Status ShareLinkStore::BatchDeleteByIDs(std::span<const int64_t> ids) const {
  return execStatus(PhotoClient().Exec("DELETE FROM share_link WHERE id IN ?", MakeArgs(ids)));
}

}  // namespace dao

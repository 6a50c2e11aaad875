/*
 * Keeps the cover photos of folders in the folder_cover table. Listing runs in fragments and joins
 * each cover to its photo, while replacing a folder's covers deletes and inserts inside one
 * transaction. The two delete operations are single statements that report only their error.
 */
#include "core/storage/dao/folder_cover.h"

#include <vector>

#include "core/storage/dao/context.h"
#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "core/storage/entity/folder.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

using hubdb::MakeArgs;

QueryResult<bo::FolderCoverWithUUID> FolderCoverStore::ListFolderCover(
    std::span<const std::string> folderPaths) const {
  return concurrencyQueryIn(
      [](std::span<const std::string> frag) {
        QueryResult<bo::FolderCoverWithUUID> out;
        // Left joins keep a cover whose user photo or photo no longer exists; inner joins would
        // make it vanish from the list.
        auto rows = hubdb::QueryRows<bo::FolderCoverWithUUID>(
            PhotoClient(),
            "SELECT folder_cover.folder_path, folder_cover.user_photo_id, photo.uuid, photo.id as photo_id "
            "FROM folder_cover LEFT JOIN user_photo ON folder_cover.user_photo_id = user_photo.id "
            "LEFT JOIN photo ON user_photo.photo_id = photo.id WHERE folder_cover.folder_path IN ?",
            frag);
        if (rows) {
          out.rows = std::move(*rows);
        } else {
          out.err = rows.error();
        }
        return out;
      },
      folderPaths, kDefaultFragmentSize);
}

hubmodel::Status FolderCoverStore::SetFolderCover(std::string_view folderPath,
                                                  std::span<const int64_t> userPhotoIds) const {
  // Checked before the transaction starts, because going on would delete the old covers with
  // nothing to put in their place.
  if (userPhotoIds.empty()) return hubmodel::Fail(hubmodel::Error("SetFolderCover: no cover to insert"));
  std::vector<entity::FolderCover> covers;
  covers.reserve(userPhotoIds.size());
  for (int64_t id : userPhotoIds) covers.push_back({.FolderPath = std::string(folderPath), .UserPhotoId = id});
  // Both statements must use `tx`: one sent through PhotoClient() would not belong to this
  // transaction. A returned error keeps the old covers.
  return InOwnTx([&](hubdb::Client& tx) -> hubmodel::Status {
    auto deleted = tx.Exec("DELETE FROM folder_cover WHERE folder_path = ?", MakeArgs(folderPath));
    if (!deleted) return hubmodel::Fail(deleted.error());
    // The batch size equals the number of covers, so they go in as one batch.
    auto r = hubdb::InsertBatch(tx, std::span<entity::FolderCover>(covers), covers.size());
    if (!r) return hubmodel::Fail(r.error());
    return {};
  });
}

hubmodel::Status FolderCoverStore::DeleteFolderCover(std::string_view folderPath) const {
  return execStatus(PhotoClient().Exec("DELETE FROM folder_cover WHERE folder_path = ?", MakeArgs(folderPath)));
}

// Goes by user photo alone, so a folder loses just the covers that show these photos and keeps its
// others.
hubmodel::Status FolderCoverStore::CleanInvalidCoverByUserPhotoId(std::span<const int64_t> userPhotoIds) const {
  return execStatus(PhotoClient().Exec("DELETE FROM folder_cover WHERE user_photo_id in ?", MakeArgs(userPhotoIds)));
}

}  // namespace dao

#pragma once
// The library folders of the users (photo.db table "user_folder"): the
// folders a user added, one of them the default folder that receives
// uploads and backups, each with the state of its last scan.
//
// A stateless store with one process-wide constant object, `UserFolderDao`;
// safe from any thread. Statements run on the plain photo handle except
// Create, which joins the context's transaction. Operations marked "raises"
// throw the database's hubmodel::Error; a missing row is never an error.
// Folder paths are stored absolute, without a trailing "/"; one given with
// it is taken without it. Times written here are Unix milliseconds unless an
// operation says seconds.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/storage/dao/context.h"
#include "core/storage/entity/folder.h"
#include "hubmodel/error.h"

namespace dao {

// Scan states of a folder.
inline constexpr int64_t kFolderScanRunning = 0;
inline constexpr int64_t kFolderScanFinished = 1;
inline constexpr int64_t kFolderScanFailed = 4;  // failed, or interrupted by a stop of the process

class UserFolderStore {
 public:
  // Inserts `folder` through the context; folder.Id is the new id.
  hubmodel::Status Create(const Context& ctx, entity::UserFolder& folder) const;
  // Lookups (the path exact); nullopt when no row. Raise.
  std::optional<entity::UserFolder> SelectById(int64_t id) const;
  std::optional<entity::UserFolder> SelectByUserIdAndPath(int64_t userId, std::string_view folderPath) const;
  // The user's default folder (the smallest id among several). Without one,
  // and when the read fails (logged), an empty record: Id 0, empty path.
  // Never raises.
  entity::UserFolder GetDefaultFolder(int64_t userId) const;
  // The user's folders, the default first, then by id; empty when none.
  std::vector<entity::UserFolder> ListByUserId(int64_t userId) const;
  // UserId and FolderPath of every folder of every user; of the default
  // folders. Raise.
  std::vector<entity::UserFolder> ListAll() const;
  std::vector<entity::UserFolder> ListAllDefaultFolder() const;
  // The folders of every user that are `folderPath` or lie below it (GLOB
  // characters in it match themselves; /vol1/ab is not below /vol1/a).
  std::vector<entity::UserFolder> ListByPathPrefix(std::string_view folderPath) const;
  // Sets the scan state of the user's folder; the rows changed. Raises.
  int64_t UpdateStatus(int64_t userId, int64_t folderId, int64_t status) const;
  // Every folder of every user in state `from` goes to `to` (at start-up
  // running scans become failed); the rows changed. Raises.
  int64_t BatchUpdateStatusByStatus(int64_t from, int64_t to) const;
  // Renames every folder whose path is exactly `oldPath` (folders below it
  // are not touched); updated_at in seconds. The rows changed. Raises.
  int64_t BatchUpdateFolderPath(std::string_view oldPath, std::string_view newPath) const;
  // Makes the user's folder at `folderPath` the default, in one transaction
  // of its own (updated_at in seconds): no reader sees two defaults. When
  // the user has no folder at that path nothing changes (the old default
  // stays) and the result is ErrFolderNotExist (4006). A failing statement
  // changes nothing and its error is returned. Called while the calling
  // thread holds a photo.db transaction it fails at once with hubdb's error.
  hubmodel::Status ChangeDefaultFolder(int64_t userId, std::string_view folderPath) const;
  // The rows deleted. Raise.
  int64_t BatchDeleteByUserIdFolderList(int64_t userId, std::span<const int64_t> folderIds) const;
  int64_t DeleteId(int64_t id) const;
};

inline constexpr UserFolderStore UserFolderDao{};

}  // namespace dao

/*
 * Stores the folders of each user and tracks which one is the default. Paths given to lookups and
 * path changes pass through vesksql::Folder before they reach a statement, while Create inserts
 * the folder's path as the caller set it. Create can join the transaction in its context,
 * ChangeDefaultFolder opens its own, and the others use the plain photo handle.
 */
#include "core/storage/dao/user_folder.h"

#include <string>

#include "core/storage/dao/clock.h"
#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/photo_rows.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "vesksql/glob.h"

namespace dao {

using entity::UserFolder;
using hubdb::MakeArgs;
using hubdb::ToArg;

namespace {



// Callers must include updated_at themselves: status changes pass currentTime(), in milliseconds,
// and path changes pass hubdb::NowSeconds().
int64_t Update(hubdb::Assignments sets, std::string_view where, const hubdb::Args& args) {
  return rowsOrRaise(hubdb::Updates<UserFolder>(PhotoClient(), std::move(sets), where, args));
}

}  // namespace

hubmodel::Status UserFolderStore::Create(const Context& ctx, UserFolder& folder) const {
  return hubdb::Insert(GetDBFromContext(ctx), folder);
}

std::optional<UserFolder> UserFolderStore::SelectById(int64_t id) const {
  return photoRow<UserFolder>("SELECT * FROM user_folder WHERE id = ? LIMIT 1", id);
}

std::optional<UserFolder> UserFolderStore::SelectByUserIdAndPath(int64_t userId, std::string_view folderPath) const {
  return photoRow<UserFolder>("SELECT * FROM user_folder WHERE user_id = ? and folder_path = ? LIMIT 1", userId,
                              vesksql::Folder(folderPath));
}

UserFolder UserFolderStore::GetDefaultFolder(int64_t userId) const {
  // Should several rows be flagged, the lowest id wins. A failed query and a user without a
  // default both end in an empty UserFolder; only the failure leaves a log line, so callers cannot
  // tell them apart.
  auto row = hubdb::QueryOne<UserFolder>(
      PhotoClient(), "SELECT * FROM user_folder WHERE user_id = ? and is_default = ? ORDER BY id LIMIT 1", userId, true);
  if (!row) {
    hublog::Errorf("GetDefaultFolder userId:%d err:%v", userId, row.error().Text());
    return {};
  }
  return row->value_or(UserFolder{});
}

std::vector<UserFolder> UserFolderStore::ListByUserId(int64_t userId) const {
  // True sorts as 1, so descending order puts the default folder first.
  return photoRows<UserFolder>("SELECT * FROM user_folder WHERE user_id = ? ORDER BY is_default desc,id asc", userId);
}

std::vector<UserFolder> UserFolderStore::ListAll() const { return photoRows<UserFolder>("select user_id, folder_path from user_folder"); }

std::vector<UserFolder> UserFolderStore::ListAllDefaultFolder() const {
  return photoRows<UserFolder>("select user_id, folder_path from user_folder where is_default = 1");
}

std::vector<UserFolder> UserFolderStore::ListByPathPrefix(std::string_view folderPath) const {
  // The equality adds the folder itself to those below it. No user is named, so rows of all users
  // can match.
  return photoRows<UserFolder>("SELECT * FROM user_folder WHERE folder_path GLOB ? or folder_path = ?",
                               vesksql::BelowFolder(folderPath), vesksql::Folder(folderPath));
}

// The user id is part of the condition, so another user's folder id changes nothing and gives 0.
int64_t UserFolderStore::UpdateStatus(int64_t userId, int64_t folderId, int64_t status) const {
  return Update({{"status", ToArg(status)}, {"updated_at", ToArg(currentTime())}}, "user_id = ? and id = ?",
                MakeArgs(userId, folderId));
}

int64_t UserFolderStore::BatchUpdateStatusByStatus(int64_t from, int64_t to) const {
  return Update({{"status", ToArg(to)}, {"updated_at", ToArg(currentTime())}}, "status = ?", MakeArgs(from));
}

// Matches the exact path, for all users. Changing /a to /b leaves a row for /a/x as it is, so
// folders below need their own calls.
int64_t UserFolderStore::BatchUpdateFolderPath(std::string_view oldPath, std::string_view newPath) const {
  return Update({{"folder_path", ToArg(vesksql::Folder(newPath))}, {"updated_at", ToArg(hubdb::NowSeconds())}},
                "folder_path = ?", MakeArgs(vesksql::Folder(oldPath)));
}

hubmodel::Status UserFolderStore::ChangeDefaultFolder(int64_t userId, std::string_view folderPath) const {
  // Clearing comes first because the chosen folder may already be the default: it is then cleared
  // and set again, whereas the reverse order would wipe the flag just set. Sharing one transaction
  // keeps a failed second step from leaving the flag cleared.
  return InOwnTx([&](hubdb::Client& tx) -> hubmodel::Status {
    int64_t now = hubdb::NowSeconds();
    auto cleared = hubdb::Updates<UserFolder>(tx, {{"is_default", ToArg(false)}, {"updated_at", ToArg(now)}},
                                              "user_id = ? AND is_default = ?", MakeArgs(userId, true));
    if (!cleared) return hubmodel::Fail(cleared.error());
    auto set = hubdb::Updates<UserFolder>(tx, {{"is_default", ToArg(true)}, {"updated_at", ToArg(now)}},
                                          "user_id = ? AND folder_path = ?", MakeArgs(userId, vesksql::Folder(folderPath)));
    if (!set) return hubmodel::Fail(set.error());
    // Without this the user would be left with no folder for uploads.
    if (*set == 0) return hubmodel::Fail(hubmodel::bizerror::ErrFolderNotExist);
    return {};
  });
}

int64_t UserFolderStore::BatchDeleteByUserIdFolderList(int64_t userId, std::span<const int64_t> folderIds) const {
  return rowsOrRaise(
      PhotoClient().Exec("DELETE FROM user_folder WHERE user_id = ? and id in ?", MakeArgs(userId, folderIds)));
}

// Matches the id alone, whichever user has the folder, unlike the list delete above.
int64_t UserFolderStore::DeleteId(int64_t id) const {
  return rowsOrRaise(PhotoClient().Exec("DELETE FROM user_folder WHERE id = ?", MakeArgs(id)));
}

}  // namespace dao

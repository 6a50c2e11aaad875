// Library folders whose directory moved: the reconnect of a folder to its
// directory's new place, and the rename of folders after a move seen on disk.
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/common.h"
#include "core/common/path_check.h"
#include "core/service/path_access.h"
#include "core/service/user_folder_service.h"
#include "core/storage/dao/context.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/recycle_bin.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "hubdb/sqlite.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace service {

namespace {

namespace bizerror = hubmodel::bizerror;

// Enough photos found at the new place to take it for the same folder.
constexpr size_t kSimilarEnough = 80;
constexpr double kSimilarShare = 0.8;

struct Dirs {
  std::string from;
  std::string to;
};

// Both paths cleaned lexically. Both must lie on a data volume, as every
// library folder does: the photo rewrite joins texts, so a rename from or to
// "/" would write paths that no folder holds.
hubmodel::Result<Dirs> Cleaned(std::string_view oldDir, std::string_view newDir) {
  std::optional<std::string> from = common::CleanPath(oldDir);
  std::optional<std::string> to = common::CleanPath(newDir);
  if (!from || !to || !common::IsValidDir(*from) || !common::IsValidDir(*to)) {
    return hubmodel::Fail(bizerror::ErrIllegalParameters);
  }
  return Dirs{std::move(*from), std::move(*to)};
}

}  // namespace

hubmodel::Status UserFolderService::CheckReconnectDirParams(int64_t userId, uint32_t nasUid,
                                                            const std::string& oldDir,
                                                            const std::string& newDir) const {
  auto dirs = Cleaned(oldDir, newDir);
  if (!dirs) return hubmodel::Fail(dirs.error());
  const std::vector<entity::UserFolder> folders = dao::UserFolderDao.ListByUserId(userId);
  const bool known = std::any_of(folders.begin(), folders.end(),
                                 [&](const entity::UserFolder& f) { return f.FolderPath == dirs->from; });
  if (!known) return hubmodel::Fail(bizerror::ErrFolderNotExist);
  for (const entity::UserFolder& f : folders) {
    if (common::PathWithin(dirs->to, f.FolderPath) || (!f.IsDefault && common::PathWithin(f.FolderPath, dirs->to))) {
      return hubmodel::Fail(bizerror::ErrFolderAlreadyAdded);
    }
  }
  if (!hasFileReadAccess(nasUid, dirs->to)) return hubmodel::Fail(bizerror::ErrForbidden);
  return {};
}

hubmodel::Status UserFolderService::ReconnectFolder(int64_t userId, uint32_t nasUid, const std::string& oldDir,
                                                    const std::string& newDir) {
  hubmodel::Result<bool> similar = isSimilarFolder(oldDir, newDir);
  if (!similar) {
    hublog::Errorf("isSimilarFolder err: %s", similar.error());
    return hubmodel::Fail(similar.error());
  }
  if (!*similar) return hubmodel::Fail(bizerror::ErrSimilarFileNotEnough);
  return RenameDir(userId, nasUid, oldDir, newDir);
}

hubmodel::Result<bool> UserFolderService::isSimilarFolder(const std::string& oldDir, const std::string& newDir) const {
  auto dirs = Cleaned(oldDir, newDir);
  if (!dirs) return hubmodel::Fail(dirs.error());
  std::vector<entity::Photo> rows;
  try {
    rows = dao::PhotoDao.ListPhotoIdByDir(dirs->from);
  } catch (...) {
    std::optional<hubmodel::Error> err = common::ErrFromRecover(std::current_exception());
    return hubmodel::Fail(err ? *err : hubmodel::Error("unknown panic"));
  }
  if (rows.empty()) return true;
  size_t found = 0;
  for (const entity::Photo& row : rows) {
    std::optional<std::string> moved = common::ReplaceDirPrefix(row.FilePath, dirs->from, dirs->to);
    if (moved && ::access(moved->c_str(), F_OK) == 0 && ++found == kSimilarEnough) break;
  }
  return found >= kSimilarEnough || static_cast<double>(found) / static_cast<double>(rows.size()) > kSimilarShare;
}

hubmodel::Status UserFolderService::RenameDir(int64_t userId, uint32_t, const std::string& oldDir,
                                              const std::string& newDir) {
  auto dirs = Cleaned(oldDir, newDir);
  if (!dirs) return hubmodel::Fail(dirs.error());
  std::optional<entity::UserFolder> folder = dao::UserFolderDao.SelectByUserIdAndPath(userId, dirs->from);
  if (!folder) return hubmodel::Fail(bizerror::ErrFolderNotExist);

  dao::UserFolderDao.UpdateStatus(userId, folder->Id, dao::kFolderScanRunning);
  if (auto st = dao::PhotoDao.UpdateByFileDir(dirs->from, dirs->to); !st) {
    hublog::Errorf("UpdateByFileDir err: %s", st.error());
    if (!hubdb::IsUniqueViolation(st.error())) return st;
    if (auto merged = MigrateAndMergeFileDir(dirs->from, dirs->to); !merged) {
      hublog::Errorf("MigrateAndMergeFileDir err: %s", merged.error());
      return merged;
    }
  }
  dao::UserFolderDao.BatchUpdateFolderPath(dirs->from, dirs->to);
  // May wait for a free scan worker: nothing is held here.
  createFolderScanTask(userId, folder->Id, dirs->to);
  return {};
}

hubmodel::Status UserFolderService::MigrateAndMergeFileDir(const std::string& oldDir, const std::string& newDir) const {
  auto dirs = Cleaned(oldDir, newDir);
  if (!dirs) return hubmodel::Fail(dirs.error());
  // All or nothing: every early return drops the transaction, which rolls it
  // back, so a failure (or a kill) leaves the rows for a later reconnect
  // exactly as they were.
  dao::Context tx = dao::BeginTx();
  auto pairs = dao::PhotoDao.FindFilePathMerges(tx, dirs->from, dirs->to);
  if (!pairs) {
    hublog::Errorf("FindFilePathMerges err: %s", pairs.error());
    return hubmodel::Fail(pairs.error());
  }
  std::vector<int64_t> oldIds;
  oldIds.reserve(pairs->size());
  for (const bo::PhotoMergePair& pair : *pairs) {
    if (auto st = dao::UserPhotoDao.UpdatePhotoID(tx, pair.OldID, pair.NewID); !st) {
      hublog::Errorf("UpdatePhotoID err: %s", st.error());
      return st;
    }
    // A live photo paired with the old row's video keeps its video.
    if (auto st = dao::UserPhotoDao.ReplaceUserPhotosLiveVideoId(tx, pair.OldID, pair.NewID); !st) {
      hublog::Errorf("ReplaceUserPhotosLiveVideoId err: %s", st.error());
      return st;
    }
    // Binned user photos of the old row stay binned, and a rescan does not
    // bring the existing row back into their users' libraries.
    if (auto st = dao::recycleBin.UpdatePhotoID(tx, pair.OldID, pair.NewID); !st) {
      hublog::Errorf("recycle bin UpdatePhotoID err: %s", st.error());
      return st;
    }
    if (auto st = dao::recycleBin.ReplaceLiveVideoId(tx, pair.OldID, pair.NewID); !st) {
      hublog::Errorf("recycle bin ReplaceLiveVideoId err: %s", st.error());
      return st;
    }
    oldIds.push_back(pair.OldID);
  }
  if (auto st = dao::PhotoDao.DeleteByIds(tx, oldIds); !st) return st;
  if (auto st = dao::PhotoDao.UpdateByFileDir(tx, dirs->from, dirs->to); !st) {
    hublog::Errorf("UpdateByFileDir err: %s", st.error());
    return st;
  }
  return dao::CommitTx(tx);
}

void UserFolderService::batchUpdateFolderPath(const std::string& oldPath, const std::string& newPath) const {
  std::optional<std::string> from = common::CleanPath(oldPath);
  std::optional<std::string> to = common::CleanPath(newPath);
  if (!from || !to) {
    hublog::Errorf("batchUpdateFolderPath: a path does not clean, old:%q new:%q", oldPath, newPath);
    return;
  }
  for (const entity::UserFolder& folder : dao::UserFolderDao.ListByPathPrefix(*from)) {
    if (auto moved = common::ReplaceDirPrefix(folder.FolderPath, *from, *to)) {
      dao::UserFolderDao.BatchUpdateFolderPath(folder.FolderPath, *moved);
    }
  }
}

}  // namespace service

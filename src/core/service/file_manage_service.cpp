#include "core/service/file_manage_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/common/path_check.h"
#include "core/locks/locks.h"
#include "core/mq/events/photo_change.h"
#include "core/service/background_pool.h"
#include "core/service/device_service.h"
#include "core/service/download_service.h"
#include "core/service/file_task_service.h"
#include "core/service/path_access.h"
#include "core/service/photo_delete.h"
#include "core/service/photo_records.h"
#include "core/service/photo_service.h"
#include "core/service/user_album_service.h"
#include "core/service/user_folder_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/fileutil/fileutil.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubtime/period.h"
#include "hubutils/parallel/for_each_index.h"
#include "hubutils/uuid/uuid.h"

namespace service {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
namespace bizerror = hubmodel::bizerror;
using namespace std::chrono_literals;

// Folder deletions of one request that run at once.
constexpr size_t kDeleteParallelism = 8;

// The cleaned form of an absolute path on a data volume; none otherwise.
std::optional<std::string> CleanVolumePath(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto cleaned = common::CleanPath(path);
  if (!cleaned || !common::IsValidDir(*cleaned)) return std::nullopt;
  return cleaned;
}

// `name` (one component) inside the cleaned folder `dir`.
std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

bool AllOneComponent(std::span<const std::string> names) {
  return std::all_of(names.begin(), names.end(), [](const std::string& n) { return common::IsOneComponent(n); });
}

// The business error of a failed rename, by its errno.
Error RenameError(int err) {
  switch (err) {
    case EEXIST:
      return bizerror::ErrNameExists;
    case ENOENT:
      return bizerror::ErrNotExistOrNoPermission;
    case ENOSPC:
    case EDQUOT:
      return bizerror::ErrInsufficientStorage;
    default:
      return bizerror::ErrInvalidName;
  }
}

// The path locks of a rename, in byte order of their keys.
std::vector<locks::Guard> LockPaths(const std::string& a, const std::string& b) {
  std::vector<locks::Guard> held;
  held.reserve(2);
  for (const auto& p : std::set<std::string>{a, b}) held.emplace_back(locks::FileNameLock(p));
  return held;
}

// What a rename checked before it touches the disk.
struct RenamePlan {
  std::string dir;      // the cleaned folder of the item
  std::string from;     // O
  std::string to;       // N
  int64_t photoId = 0;  // the photo of a file rename; 0 for a folder
};

Result<RenamePlan> PlanRename(int64_t userId, uint32_t nasUid, const req::RenameReq& r) {
  auto dir = CleanVolumePath(r.Path);
  if (!dir) return Fail(bizerror::ErrBadRequest);
  if (!common::IsOneComponent(r.NewName)) return Fail(bizerror::ErrInvalidName);
  RenamePlan plan{*dir, "", Join(*dir, r.NewName)};
  if (!r.OldDirName.empty()) {
    if (!common::IsOneComponent(r.OldDirName)) return Fail(bizerror::ErrInvalidName);
    plan.from = Join(*dir, r.OldDirName);
  } else {
    if (r.Id <= 0) return Fail(bizerror::ErrBadRequest);
    const int64_t id = r.Id;
    auto rows = dao::UserPhotoDao.ListPhotoBaseByIds(std::span<const int64_t>(&id, 1));
    if (rows.empty()) return Fail(bizerror::ErrNotFound);
    if (rows.front().UserId != userId) return Fail(bizerror::ErrForbidden);
    // The file must be the one the client shows inside `path`.
    if (rows.front().PhotoFileDir != *dir || rows.front().PhotoFilePath != Join(*dir, rows.front().PhotoFileName)) {
      return Fail(bizerror::ErrBadRequest);
    }
    plan.from = rows.front().PhotoFilePath;
    plan.photoId = rows.front().PhotoId;
  }
  if (!hasFileWriteAccess(nasUid, plan.from)) return Fail(bizerror::ErrNotExistOrNoPermission);
  char resolved[PATH_MAX];
  if (::realpath(plan.from.c_str(), resolved) == nullptr) {
    Error err = fileutil::PathError("lstat", plan.from, errno);
    hublog::Errorf("RenameFile EvalSymlinks failed, err: %v", err);
    return Fail(err);
  }
  if (plan.from != resolved && !hasFileWriteAccess(nasUid, resolved)) {
    return Fail(bizerror::ErrNotExistOrNoPermission);
  }
  return plan;
}

// The record of a renamed file.
Status RenameFileRecord(const RenamePlan& plan, const std::string& newName) {
  // Nothing was at the new path, so a record there is stale; it would make
  // the update fail on the taken path.
  PhotoDeleteService::Instance().deletePhotoDBByPath(plan.to);
  if (auto rows = dao::PhotoDao.UpdateFileDirAndNameById(plan.photoId, plan.dir, newName, plan.to); !rows) {
    hublog::Errorf("UpdateFileDirAndNameById failed, err: %v", rows.error());
    return Fail(rows.error());
  }
  return {};
}

// The records, library folders, device backup folders and album folder
// conditions of a renamed folder. True in `foldersMoved` when library
// folders moved. The file-monitor listener does not do this for the
// rename's own paths.
Status RenameFolderRecords(const RenamePlan& plan, bool& foldersMoved) {
  PhotoRecords::Instance().deleteByPhotoDir(plan.to);
  if (auto st = dao::PhotoDao.UpdateByFileDir(plan.from, plan.to); !st) {
    hublog::Errorf("UpdateByFileDir failed, err: %v", st.error());
    return st;
  }
  foldersMoved = !dao::UserFolderDao.ListByPathPrefix(plan.from).empty();
  UserFolderService::Instance().batchUpdateFolderPath(plan.from, plan.to);
  DeviceService::batchUpdateFolderPath(plan.from, plan.to);
  if (Status st = userAlbumService.batchUpdateFolderPath(plan.from + "/", plan.to + "/"); !st) {
    hublog::Errorf("UserAlbum.BatchUpdateFolderPath err:%v", st.error());
  }
  return {};
}

// Removes the entry `name` of the open folder `parentFd` (shown as `shown`
// in errors) and, for a folder, everything in it first. No link is
// followed: every entry is examined with lstat and folders are opened with
// O_NOFOLLOW, so one swapped for a link meanwhile fails instead of being
// entered. A missing entry is no error. After a failure inside a folder
// the rest of it is still removed; the first failure is returned.
Status RemoveTreeAt(int parentFd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(fileutil::PathError("lstat", shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(fileutil::PathError("open", shown, errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      return Fail(fileutil::PathError("open", shown, err));
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    Status first;
    if (errno != 0) first = Fail(fileutil::PathError("readdirent", shown, errno));
    for (const auto& n : names) {
      Status removed = RemoveTreeAt(::dirfd(d), n, shown + "/" + n);
      if (!removed && first) first = removed;
    }
    ::closedir(d);
    if (!first) return first;
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(fileutil::PathError("unlinkat", shown, errno));
    }
    return {};
  }
  if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(fileutil::PathError("unlinkat", shown, errno));
  }
  return {};
}

// The download request with its names checked and its path cleaned.
Result<req::DownloadFilesReq> CheckDownload(req::DownloadFilesReq r) {
  if (!AllOneComponent(r.DirList)) return Fail(bizerror::ErrBadRequest);
  if (!r.DirList.empty()) {
    auto dir = CleanVolumePath(r.Path);
    if (!dir) return Fail(bizerror::ErrBadRequest);
    r.Path = *dir;
  }
  return r;
}

}  // namespace

// ---- Rename ----

Result<std::string> FileManageService::RenameFile(int64_t userId, uint32_t nasUid, const req::RenameReq& r) const {
  try {
    auto plan = PlanRename(userId, nasUid, r);
    if (!plan) return Fail(plan.error());
    if (plan->to == plan->from) return plan->to;
    if (!hasFileWriteAccess(nasUid, plan->dir)) return Fail(bizerror::ErrNotExistOrNoPermission);
    bool foldersMoved = false;
    {
      auto held = LockPaths(plan->from, plan->to);
      PathsInWork inWork({plan->from, plan->to});
      struct stat st {};
      // A folder rename moves the records below the folder only: one of a
      // file would keep pointing at the old name.
      if (plan->photoId == 0 && ::stat(plan->from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return Fail(bizerror::ErrBadRequest);
      }
      if (::lstat(plan->to.c_str(), &st) == 0) return Fail(bizerror::ErrNameExists);
      // NOREPLACE: a name taken after the check still is not overwritten.
      if (::renameat2(AT_FDCWD, plan->from.c_str(), AT_FDCWD, plan->to.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        hublog::Errorf("RenameFile failed, err: %v", fileutil::PathError("rename", plan->from, err));
        return Fail(RenameError(err));
      }
      Status records =
          plan->photoId != 0 ? RenameFileRecord(*plan, r.NewName) : RenameFolderRecords(*plan, foldersMoved);
      if (!records) return Fail(records.error());
    }
    if (foldersMoved) FolderChangeChan().Post();
    if (plan->photoId != 0) {
      MessagePool().Submit(
          [photoId = plan->photoId] { sendPhotoUpdatedMsgByPhotoId(photoId, events::kSourceFileRename); });
    } else {
      MessagePool().Submit([to = plan->to] { sendPhotoUpdatedMsgByFilePath(to, events::kSourceFolderRename); });
    }
    return plan->to;
  } catch (const Error& e) {
    return Fail(e);
  }
}

// ---- Delete ----

Status FileManageService::DeleteFiles(int64_t userId, uint32_t nasUid, const req::DeleteFilesReq& r) const {
  auto dir = CleanVolumePath(r.Path);
  if (!dir || !AllOneComponent(r.DirList)) return Fail(bizerror::ErrBadRequest);
  if (!JudgedPath::Judge(nasUid, *dir, hasFileWriteAccess, JudgedPath::Last::kFollow)) {
    return Fail(bizerror::ErrNotExistOrNoPermission);
  }
  try {
    std::vector<JudgedPath> dirs;
    std::vector<int64_t> photoIds;
    std::set<std::string> seen;
    for (const auto& name : r.DirList) {
      if (!seen.insert(name).second) continue;
      // The entry itself is judged: a link is removed, not what it names.
      auto d = JudgedPath::Judge(nasUid, Join(*dir, name), hasFileWriteAccess, JudgedPath::Last::kEntry);
      if (!d) {
        hublog::Errorf("DeleteFiles %s refused: %v", Join(*dir, name), d.error());
        return Fail(bizerror::ErrNotExistOrNoPermission);
      }
      for (const entity::Photo& p : dao::PhotoDao.ListPhotoIdByDir(d->Given())) photoIds.push_back(p.Id);
      dirs.push_back(std::move(*d));
    }
    if (!r.Ids.empty()) {
      if (Status st = PhotoDeleteService::Instance().BatchRemove(userId, r.Ids); !st) {
        hublog::Errorf("DeleteFiles BatchRemoveByUpIds failed, err: %v", st.error());
        return st;
      }
    }
    if (!photoIds.empty()) PhotoRecords::Instance().deleteByPhotoIds(photoIds);
    if (!dirs.empty()) {
      if (Status st = BatchDeleteDirs(dirs); !st) hublog::Errorf("BatchDeleteFilesAndDirs failed, err: %v", st.error());
    }
    return {};
  } catch (const Error& e) {
    return Fail(e);
  }
}

Status FileManageService::BatchDeleteDirs(std::span<const JudgedPath> dirs) const {
  std::vector<std::optional<Error>> failures(dirs.size());
  hubutils::parallel::ForEachIndex(dirs.size(), kDeleteParallelism, [&](size_t i) {
    try {
      if (Status st = removeAndDeleteFileAndDB(dirs[i]); !st) failures[i] = st.error();
    } catch (const Error& e) {
      failures[i] = e;
    }
  });
  std::string text;
  for (const auto& f : failures) {
    if (!f) continue;
    if (!text.empty()) text += "\n";
    text += f->Text();
  }
  if (text.empty()) return {};
  return Fail(Error(std::move(text)));
}

Status FileManageService::removeAndDeleteFileAndDB(const JudgedPath& dir) const {
  if (Status st = RemoveTreeAt(dir.ParentFd(), dir.Name(), dir.Real()); !st) {
    return Fail(Error::Wrap(st.error(), "failed to delete directory " + dir.Given()));
  }
  PhotoRecords::Instance().deleteByPhotoDir(dir.Given());
  return {};
}

// ---- Download ----

Status FileManageService::DownloadFiles(hubweb::Context& ctx, const req::DownloadFilesReq& in) const {
  auto checked = CheckDownload(in);
  if (!checked) return Fail(checked.error());
  const req::DownloadFilesReq& r = *checked;
  std::vector<bo::UserPhoto> photos;
  try {
    for (const auto& name : r.DirList) {
      auto part = dao::UserPhotoDao.ListPhotoBaseByDir(r.UserId, Join(r.Path, name));
      photos.insert(photos.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    for (bo::UserPhoto& up : dao::UserPhotoDao.ListPhotoBaseByIds(r.Ids)) {
      if (up.UserId == r.UserId) photos.push_back(std::move(up));
    }
  } catch (const Error& e) {
    return Fail(e);
  }
  if (!r.DirList.empty()) {
    const std::string name = r.DirList.size() == 1 ? r.DirList.front() : "download";
    PhotoDownloadService::Instance().downLoadZipWithDirTree(ctx, photos, r.DownType, name, r.Path);
    return {};
  }
  if (photos.empty()) {
    ctx.AbortWithStatus(404);
    return {};
  }
  PhotoDownloadService::Instance().downLoadZip(ctx, photos, r.DownType, "download");
  return {};
}

// ---- Download keys ----

namespace {

// What an entry costs beyond its own texts and ids: the entry, its list and
// map nodes and its place in the user's list.
constexpr size_t kEntryOverhead = 256;

std::vector<int64_t> OwnIdsInTable(int64_t userId, std::span<const int64_t> ids) {
  std::vector<int64_t> own;
  for (const entity::UserPhoto& up : dao::UserPhotoDao.ListByIds(ids)) {
    if (up.UserId == userId) own.push_back(up.Id);
  }
  return own;
}

}  // namespace

DownloadKeys::DownloadKeys(Limits limits, OwnIds ownIds)
    : limits_(limits),
      ownIds_(ownIds ? std::move(ownIds) : OwnIds(OwnIdsInTable)),
      lifetime_(hubtime::Period("download-key-lifetime", 300s)),
      sweeper_(hubtime::Period("download-key-sweep", 600s), [this] {
        std::lock_guard lock(mu_);
        DropExpired(hubtime::SteadyNow());
      }) {}

Result<std::string> DownloadKeys::Issue(int64_t userId, const req::DownloadFilesReq& in) {
  if (!AllOneComponent(in.DirList)) return Fail(bizerror::ErrBadRequest);
  std::optional<std::string> dir;
  if (!in.DirList.empty()) {
    dir = CleanVolumePath(in.Path);
    if (!dir) return Fail(bizerror::ErrBadRequest);
  }
  Entry e;
  e.userId = userId;
  e.compress = in.DownType == "compress";
  e.single = in.Ids.size() == 1;
  if (e.single) {
    e.ids = in.Ids;
  } else {
    if (dir) {
      e.path = std::move(*dir);
      size_t size = 0;
      for (const auto& name : in.DirList) size += name.size() + 1;
      e.names.reserve(size);
      for (const auto& name : in.DirList) (e.names += name) += '/';
    }
    if (!in.Ids.empty()) {
      // A batch leaves out what is not the requester's; only that is kept.
      std::vector<int64_t> asked = in.Ids;
      std::sort(asked.begin(), asked.end());
      asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
      try {
        e.ids = ownIds_(userId, asked);
      } catch (const Error& err) {
        return Fail(err);
      }
      std::sort(e.ids.begin(), e.ids.end());
      e.ids.shrink_to_fit();
    }
  }
  e.key = hubutils::uuid::NewV4() + "-" + std::to_string(userId);
  e.bytes = kEntryOverhead + e.key.capacity() + e.ids.capacity() * sizeof(int64_t) + e.path.capacity() +
            e.names.capacity();
  if (e.bytes > limits_.budgetBytes) return Fail(bizerror::ErrBadRequest);
  std::string key = e.key;

  std::lock_guard lock(mu_);
  const hubutils::cache::TimePoint now = hubtime::SteadyNow();
  DropExpired(now);
  e.expires = now + lifetime_;
  for (auto mine = byUser_.find(userId); mine != byUser_.end() && mine->second.size() >= limits_.perUser;
       mine = byUser_.find(userId)) {
    Drop(mine->second.front());
  }
  while (!entries_.empty() && bytes_ + e.bytes > limits_.budgetBytes) Drop(entries_.begin());
  bytes_ += e.bytes;
  auto it = entries_.insert(entries_.end(), std::move(e));
  byKey_.emplace(it->key, it);
  byUser_[userId].push_back(it);
  return key;
}

Result<IssuedDownload> DownloadKeys::Take(std::string_view key, int64_t userId) {
  if (key.empty()) return Fail(bizerror::ErrBadRequest);
  std::lock_guard lock(mu_);
  DropExpired(hubtime::SteadyNow());
  auto found = byKey_.find(key);
  if (found == byKey_.end()) return Fail(bizerror::ErrBadRequest);
  Entry& e = *found->second;
  if (e.userId != userId) return Fail(bizerror::ErrForbidden);
  IssuedDownload out;
  out.SingleFile = e.single;
  out.Req.UserId = e.userId;
  out.Req.Ids = std::move(e.ids);
  out.Req.Path = std::move(e.path);
  out.Req.DownType = e.compress ? "compress" : "";
  for (size_t at = 0; at < e.names.size();) {
    const size_t end = e.names.find('/', at);
    out.Req.DirList.emplace_back(e.names, at, end - at);
    at = end + 1;
  }
  Drop(found->second);
  return out;
}

size_t DownloadKeys::CountForTest() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t DownloadKeys::BytesForTest() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void DownloadKeys::DropExpired(hubutils::cache::TimePoint now) {
  while (!entries_.empty() && now >= entries_.front().expires) Drop(entries_.begin());
}

void DownloadKeys::Drop(Entries::iterator it) {
  byKey_.erase(std::string_view(it->key));
  if (auto mine = byUser_.find(it->userId); mine != byUser_.end()) {
    std::erase(mine->second, it);
    if (mine->second.empty()) byUser_.erase(mine);
  }
  bytes_ -= it->bytes;
  entries_.erase(it);
}

}  // namespace service

#pragma once
// The users' library folders: listing them with their photo and video counts,
// adding (and merging the folders that lie inside a new one), the default
// folder, a device's backup folder, removal with the user's photos below
// them, and the scans that turn every media file below a folder into a photo
// of its user.
//
// Paths handed in are the clients' texts: a leading "/" is put in front when
// missing, and a path is then cleaned lexically; a path that does not clean
// (NUL, ".." above the root) is refused with 4001 "illegalParameters" and
// never stored. Containment is tested on whole components: A lies inside F
// when A + "/" begins with F + "/".
//
// Scans run on a pool of four workers; submitting a fifth blocks the
// submitter (a request adding a folder waits) until a worker is free. The
// submitter holds no lock while it waits. Each scan is a user task of type
// "folder-scan" in ScanTasks(), which the task panel lists, cancels and
// retries.
//
// Lock order: the user's file-operation lock, then UserFolderLock(folderId),
// then FileNameLock(path), then the photo roads' own locks.
//
// Thread-safe: every operation may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/common/user_task_storager.h"
#include "core/model/vo/user_folder.h"
#include "hubmodel/error.h"
#include "hubutils/pool/worker_pool.h"

namespace service {

class PhotoService;
class UserPhotoService;
class TaskPanelService;

// The folder-change signal: an unbuffered queue of empty values. Post hands
// one value over from a thread of its own, which blocks until a reader takes
// it; the poster never waits. The file-monitor listener reloads its watch
// list on each value; until it runs, a stand-in reader takes them.
class FolderChangeSignal {
 public:
  FolderChangeSignal();
  ~FolderChangeSignal();
  FolderChangeSignal(const FolderChangeSignal&) = delete;
  FolderChangeSignal& operator=(const FolderChangeSignal&) = delete;

  // Starts the hand-over of one value and returns at once.
  void Post();
  // Blocks until a value is posted and takes it; false once closed.
  bool Take();
  // Wakes every Take (false) and lets every pending Post end untaken.
  void Close();
  // Values posted and not yet taken (0 once closed). For tests.
  size_t PendingForTest() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide signal of the library folders.
FolderChangeSignal& FolderChangeChan();

// What adding a folder gives: the folder id (0 when no row was made), the
// paths of the folders merged into it (nullopt when a new folder merged
// nothing, empty when the folder existed already) and the outcome. The
// merged paths are filled even when `status` holds an error.
struct AddFolderResult {
  int64_t folderId = 0;
  std::optional<std::vector<std::string>> mergedFolders;
  hubmodel::Status status;
};

// The folders inside which a new path lies or which lie inside it.
struct ChildFolders {
  bool isChild = false;  // the path lies inside an existing folder
  std::vector<int64_t> ids;  // non-default folders inside the path
  std::vector<std::string> paths;
};

class UserFolderService {
 public:
  // The process-wide service over the process-wide photo services and task
  // panel.
  static UserFolderService& Instance();

  UserFolderService(PhotoService& photos, UserPhotoService& userPhotos, TaskPanelService& panel);
  // Waits for the scans that still run (StopAllFolderScan first).
  ~UserFolderService();
  UserFolderService(const UserFolderService&) = delete;
  UserFolderService& operator=(const UserFolderService&) = delete;

  // ---- library folders ----

  // The user's folders (default first, then by id) with the photo and video
  // counts of the user's photos below each, the default folder's quota and
  // write access; orderBy 2 sorts by the natural order of the last path
  // component (reversed when `desc`). Never fails.
  std::vector<vo::UserFolder> GetFolderList(int64_t userId, uint32_t nasUid, int orderBy, bool desc) const;
  // The user's folders grouped into own space, shared and removable drives,
  // each group in natural order of the last component. Never fails.
  vo::UserFoldersView GetFolderListView(int64_t userId, uint32_t nasUid) const;

  // Adds `folderPath` to the user's library (creating a missing default
  // folder of the default form), merges the non-default folders inside it,
  // signals the change and starts its scan (blocking while four scans run).
  // Errors: 4001 for a path that does not clean, 4006 "文件夹不存在",
  // 403 "forbidden", 4009 "文件夹已存在请勿重复添加", a database error.
  AddFolderResult AddUserFolder(uint32_t nasUid, int64_t userId, const std::string& folderPath, bool isDefault);
  // Makes `folderPath` the backup folder of the user's device `deviceId`,
  // adding it as a folder (an existing one is kept) and making it the
  // default of a user without one. folderId is 0 when the folder existed.
  AddFolderResult SetDeviceBackupFolder(uint32_t nasUid, int64_t userId, const std::string& folderPath,
                                        const std::string& deviceId);
  // The path's relation to the user's folders (in list order): whether it
  // lies inside one, and the non-default folders inside it met before that.
  ChildFolders checkChildFolder(int64_t userId, const std::string& path) const;

  // Removes the user's folder: cancels and awaits its running scan, then
  // detaches the user's photos below it (unless another folder of the user
  // covers them). No row: success. Errors: 403 "forbidden" (another user's),
  // 4010 "文件夹禁止移除" (the default), a database error; a folder still in
  // state 0 is an error too.
  hubmodel::Status RemoveUserFolder(int64_t userId, int64_t folderId);

  // Every folder_path of every user, in table order (the watch list).
  // Raises the database's error.
  std::vector<std::string> GetAllFolderPath() const;

  // ---- client directories ----

  // Makes the directory `path`/`folderName` (mode 0700, one level) for a
  // client and gives it to nasUid (group kept; nothing is chowned below
  // "/vol00"). `path` is cleaned lexically; the directory is made with
  // mkdirat in the opened, resolved parent and chowned there without
  // following links. Errors: 4023 "不存在或无权限" (a path that does not
  // clean, no write access to it or to its resolved form, the share path
  // itself, a parent that does not exist), 4021 "命名不合法或已存在" (a name
  // that is not one component of at most 255 bytes without control
  // characters, an existing entry, other creation errors), 4024
  // "存储空间不足"; the share list's error, an open or owner-change failure
  // unchanged.
  hubmodel::Status NewFolder(uint32_t nasUid, const std::string& path, const std::string& folderName) const;
  // The proposed default folder: "<user space>/Photos" on the default
  // volume when the user may write that space, else on the lowest volume
  // whose space is writable, else the default volume's all the same. The
  // volume list's error is returned with an empty path.
  hubmodel::Result<std::string> DefaultInitBackupPath(uint32_t nasUid) const;

  // ---- moved folders ----

  // The reconnect operations (all but batchUpdateFolderPath) clean both
  // paths lexically first; a path that does not clean, or lies on no data
  // volume ("/vol..."), is 4001 "illegalParameters". Leading folders are
  // replaced on whole components only.

  // Checks a reconnect of the user's folder `oldDir` to `newDir`. Errors:
  // 4006 "文件夹不存在" (no folder of the user at oldDir),
  // 4009 "文件夹已存在请勿重复添加" (newDir is, or lies inside, a folder of
  // the user, or a non-default one of the user's lies inside it),
  // 403 "forbidden" (no read access to newDir).
  hubmodel::Status CheckReconnectDirParams(int64_t userId, uint32_t nasUid, const std::string& oldDir,
                                           const std::string& newDir) const;
  // RenameDir when enough of the folder's photos are found at newDir
  // (isSimilarFolder), else 4050 "similar file not enough"; the similarity
  // test's error is returned.
  hubmodel::Status ReconnectFolder(int64_t userId, uint32_t nasUid, const std::string& oldDir,
                                   const std::string& newDir);
  // Moves the user's folder: state 0, every photo row at or below oldDir
  // renamed (merging rows whose new path is taken), every user's folder at
  // exactly oldDir renamed, then a scan of the new path under the folder's
  // id (blocking while four run). Photo ids, and with them albums and tags,
  // stay. 4006 without a folder of the user at oldDir. A failure leaves the
  // folder in state 0; the photo rows are renamed all or none. Database
  // errors of the folder rows raise.
  hubmodel::Status RenameDir(int64_t userId, uint32_t nasUid, const std::string& oldDir, const std::string& newDir);
  // The rename of photo rows whose new path is another row's: user photos
  // of the old row (as photo or as paired video) move to the existing one,
  // the old rows go, the rest is renamed; all in one photo.db transaction,
  // so a failure changes nothing. Must not be called inside a transaction
  // of the calling thread. Returns the database error.
  hubmodel::Status MigrateAndMergeFileDir(const std::string& oldDir, const std::string& newDir) const;
  // Whether the photos below oldDir are found below newDir: none to test,
  // 80 found (counted in row order, stopping at 80), or more than 0.8 of
  // them. Returns the database's error.
  hubmodel::Result<bool> isSimilarFolder(const std::string& oldDir, const std::string& newDir) const;
  // A directory moved on disk: every user's folder at or below oldPath (both
  // cleaned; one that does not clean is logged and changes nothing) gets the
  // leading oldPath replaced by newPath. The default-folder cache is not
  // touched. Raises the database's error.
  void batchUpdateFolderPath(const std::string& oldPath, const std::string& newPath) const;

  // ---- scans ----

  // Starts a new scan of the user's folder. Errors: 404 "not found",
  // 403 "forbidden", 4008 "文件夹在扫描中 请勿重复扫描" (state 0).
  hubmodel::Status ScanUserFolder(int64_t userId, int64_t folderId);
  // Returns at once; a background task then asks ScanUserFolder for each of
  // the user's folders in list order, logging each failure.
  hubmodel::Status ScanAllUserFolder(int64_t userId);
  // Creates the scan task of the folder (retry: ScanUserFolder), lists it in
  // ScanTasks() and submits the scan to the pool, blocking while it is full.
  // folderId 0 rescans the directory without updating any row.
  void createFolderScanTask(int64_t userId, int64_t folderId, const std::string& folderPath);
  // The scan itself, on the calling thread. Writes the folder's final state
  // (4 when the task holds an error, else 1) and marks the task done.
  void WalkVisitFolder(std::stop_token ctx, int64_t userId, int64_t folderId, const std::string& folderPath,
                       const common::UserTaskPtr& task);
  // Cancels every unfinished scan and returns when all have stopped.
  void StopAllFolderScan();

  // The "folder-scan" task registry.
  const std::shared_ptr<common::UserTaskMemoryStorager>& ScanTasks() const { return scanTasks_; }

 private:
  // library folders
  struct AddedFolder {
    AddFolderResult result;
    bool isChild = false;  // the path lay inside an existing folder
  };
  // The add behind SetDeviceBackupFolder: 4009 for an existing row, 403
  // without read access, else as insertAndScan.
  AddedFolder addUserFolder(uint32_t nasUid, int64_t userId, const std::string& path, bool insertInsideFolder);
  // The steps both adds share once their checks passed: the row is inserted
  // (inside an existing folder only with `insertInsideFolder`), the change
  // signalled, the scan started (under id 0 without a row) and the merged
  // folders deleted.
  AddedFolder insertAndScan(int64_t userId, const std::string& path, bool insertInsideFolder);
  // Makes `path` (a row of the user's) the default, with its Temporary
  // folder, and records it in the default-folder cache.
  hubmodel::Status changeDefaultFolder(int64_t userId, const std::string& path) const;
  // The device's backup_path and the device temporary-folder cache; a
  // failure is logged.
  void setDeviceBackupFolder(int64_t userId, const std::string& path, const std::string& deviceId) const;
  // The removal proper: detaches the user's photos below the folder that no
  // other folder of the user covers, then deletes the row. No row: success.
  hubmodel::Status deleteFolder(int64_t userId, int64_t folderId) const;

  PhotoService& photos_;
  UserPhotoService& userPhotos_;
  TaskPanelService& panel_;
  std::shared_ptr<common::UserTaskMemoryStorager> scanTasks_;
  hubutils::pool::WorkerPool scanPool_{4, hubutils::pool::WorkerPool::WhenBusy::kBlock};
};

}  // namespace service

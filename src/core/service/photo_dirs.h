#pragma once
// The directory conventions of a user's library space, the caches of
// default folders and device temporary folders, the cached quota and write
// access of a path, and the favourite flags of Apple Photos libraries that
// lie in library folders.
//
// Thread-safe: the caches are process-wide and safe for concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/vo/device.h"
#include "hubmodel/error.h"

namespace service {

// "/%s/%d": the user's space on the default volume (app.storage.default-vol).
std::string GetUserDefaultBaseDir(uint32_t nasUid);
// "/%s/%d/Photos": the default library folder proposed to a user.
std::string GetUserPhotoDefaultBaseDir(uint32_t nasUid);
// True exactly for "/volN/<nasUid>/Photos" (N a positive number without a
// leading zero); a trailing "/" or another case does not match.
bool IsDefaultBaseDirFormat(uint32_t nasUid, std::string_view path);

// Default-folder cache: library user id -> the path of its default folder.
// Never emptied; a later write wins.
void SetDefaultFolderCache(int64_t userId, const std::string& path);
std::optional<std::string> GetDefaultFolderCache(int64_t userId);

// Device temporary-folder cache: "%d_%s" (user id, device id) ->
// "%s/Temporary" of the device's backup folder. Never emptied.
void SetDeviceTmpFolderCache(int64_t userId, const std::string& deviceId, const std::string& backupPath);
std::optional<std::string> GetDeviceTmpFolderCache(int64_t userId, const std::string& deviceId);

// The path of the user's default folder: the cached one, else the one the
// database holds (not cached here); none when the user has none.
std::optional<std::string> GetUserDefaultFolder(int64_t userId);

// "%s/Temporary" of the user's default folder; "/Temporary" for a user
// without one.
std::string GetPhotoUploadTempDir(int64_t userId);
// "%s/MobileBackup/%s" (default folder, device unique name), as it stands.
std::string BackupBaseDirIn(std::string_view defaultFolder, std::string_view uniqName);
// The backup folder of the user's device `uniqName` below the user's
// default folder (BackupBaseDirIn; an empty folder for a user without one).
std::string GetPhotoBackupBaseDir(int64_t userId, const std::string& uniqName);

// What an upload says about one file's origin.
struct UploadContext {
  std::string deviceId;
  std::string deviceName;
  std::string uploadDir;
  int folderManageMode = 1;  // 0 is taken as 1 by the caller
  std::string deviceDir;     // the device's own relative folder
  int renameStrategy = 0;
};

// True for a folder a client names below a base folder: relative, without
// "." or ".." components and without NUL, so that it cannot climb out of
// the base. The empty text is the base itself.
bool IsRelativeDownward(std::string_view dir);

// Where an upload taken on `year`/`month` goes: below the device's backup
// folder by folder manage mode (1 "%d/%d", 2 the folder itself, 3 "DCIM"
// dated or the device folder, 4 the device folder) when the context names a
// device, registering it first; else "<default>/PhotoLibrary/%d/%d". Year
// and month have no leading zeros. Errors: the registration's (the file then
// fails), 400 "bad request" for a device folder that modes 3 and 4 would use
// and that is not relative or holds a "." or ".." component, 4034
// "未设置备份路径" for a user without a default folder.
hubmodel::Result<std::string> GetPhotoTargetDir(int64_t userId, int year, int month, const UploadContext& upload);

// Whether `path` (cleaned lexically) is, or lies below, a "Temporary"
// folder at least one level inside a user's space, and lies inside a cached
// default folder or a cached device temporary folder (compared on whole
// components). The file-event handlers ignore such paths.
bool IsUploadTempFile(const std::string& path);

using vo::PathAccessInfo;

// The user's quota on `path` and whether the user may write it, kept 30 s
// under "%d=%s" (uid, path). Concurrent first requests of one key make one
// quota call and one access check. The quota call's error (an answer that
// does not decode as a quota record included) is returned and nothing is
// kept, so the next call asks again. The maximum is the free space plus the current use when there is
// no quota (-1) or the disk has less free space than the quota.
hubmodel::Result<PathAccessInfo> GetPathAccessWithCache(uint32_t nasUid, const std::string& path);

// Whether the file at `path`, inside an Apple Photos library
// ("<x>.photoslibrary/..."), is a favourite in that library's
// "database/Photos.sqlite" (table ZASSET, by parent directory name and file
// name). A library's favourites are kept 5 minutes; a database that cannot be
// read counts as no favourites and is not kept. False for a path in no
// library.
bool IsAppleFavoritePhoto(const std::string& path);

}  // namespace service

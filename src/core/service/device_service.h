#pragma once
// Mobile devices that back photos up into the library: their registration
// with a backup folder of their own below the user's default folder, the
// backup information a client asks before it sends, and the lookups that let
// a backing-up client skip the files it already sent.
//
// Device names become path components: "/" and NUL are replaced, control
// characters dropped and the name cut at 255 bytes (on a character
// boundary); "", "." and ".." are refused with 400 "bad request". The row
// keeps the name so made, which the unique names count; a unique name
// "%s_%d" cuts the name further so that it stays within 255 bytes.
//
// Thread-safe: first registrations of one (user, device id) are serialised
// by a per-key lock, so two at once make one row.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/model/vo/device.h"
#include "core/service/photo_dirs.h"
#include "core/storage/entity/device.h"
#include "hubmodel/error.h"

namespace service {

using vo::BackupIdentifierInfo;
using vo::BackupIdentifierList;
using vo::DeviceBackupInfo;

class DeviceService {
 public:
  // The user's device `deviceId`, registered on first use: unique name
  // (the name, or "%s_%d" with the count of the user's devices of that
  // name), backup folder "<default>/MobileBackup/<unique name>" made with
  // mode 0755 (it must lie inside the default folder), the row and the
  // device temporary-folder cache entry. Errors: 400 "bad request" (a name
  // that makes no component), 4034 "未设置备份路径" (no default folder), the
  // directory's creation error; a database error raises. An existing
  // device is answered as it is, whatever name is given.
  static hubmodel::Result<entity::Device> RegisterDevice(int64_t userId, const std::string& deviceId,
                                                         const std::string& deviceName);
  // The device's `backup_path`; for an older row without one, the backup
  // folder of its unique name below the user's default folder. Errors: 4034
  // "未设置备份路径" (no default folder), 400 "bad request" (a unique name
  // that would leave the default folder).
  static hubmodel::Result<std::string> BackupFolderOf(const entity::Device& device);
  // The device's backup folder (registered on first use) with its
  // "Temporary" folder made, and the quota and write access of the folder.
  // Errors: the registration's, 4019 "备份路径不存在或无权限" (the temporary
  // folder cannot be made, or the quota cannot be read).
  static hubmodel::Result<DeviceBackupInfo> GetDeviceBackupInfo(const std::string& deviceId,
                                                                const std::string& deviceName, int64_t userId,
                                                                uint32_t nasUid);
  // A directory moved on disk: every device whose backup folder is oldPath
  // or lies below it gets the leading oldPath (whole components) replaced by
  // newPath, and its temporary-folder cache entry follows. Raises the
  // database's error.
  static void batchUpdateFolderPath(const std::string& oldPath, const std::string& newPath);
};

class DeviceBackupService {
 public:
  // Up to `limit` of the user's user photos from id `fromId` on, in id
  // order: one entry per photo, or per photo row of a live pair (the still
  // and the video, both under the user photo's id). Never fails beyond a
  // raised database error.
  static hubmodel::Result<BackupIdentifierList> ListBackupIdentifierInfo(int64_t userId, int64_t fromId,
                                                                        int64_t limit);
  // The hashes among `hashes` of files the user holds (as the photo or the
  // live video of a user photo), 1000 hashes per query, in chunk order with
  // duplicates kept; the query's error.
  static hubmodel::Result<std::vector<std::string>> ListByHashList(int64_t userId, uint32_t nasUid,
                                                                   std::span<const std::string> hashes);
};

}  // namespace service

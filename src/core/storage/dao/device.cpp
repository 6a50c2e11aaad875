/*
 * Keeps the backup devices in photo.db, one statement per call on the plain photo handle, so a
 * call made on a thread that already holds a photo.db transaction fails instead of joining it.
 * Writes hand their result to panicIfDBError, while reads fill a local object through the
 * WithClient helpers. No state is kept between calls.
 */
#include "core/storage/dao/device.h"

#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "vesksql/glob.h"

namespace dao {

using entity::Device;
using hubdb::MakeArgs;

void DeviceStore::Insert(Device& device) const { panicIfDBError(hubdb::Insert(PhotoClient(), device)); }

std::optional<Device> DeviceStore::SelectByUserIdDeviceId(int64_t userId, std::string_view deviceId) const {
  Device device;
  // The result tells whether a row was found, so a miss becomes nullopt and not an empty Device.
  // Should several rows match, the lowest id wins: of rows 4 and 9, row 4 is returned.
  if (!hubdb::QueryOneWithClient(PhotoClient(), device,
                                 "SELECT * FROM device WHERE user_id = ? and device_id = ? ORDER BY id LIMIT 1", userId,
                                 deviceId)) {
    return std::nullopt;
  }
  return device;
}

std::vector<Device> DeviceStore::ListByUserIdDeviceName(int64_t userId, std::string_view deviceName) const {
  std::vector<Device> rows;
  hubdb::QueryRowsWithClient(PhotoClient(), rows,
                             "select id\n\t\t\tfrom device\n\t\t\twhere user_id = ? and device_name = ?\n\t\t\t",
                             userId, deviceName);
  return rows;
}

std::vector<Device> DeviceStore::ListAllBackupFolder() const {
  std::vector<Device> rows;
  // The id is not selected, so address these rows by user and device id.
  hubdb::QueryRowsWithClient(PhotoClient(), rows, "select user_id,device_id,backup_path \n\t\t\tfrom device\n\t\t\t");
  return rows;
}

std::vector<Device> DeviceStore::ListByPathPrefix(std::string_view folder) const {
  std::vector<Device> rows;
  // The pattern finds folders below and the equality finds the folder itself: for "/a/b", "/a/b/c"
  // matches the first, "/a/b" the second and "/a/bc" neither.
  hubdb::QueryRowsWithClient(PhotoClient(), rows, "SELECT * FROM device WHERE backup_path GLOB ? or backup_path = ?",
                             vesksql::BelowFolder(folder), vesksql::Folder(folder));
  return rows;
}

void DeviceStore::UpdateDeviceBackupPath(int64_t userId, std::string_view deviceId, std::string_view backupPath) const {
  // The path is stored as given. Pass it without a trailing "/", since BatchUpdateBackupPath looks
  // for an equal string without one.
  panicIfDBError(hubdb::Updates<Device>(PhotoClient(), {{"backup_path", hubdb::ToArg(backupPath)}},
                                        "user_id = ? and device_id = ?", MakeArgs(userId, deviceId)));
}

int64_t DeviceStore::BatchUpdateBackupPath(std::string_view oldPath, std::string_view newPath) const {
  auto r =
      hubdb::Updates<Device>(PhotoClient(), {{"backup_path", hubdb::ToArg(vesksql::Folder(newPath))}}, "backup_path = ?",
                             MakeArgs(vesksql::Folder(oldPath)));
  panicIfDBError(r);
  return r ? *r : 0;
}

}  // namespace dao

#pragma once
// The mobile devices that back photos up (photo.db table "device").
//
// A stateless store with one process-wide constant object, `DeviceDao` (see
// file_task.h for the form); safe from any thread. Every operation raises
// (throws the hubmodel::Error) on a database error; a missing row is never
// such an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/entity/device.h"

namespace dao {

class DeviceStore {
 public:
  // Inserts `device`; device.Id is the new row's id afterwards.
  void Insert(entity::Device& device) const;
  // The user's device with this client device id; none when there is none.
  std::optional<entity::Device> SelectByUserIdDeviceId(int64_t userId, std::string_view deviceId) const;
  // The ids of the user's devices with this name (only Id is filled).
  std::vector<entity::Device> ListByUserIdDeviceName(int64_t userId, std::string_view deviceName) const;
  // Every device of every user with UserId, DeviceId and BackupPath filled.
  std::vector<entity::Device> ListAllBackupFolder() const;
  // The devices whose backup folder is `folder` or lies below it (one
  // trailing "/" of `folder` is dropped; GLOB characters in it match
  // literally).
  std::vector<entity::Device> ListByPathPrefix(std::string_view folder) const;
  // Sets the backup folder of the user's device.
  void UpdateDeviceBackupPath(int64_t userId, std::string_view deviceId, std::string_view backupPath) const;
  // Moves every device whose backup folder is exactly `oldPath` to `newPath`
  // (both without one trailing "/"); returns the rows changed.
  int64_t BatchUpdateBackupPath(std::string_view oldPath, std::string_view newPath) const;
};

inline constexpr DeviceStore DeviceDao{};

}  // namespace dao

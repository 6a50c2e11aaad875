/*
 * Gives each backing-up device a folder below its user's default folder and reports which photos
 * the user already holds. GetDeviceBackupInfo goes through RegisterDevice and then BackupFolderOf,
 * so asking for the information can itself create the folder and the row. A folder derived from a
 * unique name passes BackupFolderBelow, while a path stored in a row is used as it is. Registering
 * and moving a device both write the database first and the temporary-folder cache second.
 */
#include "core/service/device_service.h"

#include <optional>
#include <string_view>

#include "core/common/path_check.h"
#include "core/storage/dao/clock.h"
#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/device.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/fileutil/fileutil.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "keyedmutex/keyed_mutex.h"

namespace service {

namespace bizerror = hubmodel::bizerror;

namespace {

constexpr size_t kMaxComponent = 255;

// `text` cut to at most `max` bytes, never inside a UTF-8 sequence.
std::string CutUtf8(std::string text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte dropped; while it is a continuation byte the cut would split a
  // character, so it moves back. With max 255 and a three-byte character at bytes 254 to 256, end
  // goes from 255 to 254 and the whole character is dropped.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The device name as one path component: "/" and NUL become "_", other
// control characters go, at most 255 bytes; none for a name that makes no
// component.
std::optional<std::string> ComponentOf(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // As a signed char, UTF-8 bytes of 0x80 and above would be negative and fail the 0x20 test,
    // losing non-ASCII letters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\0') {
      out += '_';
    } else if (u >= 0x20 && u != 0x7F) {
      out += c;
    }
  }
  out = CutUtf8(std::move(out), kMaxComponent);
  // Tested after the filter, since dropping control characters can leave nothing or turn a longer
  // name into "..".
  if (out.empty() || out == "." || out == "..") return std::nullopt;
  return out;
}

// "%s_%d" of the name and the count, the name cut so that it stays one
// component.
std::string UniqueName(const std::string& name, size_t count) {
  if (count == 0) return name;
  const std::string suffix = hubfmt::Sprintf("_%d", count);
  // A 255-byte ASCII name with count 3 keeps 253 bytes and gains "_3", 255 again.
  return CutUtf8(name, kMaxComponent - suffix.size()) + suffix;
}

// The backup folder of `uniqName` below `defaultFolder`, cleaned; 400 when
// it would not lie strictly inside the default folder.
hubmodel::Result<std::string> BackupFolderBelow(const std::string& defaultFolder, const std::string& uniqName) {
  std::optional<std::string> root = common::CleanPath(defaultFolder);
  std::optional<std::string> dir = common::CleanPath(BackupBaseDirIn(defaultFolder, uniqName));
  // Equality is tested on its own, so a name that resolves to the default folder itself is refused
  // too.
  if (!root || !dir || *dir == *root || !common::PathWithin(*dir, *root)) {
    hublog::Errorf("device backup folder of %s leaves the default folder %s", uniqName, defaultFolder);
    return hubmodel::Fail(bizerror::ErrBadRequest);
  }
  return *dir;
}

}  // namespace

hubmodel::Result<entity::Device> DeviceService::RegisterDevice(int64_t userId, const std::string& deviceId,
                                                               const std::string& deviceName) {
  // Two first registrations of one device must not both insert.
  keyedmutex::Lock lock = keyedmutex::Of(hubfmt::Sprintf("device_register_%d_%s", userId, deviceId));
  lock.Lock();
  // Looked up under the lock, so the second of two simultaneous callers finds the first one's row.
  // For a known device, deviceName is not even checked.
  if (auto existing = dao::DeviceDao.SelectByUserIdDeviceId(userId, deviceId)) return *existing;

  std::optional<std::string> name = ComponentOf(deviceName);
  if (!name) return hubmodel::Fail(bizerror::ErrBadRequest);
  // Counts the cleaned name, the form the rows store: with two "Phone" rows already there, the
  // third device becomes "Phone_2".
  const size_t same = dao::DeviceDao.ListByUserIdDeviceName(userId, *name).size();
  const std::string uniqName = UniqueName(*name, same);

  entity::UserFolder root = dao::UserFolderDao.GetDefaultFolder(userId);
  if (root.Id == 0 || root.FolderPath.empty()) return hubmodel::Fail(bizerror::ErrBackupPathNotSet);
  auto backup = BackupFolderBelow(root.FolderPath, uniqName);
  if (!backup) return hubmodel::Fail(backup.error());
  // Made before the row, so a failure here leaves no device behind and the next call registers
  // from the start.
  if (auto st = fileutil::MkdirAllAsParent(*backup, 0755); !st) return hubmodel::Fail(st.error());

  entity::Device device;
  device.UserId = userId;
  device.DeviceId = deviceId;
  device.DeviceName = *name;
  device.DeviceUniqName = uniqName;
  device.CreatedAt = dao::currentTime();
  device.UpdatedAt = device.CreatedAt;
  device.BackupPath = *backup;
  dao::DeviceDao.Insert(device);
  SetDeviceTmpFolderCache(userId, deviceId, device.BackupPath);
  return device;
}

hubmodel::Result<std::string> DeviceService::BackupFolderOf(const entity::Device& device) {
  // A stored path wins, so a later change of default folder does not redirect this device.
  if (!device.BackupPath.empty()) return device.BackupPath;
  std::optional<std::string> root = GetUserDefaultFolder(device.UserId);
  if (!root) return hubmodel::Fail(bizerror::ErrBackupPathNotSet);
  return BackupFolderBelow(*root, device.DeviceUniqName);
}

hubmodel::Result<DeviceBackupInfo> DeviceService::GetDeviceBackupInfo(const std::string& deviceId,
                                                                      const std::string& deviceName, int64_t userId,
                                                                      uint32_t nasUid) {
  auto device = RegisterDevice(userId, deviceId, deviceName);
  if (!device) return hubmodel::Fail(device.error());
  auto display = BackupFolderOf(*device);
  if (!display) return hubmodel::Fail(display.error());

  DeviceBackupInfo info;
  info.displayPath = *display;
  info.tmpPath = info.displayPath + "/Temporary";
  if (auto st = fileutil::MkdirAllAsParent(info.tmpPath, 0755); !st) {
    hublog::Errorf("Access deviceBackupPathInfo.TmpPath:%s error:%v", info.tmpPath, st.error());
    return hubmodel::Fail(bizerror::ErrBackupPathUnavailable);
  }
  auto access = GetPathAccessWithCache(nasUid, info.displayPath);
  if (!access) {
    hublog::Errorf("GetPathAccessWithCache deviceBackupPathInfo.DisplayPath:%s error:%v", info.displayPath,
                   access.error());
    return hubmodel::Fail(bizerror::ErrBackupPathUnavailable);
  }
  info.quotaCurr = access->quotaCurr;
  info.quotaMax = access->quotaMax;
  // Missing write access is no error here: the call still succeeds and the client reads it from
  // hasAccess.
  info.hasAccess = access->hasAccess;
  return info;
}

void DeviceService::batchUpdateFolderPath(const std::string& oldPath, const std::string& newPath) {
  std::optional<std::string> from = common::CleanPath(oldPath);
  std::optional<std::string> to = common::CleanPath(newPath);
  if (!from || !to) {
    hublog::Errorf("device batchUpdateFolderPath of %s to %s: not a clean path", oldPath, newPath);
    return;
  }
  for (const entity::Device& device : dao::DeviceDao.ListByPathPrefix(*from)) {
    // Moving /data/a to /data/b turns /data/a/MobileBackup/Phone into /data/b/MobileBackup/Phone;
    // a row that yields no replacement keeps its path and cache entry.
    std::optional<std::string> moved = common::ReplaceDirPrefix(device.BackupPath, *from, *to);
    if (!moved) continue;
    dao::DeviceDao.BatchUpdateBackupPath(device.BackupPath, *moved);
    // Reached only once the update has returned; if that raises, the loop stops with earlier
    // devices' cache entries already changed.
    SetDeviceTmpFolderCache(device.UserId, device.DeviceId, *moved);
  }
}

hubmodel::Result<BackupIdentifierList> DeviceBackupService::ListBackupIdentifierInfo(int64_t userId, int64_t fromId,
                                                                                    int64_t limit) {
  BackupIdentifierList out;
  for (const bo::UserPhotoHash& row : dao::UserPhotoDao.ListUserPhotoHash(userId, fromId, limit)) {
    if (row.ContentIdentifier.empty()) {
      out.list.push_back({row.Id, row.OriginalHash});
      continue;
    }
    // A live pair: the still and the video both count as sent.
    for (const entity::Photo& part : dao::PhotoDao.ListPhotoByDirAndContentIdentifier(row.FileDir,
                                                                                      row.ContentIdentifier)) {
      // Both parts carry the user photo's id, and limit counts user photos, so a limit of 2 over
      // two live pairs can give four entries.
      out.list.push_back({row.Id, part.OriginalHash});
    }
  }
  return out;
}

hubmodel::Result<std::vector<std::string>> DeviceBackupService::ListByHashList(int64_t userId, uint32_t /*nasUid*/,
                                                                               std::span<const std::string> hashes) {
  // nasUid plays no part: the lookup goes by userId, and a query failure comes back in the result.
  return dao::Settled(dao::UserPhotoDao.ListByOriginalHash(userId, hashes));
}

}  // namespace service

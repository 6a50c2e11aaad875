/*
 * Works out the folders photos are stored in and answers questions about single paths, keeping
 * what it learned in memory. The default folder is taken from a map before the database is asked;
 * the Set functions fill that map, a database read does not. IsUploadTempFile compares a path with
 * the folders in the maps, so its answer depends on the Set functions having run. Access answers
 * and Apple favorite lists go through expiring caches that hold successful results, so after a
 * failure the next call asks again.
 */
#include "core/service/photo_dirs.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <re2/re2.h>
#include <regex>
#include <vector>

#include "core/common/path_check.h"
#include "core/service/device_service.h"
#include "core/service/path_access.h"
#include "core/storage/dao/apple_library.h"
#include "core/storage/dao/user_folder.h"
#include "hubconfig/config.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubutils/cache/expiring_cache.h"
#include "hubutils/singleflight/group.h"
#include "veskrpc/filestor_api.h"

namespace service {

namespace bizerror = hubmodel::bizerror;

namespace {

using hubutils::cache::ExpiringCache;
using FavoriteMap = std::map<std::string, bool, std::less<>>;

// A guarded map of text keys; never emptied.
class TextCache {
 public:
  void Set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    values_.insert_or_assign(key, value);
  }
  // Returns a copy made under the lock; a reference could be overwritten by a Set in another
  // thread once the lock is gone.
  std::optional<std::string> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // Whether `pred` holds for some value; `pred` runs under the lock, so it
  // must be quick and must not use this cache.
  template <class Pred>
  bool AnyValue(Pred&& pred) const {
    std::lock_guard lock(mu_);
    for (const auto& [key, value] : values_) {
      if (pred(value)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

TextCache& DefaultFolders() {
  // Allocated once and never destroyed, so a thread still running while the process exits can go
  // on using it; the other caches below are built the same way.
  static auto* cache = new TextCache;
  return *cache;
}

TextCache& DeviceTmpFolders() {
  static auto* cache = new TextCache;
  return *cache;
}

ExpiringCache<PathAccessInfo>& PathAccessCache() {
  static auto* cache =
      new ExpiringCache<PathAccessInfo>(std::chrono::seconds(30), "path-access-sweep", std::chrono::seconds(30));
  return *cache;
}

hubutils::singleflight::Group<hubmodel::Result<PathAccessInfo>>& PathAccessCalls() {
  static auto* group = new hubutils::singleflight::Group<hubmodel::Result<PathAccessInfo>>;
  return *group;
}

hubmodel::Result<PathAccessInfo> AskPathAccess(uint32_t nasUid, const std::string& path) {
  auto quota = veskrpc::FilestorApi.GetUserQuota(nasUid, path);
  if (!quota) return hubmodel::Fail(quota.error());
  PathAccessInfo info;
  info.path = path;
  info.quotaCurr = quota->QuotaCurr;
  info.quotaMax = quota->QuotaMax;
  // A QuotaMax of -1 is replaced by used plus free space: 40 used and 60 free are reported as a
  // maximum of 100.
  if (quota->QuotaMax == -1 || quota->DiskFree < quota->QuotaMax) info.quotaMax = quota->DiskFree + quota->QuotaCurr;
  info.hasAccess = hasFileWriteAccess(nasUid, path);
  return info;
}

ExpiringCache<std::shared_ptr<const FavoriteMap>>& AppleFavorites() {
  static auto* cache = new ExpiringCache<std::shared_ptr<const FavoriteMap>>(
      std::chrono::minutes(5), "apple-favorite-sweep", std::chrono::minutes(10));
  return *cache;
}

std::string DefaultVol() { return hubconfig::GetString("app.storage.default-vol"); }

// "<...>.photoslibrary/database/Photos.sqlite" of the library holding
// `path`; empty when it lies in none.
std::string getAppleDbPath(const std::string& path) {
  static constexpr std::string_view kLibrary = ".photoslibrary/";
  // The first match counts, so a library nested in another resolves to the outer one.
  // /v/A.photoslibrary/originals/3/x.heic gives /v/A.photoslibrary/database/Photos.sqlite, while
  // /v/A.photoslibrary without a trailing slash gives nothing.
  size_t at = path.find(kLibrary);
  if (at == std::string::npos) return "";
  return path.substr(0, at + kLibrary.size()) + "database/Photos.sqlite";
}

std::shared_ptr<const FavoriteMap> getAppleFavoriteMap(const std::string& dbPath) {
  if (auto cached = AppleFavorites().Get(dbPath)) return *cached;
  auto rows = dao::GetAllAppleFavoritePhotos(dbPath);
  // Null tells the caller that the list could not be read; it is not cached, unlike a list that is
  // empty.
  if (!rows) {
    hublog::Errorf("get apple favorite photos of %s error: %v", dbPath, rows.error().Text());
    return nullptr;
  }
  auto favorites = std::make_shared<FavoriteMap>();
  for (const entity::ZASSEST& row : *rows) {
    favorites->insert_or_assign(row.ZDIRECTORY + "/" + row.ZFILENAME, row.ZFAVORITE == 1);
  }
  AppleFavorites().Set(dbPath, favorites);
  return favorites;
}

}  // namespace

bool IsRelativeDownward(std::string_view dir) {
  // A NUL is refused because system calls take a path up to it and would see another folder than
  // the one checked.
  if (dir.starts_with('/') || dir.find('\0') != std::string_view::npos) return false;
  size_t at = 0;
  for (;;) {
    size_t end = dir.find('/', at);
    std::string_view part = dir.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Whole parts are compared: a/../b fails at its second part, while ..a and a..b pass. Empty
    // parts pass too, so an empty dir and a//b are accepted.
    if (part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

std::string GetUserDefaultBaseDir(uint32_t nasUid) { return hubfmt::Sprintf("/%s/%d", DefaultVol(), nasUid); }

std::string GetUserPhotoDefaultBaseDir(uint32_t nasUid) {
  return hubfmt::Sprintf("/%s/%d/Photos", DefaultVol(), nasUid);
}

bool IsDefaultBaseDirFormat(uint32_t nasUid, std::string_view path) {
  static const std::regex kVolume("^vol[1-9]\\d*$");
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t end = path.find('/', at);
    parts.emplace_back(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // /vol1/1000/Photos splits into an empty part, vol1, 1000 and Photos. A trailing slash adds a
  // fifth part and fails, as do vol0 and vol01.
  return parts.size() == 4 && parts[0].empty() && std::regex_match(parts[1], kVolume) &&
         parts[2] == std::to_string(nasUid) && parts[3] == "Photos";
}

void SetDefaultFolderCache(int64_t userId, const std::string& path) {
  DefaultFolders().Set(std::to_string(userId), path);
}

std::optional<std::string> GetDefaultFolderCache(int64_t userId) {
  return DefaultFolders().Get(std::to_string(userId));
}

void SetDeviceTmpFolderCache(int64_t userId, const std::string& deviceId, const std::string& backupPath) {
  // The printed user id has no underscore, so the first one ends it and a device id with
  // underscores of its own cannot collide: user 7 with a_b gives 7_a_b.
  DeviceTmpFolders().Set(hubfmt::Sprintf("%d_%s", userId, deviceId), backupPath + "/Temporary");
}

std::optional<std::string> GetDeviceTmpFolderCache(int64_t userId, const std::string& deviceId) {
  return DeviceTmpFolders().Get(hubfmt::Sprintf("%d_%s", userId, deviceId));
}

std::optional<std::string> GetUserDefaultFolder(int64_t userId) {
  // An empty cached text counts as no entry and falls through to the table; a folder found there
  // is returned without being cached.
  if (auto cached = GetDefaultFolderCache(userId); cached && !cached->empty()) return cached;
  entity::UserFolder folder = dao::UserFolderDao.GetDefaultFolder(userId);
  if (folder.Id == 0 || folder.FolderPath.empty()) return std::nullopt;
  return folder.FolderPath;
}

std::string GetPhotoUploadTempDir(int64_t userId) {
  return GetUserDefaultFolder(userId).value_or("") + "/Temporary";
}

std::string BackupBaseDirIn(std::string_view defaultFolder, std::string_view uniqName) {
  return hubfmt::Sprintf("%s/MobileBackup/%s", defaultFolder, uniqName);
}

std::string GetPhotoBackupBaseDir(int64_t userId, const std::string& uniqName) {
  return BackupBaseDirIn(GetUserDefaultFolder(userId).value_or(""), uniqName);
}

hubmodel::Result<std::string> GetPhotoTargetDir(int64_t userId, int year, int month, const UploadContext& upload) {
  if (upload.deviceId.empty() && upload.deviceName.empty()) {
    std::optional<std::string> root = GetUserDefaultFolder(userId);
    // Without a default folder the target would land at the file-system root.
    if (!root) return hubmodel::Fail(bizerror::ErrBackupPathNotSet);
    return hubfmt::Sprintf("%s/PhotoLibrary/%d/%d", *root, year, month);
  }
  auto device = DeviceService::RegisterDevice(userId, upload.deviceId, upload.deviceName);
  if (!device) return hubmodel::Fail(device.error());
  auto base = DeviceService::BackupFolderOf(*device);
  if (!base) return base;
  const std::string& dir = upload.deviceDir;
  switch (upload.folderManageMode) {
    case 1:
      return hubfmt::Sprintf("%s/%d/%d", *base, year, month);
    case 3:
      // In mode 3, DCIM and DCIM/100/a end in the same year and month folder; dir is not part of
      // the result, so it needs no check. DCIM2 does not match and is handled as in mode 4.
      if (dir == "DCIM" || dir.starts_with("DCIM/")) return hubfmt::Sprintf("%s/DCIM/%d/%d", *base, year, month);
      [[fallthrough]];
    case 4:
      // dir comes with the upload and is appended to the base, so a .. part in it could lead out
      // of the device's folder.
      if (!IsRelativeDownward(dir)) return hubmodel::Fail(bizerror::ErrBadRequest);
      return hubfmt::Sprintf("%s/%s", *base, dir);
    default:
      return base;
  }
}

bool IsUploadTempFile(const std::string& path) {
  // At least one folder must stand between the user's and Temporary:
  // /vol1/1000/Photos/Temporary/a.jpg matches, /vol1/1000/Temporary/a.jpg does not.
  static const RE2 kTemporary(R"(^/vol[1-9]\d*/[1-9]\d*/(?:[^/]+/)+Temporary(/.*)?$)");
  if (!path.starts_with('/')) return false;
  std::optional<std::string> cleaned = common::CleanPath(path);
  if (!cleaned || !RE2::FullMatch(*cleaned, kTemporary)) return false;
  auto inside = [&](const std::string& dir) {
    if (dir.empty()) return false;
    std::optional<std::string> folder = common::CleanPath(dir);
    return folder && common::PathWithin(*cleaned, *folder);
  };
  return DefaultFolders().AnyValue(inside) || DeviceTmpFolders().AnyValue(inside);
}

hubmodel::Result<PathAccessInfo> GetPathAccessWithCache(uint32_t nasUid, const std::string& path) {
  const std::string key = hubfmt::Sprintf("%d=%s", nasUid, path);
  if (auto cached = PathAccessCache().Get(key)) return *cached;
  // Concurrent first callers of a key share one quota call and one access
  // check; the result is kept only when it succeeded.
  return PathAccessCalls().Do(key, [&]() -> hubmodel::Result<PathAccessInfo> {
    auto info = AskPathAccess(nasUid, path);
    // A refusal is a successful answer with hasAccess false, so it is cached as well; a failed
    // quota call is not.
    if (info) PathAccessCache().Set(key, *info);
    return info;
  });
}

bool IsAppleFavoritePhoto(const std::string& path) {
  std::string dbPath = getAppleDbPath(path);
  if (dbPath.empty()) return false;
  std::shared_ptr<const FavoriteMap> favorites = getAppleFavoriteMap(dbPath);
  if (!favorites) return false;
  size_t name = path.rfind('/');
  if (name == std::string::npos || name == 0) return false;
  size_t dir = path.rfind('/', name - 1);
  // The key is the last two components, the form the map is built with:
  // /v/A.photoslibrary/originals/3/x.heic gives 3/x.heic.
  std::string key = path.substr(dir == std::string::npos ? 0 : dir + 1);
  auto it = favorites->find(key);
  // A row whose ZFAVORITE is not 1 is in the map as false, so being found is not enough.
  return it != favorites->end() && it->second;
}

}  // namespace service

#include "core/service/photo_dirs.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

#include "core/service/path_access.h"
#include "core/storage/dao/apple_library.h"
#include "hubconfig/config.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubutils/cache/expiring_cache.h"
#include "hubutils/singleflight/group.h"
#include "veskrpc/filestor_api.h"

namespace service {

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
  std::optional<std::string> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

TextCache& DefaultFolders() {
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
  size_t at = path.find(kLibrary);
  if (at == std::string::npos) return "";
  return path.substr(0, at + kLibrary.size()) + "database/Photos.sqlite";
}

std::shared_ptr<const FavoriteMap> getAppleFavoriteMap(const std::string& dbPath) {
  if (auto cached = AppleFavorites().Get(dbPath)) return *cached;
  auto rows = dao::GetAllAppleFavoritePhotos(dbPath);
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
  DeviceTmpFolders().Set(hubfmt::Sprintf("%d_%s", userId, deviceId), backupPath + "/Temporary");
}

std::optional<std::string> GetDeviceTmpFolderCache(int64_t userId, const std::string& deviceId) {
  return DeviceTmpFolders().Get(hubfmt::Sprintf("%d_%s", userId, deviceId));
}

hubmodel::Result<PathAccessInfo> GetPathAccessWithCache(uint32_t nasUid, const std::string& path) {
  const std::string key = hubfmt::Sprintf("%d=%s", nasUid, path);
  if (auto cached = PathAccessCache().Get(key)) return *cached;
  // Concurrent first callers of a key share one quota call and one access
  // check; the result is kept only when it succeeded.
  return PathAccessCalls().Do(key, [&]() -> hubmodel::Result<PathAccessInfo> {
    auto info = AskPathAccess(nasUid, path);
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
  std::string key = path.substr(dir == std::string::npos ? 0 : dir + 1);
  auto it = favorites->find(key);
  return it != favorites->end() && it->second;
}

}  // namespace service

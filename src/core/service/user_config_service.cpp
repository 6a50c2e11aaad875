#include "core/service/user_config_service.h"

#include <optional>
#include <string_view>

#include "core/locks/locks.h"
#include "core/manager/user_config_keys.h"
#include "core/storage/dao/user_config.h"

namespace service {
namespace {

// The stored text of `key`; without a row the key's default is inserted
// under the user's lock (looking once more inside it) and answered.
std::string StoredOrDefault(int64_t userId, std::string_view key) {
  if (auto row = dao::UserConfigDao.SelectByUserIdKey(userId, key)) return row->V;
  locks::Guard guard(locks::ConfigSettingLock(userId));
  if (auto row = dao::UserConfigDao.SelectByUserIdKey(userId, key)) return row->V;
  entity::UserConfig config;
  config.Userid = userId;
  config.K = std::string(key);
  config.V = std::string(manager::DefaultValue(key));
  dao::UserConfigDao.Create(config);
  return config.V;
}

}  // namespace

std::string UserConfigService::getOverwriteStrategyConfig(int64_t userId) const {
  return StoredOrDefault(userId, manager::kOverwriteStrategy);
}

std::string UserConfigService::getRepeatStrategyConfig(int64_t userId) const {
  return StoredOrDefault(userId, manager::kRepeatStrategy);
}

}  // namespace service

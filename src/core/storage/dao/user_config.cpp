/*
 * Keeps each user's settings as key and value rows, with insert and update as separate steps. A
 * caller storing a value can update first and call Create when the count is 0.
 */
#include "core/storage/dao/user_config.h"

#include "core/storage/dao/clock.h"
#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

using entity::UserConfig;

void UserConfigStore::Create(UserConfig& config) const {
  config.CreatedAt = currentTime();
  // Copied instead of reading the clock again, so a new row's two stamps are equal.
  config.UpdatedAt = config.CreatedAt;
  panicIfDBError(hubdb::Insert(PhotoClient(), config));
}

int64_t UserConfigStore::UpdateValueByUserIdKey(int64_t userId, std::string_view key, std::string_view value) const {
  auto r =
      hubdb::Updates<UserConfig>(PhotoClient(), {{"v", hubdb::ToArg(value)}, {"updated_at", hubdb::ToArg(currentTime())}},
                                 "user_id = ? and k = ?", hubdb::MakeArgs(userId, key));
  // Throws on failure, so a returned 0 means that no row matched, not that the update failed.
  panicIfDBError(r);
  return r ? *r : 0;
}

std::vector<UserConfig> UserConfigStore::ListByUserId(int64_t userId) const {
  std::vector<UserConfig> rows;
  hubdb::QueryRowsWithClient(PhotoClient(), rows, "select id, k, v\n\t\t\tfrom user_config\n\t\t\twhere user_id = ?", userId);
  return rows;
}

std::optional<UserConfig> UserConfigStore::SelectByUserIdKey(int64_t userId, std::string_view key) const {
  UserConfig config;
  if (!hubdb::QueryOneWithClient(
          PhotoClient(), config, "select id, v\n\t\t\tfrom user_config\n\t\t\twhere user_id = ? and k = ?", userId, key)) {
    return std::nullopt;
  }
  return config;
}

}  // namespace dao

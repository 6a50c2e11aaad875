#pragma once
// Per-user settings (photo.db table "user_config"): one text value per user
// and key. The keys and their defaults belong to manager::UserConfigManager.
//
// A stateless store with one process-wide constant object, `UserConfigDao`
// (see file_task.h for the form); safe from any thread. Every operation
// raises (throws the hubmodel::Error) on a database error. Writes stamp the
// time in Unix milliseconds.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/storage/entity/user.h"

namespace dao {

class UserConfigStore {
 public:
  // Sets CreatedAt and UpdatedAt to now and inserts `config`; config.Id is
  // the new row's id.
  void Create(entity::UserConfig& config) const;
  // Sets the value (and UpdatedAt) of the user's rows of `key`; returns the
  // rows changed, 0 when the user never set the key.
  int64_t UpdateValueByUserIdKey(int64_t userId, std::string_view key, std::string_view value) const;
  // The user's settings with Id, K and V filled.
  std::vector<entity::UserConfig> ListByUserId(int64_t userId) const;
  // The user's row of `key` with Id and V filled; none when missing.
  std::optional<entity::UserConfig> SelectByUserIdKey(int64_t userId, std::string_view key) const;
};

inline constexpr UserConfigStore UserConfigDao{};

}  // namespace dao

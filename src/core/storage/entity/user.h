#pragma once
// Records of the local users and their settings (photo.db tables "user" and
// "user_config").
//
// Plain values; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct User {
  int64_t Id = 0;
  uint32_t NasUid = 0;  // the platform's user id
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "user"
  static const hubdb::Schema<User>& Schema();
};

struct UserConfig {
  int64_t Id = 0;
  int64_t Userid = 0;  // column user_id
  std::string K;       // setting key
  std::string V;       // setting value
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "user_config"
  static const hubdb::Schema<UserConfig>& Schema();
};

}  // namespace entity

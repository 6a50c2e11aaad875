#pragma once
// The per-user settings (keys and defaults in user_config_keys.h) served from
// an expiring cache: entries live 5 minutes, and a write drops the entry, so
// the next read sees it at once.
//
// Thread-safe. Database failures raise (throw the hubmodel::Error) to the
// caller. Two concurrent first writes of one key leave one row; later
// concurrent writes of a key: the last one wins.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/manager/lookup_cache.h"
#include "hubmodel/error.h"

namespace manager {

class UserConfigManager {
 public:
  // The process-wide instance.
  static UserConfigManager& Instance();
  // A manager with its own cache.
  UserConfigManager();

  // The user's value of `key`; the key's default when the user has no row or
  // an empty value. The answer, default included, is cached.
  std::string Get(int64_t userId, std::string_view key);
  // Writes the user's value of `key` (updating its row, or inserting the
  // first one under the user's config-setting lock) and drops the cache
  // entry.
  void Set(int64_t userId, std::string_view key, std::string_view value);
  // Set with "true" or "false".
  void SetBool(int64_t userId, std::string_view key, bool value);
  // Set with the decimal text.
  void SetInt(int64_t userId, std::string_view key, int64_t value);
  // Set with the shortest decimal text that reads back as the same 32-bit
  // value, never in exponent form (0.65f is stored as "0.65"). A value that
  // is not finite is an error and nothing is written.
  hubmodel::Status SetFloat(int64_t userId, std::string_view key, float value);

  // Get, then the conversion; a text that does not convert (the empty text
  // included) is an error. Booleans: "1", "t", "T", "TRUE", "true", "True"
  // and "0", "f", "F", "FALSE", "false", "False". Integers: decimal text, also
  // with a zero fraction ("5.0"). Floats: finite decimal text in the 32-bit
  // range.
  hubmodel::Result<bool> GetBool(int64_t userId, std::string_view key);
  hubmodel::Result<int64_t> GetInt(int64_t userId, std::string_view key);
  hubmodel::Result<float> GetFloat(int64_t userId, std::string_view key);

 private:
  LookupCache<std::string> cache_;
};

// The text SetFloat stores for `value` (finite).
std::string FloatText(float value);

}  // namespace manager

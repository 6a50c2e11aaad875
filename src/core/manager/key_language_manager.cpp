/*
 * Looks up localised texts in the cache first and in the key-language table second, storing what
 * the table returns. Single and batch lookups build their cache keys with the same function, so a
 * name loaded by one is a hit for the other.
 */
#include "core/manager/key_language_manager.h"

#include <chrono>

#include "core/storage/dao/key_language.h"
#include "hubfmt/printf.h"

namespace manager {

namespace {

using std::chrono::minutes;

constexpr std::string_view kCountryModule = "iso3166";
constexpr auto kStoreLifetime = minutes(10);

// For example, module "iso3166", language "en" and key "US" give "iso3166_en_US".
std::string CacheKey(std::string_view module, std::string_view language, std::string_view key) {
  return hubfmt::Sprintf("%s_%s_%s", module, language, key);
}

}  // namespace

KeyLanguageManager& KeyLanguageManager::Instance() {
  static KeyLanguageManager instance;
  return instance;
}

// Both stores in this class pass kStoreLifetime, so their entries do not take this 30 minute
// default.
KeyLanguageManager::KeyLanguageManager() : cache_(minutes(30)) {}

std::string KeyLanguageManager::GetCountryName(std::string_view language, std::string_view code) {
  std::string key = CacheKey(kCountryModule, language, code);
  if (auto hit = cache_.Get(key)) return *hit;
  auto row = dao::KeyLanguageDao.ListByModuleLanguageKey(kCountryModule, language, code);
  if (!row) return "";
  cache_.Set(std::move(key), row->Value, kStoreLifetime);
  return row->Value;
}

std::map<std::string, std::string> KeyLanguageManager::GetCountryNames(std::string_view language,
                                                                       std::span<const std::string> codes) {
  return batchGet(kCountryModule, language, codes);
}

std::map<std::string, std::string> KeyLanguageManager::batchGet(std::string_view module, std::string_view language,
                                                                std::span<const std::string> keys) {
  std::map<std::string, std::string> out;
  bool missing = false;
  for (const auto& key : keys) {
    if (auto hit = cache_.Get(CacheKey(module, language, key))) {
      out[key] = std::move(*hit);
    } else {
      missing = true;
    }
  }
  // An empty `keys` also returns here, with an empty map and no query.
  if (!missing) return out;
  // A key without a row is not cached, so a batch containing one queries again each time.
  for (auto& row : dao::KeyLanguageDao.ListByModuleLanguageKeys(module, language, keys)) {
    // The cache must get its copy before the next line moves the text out of the row.
    cache_.Set(CacheKey(module, language, row.Key), row.Value, kStoreLifetime);
    out[row.Key] = std::move(row.Value);
  }
  return out;
}

}  // namespace manager

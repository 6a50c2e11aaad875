#pragma once
// Localised texts of system.db (country names and other modules' keys) served
// from an expiring cache: entries live 10 minutes.
//
// Thread-safe. Two concurrent misses of one key both query; the later store
// wins. Failed or empty lookups are never cached.

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/manager/lookup_cache.h"

namespace manager {

class KeyLanguageManager {
 public:
  // The process-wide instance.
  static KeyLanguageManager& Instance();
  // A manager with its own cache.
  KeyLanguageManager();

  // The name of country `code` in `language` (module "iso3166", the row with
  // the smallest id). A missing row or a database failure gives "" and
  // caches nothing.
  std::string GetCountryName(std::string_view language, std::string_view code);
  // The names of `codes` in `language`, by code; codes without a row are
  // absent. Raises (throws hubmodel::Error) on a database failure.
  std::map<std::string, std::string> GetCountryNames(std::string_view language, std::span<const std::string> codes);

 private:
  // The texts of `keys`: cached ones from the cache; when any key is not
  // cached, one query over all of `keys` refreshes and caches every row read.
  std::map<std::string, std::string> batchGet(std::string_view module, std::string_view language,
                                              std::span<const std::string> keys);

  LookupCache<std::string> cache_;
};

}  // namespace manager

#pragma once
// Localised texts of system.db (table "key_language"), such as the country
// names of module "iso3166". Only read; the rows come with the upgrade
// scripts.
//
// A stateless store with one process-wide constant object, `KeyLanguageDao`
// (see file_task.h for the form); safe from any thread. Statements run on
// the system handle (dao::SystemDB()).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/entity/key_language.h"
#include "hubmodel/error.h"

namespace dao {

class KeyLanguageStore {
 public:
  // The texts of `keys` in the module and language, with Key and Value
  // filled; keys without a row are absent. Raises (throws the
  // hubmodel::Error) on a database error.
  std::vector<entity::KeyLanguage> ListByModuleLanguageKeys(std::string_view module, std::string_view language,
                                                            std::span<const std::string> keys) const;
  // The text of one key (the row with the smallest id), Key and Value
  // filled. A missing text gives hubdb::ErrRecordNotFound(); other database
  // errors are returned too.
  hubmodel::Result<entity::KeyLanguage> ListByModuleLanguageKey(std::string_view module, std::string_view language,
                                                                std::string_view key) const;
};

inline constexpr KeyLanguageStore KeyLanguageDao{};

}  // namespace dao

/*
 * Looks up localised texts in system.db, either for a list of keys or for a single one. The list
 * form raises database errors, the single form returns them.
 */
#include "core/storage/dao/key_language.h"

#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/errors.h"

namespace dao {

using entity::KeyLanguage;

std::vector<KeyLanguage> KeyLanguageStore::ListByModuleLanguageKeys(std::string_view module, std::string_view language,
                                                                    std::span<const std::string> keys) const {
  std::vector<KeyLanguage> rows;
  // The statement has no ORDER BY, so match the rows to `keys` by their Key and not by position.
  hubdb::QueryRowsWithClient(
      hubdb::Client(SystemDB()), rows,
      "select key, value\n\t\t\tfrom key_language\n\t\t\twhere module = ? and language = ? and key in ?\n\t\t\t",
      module, language, keys);
  return rows;
}

hubmodel::Result<KeyLanguage> KeyLanguageStore::ListByModuleLanguageKey(std::string_view module,
                                                                        std::string_view language,
                                                                        std::string_view key) const {
  auto row = hubdb::QueryOne<KeyLanguage>(
      hubdb::Client(SystemDB()),
      "SELECT key, value FROM key_language WHERE module = ? and language = ? and key = ? ORDER BY id LIMIT 1", module,
      language, key);
  if (!row) return hubmodel::Fail(row.error());
  // A query that worked but found no row is turned into the not-found error, so callers can tell a
  // missing text from a database failure.
  if (!*row) return hubmodel::Fail(hubdb::ErrRecordNotFound());
  return std::move(**row);
}

}  // namespace dao

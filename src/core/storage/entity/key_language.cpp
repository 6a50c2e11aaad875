/*
 * Pairs the columns of key_language with the record's fields; key, language and module are
 * separate text columns, so one key can have a value per language and module.
 */
#include "core/storage/entity/key_language.h"

namespace entity {

using hubdb::Field;

std::string KeyLanguage::TableName() { return "key_language"; }

const hubdb::Schema<KeyLanguage>& KeyLanguage::Schema() {
  static const hubdb::Schema<KeyLanguage> s(
      TableName(), {Field("id", &KeyLanguage::Id), Field("key", &KeyLanguage::Key), Field("value", &KeyLanguage::Value),
                    Field("language", &KeyLanguage::Language), Field("module", &KeyLanguage::Module),
                    Field("created_at", &KeyLanguage::CreatedAt), Field("updated_at", &KeyLanguage::UpdatedAt)});
  return s;
}

}  // namespace entity

#pragma once
// Record of a localised text of system.db (table "key_language"), read by
// module, language and key; the service never writes it.
//
// A plain value; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct KeyLanguage {
  int64_t Id = 0;
  std::string Key;
  std::string Value;  // the localised text
  std::string Language;
  std::string Module;  // "iso3166" for country names, for example
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "key_language"
  static const hubdb::Schema<KeyLanguage>& Schema();
};

}  // namespace entity

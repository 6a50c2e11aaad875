#pragma once
// The schema and data versions of photo.db (tables db_version and
// data_version): the highest version_code stored, 0 when none or when the
// table does not exist yet (a new library).

#include <vector>

#include "hubmodel/error.h"

namespace dao {

class dbVersion {
 public:
  // The schema version; 0 for an empty or missing table; any other read
  // failure logs "get db version error: %v" and gives 0.
  int GetCurrentDbVersion() const;
};

class dataVersion {
 public:
  // The data version; 0 for an empty or missing table; any other read
  // failure logs "get data version error: %v" and gives 0.
  int GetCurrentDataVersion() const;
  // Stores one more data_version row with `version`.
  hubmodel::Status SetCurrentDataVersion(int version) const;
  // Every data version stored, each once, ascending; or the read's error.
  hubmodel::Result<std::vector<int>> ListDataVersions() const;
};

inline constexpr dbVersion DbVersionDao{};
inline constexpr dataVersion DataVersionDao{};

}  // namespace dao

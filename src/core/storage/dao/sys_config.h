#pragma once
// Service-wide text settings (photo.db table "sys_config").
//
// A stateless store with one process-wide constant object, `sysConfig` (see
// file_task.h for the form); safe from any thread. Every operation returns
// the database error; none raises.

#include <string>
#include <string_view>
#include <vector>

#include "core/storage/entity/sys_config.h"
#include "hubmodel/error.h"

namespace dao {

class SysConfigStore {
 public:
  // Every setting row.
  hubmodel::Result<std::vector<entity::SysConfig>> List() const;
  // The value of `key` (the row with the smallest id); a missing key gives
  // hubdb::ErrRecordNotFound().
  hubmodel::Result<std::string> GetByKey(std::string_view key) const;
  // Inserts `key` with `value`, or sets the value of its existing row (the
  // one with the smallest id). Read and write are one transaction, so two
  // concurrent first writes of a key leave one row. Takes a connection of
  // the plain photo handle: not to be called inside a caller's transaction.
  hubmodel::Status Set(std::string_view key, std::string_view value) const;
};

inline constexpr SysConfigStore sysConfig{};

}  // namespace dao

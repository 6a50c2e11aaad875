#pragma once
// Raising reads on the plain photo handle, for the stores whose lookups
// give nothing for a missing row and throw the database's hubmodel::Error
// otherwise. Safe from any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "core/storage/dao/handles.h"
#include "hubdb/common.h"

namespace dao {

// Every row of `sql`, in the database's order.
template <class T, class... A>
std::vector<T> photoRows(std::string_view sql, const A&... args) {
  std::vector<T> rows;
  hubdb::QueryRowsWithClient(PhotoClient(), rows, sql, args...);
  return rows;
}

// The first row of `sql`; nullopt when none.
template <class T, class... A>
std::optional<T> photoRow(std::string_view sql, const A&... args) {
  T row{};
  if (!hubdb::QueryOneWithClient(PhotoClient(), row, sql, args...)) return std::nullopt;
  return row;
}

}  // namespace dao

#pragma once
// Sort directions written into "order by" clauses. Only these two texts
// ever reach a statement, whatever the caller passed.

#include <string_view>

namespace dao {

// "asc" when `direction` is exactly "asc", else "desc" ("ASC", "" and any
// other text included).
constexpr std::string_view SortDirection(std::string_view direction) {
  return direction == "asc" ? "asc" : "desc";
}

}  // namespace dao

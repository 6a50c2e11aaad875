#pragma once
// The raw-statement functions every hand-written read of the stores runs
// through. Both raise (throw) the database error as a hubmodel::Error; an
// empty result is never an error.

#include <vector>

#include "hubdb/db.h"
#include "hubdb/record.h"

namespace hubdb {

// Runs `sql` with `args` and appends every row, in the database's order, to
// `dest` (a record type, or a single integer or text column). Returns `dest`.
template <class T, class... A>
std::vector<T>& QueryRowsWithClient(Client client, std::vector<T>& dest, std::string_view sql, const A&... args) {
  RowScanner<T> scanner;
  auto st = client.Query(sql, MakeArgs(args...), [&](const Row& row) {
    scanner.Scan(row, dest.emplace_back());
    return true;
  });
  if (!st) throw st.error();
  return dest;
}

// Runs `sql` and scans its first row into `dest`. Returns &dest when a row
// came back; null when none did (dest is then unchanged).
template <class T, class... A>
T* QueryOneWithClient(Client client, T& dest, std::string_view sql, const A&... args) {
  RowScanner<T> scanner;
  bool found = false;
  T rec = dest;
  auto st = client.Query(sql, MakeArgs(args...), [&](const Row& row) {
    scanner.Scan(row, rec);
    found = true;
    return false;
  });
  if (!st) throw st.error();
  if (!found) return nullptr;
  dest = std::move(rec);
  return &dest;
}

}  // namespace hubdb

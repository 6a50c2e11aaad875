#pragma once
// The raw-statement functions every hand-written read of the stores runs
// through, and Run for the statements without rows. QueryRowsWithClient and
// QueryOneWithClient raise (throw) the database error as a hubmodel::Error;
// QueryRows, QueryOne and Run return it. An empty result is never an error.

#include <optional>
#include <vector>

#include "hubdb/db.h"
#include "hubdb/record.h"

namespace hubdb {

namespace internal {

// Appends every row of `sql` to `dest`.
template <class T, class... A>
hubmodel::Status Scan(Client client, std::vector<T>& dest, std::string_view sql, const A&... args) {
  RowScanner<T> scanner;
  return client.Query(sql, MakeArgs(args...), [&](const Row& row) {
    scanner.Scan(row, dest.emplace_back());
    return true;
  });
}

// Scans the first row of `sql` into `dest`; false when there is none (dest
// is then unchanged).
template <class T, class... A>
hubmodel::Result<bool> ScanFirst(Client client, T& dest, std::string_view sql, const A&... args) {
  RowScanner<T> scanner;
  bool found = false;
  auto st = client.Query(sql, MakeArgs(args...), [&](const Row& row) {
    scanner.Scan(row, dest);
    found = true;
    return false;
  });
  if (!st) return hubmodel::Fail(st.error());
  return found;
}

}  // namespace internal

// The rows of `sql` with `args`, in the database's order (a record type, or a
// single integer or text column), or the database error.
template <class T, class... A>
hubmodel::Result<std::vector<T>> QueryRows(Client client, std::string_view sql, const A&... args) {
  std::vector<T> rows;
  if (auto st = internal::Scan(client, rows, sql, args...); !st) return hubmodel::Fail(st.error());
  return rows;
}

// The first row of `sql`; nullopt when there is none; or the database error.
template <class T, class... A>
hubmodel::Result<std::optional<T>> QueryOne(Client client, std::string_view sql, const A&... args) {
  T row{};
  auto found = internal::ScanFirst(client, row, sql, args...);
  if (!found) return hubmodel::Fail(found.error());
  if (!*found) return std::optional<T>();
  return std::optional<T>(std::move(row));
}

// Runs `sql`, a statement without rows, with `args`: the database error, or
// success whether or not a row changed.
template <class... A>
hubmodel::Status Run(Client client, std::string_view sql, const A&... args) {
  auto r = client.Exec(sql, MakeArgs(args...));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

// Runs `sql` with `args` and appends every row, in the database's order, to
// `dest`. Returns `dest`.
template <class T, class... A>
std::vector<T>& QueryRowsWithClient(Client client, std::vector<T>& dest, std::string_view sql, const A&... args) {
  if (auto st = internal::Scan(client, dest, sql, args...); !st) throw st.error();
  return dest;
}

// Runs `sql` and scans its first row into `dest`. Returns &dest when a row
// came back; null when none did (dest is then unchanged).
template <class T, class... A>
T* QueryOneWithClient(Client client, T& dest, std::string_view sql, const A&... args) {
  auto found = internal::ScanFirst(client, dest, sql, args...);
  if (!found) throw found.error();
  return *found ? &dest : nullptr;
}

}  // namespace hubdb

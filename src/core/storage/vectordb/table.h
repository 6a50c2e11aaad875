#pragma once
// What the vector stores share: the table names, their creation on first
// use, the process-wide known-table set, and running one statement with
// text parameters. Include only in the stores' .cpp files (brings in
// libpqxx).
//
// Thread-safe: the known-table set has its own lock; statements run on
// connections of the handle's pool.

#include <pqxx/pqxx>

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "hubmodel/error.h"
#include "pgvector-host/db.h"
#include "pgvector-host/rows.h"

namespace vectordb::internal {

inline constexpr std::size_t kPhotoDim = 1024;  // photo and prompt vectors
inline constexpr std::size_t kFaceDim = 512;

// Table names, formatted from integer ids only.
std::string PromptTable();                                // "category_prompt_vector"
std::string FaceTable(int64_t user_id);                   // "face_vector_<user>"
std::string PhotoTable(int64_t user_id, int64_t shard);   // "user_photo_vector_<user>_<shard>"
std::string PersonTable(int64_t user_id);                 // "person_vector_<user>"

// The creation statements of each kind of table, in order.
std::vector<std::string> PromptTableDdl();
std::vector<std::string> FaceTableDdl(const std::string& table);
std::vector<std::string> PhotoTableDdl(const std::string& table);
std::vector<std::string> PersonTableDdl(const std::string& table);

// Makes `table` with `ddl` unless it is known or found to exist. The
// statements run in one transaction under a server-side lock on the name,
// so creators of one table (in this process or another) run one after the
// other and each later one finds the finished table: all succeed. A
// creation failing "23505" or "42P07" counts as done by another creator.
// Only a check that finds the table puts it into the known-table set.
// Raises (throws hubmodel::Error) any other failure.
void EnsureTable(pgvector_host::DB& db, const std::string& table, const std::vector<std::string>& ddl);
// GetDB, then EnsureTable on its handle; raises.
std::shared_ptr<pgvector_host::DB> DBWithTable(const std::string& table, const std::vector<std::string>& ddl);
// Whether `table` exists (known, or found now, which makes it known).
// Creates nothing. Raises a failing check.
bool TableExists(pgvector_host::DB& db, const std::string& table);
// Takes `table` out of the known-table set (after dropping it).
void ForgetTable(const std::string& table);

// Positional statement parameters ($1, $2, ...), all sent as text and typed
// by the statement's casts. Not copyable: the statement reads its values in
// place.
class Params {
 public:
  Params() = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  // Each returns the placeholder of the value it added.
  std::string Text(std::string value);
  std::string Int(int64_t value);
  std::string Float(double value);
  std::string Null();
  // An int8[] of `ids` ("$n::int8[]"): "= ANY(...)" takes the place of "IN".
  std::string Ids(std::span<const int64_t> ids);
  // A vector of `dim` values ("$n::vector"). Raises when `v` has another
  // length or a value that is not finite, before anything is sent.
  std::string Vector(std::span<const float> v, std::size_t dim);

  const std::vector<const char*>& Values() const { return ptrs_; }

 private:
  std::string Next();
  std::deque<std::string> values_;
  std::vector<const char*> ptrs_;
};

// Runs `sql` on `tx`.
pqxx::result Run(pqxx::transaction_base& tx, const std::string& sql, const Params& params);
// Runs `sql` outside a transaction on a pooled connection; the error (with
// its SQLSTATE) is returned.
hubmodel::Result<pqxx::result> TryExec(pgvector_host::DB& db, const std::string& sql, const Params& params);
// TryExec, raising the error.
pqxx::result Exec(pgvector_host::DB& db, const std::string& sql, const Params& params);
inline pqxx::result Exec(pgvector_host::DB& db, const std::string& sql) { return Exec(db, sql, Params()); }

// The rows of `sql` as T (see pgvector-host/rows.h); raises.
template <class T>
std::vector<T> Query(pgvector_host::DB& db, const std::string& sql, const Params& params) {
  return pgvector_host::ScanRows<T>(Exec(db, sql, params));
}

}  // namespace vectordb::internal

#pragma once
// What every data-access object of photo.db uses: the handles, the
// transaction carried through a call chain, the failure rule for database
// errors and the time stamp of the data-access writes.

#include <cstdint>
#include <memory>

#include <vector>

#include "core/storage/entity/person.h"
#include "hubdb/db.h"
#include "hubutils/cache/expiring_cache.h"
#include "hubmodel/error.h"

namespace dao {

// A call chain's database context: empty, or carrying one photo.db
// transaction (the "tx" of a request). Copies share the transaction. When
// the last copy goes away without CommitTx or Rollback, the transaction rolls
// back and its connection is free again.
class Context {
 public:
  Context() = default;
  // The transaction carried; null when none.
  const std::shared_ptr<hubdb::Tx>& tx() const { return tx_; }

 private:
  friend Context BeginTx(const Context& parent);
  std::shared_ptr<hubdb::Tx> tx_;
};

// A child of `parent` carrying a new photo.db transaction. Waits for the
// photo.db connection. A failed begin is not reported here: every statement
// through the context and the commit return that error.
Context BeginTx(const Context& parent = {});
// Commit or roll back the context's transaction and return the database's
// error; without a transaction they log "tx is nil" and succeed.
hubmodel::Status CommitTx(const Context& ctx);
hubmodel::Status Rollback(const Context& ctx);
// The context's transaction, else the plain photo handle. Inside a
// transaction every photo.db statement must go through this: the plain
// handle's only connection is the transaction's (a statement on it from the
// same thread fails instead of waiting forever).
hubdb::Client GetDBFromContext(const Context& ctx);

// The handles bound by Init. They must not be used before it.
hubdb::Db& PhotoDB();
hubdb::Db& SystemDB();

// Raises (throws) the error of a statement unless it is the missing record.
void panicIfDBError(const hubmodel::Status& st);
template <class T>
void panicIfDBError(const hubmodel::Result<T>& r) {
  if (!r) panicIfDBError(hubmodel::Status(hubmodel::Fail(r.error())));
}
// True when the statement's error is the missing record or it changed no row.
bool isNotFound(const hubmodel::Result<hubdb::ExecResult>& r);

// Now in Unix milliseconds: the stamp of the data-access writes.
int64_t currentTime();

// Binds the "photo" and "system" handles and prepares photo.db: one
// connection, SpatiaLite loaded, reachable, `device.backup_path` present.
// A failed check throws (start-up ends).
void Init();

// The person store's cache of person lists, made by Init: entries live 30
// minutes unless stored with another lifetime, swept every 30 minutes
// (period "person-list-cache-sweep"). Null before Init.
using PersonListCache = hubutils::cache::ExpiringCache<std::vector<entity::Person>>;
PersonListCache* PersonCache();

namespace internal {
// Makes the person-list cache (Init).
void MakePersonCache();
}  // namespace internal

// Test hook: bind handles without the registry.
void SetHandlesForTest(hubdb::Db* photo, hubdb::Db* system);

}  // namespace dao

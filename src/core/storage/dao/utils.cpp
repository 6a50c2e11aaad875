/*
 * Holds the process-wide database handles and the person-list cache, and supplies the transaction
 * and error helpers built on them. BeginTx puts a transaction into a context, GetDBFromContext
 * picks it up for each statement, and CommitTx or Rollback ends it. The handles must be bound
 * first, since using an unbound one throws.
 */
#include "core/storage/dao/utils.h"

#include <chrono>

#include "hubdb/errors.h"
#include "hublog/log.h"

namespace dao {

namespace {
// Plain pointers, not owned: whoever binds them must keep the databases alive.
hubdb::Db* photo_db = nullptr;
hubdb::Db* system_db = nullptr;
std::unique_ptr<PersonListCache> person_cache;
}  // namespace

PersonListCache* PersonCache() { return person_cache.get(); }

void internal::MakePersonCache() {
  using std::chrono::minutes;
  // A second call keeps the existing cache and its entries.
  if (!person_cache) person_cache = std::make_unique<PersonListCache>(minutes(30), "person-list-cache-sweep", minutes(30));
}

Context BeginTx(const Context& /*parent*/) {
  Context ctx;
  // The parent is ignored: its transaction is neither joined nor nested.
  ctx.tx_ = hubdb::Tx::Begin(PhotoDB());
  return ctx;
}

hubmodel::Status CommitTx(const Context& ctx) {
  if (!ctx.tx()) {
    hublog::Errorf("tx is nil");
    return {};
  }
  return ctx.tx()->Commit();
}

hubmodel::Status Rollback(const Context& ctx) {
  if (!ctx.tx()) {
    hublog::Errorf("tx is nil");
    return {};
  }
  return ctx.tx()->Rollback();
}

hubdb::Client GetDBFromContext(const Context& ctx) {
  if (ctx.tx()) return hubdb::Client(ctx.tx());
  return hubdb::Client(PhotoDB());
}

hubdb::Db& PhotoDB() {
  if (!photo_db) throw hubmodel::Error("photo database is not initialised");
  return *photo_db;
}

hubdb::Db& SystemDB() {
  if (!system_db) throw hubmodel::Error("system database is not initialised");
  return *system_db;
}

void panicIfDBError(const hubmodel::Status& st) {
  if (!st && !st.error().Is(hubdb::ErrRecordNotFound())) throw st.error();
}

bool isNotFound(const hubmodel::Result<hubdb::ExecResult>& r) {
  // Any other error gives false, so false alone does not mean that a row changed.
  if (!r) return r.error().Is(hubdb::ErrRecordNotFound());
  return r->rows_affected == 0;
}

int64_t currentTime() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetHandlesForTest(hubdb::Db* photo, hubdb::Db* system) {
  photo_db = photo;
  system_db = system;
}

}  // namespace dao

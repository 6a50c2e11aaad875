/*
 * Sorts statement results into raised errors, row counts and plain statuses, keeping a missing
 * record apart from real failures.
 */
#include "core/storage/dao/failure.h"

#include "hubdb/errors.h"

namespace dao {

void panicIfDBError(const hubmodel::Status& st) {
  if (!st && !st.error().Is(hubdb::ErrRecordNotFound())) throw st.error();
}

int64_t rowsOrRaise(const hubmodel::Result<int64_t>& r) {
  panicIfDBError(r);
  // The check above lets a missing record pass, so `r` may still hold an error here and must not
  // be dereferenced.
  return r ? *r : 0;
}

int64_t rowsOrRaise(const hubmodel::Result<hubdb::ExecResult>& r) {
  panicIfDBError(r);
  return r ? r->rows_affected : 0;
}

hubmodel::Status execStatus(const hubmodel::Result<hubdb::ExecResult>& r) {
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

bool isNotFound(const hubmodel::Result<hubdb::ExecResult>& r) {
  if (!r) return r.error().Is(hubdb::ErrRecordNotFound());
  return r->rows_affected == 0;
}

}  // namespace dao

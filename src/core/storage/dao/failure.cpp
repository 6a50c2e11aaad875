#include "core/storage/dao/failure.h"

#include "hubdb/errors.h"

namespace dao {

void panicIfDBError(const hubmodel::Status& st) {
  if (!st && !st.error().Is(hubdb::ErrRecordNotFound())) throw st.error();
}

bool isNotFound(const hubmodel::Result<hubdb::ExecResult>& r) {
  if (!r) return r.error().Is(hubdb::ErrRecordNotFound());
  return r->rows_affected == 0;
}

}  // namespace dao

#pragma once
// The failure rule of the data-access objects: a database error raises (the
// request's recovery turns it into the error reply), a missing record does
// not. Stateless; safe from any thread.

#include <cstdint>

#include "hubdb/db.h"
#include "hubmodel/error.h"

namespace dao {

// Throws the statement's hubmodel::Error unless the statement succeeded or
// its error is hubdb::ErrRecordNotFound.
void panicIfDBError(const hubmodel::Status& st);
template <class T>
void panicIfDBError(const hubmodel::Result<T>& r) {
  if (!r) panicIfDBError(hubmodel::Status(hubmodel::Fail(r.error())));
}

// The rows a statement changed; its error raised as by panicIfDBError (a
// missing record counts as no row).
int64_t rowsOrRaise(const hubmodel::Result<int64_t>& r);
int64_t rowsOrRaise(const hubmodel::Result<hubdb::ExecResult>& r);

// The statement's error, without its result: for the operations that
// return the error instead of raising it.
hubmodel::Status execStatus(const hubmodel::Result<hubdb::ExecResult>& r);

// True when the statement's error is hubdb::ErrRecordNotFound or it
// succeeded without changing a row; false for any other error.
bool isNotFound(const hubmodel::Result<hubdb::ExecResult>& r);

}  // namespace dao

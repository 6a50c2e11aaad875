#pragma once
// Sentinel errors of the database layer.

#include "hubmodel/error.h"

namespace hubdb {

// "record not found": the lookups that report a missing row as an error.
// Test with err.Is(ErrRecordNotFound()).
const hubmodel::Error& ErrRecordNotFound();

}  // namespace hubdb

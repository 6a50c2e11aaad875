#pragma once
// The database handles of the data-access layer: photo.db ("photo") and
// system.db ("system"), bound once at start-up.
//
// The handles are owned by the hubdb registry (or, in tests, by the test);
// the layer only points at them. Binding is not synchronised: bind before
// any other thread uses the layer. Reading a bound handle is safe from any
// thread.

#include "hubdb/db.h"

namespace dao {

// The bound handles. Throw hubmodel::Error when nothing is bound (before
// start-up bound it, or a source that is not configured).
hubdb::Db& PhotoDB();
hubdb::Db& SystemDB();

// A client of the plain photo.db handle, outside any transaction: the
// statements of the stores that take no context. Throws like PhotoDB.
hubdb::Client PhotoClient();

// Binds the configured sources "photo" and "system" of the hubdb registry;
// a source that is not configured leaves its handle unbound.
void BindConfiguredHandles();

// Test hook: binds handles the test owns (null unbinds); they must outlive
// their use through the layer.
void SetHandlesForTest(hubdb::Db* photo, hubdb::Db* system);

}  // namespace dao

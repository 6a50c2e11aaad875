#pragma once
// The vector tables' handle: the private vector server under the service's
// data directory (app.storage.data + "/pgvector"), with the superuser
// password of the deployment setting app.vectordb.password.
//
// Thread-safe (see pgvector-host/host.h).

#include <memory>
#include <string>

#include "pgvector-host/db.h"

namespace vectordb {

// app.storage.data joined with "pgvector".
std::string BaseDir();

// The handle, starting the server (and making its cluster) when needed.
// Throws a hubmodel::Error when it cannot be had: a missing or malformed
// app.vectordb.password (the error names the key, never the value), or any
// failure of pgvector_host::GetInstance. Never returns null.
std::shared_ptr<pgvector_host::DB> GetDB();

// Stops the server when it runs; a failure is logged "stop vector db err:
// %v" at error level and not returned (the shutdown goes on).
void Stop();

// Whether the server's cluster exists.
bool DBIsExist();

}  // namespace vectordb

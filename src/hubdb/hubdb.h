#pragma once
// The database sources of the configuration (infra.db and
// infra.db.sources.<name>) and the registry of their handles.
//
// The registry is written only by Init (start-up) and the test hooks, and
// read afterwards without locking. Handles live until the process exits.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hubdb/db.h"
#include "hubmodel/error.h"

namespace hubdb {

// How a DSN is opened: the file (or URI), whether it must be created, and the
// driver parameters (_journal_mode, _busy_timeout, ...) turned into pragmas.
struct Dsn {
  OpenOptions open;
  std::string path;           // the file path, empty for in-memory databases
  bool create_first = false;  // a plain path that does not exist yet
};

// Parses a DSN: a plain path or a "file:" URI, each with an optional query of
// driver parameters. Returns the error for an unknown or bad driver
// parameter; touches no file.
hubmodel::Result<Dsn> ParseDsn(std::string_view dsn);

// A pool named `name` (in errors and the statement log) for the SQLite
// source described by `dsn`, whose connections load `extensions`. A plain
// path that does not exist is created first, with its directory and the
// write-ahead log; no connection is opened otherwise. Returns the error of a
// bad DSN or of creating the file. The caller owns the pool.
hubmodel::Result<std::unique_ptr<Db>> OpenSqlite(std::string name, std::string_view dsn,
                                                 std::vector<std::string> extensions);

// Opens the default source and every source of infra.db.sources into the
// registry, replacing what it held. Throws hubmodel::Error when a source
// fails to open or its init script fails, and "db not found" when no source
// is configured (start-up ends).
void Init();

// The handle of a configured source; null when the name is unknown or its
// block has no dsn. The registry owns it: valid until the next Init or
// ResetForTest.
Db* Get(std::string_view name);
// The default handle (infra.db, else the only source); null when there is
// none. Owned like Get's.
Db* Default();

// Test hooks: put a handle under a name (the registry takes it), empty the
// registry (its handles are destroyed).
void SetForTest(const std::string& name, std::unique_ptr<Db> db);
void ResetForTest();

}  // namespace hubdb

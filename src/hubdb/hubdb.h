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
// driver parameters. Unknown driver parameters are an error.
hubmodel::Result<Dsn> ParseDsn(std::string_view dsn);

// Opens the SQLite source described by a DSN with `extensions`: creates the
// file (and its directory) with the write-ahead log when missing. `log_name`
// names the pool in errors and the statement log.
hubmodel::Result<std::unique_ptr<Db>> OpenSqlite(std::string name, std::string_view dsn,
                                                 std::vector<std::string> extensions);

// Opens the default source and every source of infra.db.sources; a failure
// throws hubmodel::Error (start-up ends).
void Init();

// The handle of a configured source; null when the name is unknown or its
// block has no dsn.
Db* Get(std::string_view name);
// The default handle; null when there is none.
Db* Default();

// Test hooks: put a handle under a name, empty the registry.
void SetForTest(const std::string& name, std::unique_ptr<Db> db);
void ResetForTest();

}  // namespace hubdb

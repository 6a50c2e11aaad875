#pragma once
// Statements that end when a stop is requested: SQLite's progress handler
// polls a std::stop_token while they run and interrupts the running
// statement, which then fails with SQLITE_INTERRUPT.
//
// Thread-safe as Client is; the stop may be requested from any thread.

#include <functional>
#include <stop_token>

#include "hubdb/db.h"
#include "hubmodel/error.h"

namespace hubdb {

// Runs fn with a client whose statements poll `stop`: on `client`'s
// connection (a transaction's, or one taken from the pool for all of fn's
// statements), the handler removed again on every way out. A stop requested
// before the call fails at once, without running fn; a stop requested while
// a statement runs ends it with the interrupt error, which fn sees as that
// statement's error. A token without a stop state runs fn on `client`
// unchanged. Returns what fn returns.
hubmodel::Status WithStop(Client client, const std::stop_token& stop,
                          const std::function<hubmodel::Status(Client&)>& fn);

// True when `err` is (or wraps) SQLite's SQLITE_INTERRUPT.
bool IsInterrupted(const hubmodel::Error& err);

}  // namespace hubdb

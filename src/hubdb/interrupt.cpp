/*
 * Lets a stop token end running SQLite statements. WithStop pins one connection, installs Poll on
 * it through ProgressGuard and runs the callback there; a nonzero result from Poll makes SQLite
 * abort the statement.
 */
#include "hubdb/interrupt.h"

#include <sqlite3.h>

namespace hubdb {

namespace {

// Virtual-machine steps between two polls: frequent enough that a stop ends
// a long scan at once, rare enough to cost nothing measurable.
constexpr int kPollSteps = 1000;

int Poll(void* token) { return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0; }

hubmodel::Error Interrupted() { return MakeSqliteError("interrupted", SQLITE_INTERRUPT, SQLITE_INTERRUPT); }

class ProgressGuard {
 public:
  ProgressGuard(Conn& conn, const std::stop_token& stop) : raw_(conn.raw()) {
    // SQLite keeps this pointer, so the token must outlive the guard. The cast only fits the C
    // signature; Poll just reads.
    sqlite3_progress_handler(raw_, kPollSteps, Poll, const_cast<std::stop_token*>(&stop));
  }
  ~ProgressGuard() { sqlite3_progress_handler(raw_, 0, nullptr, nullptr); }
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;

 private:
  sqlite3* raw_;
};

}  // namespace

hubmodel::Status WithStop(Client client, const std::stop_token& stop,
                          const std::function<hubmodel::Status(Client&)>& fn) {
  if (!stop.stop_possible()) return fn(client);
  if (stop.stop_requested()) return hubmodel::Fail(Interrupted());
  return client.WithConn([&](Conn& conn) -> hubmodel::Status {
    ProgressGuard guard(conn, stop);
    // Pinned because the handler sits on this connection alone; statements on another would not be
    // interrupted.
    Client pinned = Client::Pinned(client.db(), conn);
    return fn(pinned);
  });
}

bool IsInterrupted(const hubmodel::Error& err) {
  for (const hubmodel::Error* e = &err; e; e = e->Cause()) {
    // The outermost SQLite error in the chain decides; causes below it are not examined.
    if (const auto* d = e->Detail<SqliteError>()) return d->code == SQLITE_INTERRUPT;
  }
  return false;
}

}  // namespace hubdb

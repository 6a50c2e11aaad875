#pragma once
// The private PostgreSQL server with pgvector that the service owns. Under a
// base directory it keeps the cluster ("db"), the socket directory ("sock")
// and the server log ("logs/postgresql.log"). The PostgreSQL 15 programs
// (pg_ctl, initdb) run as the account "postgres", started directly by this
// process (root) with the account's ids set in the child: no shell and no
// script file; the server listens on its socket only.
//
// Ownership: the base is root's (0755), so the database account reaches
// its own folders but can neither add nor replace anything root acts on;
// "db", "sock" and "logs" are the account's (0700), so no other local
// account reaches the server (this process connects as root). Every start
// puts this right on a base the account owned before (the layout of earlier
// versions), removing their "start.sh" and "stop.sh", and leaves the
// cluster as it is.
//
// A relative base is taken against the working directory. A base path
// holding anything but ASCII letters, digits, "/", ".", "_" and "-" is
// refused (pg_ctl passes the server options through a shell of its own and
// the connection string splits at spaces): every call fails with
// "vector server base path has characters outside [A-Za-z0-9/._-]: <path>"
// and no program runs.
//
// State is process-wide: the open handle, one mutex that GetInstance, Stop
// and GracefulStop hold for their whole run (their child processes
// included), and the idle timer ("vectordb-idle-stop", 240 s) that runs
// GracefulStop on its own thread. Every function is thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hubmodel/error.h"
#include "pgvector-host/db.h"

namespace pgvector_host {

// The handle of the running server, making the cluster first when "db" is
// absent and starting the server when it is not running. A live handle is
// checked (status command, ping) and returned again, re-arming the idle
// timer; a dead one is dropped and a new one made. Every new handle arms
// the timer, so a server started again after the idle stop is stopped again
// once idle. `password` (six decimal digits) is the cluster's superuser
// password: initdb gets it through a password file ("pwfile.txt", the
// account's, 0600) that exists only while initdb runs, and the cluster
// answers only to it. The handle is shared: callers keep it as long as they
// use it; it stops working (statements fail) once the server is stopped.
// Cost: every call runs the status command (pg_ctl, one program start)
// under the one mutex, which is how a server stopped by the timer or from
// outside is noticed; calls from several threads queue behind it.
// Errors: the path check, a password of any other form, no account
// "postgres" ("unknown account postgres"), a program that cannot start as
// it ("<program>: cannot start: <reason>"), and every failure of taking
// the base over, initialising ("initdb failed: ..."; the cluster folder is
// removed again), starting, connecting or enabling the extension; the next
// call tries again.
hubmodel::Result<std::shared_ptr<DB>> GetInstance(std::string_view base, std::string_view password);

// Whether the cluster directory "db" exists under `base`.
bool DBIsExist(std::string_view base);

// Stops the server when it is running, closing the handle first. Errors: the
// status check and the stop itself ("stop failed: <reason>\nOutput:
// <output>"). Leaves the idle timer alone.
hubmodel::Status Stop(std::string_view base);

struct GracefulStopResult {
  bool stopped = false;  // stopped now, or was not running
  std::optional<hubmodel::Error> err;
};
// Stops the server unless a client query is active on it (what the idle
// timer runs). A failing status check gives stopped with its error; a
// failing stop gives not stopped with the error "GracefulStop failed:
// <reason>\nOutput: <output>".
GracefulStopResult GracefulStop(std::string_view base);

// The pool limit for a machine of `cpus` processors: max(2, cpus / 2).
int PoolLimit(int cpus);

// Whether `password` has the superuser password's form: six decimal digits.
bool ValidPassword(std::string_view password);

}  // namespace pgvector_host

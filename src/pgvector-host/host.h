#pragma once
// The private PostgreSQL server with pgvector that the service owns. Under a
// base directory it keeps the cluster ("db"), the socket directory ("sock"),
// the server log ("logs/postgresql.log") and the start and stop scripts
// ("start.sh", "stop.sh", mode 0755). The PostgreSQL 15 programs run as the
// account "postgres" through sudo; the server listens on its socket only.
//
// A relative base is taken against the working directory. A base path
// holding anything but ASCII letters, digits, "/", ".", "_" and "-" is
// refused (the paths go into shell scripts unquoted): every call fails with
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
// timer; a dead one is dropped and a new one made. The process's first
// handle arms the timer; a later new one leaves it as it is, so a server
// started again after the idle stop runs until a later call finds it live.
// `password` (six decimal digits) is the cluster's superuser password:
// initdb gets it through a password file that exists only while initdb
// runs, and the cluster answers only to it. The handle is shared: callers
// keep it as long as they use it; it stops working (statements fail) once
// the server is stopped.
// Cost: every call runs the status command (sudo, then pg_ctl: two program
// starts) under the one mutex, which is how a server stopped by the timer or
// from outside is noticed; calls from several threads queue behind it.
// Errors: the path check, a password of any other form, and every failure
// of initialising, starting, connecting or enabling the extension; the next
// call tries again.
hubmodel::Result<std::shared_ptr<DB>> GetInstance(std::string_view base, std::string_view password);

// Whether the cluster directory "db" exists under `base`.
bool DBIsExist(std::string_view base);

// Stops the server when it is running, closing the handle first. Errors: the
// status check, writing the stop script, and the stop itself ("stop failed:
// <reason>\nOutput: <output>"). Leaves the idle timer alone.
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

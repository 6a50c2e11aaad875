#pragma once
// The handle of the private vector server: a pool of libpq connections over
// its unix socket. The pool opens connections when statements need them, up
// to its limit; a statement waits while all are in use.
//
// Thread-safe: statements of several threads run side by side, each on a
// connection of its own. Close() may be called at any time: statements that
// start afterwards fail "vector database is closed", connections in use are
// dropped when their statement ends.

#include <pqxx/types.hxx>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"

namespace pgvector_host {

class DB {
 public:
  // Connects once with `conninfo` (a libpq connection string; it is never
  // logged or put in an error) and keeps that connection as the pool's first.
  // `max_open` (at least 1) bounds the open connections. Fails with libpq's
  // reason when the connection cannot be made.
  static hubmodel::Result<std::shared_ptr<DB>> Open(std::string conninfo, int max_open);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs `fn` on a pooled connection, waiting for one while `MaxOpen()` are
  // in use. A libpq or server error thrown by `fn` comes back as an error
  // with its text (a server error also with its SQLSTATE, see SqlState);
  // anything else `fn` throws passes through. A connection
  // found broken afterwards is dropped, never reused.
  hubmodel::Status WithConnection(const std::function<void(pqxx::connection_base&)>& fn);
  // One statement outside a transaction.
  hubmodel::Status Exec(std::string_view sql);
  // The first column of the first row of `sql` as an integer; an error when
  // the statement fails or gives no row.
  hubmodel::Result<int64_t> QueryInt(std::string_view sql);
  // A round trip on a pooled connection.
  hubmodel::Status Ping();
  // Drops the idle connections and refuses new statements. Idempotent.
  void Close();

  int MaxOpen() const { return max_open_; }
  // Connections open now, in use or idle.
  int OpenConnections() const;

 private:
  struct Conn;
  DB(std::string conninfo, int max_open);
  hubmodel::Result<std::unique_ptr<Conn>> Acquire();
  void Release(std::unique_ptr<Conn> conn);

  const std::string conninfo_;
  const int max_open_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// The five-character SQLSTATE of a server error that `err` is or wraps
// ("23505", "42P07"...); empty for any other error.
std::string SqlState(const hubmodel::Error& err);

// What a server error carries beside its text.
struct ServerError {
  std::string sqlstate;
};

}  // namespace pgvector_host

#pragma once
// Database handles: a pool of connections to one source, transactions that
// own a connection from begin to end, savepoints nested inside them, and
// Client, the one type every statement runs through (a handle or a
// transaction).
//
// Thread-safe: a Db and a Client may be used from any thread. A Tx is meant
// for the thread that began it (its statements are serialised anyway).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hubdb/sqlite.h"
#include "hubdb/value.h"
#include "hubmodel/error.h"

namespace hubdb {

// The statement log of a source (infra.db...log).
struct StatementLog {
  std::string file;  // empty: standard error
  int64_t slow_threshold_ms = 5000;
  bool all = false;  // level "info": every statement; else errors and slow ones
};

struct PoolOptions {
  int max_open = 0;  // 0: unlimited
  int max_idle = 2;
  std::chrono::minutes max_lifetime{0};   // 0: unlimited
  std::chrono::minutes max_idle_time{0};  // 0: unlimited
};

// The result of a statement that returns no rows.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class Db;
class Tx;

// A connection taken from a pool; returned when the lease is destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Db* db, std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born, std::thread::id holder);
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // Closes the connection instead of returning it (after a broken state).
  void Discard();

 private:
  void Release();
  Db* db_ = nullptr;
  std::unique_ptr<Conn> conn_;
  std::chrono::steady_clock::time_point born_{};
  std::thread::id holder_{};  // the thread that took it
};

class Db {
 public:
  // A pool opening connections with `options`. Nothing is opened yet.
  Db(std::string name, OpenOptions options, PoolOptions pool = {});
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const std::string& Name() const { return name_; }
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::minutes d);
  void SetConnMaxIdleTime(std::chrono::minutes d);
  void SetStatementLog(std::optional<StatementLog> log);
  const std::optional<StatementLog>& Log() const { return log_; }

  // A connection: an idle one, a new one while below the limit, else the
  // next one returned (no time limit). When every connection is taken and
  // the calling thread holds one of them itself (a statement on the plain
  // handle inside its own transaction), an error instead of waiting forever.
  hubmodel::Result<Lease> Acquire();
  // Opens a connection and runs a trivial statement.
  hubmodel::Status Ping();
  // Closes the idle connections; leased ones close when returned.
  void CloseIdle();

 private:
  friend class Lease;
  void Return(std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born, std::thread::id holder);

  const std::string name_;
  const OpenOptions options_;
  std::optional<StatementLog> log_;

  std::mutex mu_;
  std::condition_variable cv_;
  PoolOptions pool_;
  int open_ = 0;
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Idle> idle_;
  std::vector<std::thread::id> holders_;  // one entry per leased connection
};

// A transaction on one connection of a pool. Begun with BEGIN IMMEDIATE, so
// the write lock is taken (or waited for) at the start. Destroyed without
// Commit or Rollback, it rolls back: a transaction never keeps its
// connection after its owner is gone.
class Tx {
 public:
  // Waits for a connection and begins. A failed begin is kept: every
  // statement and the commit then return that error.
  static std::shared_ptr<Tx> Begin(Db& db);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  hubmodel::Status Commit();
  hubmodel::Status Rollback();
  // Whether the transaction still holds its connection.
  bool Open() const;
  Db& db() const { return db_; }

 private:
  friend class Client;
  explicit Tx(Db& db) : db_(db) {}
  hubmodel::Status End(const char* sql);
  Db& db_;
  // Recursive: a statement run from inside WithConn of the same thread.
  mutable std::recursive_mutex mu_;
  Lease lease_;
  std::optional<hubmodel::Error> begin_error_;
  bool done_ = false;
};

// Runs statements on a handle (one pooled connection per statement) or
// inside a transaction (its connection).
class Client {
 public:
  Client(Db& db) : db_(&db) {}  // NOLINT(google-explicit-constructor)
  explicit Client(std::shared_ptr<Tx> tx) : db_(&tx->db()), tx_(std::move(tx)) {}
  // Statements on one connection the caller already holds (inside WithConn).
  static Client Pinned(Db& db, Conn& conn) {
    Client c(db);
    c.conn_ = &conn;
    return c;
  }

  Db& db() const { return *db_; }
  bool InTx() const { return tx_ != nullptr; }
  // Whether every statement runs on the same connection (a transaction or a
  // pinned connection), as a savepoint needs.
  bool OneConnection() const { return tx_ != nullptr || conn_ != nullptr; }

  // A statement without result rows.
  hubmodel::Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  // A statement with rows: `each` is called once per row, in order, until
  // it returns false.
  hubmodel::Status Query(std::string_view sql, const Args& args, const std::function<bool(const Row&)>& each);
  // A batch of statements without arguments.
  hubmodel::Status ExecBatch(std::string_view sql);
  // Runs `fn` with one connection held for all its statements (inside a
  // transaction: the transaction's). A failure of `fn` is returned as is.
  hubmodel::Status WithConn(const std::function<hubmodel::Status(Conn&)>& fn);

 private:
  Db* db_;
  std::shared_ptr<Tx> tx_;
  Conn* conn_ = nullptr;
};

// A savepoint: a nested scope inside a transaction (or on a pinned
// connection) whose statements can be undone without ending what encloses
// it. Release keeps them as part of the enclosing scope; Rollback undoes
// them and ends the savepoint. Destroyed without either, it rolls back, so a
// scope left by an error or an exception leaves nothing of itself.
//
// Savepoints nest as a stack: end them in the reverse order of their
// opening, and before the transaction that holds them. Like Tx, meant for
// the thread that holds the connection.
class Savepoint {
 public:
  // Runs SAVEPOINT `name` through `client`, which must hold one connection
  // for all its statements (a transaction's Client or Client::Pinned); on a
  // plain handle's Client it is an error. A failed open is kept: BeginError
  // returns it and Release and Rollback return it without running anything.
  Savepoint(Client client, std::string name);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  // The error of the SAVEPOINT statement; std::nullopt when it opened.
  const std::optional<hubmodel::Error>& BeginError() const { return begin_error_; }
  // RELEASE: the database's error; a second end is an error.
  hubmodel::Status Release();
  // ROLLBACK TO and RELEASE: the database's error; a second end is an error.
  hubmodel::Status Rollback();

 private:
  hubmodel::Status Run(const std::string& sql);
  hubmodel::Status End(const std::string& sql);
  Client client_;
  std::string name_;
  std::optional<hubmodel::Error> begin_error_;
  bool done_ = false;
};

}  // namespace hubdb

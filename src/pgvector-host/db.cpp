/*
 * Lends database connections to one caller at a time and turns pqxx exceptions into error results.
 * Exec, QueryInt and Ping all go through WithConnection, which acquires a connection, runs the
 * callback without holding the pool's mutex and releases the connection afterwards. The count
 * open_ covers idle connections, those in use and those still being made, and it is what keeps the
 * pool within its limit.
 */
#include "pgvector-host/db.h"

#include <pqxx/pqxx>

#include <utility>

namespace pgvector_host {

using hubmodel::Error;
using hubmodel::Fail;

struct DB::Conn {
  // Constructing it connects, so it can block on the server and throws when that fails.
  explicit Conn(const std::string& conninfo) : c(conninfo) {}
  pqxx::connection c;
};

// A limit below 1 becomes 1; with 0, Acquire would wait for a slot that never comes.
DB::DB(std::string conninfo, int max_open) : conninfo_(std::move(conninfo)), max_open_(max_open < 1 ? 1 : max_open) {}

DB::~DB() { Close(); }

hubmodel::Result<std::shared_ptr<DB>> DB::Open(std::string conninfo, int max_open) {
  std::shared_ptr<DB> db(new DB(std::move(conninfo), max_open));
  // The pool is empty, so this really connects, and a bad connection string fails here, not at the
  // first statement.
  auto first = db->Acquire();
  if (!first) return Fail(first.error());
  db->Release(std::move(*first));
  return db;
}

hubmodel::Result<std::unique_ptr<DB::Conn>> DB::Acquire() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < max_open_; });
  if (closed_) return Fail(Error("vector database is closed"));
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return conn;
  }
  // The slot is taken before unlocking. With a limit of 2 and one open, two threads could
  // otherwise both see room and end up with three.
  ++open_;
  lock.unlock();
  // Connecting waits on the server: outside the lock.
  try {
    return std::make_unique<Conn>(conninfo_);
  } catch (const std::exception& e) {
    // Gives the reserved slot back and wakes a waiter, which may now try to connect itself.
    lock.lock();
    --open_;
    freed_.notify_one();
    return Fail(Error(std::string("connect to vector database: ") + e.what()));
  }
}

void DB::Release(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  if (!closed_ && conn->c.is_open()) {
    idle_.push_back(std::move(conn));
    freed_.notify_one();
    return;
  }
  // A broken connection, or one returned after Close, gives up its slot and is destroyed outside
  // the lock.
  --open_;
  freed_.notify_one();
  lock.unlock();
  conn.reset();
}

void DB::Close() {
  // Declared outside the locked block, so the connections are closed after the mutex is free. With
  // five open and three idle, open_ drops to 2, and Release takes off the rest.
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    freed_.notify_all();
  }
}

int DB::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

hubmodel::Status DB::WithConnection(const std::function<void(pqxx::connection_base&)>& fn) {
  auto conn = Acquire();
  if (!conn) return Fail(conn.error());
  // Gives the connection back on every way out, a throw of `fn` included.
  struct Back {
    DB* db;
    std::unique_ptr<Conn>& conn;
    ~Back() { db->Release(std::move(conn)); }
  } back{this, *conn};
  // sql_error is caught first because it derives from failure, whose handler would lose the
  // SQLSTATE.
  try {
    fn((*conn)->c);
  } catch (const pqxx::sql_error& e) {
    return Fail(Error::WithDetail(e.what(), ServerError{e.sqlstate()}));
  } catch (const pqxx::failure& e) {
    return Fail(Error(e.what()));
  } catch (const pqxx::usage_error& e) {
    return Fail(Error(e.what()));
  } catch (const pqxx::conversion_error& e) {
    return Fail(Error(e.what()));
  }
  return {};
}

hubmodel::Status DB::Exec(std::string_view sql) {
  return WithConnection([&](pqxx::connection_base& c) {
    pqxx::nontransaction tx(c);
    tx.exec(std::string(sql));
  });
}

hubmodel::Result<int64_t> DB::QueryInt(std::string_view sql) {
  int64_t value = 0;
  bool got = false;
  auto st = WithConnection([&](pqxx::connection_base& c) {
    pqxx::nontransaction tx(c);
    pqxx::result r = tx.exec(std::string(sql));
    // No row and a NULL value both leave got false and end as the same error.
    if (!r.empty() && !r[0].empty() && !r[0][0].is_null()) {
      value = r[0][0].as<int64_t>();
      got = true;
    }
  });
  if (!st) return Fail(st.error());
  if (!got) return Fail(Error("no value in the first row"));
  return value;
}

hubmodel::Status DB::Ping() { return Exec("SELECT 1"); }

std::string SqlState(const hubmodel::Error& err) {
  // Walks from the outermost error down its causes and takes the first server error found.
  for (const Error* e = &err; e; e = e->Cause()) {
    if (const auto* server = e->Detail<ServerError>()) return server->sqlstate;
  }
  return "";
}

}  // namespace pgvector_host

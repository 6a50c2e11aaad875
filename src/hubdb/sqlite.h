#pragma once
// A thin RAII layer over one SQLite connection and its prepared statements.
//
// A Conn is used by one thread at a time (the pool in db.h hands it out);
// its statements are cached by text and reused.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hubdb/value.h"
#include "hubmodel/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hubdb {

// What a failing SQLite call carries as the detail of its hubmodel::Error.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
};

// True when `err` is a violated UNIQUE or PRIMARY KEY constraint.
bool IsUniqueViolation(const hubmodel::Error& err);
// True when `err` is SQLite's SQLITE_BUSY or SQLITE_LOCKED.
bool IsBusy(const hubmodel::Error& err);
// True when `err` is a statement that names a table the database does not
// have ("no such table: ..."), as on a new library before its schema scripts
// ran.
bool IsMissingTable(const hubmodel::Error& err);

// How a connection is opened.
struct OpenOptions {
  std::string filename;  // a path, or a "file:" URI when `uri` is set
  bool uri = false;
  bool read_only = false;
  bool create = true;
  // Extensions loaded into the connection (C API only; SQL's load_extension()
  // stays disabled).
  std::vector<std::string> extensions;
  // Hardened for files that come from outside: defensive mode, no trusted
  // schema, no triggers or views that run SQL functions unexpectedly.
  bool untrusted = false;
  int busy_timeout_ms = 5000;
  // Run after opening, in order ("PRAGMA journal_mode=WAL", ...).
  std::vector<std::string> pragmas;
  // After the pragmas, a database in WAL mode gets synchronous=NORMAL: its
  // commits then wait for no flush (checkpoints still do), and a power loss
  // can undo the last commits but never corrupts the file. The setting is
  // the connection's, so it is made on every one.
  bool wal_sync_normal = false;
};

class Stmt;

// The current row of a running statement.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  int ColumnCount() const;
  std::string_view ColumnName(int i) const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Double(int i) const;
  std::string_view Text(int i) const;
  Blob GetBlob(int i) const;

 private:
  sqlite3_stmt* s_;
};

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds `args` (no lists: Conn expands those into the text) to the
  // placeholders in order. A wrong count is an error.
  hubmodel::Status Bind(const Args& args);
  // Steps once: true with a row, false at the end.
  hubmodel::Result<bool> Step();
  Row CurrentRow() const { return Row(s_); }
  // Resets and clears the bindings; the statement can be run again.
  void Reset();

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

class Conn {
 public:
  // Opens a connection; the error names the file and SQLite's message.
  static hubmodel::Result<std::unique_ptr<Conn>> Open(const OpenOptions& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a batch of statements without arguments.
  hubmodel::Status ExecBatch(std::string_view sql);
  // A prepared statement for `sql` with the list arguments of `args`
  // expanded (the expanded list values are appended to `flat`). The statement
  // belongs to the connection's cache and stays valid until the next Prepare
  // on this connection evicts it: use it before preparing another one.
  hubmodel::Result<Stmt*> Prepare(std::string_view sql, const Args& args, Args& flat);
  int64_t Changes() const;
  int64_t LastInsertId() const;
  bool InTransaction() const;
  sqlite3* raw() const { return db_; }

  // An error from the connection's last failing call.
  hubmodel::Error LastError(std::string_view context) const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  struct Cached {
    std::string sql;
    std::unique_ptr<Stmt> stmt;
  };
  std::list<Cached> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> cache_;
};

// `sql` with each list argument's placeholder expanded and the flat argument
// list to bind. Placeholders inside quotes and comments are left alone. An
// argument count that differs from the placeholder count is an error.
hubmodel::Status ExpandLists(std::string_view sql, const Args& args, std::string& out_sql, Args& out_args);

// An error carrying the SQLite result codes.
hubmodel::Error MakeSqliteError(std::string text, int code, int extended_code);

}  // namespace hubdb

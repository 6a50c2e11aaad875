/*
 * Runs SQL statements on pooled connections and writes the statement log. Client::WithConn chooses
 * the connection for each Client call: the pinned one, the transaction's, or one leased from the
 * Db for that call alone. Db::Acquire hands out a Lease, whose destructor gives the connection
 * back through Db::Return; both keep the pool's counts under its mutex. Tx holds one lease from
 * Begin to End and runs its own BEGIN and COMMIT directly on it, while Savepoint goes through
 * WithConn. A failed begin is stored, and later calls return it.
 */
#include "hubdb/db.h"

#include <algorithm>
#include <cstdio>

#include "hubfmt/printf.h"
#include "hublog/file_logger.h"
#include "hublog/rotating_file.h"

namespace hubdb {

namespace {

using Clock = std::chrono::steady_clock;

// The statement log's sink: one rotating file per log file name.
void WriteStatementLog(const StatementLog& log, const std::string& line) {
  // Shared by all Db objects: two databases that log to the same name use one file and one
  // rotation. The lock also covers the write, so lines go out one at a time.
  static std::mutex mu;
  static std::vector<std::pair<std::string, std::unique_ptr<hublog::RotatingFile>>> files;
  if (log.file.empty()) {
    hublog::WriteStandardStream(stderr, line);
    return;
  }
  std::lock_guard lock(mu);
  auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == log.file; });
  if (it == files.end()) {
    hublog::RotatingFileOptions o;
    o.path = log.file;
    o.max_bytes = 200ull * 1024 * 1024;
    o.max_backups = 3;
    o.max_age = std::chrono::hours(15 * 24);
    files.emplace_back(log.file, std::make_unique<hublog::RotatingFile>(o));
    // Adding to the vector may move its elements, so the iterator is taken anew.
    it = std::prev(files.end());
  }
  if (!it->second->Write(line)) hublog::WriteStandardStream(stderr, line);
}

std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The first matching case wins: an error, then a slow statement, then the log of everything. The
// slow test is strict, so with a threshold of 5000 a statement of exactly 5000 ms is not slow.
void MaybeLog(const Db& db, std::string_view sql, Clock::duration took, int64_t rows,
              const hubmodel::Error* err) {
  const auto& log = db.Log();
  if (!log) return;
  double ms = std::chrono::duration<double, std::milli>(took).count();
  const char* kind = nullptr;
  std::string detail;
  if (err) {
    kind = "\033[31mERROR\033[0m";
    detail = err->Text();
  } else if (ms > static_cast<double>(log->slow_threshold_ms)) {
    kind = "\033[33mSLOW SQL\033[0m";
    detail = hubfmt::Sprintf(">= %dms", static_cast<int>(log->slow_threshold_ms));
  } else if (log->all) {
    kind = "\033[32mSQL\033[0m";
  } else {
    return;
  }
  std::string line = hubfmt::Sprintf("%s %s [%s] %s [%.3fms] [rows:%d] %s\n", Timestamp(), kind, db.Name(), detail,
                                     ms, static_cast<int>(rows), std::string(sql));
  WriteStatementLog(*log, line);
}

}  // namespace

// ---- Lease ----

Lease::Lease(Db* db, std::unique_ptr<Conn> conn, Clock::time_point born, std::thread::id holder)
    : db_(db), conn_(std::move(conn)), born_(born), holder_(holder) {}

// Clearing the source's db_ turns its destructor into a no-op; otherwise the connection would be
// returned twice and open_ lowered twice.
Lease::Lease(Lease&& o) noexcept : db_(o.db_), conn_(std::move(o.conn_)), born_(o.born_), holder_(o.holder_) {
  o.db_ = nullptr;
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // Gives back the connection held so far, so assigning an empty Lease is how Tx lets go of its
    // own.
    Release();
    db_ = o.db_;
    conn_ = std::move(o.conn_);
    born_ = o.born_;
    holder_ = o.holder_;
    o.db_ = nullptr;
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Discard() {
  if (!db_) return;
  conn_.reset();
  // A null connection tells Return to free the slot instead of keeping an idle entry.
  db_->Return(nullptr, born_, holder_);
  db_ = nullptr;
}

void Lease::Release() {
  if (!db_) return;
  db_->Return(std::move(conn_), born_, holder_);
  db_ = nullptr;
}

// ---- Db ----

Db::Db(std::string name, OpenOptions options, PoolOptions pool)
    : name_(std::move(name)), options_(std::move(options)), pool_(pool) {}

Db::~Db() = default;

void Db::SetMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  pool_.max_open = n;
  // Raising the open limit later does not bring the former idle limit back.
  if (n > 0 && pool_.max_idle > n) pool_.max_idle = n;
  // Wakes every waiter, because a higher limit may let several of them open a connection.
  cv_.notify_all();
}

void Db::SetMaxIdleConns(int n) {
  std::lock_guard lock(mu_);
  pool_.max_idle = n;
  while (static_cast<int>(idle_.size()) > std::max(n, 0)) {
    idle_.pop_back();
    --open_;
  }
}

void Db::SetConnMaxLifetime(std::chrono::minutes d) {
  std::lock_guard lock(mu_);
  pool_.max_lifetime = d;
}

void Db::SetConnMaxIdleTime(std::chrono::minutes d) {
  std::lock_guard lock(mu_);
  pool_.max_idle_time = d;
}

void Db::SetStatementLog(std::optional<StatementLog> log) { log_ = std::move(log); }

hubmodel::Result<Lease> Db::Acquire() {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  while (true) {
    auto now = Clock::now();
    while (!idle_.empty()) {
      // Takes the most recently returned connection first. Age and idle time are tested only here,
      // so an expired connection stays open until a caller reaches it.
      Idle it = std::move(idle_.back());
      idle_.pop_back();
      bool too_old = pool_.max_lifetime.count() > 0 && now - it.born > pool_.max_lifetime;
      bool idle_long = pool_.max_idle_time.count() > 0 && now - it.since > pool_.max_idle_time;
      if (too_old || idle_long) {
        --open_;
        continue;
      }
      holders_.push_back(me);
      return Lease(this, std::move(it.conn), it.born, me);
    }
    if (pool_.max_open <= 0 || open_ < pool_.max_open) {
      // The slot and the holder are booked before the lock is dropped, so other threads keep to
      // the limit while this one opens its connection without blocking the pool.
      ++open_;
      holders_.push_back(me);
      lock.unlock();
      auto conn = Conn::Open(options_);
      if (!conn) {
        lock.lock();
        --open_;
        holders_.erase(std::find(holders_.begin(), holders_.end(), me));
        // The slot is free again, so one waiter may try to open a connection itself.
        cv_.notify_one();
        return hubmodel::Fail(conn.error());
      }
      return Lease(this, std::move(*conn), Clock::now(), me);
    }
    // Reached only when the pool is at its limit; below it, a thread may hold several connections.
    if (std::find(holders_.begin(), holders_.end(), me) != holders_.end()) {
      return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf(
          "database %s: this thread already holds its only connection (a statement outside its open transaction?)",
          name_)));
    }
    // After waking, the loop starts over, because another thread may have taken the connection
    // first.
    cv_.wait(lock);
  }
}

void Db::Return(std::unique_ptr<Conn> conn, Clock::time_point born, std::thread::id holder) {
  std::lock_guard lock(mu_);
  // Removes one entry of the thread that took the lease, which need not be the thread returning
  // it.
  if (auto it = std::find(holders_.begin(), holders_.end(), holder); it != holders_.end()) holders_.erase(it);
  // At least one idle connection is kept even when max_idle is 0. If the limit drops from 5 to 2
  // with five leased, the first three returned are closed and open_ falls to 2.
  bool reusable = conn && !conn->InTransaction() && static_cast<int>(idle_.size()) < std::max(pool_.max_idle, 1) &&
                  (pool_.max_open <= 0 || open_ <= pool_.max_open);
  if (reusable) {
    idle_.push_back(Idle{std::move(conn), born, Clock::now()});
  } else {
    --open_;
  }
  cv_.notify_one();
}

hubmodel::Status Db::Ping() {
  auto lease = Acquire();
  if (!lease) return hubmodel::Fail(lease.error());
  return (*lease)->ExecBatch("SELECT 1");
}

void Db::CloseIdle() {
  std::lock_guard lock(mu_);
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
}

// ---- Tx ----

std::shared_ptr<Tx> Tx::Begin(Db& db) {
  // The result is never null; a failed begin shows up in the calls made on it.
  std::shared_ptr<Tx> tx(new Tx(db));
  auto lease = db.Acquire();
  if (!lease) {
    tx->begin_error_ = lease.error();
    // Marks the Tx as ended, so the destructor does not roll back on an empty lease.
    tx->done_ = true;
    return tx;
  }
  tx->lease_ = std::move(*lease);
  if (auto st = tx->lease_->ExecBatch("BEGIN IMMEDIATE"); !st) {
    tx->begin_error_ = st.error();
    tx->done_ = true;
    tx->lease_ = Lease();
  }
  return tx;
}

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

bool Tx::Open() const {
  std::lock_guard lock(mu_);
  return !done_;
}

hubmodel::Status Tx::End(const char* sql) {
  std::lock_guard lock(mu_);
  // Tested before done_, which a failed begin also sets, so the caller gets the real cause.
  if (begin_error_) return hubmodel::Fail(*begin_error_);
  if (done_) return hubmodel::Fail(hubmodel::Error("sql: transaction has already been committed or rolled back"));
  auto st = lease_->ExecBatch(sql);
  if (!st && lease_->InTransaction()) {
    // A failed COMMIT leaves the transaction open: undo it so the
    // connection goes back clean.
    (void)lease_->ExecBatch("ROLLBACK");
  }
  // Set even when the statement failed: a failed commit cannot be tried again, and its own error
  // is what returns.
  done_ = true;
  lease_ = Lease();
  return st;
}

hubmodel::Status Tx::Commit() { return End("COMMIT"); }
hubmodel::Status Tx::Rollback() { return End("ROLLBACK"); }

// ---- Client ----

hubmodel::Status Client::WithConn(const std::function<hubmodel::Status(Conn&)>& fn) {
  // A pinned connection is used without lock or lease, so the caller must keep it alive and held.
  if (conn_) return fn(*conn_);
  if (tx_) {
    // Held for the whole of fn, so statements of one transaction run one after another; the same
    // thread may enter again from inside fn.
    std::lock_guard lock(tx_->mu_);
    if (tx_->begin_error_) return hubmodel::Fail(*tx_->begin_error_);
    if (tx_->done_) return hubmodel::Fail(hubmodel::Error("sql: transaction has already been committed or rolled back"));
    return fn(*tx_->lease_);
  }
  // The lease ends with this call, so two calls on a plain handle may run on different
  // connections.
  auto lease = db_->Acquire();
  if (!lease) return hubmodel::Fail(lease.error());
  auto st = fn(**lease);
  if ((*lease)->InTransaction()) {
    // A statement left a transaction open on a pooled connection; never
    // hand that connection to anybody else.
    (void)(*lease)->ExecBatch("ROLLBACK");
  }
  return st;
}

hubmodel::Result<ExecResult> Client::Exec(std::string_view sql, const Args& args) {
  ExecResult out;
  // Taken before a connection is acquired, so the logged time includes any wait for the pool.
  auto start = Clock::now();
  auto st = WithConn([&](Conn& c) -> hubmodel::Status {
    Args flat;
    auto stmt = c.Prepare(sql, args, flat);
    if (!stmt) return hubmodel::Fail(stmt.error());
    if (auto b = (*stmt)->Bind(flat); !b) return b;
    // Steps to the end and discards any rows, so a statement that returns some still runs
    // completely.
    while (true) {
      auto more = (*stmt)->Step();
      if (!more) {
        (*stmt)->Reset();
        return hubmodel::Fail(more.error());
      }
      if (!*more) break;
    }
    (*stmt)->Reset();
    // Read while the connection is still held, before another statement on it can change these
    // values.
    out.rows_affected = c.Changes();
    out.last_insert_id = c.LastInsertId();
    return {};
  });
  MaybeLog(*db_, sql, Clock::now() - start, out.rows_affected, st ? nullptr : &st.error());
  if (!st) return hubmodel::Fail(st.error());
  return out;
}

hubmodel::Status Client::Query(std::string_view sql, const Args& args, const std::function<bool(const Row&)>& each) {
  int64_t rows = 0;
  auto start = Clock::now();
  auto st = WithConn([&](Conn& c) -> hubmodel::Status {
    Args flat;
    auto stmt = c.Prepare(sql, args, flat);
    if (!stmt) return hubmodel::Fail(stmt.error());
    Stmt* s = *stmt;
    if (auto b = s->Bind(flat); !b) return b;
    // Resets the statement on every way out: an error, an early stop, or an exception thrown by
    // the callback.
    struct ResetOnExit {
      Stmt* s;
      ~ResetOnExit() { s->Reset(); }
    } reset{s};
    while (true) {
      auto more = s->Step();
      if (!more) return hubmodel::Fail(more.error());
      if (!*more) return {};
      // Counts the row before the callback decides, so a query stopped at its first row is logged
      // with rows:1.
      ++rows;
      if (!each(s->CurrentRow())) return {};
    }
  });
  MaybeLog(*db_, sql, Clock::now() - start, rows, st ? nullptr : &st.error());
  return st;
}

hubmodel::Status Client::ExecBatch(std::string_view sql) {
  auto start = Clock::now();
  auto st = WithConn([&](Conn& c) { return c.ExecBatch(sql); });
  MaybeLog(*db_, sql, Clock::now() - start, 0, st ? nullptr : &st.error());
  return st;
}

// ---- Savepoint ----

// Like BEGIN and COMMIT of a Tx, the savepoint statements stay out of the
// statement log.
hubmodel::Status Savepoint::Run(const std::string& sql) {
  return client_.WithConn([&](Conn& c) { return c.ExecBatch(sql); });
}

// The name is pasted into the SQL text unquoted, so it must be a plain identifier.
Savepoint::Savepoint(Client client, std::string name) : client_(std::move(client)), name_(std::move(name)) {
  hubmodel::Status st = client_.OneConnection()
                            ? Run("SAVEPOINT " + name_)
                            : hubmodel::Fail(hubmodel::Error("sql: a savepoint needs a transaction or a pinned connection"));
  if (!st) {
    begin_error_ = st.error();
    done_ = true;
  }
}

Savepoint::~Savepoint() {
  if (!done_) (void)Rollback();
}

hubmodel::Status Savepoint::End(const std::string& sql) {
  if (begin_error_) return hubmodel::Fail(*begin_error_);
  if (done_) return hubmodel::Fail(hubmodel::Error("sql: savepoint " + name_ + " has already been released or rolled back"));
  // Set before running, so after a failed end the destructor does not try a second one.
  done_ = true;
  return Run(sql);
}

hubmodel::Status Savepoint::Release() { return End("RELEASE " + name_); }
// ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it removes it
// from the stack.
hubmodel::Status Savepoint::Rollback() { return End("ROLLBACK TO " + name_ + "; RELEASE " + name_); }

}  // namespace hubdb

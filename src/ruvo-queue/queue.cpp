/*
 * Keeps messages as rows of one table and feeds them to a bounded channel. A push inserts a
 * pending row and asks the worker thread for a pass; the pass sends the oldest pending rows and
 * then marks them delivered, and acknowledging deletes the row. Initialize must run before the
 * first push, because it creates the table; it also resends the rows still marked delivered.
 * Closing the channel is what releases threads waiting to send.
 */
#include "ruvo-queue/queue.h"

#include "hubdb/hubdb.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"

namespace ruvo_queue {

namespace {

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted row, so a late acknowledgement
// cannot delete a newer message.
constexpr const char* kCreateTable = R"(CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    payload TEXT NOT NULL,
    status INTEGER NOT NULL DEFAULT 0,
    retry_count INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);)";

// Millisecond times keep pushes of one second apart; the id breaks ties.
constexpr const char* kNow = "strftime('%Y-%m-%d %H:%M:%f','now')";

// Columns are read by position, so the order here must match the column list of kSelect.
std::shared_ptr<Message> convertSqliteMsg(const hubdb::Row& r) {
  auto m = std::make_shared<Message>();
  m->ID = r.Int(0);
  m->Payload = std::string(r.Text(1));
  m->Status = static_cast<StatusType>(r.Int(2));
  m->RetryCount = static_cast<int>(r.Int(3));
  m->CreatedAt = std::string(r.Text(4));
  m->UpdatedAt = std::string(r.Text(5));
  return m;
}

constexpr const char* kSelect =
    "SELECT id, payload, status, retry_count, created_at, updated_at FROM messages WHERE status = ? "
    "ORDER BY created_at, id";

}  // namespace

// ---- SqliteQueue ----

hubmodel::Result<std::unique_ptr<SqliteQueue>> SqliteQueue::NewQueue(const std::string& dsn, unsigned buffer_size) {
  std::string source = dsn.empty() ? "file:memdb?mode=memory&cache=shared&_journal_mode=WAL" : dsn;
  auto db = hubdb::OpenSqlite("queue", source, {});
  if (!db) return hubmodel::Fail(db.error());
  // Open one connection now: an unusable file fails here, and a shared
  // in-memory database lives as long as a connection to it does.
  if (auto st = (*db)->Ping(); !st) return hubmodel::Fail(st.error());
  return std::unique_ptr<SqliteQueue>(new SqliteQueue(std::move(*db), buffer_size == 0 ? 100 : buffer_size));
}

SqliteQueue::SqliteQueue(std::unique_ptr<hubdb::Db> db, size_t capacity)
    : db_(std::move(db)), channel_(std::make_unique<Channel>(capacity)) {
  // Writes of one process are serialised anyway; one connection keeps a
  // shared in-memory database and its readers consistent.
  db_->SetMaxOpenConns(1);
  // Started in the body, when all members exist: closed_ is declared after pass_worker_, and the
  // worker reads it.
  pass_worker_ = std::thread([this] { PassLoop(); });
}

// Closing comes first: a thread blocked sending to a full channel would otherwise never return,
// and the joins would hang. Passes still wanted are dropped, and their rows stay pending in the
// table.
SqliteQueue::~SqliteQueue() {
  (void)Close();
  {
    std::lock_guard lock(passes_mu_);
    stop_ = true;
    passes_cv_.notify_all();
  }
  pass_worker_.join();
  if (redelivery_.joinable()) redelivery_.join();
}

hubmodel::Status SqliteQueue::Initialize() {
  hubdb::Client c(*db_);
  if (auto st = c.ExecBatch("PRAGMA journal_mode = WAL;"); !st) {
    hublog::Errorf("Initialize PRAGMA journal_mode error: %v", st.error().Text());
    return st;
  }
  if (auto st = c.ExecBatch(kCreateTable); !st) {
    hublog::Errorf("Initialize Exec: %v", st.error().Text());
    return st;
  }
  std::vector<std::shared_ptr<Message>> delivered;
  auto st = c.Query(kSelect, hubdb::MakeArgs(static_cast<int>(StatusType::Delivered)), [&](const hubdb::Row& r) {
    delivered.push_back(convertSqliteMsg(r));
    return true;
  });
  if (!st) {
    hublog::Errorf("bufferStart error: %v", st.error().Text());
    return st;
  }
  // What fits goes into the channel now, so redelivered messages come before
  // any pushed after Initialize; the rest follows from a background task.
  size_t sent = 0;
  while (sent < delivered.size() && channel_->TrySend(delivered[sent])) ++sent;
  // With room for 100 and 130 delivered rows, and nobody receiving yet, 100 are sent above and 30
  // are left for the thread.
  if (sent < delivered.size()) {
    // Assigning to a thread that is still joinable would terminate the process, so an earlier
    // redelivery is waited for.
    if (redelivery_.joinable()) redelivery_.join();
    delivered.erase(delivered.begin(), delivered.begin() + static_cast<std::ptrdiff_t>(sent));
    redelivery_ = std::thread([this, delivered = std::move(delivered)] {
      for (const auto& m : delivered) {
        // Rows not sent because of a close keep their delivered status, so the next Initialize
        // picks them up again.
        if (!channel_->Send(m)) return;
      }
    });
  }
  return {};
}

hubmodel::Status SqliteQueue::Push(const std::string& payload) {
  // kNow is passed as an argument, so its own percent signs are not read as format directives.
  auto r = hubdb::Client(*db_).Exec(hubfmt::Sprintf("INSERT INTO messages (payload, status, retry_count, created_at, "
                                                    "updated_at) VALUES (?, 0, 0, %s, %s)",
                                                    kNow, kNow),
                                    hubdb::MakeArgs(payload));
  if (!r) return hubmodel::Fail(r.error());
  if (closed_) return {};
  std::lock_guard lock(passes_mu_);
  ++passes_wanted_;
  passes_cv_.notify_one();
  return {};
}

void SqliteQueue::PassLoop() {
  std::unique_lock lock(passes_mu_);
  while (true) {
    passes_cv_.wait(lock, [&] { return stop_ || passes_wanted_ > 0; });
    if (stop_) return;
    --passes_wanted_;
    // A pass can block on a full channel for as long as the consumer is slow. Holding passes_mu_
    // meanwhile would block every Push as well.
    lock.unlock();
    popToBuffer();
    lock.lock();
  }
}

// Takes up to ten of the oldest pending rows, not necessarily the row whose push asked for the
// pass: with 12 pending, one pass takes 10 and the next takes 2. The lock is held until the rows
// are marked, so no second pass can select them in between.
void SqliteQueue::popToBuffer() {
  std::lock_guard pop(pop_lock_);
  if (closed_) return;
  std::vector<std::shared_ptr<Message>> rows;
  hubdb::Client c(*db_);
  auto st = c.Query(std::string(kSelect) + " LIMIT 10", hubdb::MakeArgs(static_cast<int>(StatusType::Pending)),
                    [&](const hubdb::Row& r) {
                      rows.push_back(convertSqliteMsg(r));
                      return true;
                    });
  if (!st) {
    hublog::Errorf("popToBuffer: %v", st.error().Text());
    return;
  }
  std::vector<int64_t> sent;
  for (const auto& m : rows) {
    if (!channel_->Send(m)) break;  // closed: the rest stay pending
    sent.push_back(m->ID);
  }
  if (sent.empty()) return;
  // Marking follows sending, so a crash or a failed update in between leaves the rows pending and
  // they are sent again: a message may arrive twice but is not lost. A row already acknowledged by
  // now is gone, and the update passes over it.
  auto r = c.Exec(hubfmt::Sprintf("UPDATE messages SET status = ?, updated_at = %s WHERE id IN ?", kNow),
                  hubdb::MakeArgs(static_cast<int>(StatusType::Delivered), sent));
  if (!r) {
    std::string ids = "[";
    for (size_t i = 0; i < sent.size(); ++i) ids += (i ? " " : "") + std::to_string(sent[i]);
    hublog::Errorf("update ids:%v err: %v", ids + "]", r.error().Text());
  }
}

hubmodel::Status SqliteQueue::Acknowledge(int64_t id) {
  auto r = hubdb::Client(*db_).Exec("DELETE FROM messages WHERE id = ?", hubdb::MakeArgs(id));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

// May be called more than once; the destructor calls it again. It does not wait for the threads,
// which are joined only in the destructor.
hubmodel::Status SqliteQueue::Close() {
  closed_ = true;
  channel_->Close();
  return {};
}

}  // namespace ruvo_queue

/*
 * Opens SQLite connections and turns SQL text with arguments into cached prepared statements,
 * reporting failures as errors that carry SQLite's result codes. Conn::Prepare first runs
 * ExpandLists, so list arguments become plain placeholders, then looks up the expanded text in the
 * connection's cache or compiles it. The caller then binds the flat arguments, steps, and reads
 * columns through Row, a view of the statement that owns nothing. The predicates at the top
 * classify an error by the codes attached to it, even after it has been wrapped.
 */
#include "hubdb/sqlite.h"

#include <sqlite3.h>

#include <cctype>

#include "hubfmt/printf.h"

namespace hubdb {

hubmodel::Error MakeSqliteError(std::string text, int code, int extended_code) {
  return hubmodel::Error::WithDetail(std::move(text), SqliteError{code, extended_code});
}

// Walks from the outermost error down its causes. The first one carrying a SqliteError decides, so
// wrapping with context doesn't hide the violation; a chain without one gives false.
bool IsUniqueViolation(const hubmodel::Error& err) {
  for (const hubmodel::Error* e = &err; e; e = e->Cause()) {
    if (const auto* d = e->Detail<SqliteError>()) {
      return d->extended_code == SQLITE_CONSTRAINT_UNIQUE || d->extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
    }
  }
  return false;
}

bool IsBusy(const hubmodel::Error& err) {
  for (const hubmodel::Error* e = &err; e; e = e->Cause()) {
    if (const auto* d = e->Detail<SqliteError>()) return d->code == SQLITE_BUSY || d->code == SQLITE_LOCKED;
  }
  return false;
}

bool IsMissingTable(const hubmodel::Error& err) {
  for (const hubmodel::Error* e = &err; e; e = e->Cause()) {
    // The message is searched in the error that carries the codes, not in the text of the wrappers
    // around it.
    if (const auto* d = e->Detail<SqliteError>()) {
      // SQLite gives this mistake no code of its own, only its message.
      return d->code == SQLITE_ERROR && e->Text().find("no such table: ") != std::string::npos;
    }
  }
  return false;
}

// ---- Row ----

int Row::ColumnCount() const { return sqlite3_column_count(s_); }
std::string_view Row::ColumnName(int i) const {
  // SQLite returns null for an index out of range or when memory runs out; a string_view must not
  // be built from null.
  const char* n = sqlite3_column_name(s_, i);
  return n ? n : "";
}
bool Row::IsNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
int64_t Row::Int(int i) const { return sqlite3_column_int64(s_, i); }
double Row::Double(int i) const { return sqlite3_column_double(s_, i); }
std::string_view Row::Text(int i) const {
  // The text call comes before the byte count because it may convert the value, and the count must
  // describe the converted form. The view points into SQLite's memory and dies with the next Step
  // or Reset, so callers copy what they keep.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(s_, i))};
}
Blob Row::GetBlob(int i) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
  Blob b;
  // SQLite gives a null pointer for both NULL and a zero-length blob, so both read as empty. The
  // bytes are copied and outlive the row.
  if (p) b.bytes.assign(p, p + sqlite3_column_bytes(s_, i));
  return b;
}

// ---- Stmt ----

Stmt::~Stmt() { sqlite3_finalize(s_); }

hubmodel::Status Stmt::Bind(const Args& args) {
  // Counted on the compiled statement, after list expansion, so `args` must be the flat list
  // Prepare filled and not the caller's original one.
  int want = sqlite3_bind_parameter_count(s_);
  if (want != static_cast<int>(args.size())) {
    return hubmodel::Fail(hubmodel::Error(
        hubfmt::Sprintf("sql: expected %d arguments, got %d", want, static_cast<int>(args.size()))));
  }
  for (int i = 0; i < want; ++i) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            // SQLite numbers parameters from 1, while `args` starts at 0.
            return sqlite3_bind_null(s_, i + 1);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            return sqlite3_bind_int64(s_, i + 1, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(s_, i + 1, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            // SQLITE_TRANSIENT makes SQLite take its own copy, so `args` may be destroyed before
            // the statement runs.
            return sqlite3_bind_text64(s_, i + 1, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else if constexpr (std::is_same_v<V, Blob>) {
            return sqlite3_bind_blob64(s_, i + 1, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
          } else {
            return SQLITE_MISUSE;  // lists are expanded before binding
          }
        },
        args[i]);
    if (rc != SQLITE_OK) {
      return hubmodel::Fail(MakeSqliteError(sqlite3_errmsg(db_), rc, sqlite3_extended_errcode(db_)));
    }
  }
  return {};
}

hubmodel::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Open turns extended codes on, so the low byte is masked out to get the primary one: a UNIQUE
  // violation arrives as 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  return hubmodel::Fail(MakeSqliteError(sqlite3_errmsg(db_), rc & 0xff, sqlite3_extended_errcode(db_)));
}

// The result of sqlite3_reset is ignored because it only repeats the error of the last step.
// Bindings survive a reset, so they are cleared separately.
void Stmt::Reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

// ---- list expansion ----

namespace {

bool IsListArg(const Arg& a) {
  return std::holds_alternative<std::vector<int64_t>>(a) || std::holds_alternative<std::vector<std::string>>(a);
}

char PrevNonSpace(const std::string& s) {
  for (size_t i = s.size(); i > 0; --i) {
    // The cast matters: isspace is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    if (!std::isspace(static_cast<unsigned char>(s[i - 1]))) return s[i - 1];
  }
  return 0;
}

char NextNonSpace(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (!std::isspace(static_cast<unsigned char>(s[i]))) return s[i];
  }
  return 0;
}

}  // namespace

// Copies the text in one pass and rewrites only the placeholders outside quotes and comments. Both
// outputs are cleared first, and on failure they hold partial results that must not be used.
hubmodel::Status ExpandLists(std::string_view sql, const Args& args, std::string& out_sql, Args& out_args) {
  out_args.clear();
  size_t placeholders = 0;
  out_sql.clear();
  out_sql.reserve(sql.size());
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    // A doubled quote needs no special case: 'it''s' is copied as two adjacent literals, 'it' and
    // 's'. An unclosed quote runs to the end of the text, which leaves the syntax error to SQLite.
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t end = sql.find(close, i + 1);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out_sql.append(sql.substr(i, end - i + 1));
      i = end;
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out_sql.append(sql.substr(i, end - i + 1));
      i = end;
      continue;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      // `end` is the last character copied, here the slash of the closing mark; the loop's own
      // increment then moves past it.
      end = end == std::string_view::npos ? sql.size() - 1 : end + 1;
      out_sql.append(sql.substr(i, end - i + 1));
      i = end;
      continue;
    }
    if (c != '?') {
      out_sql.push_back(c);
      continue;
    }
    // Counting goes on after the arguments run out, so the error can name the full number: two
    // placeholders and one argument give "expected 2 arguments, got 1".
    if (placeholders >= args.size()) {
      ++placeholders;
      out_sql.push_back(c);
      continue;
    }
    const Arg& a = args[placeholders++];
    if (!IsListArg(a)) {
      out_sql.push_back('?');
      out_args.push_back(a);
      continue;
    }
    // With the list 1,2,3, both "in (?)" and "in ?" become "in (?,?,?)": the first keeps its
    // parentheses, the second gets new ones. The look back uses the output written so far, the
    // look ahead the unread input.
    bool own_parens = PrevNonSpace(out_sql) == '(' && NextNonSpace(sql, i + 1) == ')';
    size_t n = 0;
    std::visit(
        [&](const auto& list) {
          using V = std::decay_t<decltype(list)>;
          if constexpr (std::is_same_v<V, std::vector<int64_t>> || std::is_same_v<V, std::vector<std::string>>) {
            n = list.size();
            for (const auto& e : list) out_args.emplace_back(e);
          }
        },
        a);
    if (!own_parens) out_sql.push_back('(');
    // An empty list adds no argument, so it must add no placeholder either, or the count check in
    // Bind would fail.
    if (n == 0) {
      out_sql.append("NULL");
    } else {
      for (size_t k = 0; k < n; ++k) out_sql.append(k ? ",?" : "?");
    }
    if (!own_parens) out_sql.push_back(')');
  }
  if (placeholders != args.size()) {
    return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("sql: expected %d arguments, got %d",
                                                          static_cast<int>(placeholders),
                                                          static_cast<int>(args.size()))));
  }
  return {};
}

// ---- Conn ----

hubmodel::Result<std::unique_ptr<Conn>> Conn::Open(const OpenOptions& o) {
  int flags = SQLITE_OPEN_NOMUTEX | (o.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  if (!o.read_only && o.create) flags |= SQLITE_OPEN_CREATE;
  if (o.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(o.filename.c_str(), &raw, flags, nullptr);
  // Owned before the result is checked: SQLite usually returns a handle even when opening fails,
  // and it still has to be closed. With no handle at all, the message comes from the code alone.
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return hubmodel::Fail(MakeSqliteError(hubfmt::Sprintf("open %s: %s", o.filename, msg), rc, rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, o.busy_timeout_ms);
  if (o.untrusted) {
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  }
  if (!o.extensions.empty()) {
    // This switch allows only the C call, and it is turned off again after the last extension. An
    // early return drops the connection, so it needs no cleanup here.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    for (const auto& ext : o.extensions) {
      char* err = nullptr;
      rc = sqlite3_load_extension(raw, ext.c_str(), nullptr, &err);
      if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return hubmodel::Fail(MakeSqliteError(hubfmt::Sprintf("load extension %s: %s", ext, msg), rc, rc));
      }
    }
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  }
  for (const auto& p : o.pragmas) {
    if (auto st = conn->ExecBatch(p); !st) {
      return hubmodel::Fail(hubmodel::Error::Wrap(st.error(), hubfmt::Sprintf("open %s: %s", o.filename, p)));
    }
  }
  if (o.wal_sync_normal) {
    std::string mode;
    char* err = nullptr;
    rc = sqlite3_exec(
        raw, "PRAGMA journal_mode",
        [](void* out, int n, char** values, char**) {
          if (n > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
          return 0;
        },
        &mode, &err);
    sqlite3_free(err);
    if (rc == SQLITE_OK && mode == "wal") {
      if (auto st = conn->ExecBatch("PRAGMA synchronous=NORMAL"); !st) {
        return hubmodel::Fail(
            hubmodel::Error::Wrap(st.error(), hubfmt::Sprintf("open %s: PRAGMA synchronous=NORMAL", o.filename)));
      }
    }
  }
  return conn;
}

Conn::~Conn() {
  // The index goes before the list because its keys are views of strings held in the list's nodes.
  cache_.clear();
  lru_.clear();  // statements first: close needs them finalized
  sqlite3_close_v2(db_);
}

hubmodel::Error Conn::LastError(std::string_view context) const {
  std::string msg = sqlite3_errmsg(db_);
  std::string text = context.empty() ? msg : hubfmt::Sprintf("%s: %s", std::string(context), msg);
  return MakeSqliteError(std::move(text), sqlite3_errcode(db_), sqlite3_extended_errcode(db_));
}

hubmodel::Status Conn::ExecBatch(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view doesn't promise. It stops at the
  // first failing statement; earlier ones keep their effect unless a surrounding transaction is
  // rolled back.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return hubmodel::Fail(MakeSqliteError(std::move(msg), rc & 0xff, sqlite3_extended_errcode(db_)));
  }
  return {};
}

// Returns the statement reset but not bound: the caller passes `flat` to Bind. The cache key is
// the expanded text, so lists of two and of three elements get separate entries.
hubmodel::Result<Stmt*> Conn::Prepare(std::string_view sql, const Args& args, Args& flat) {
  std::string text;
  if (auto st = ExpandLists(sql, args, text, flat); !st) return hubmodel::Fail(st.error());
  if (auto it = cache_.find(text); it != cache_.end()) {
    // Splicing moves the node without invalidating iterators, so the one stored in `cache_` stays
    // good.
    lru_.splice(lru_.begin(), lru_, it->second);
    Stmt* s = it->second->stmt.get();
    // The previous user may have stopped before the last row, which would keep the read open.
    s->Reset();
    return s;
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                              &tail);
  if (rc != SQLITE_OK) return hubmodel::Fail(LastError(""));
  // Blank text or a lone comment compiles without error but yields no statement.
  if (!raw) return hubmodel::Fail(hubmodel::Error("sql: empty statement"));
  // One statement per call: text after it would be silently ignored.
  for (const char* p = tail; p && p < text.data() + text.size(); ++p) {
    // "select 1; " passes, while "select 1; select 2" fails. No Stmt owns `raw` yet, so it is
    // finalized by hand.
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
      sqlite3_finalize(raw);
      return hubmodel::Fail(hubmodel::Error("sql: more than one statement in one call"));
    }
  }
  constexpr size_t kCacheSize = 96;
  if (lru_.size() >= kCacheSize) {
    // The index entry must go first, as its key views the string that pop_back destroys.
    cache_.erase(lru_.back().sql);
    lru_.pop_back();
  }
  lru_.push_front(Cached{std::move(text), std::make_unique<Stmt>(db_, raw)});
  // The key has to view the string inside the list node; `text` has been moved from and dies on
  // return.
  cache_.emplace(lru_.front().sql, lru_.begin());
  return lru_.front().stmt.get();
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK.
bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace hubdb

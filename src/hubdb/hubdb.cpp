/*
 * Turns the configured source blocks into SQLite pools and hands out pointers to them. Init passes
 * each block to OpenSource, which checks the driver, has OpenSqlite parse the DSN and create a
 * missing file, applies the log and pool settings and runs the init script last. Parsing and file
 * creation report errors as Result or Status; OpenSource and RunInitSqlFile throw them, which ends
 * Init. Get and Default only read what Init left behind, so Init must come first.
 */
#include "hubdb/hubdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/util/fileutil/fileutil.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubweb/url.h"
#include "hubutils/strings/ascii.h"

namespace hubdb {

namespace {

// The transparent comparator lets Get search with a string_view without building a string. An
// entry may be null: a source block without a dsn still gets its name here.
std::map<std::string, std::unique_ptr<Db>, std::less<>> registry;
// Borrowed, never owned: points into default_owned or at the pool of the only registry entry.
Db* default_db = nullptr;
std::unique_ptr<Db> default_owned;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A DSN query component decoded; a malformed escape is kept as written.
std::string PercentDecode(std::string_view s) { return hubweb::QueryUnescape(s).value_or(std::string(s)); }

// False for an empty string, which all_of alone would accept.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool OneOf(const std::string& v, std::initializer_list<const char*> set) {
  return std::any_of(set.begin(), set.end(), [&](const char* s) { return v == s; });
}

// Applies one driver parameter; false when it is unknown or its value bad.
bool ApplyDriverParam(const std::string& key, const std::string& value, OpenOptions& o) {
  std::string up = Upper(value);
  if (key == "_journal_mode" || key == "_journal") {
    if (!OneOf(up, {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"})) return false;
    o.pragmas.push_back("PRAGMA journal_mode=" + up);
    return true;
  }
  if (key == "_busy_timeout" || key == "_timeout") {
    // Nine digits at most keeps the value within 999999999, which fits a 32-bit int, so std::stoi
    // cannot throw. A sign or a blank is refused too.
    if (!AllDigits(value) || value.size() > 9) return false;
    o.busy_timeout_ms = std::stoi(value);
    return true;
  }
  if (key == "_synchronous" || key == "_sync") {
    if (!OneOf(up, {"0", "1", "2", "3", "OFF", "NORMAL", "FULL", "EXTRA"})) return false;
    o.pragmas.push_back("PRAGMA synchronous=" + up);
    return true;
  }
  if (key == "_foreign_keys" || key == "_fk") {
    if (!OneOf(up, {"0", "1", "TRUE", "FALSE", "ON", "OFF"})) return false;
    o.pragmas.push_back("PRAGMA foreign_keys=" + up);
    return true;
  }
  // An unknown underscore key is an error rather than ignored: ParseDsn turns this false into a
  // failed parse.
  return false;
}

// A key of a source block: as written, else its lower-camel-case form (keys
// are case-insensitive, so that is the key with dashes and underscores gone).
std::string BlockKey(const std::string& prefix, std::string_view key) {
  // With prefix "infra.db.log" and key "slow-threshold", this tries "infra.db.log.slow-threshold"
  // first and falls back to "infra.db.log.slowthreshold". The fallback is returned even when it is
  // not set either, so callers still have to deal with a missing value.
  std::string written = prefix + "." + std::string(key);
  if (hubconfig::IsSet(written)) return written;
  std::string camel;
  for (char c : key) {
    if (c != '-' && c != '_') camel.push_back(c);
  }
  return prefix + "." + camel;
}

// A missing key, text that is no integer and a written 0 all give 0, which is why callers act only
// on values above 0.
int64_t BlockInt(const std::string& prefix, std::string_view key) {
  auto v = hubconfig::ParseInt(hubconfig::GetString(BlockKey(prefix, key)));
  return v.value_or(0);
}

hubmodel::Status CreateDatabaseFile(const std::string& path) {
  // SQLite creates a database file but not its directory.
  if (auto st = fileutil::CreateDirIfNotExist(path); !st) return st;
  // Without O_EXCL or O_TRUNC, a file that another process made in the meantime is opened and
  // keeps its content.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("create %s: %s", path, std::strerror(errno))));
  ::close(fd);
  OpenOptions o;
  o.filename = path;
  auto conn = Conn::Open(o);
  if (!conn) return hubmodel::Fail(conn.error());
  // The journal mode is stored in the database file, so connections opened later find the
  // write-ahead log already on.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=5000", "PRAGMA SYNCHRONOUS=NORMAL"}) {
    hublog::Infof("exec wal sql: %s", sql);
    if (auto st = (*conn)->ExecBatch(sql); !st) return st;
  }
  return {};
}

void RunInitSqlFile(Db& db, const std::string& file) {
  auto tables =
      QueryRows<std::string>(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  if (!tables) throw tables.error();
  // Any table of its own marks the database as set up, so the script does not run again on later
  // starts, even if the file has changed since.
  if (!tables->empty()) return;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw hubmodel::Error(hubfmt::Sprintf("read init sql file %s: %s", file, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  // One transaction: a script failing half-way leaves the database empty, so
  // the next start runs it again.
  auto tx = Tx::Begin(db);
  // The client is built on the transaction, so the script runs on its connection and becomes
  // permanent only with the commit below. A failed commit lands in the same status and is thrown
  // like a failed script.
  auto st = Client(tx).ExecBatch(text.str());
  if (st) st = tx->Commit();
  if (!st) throw hubmodel::Error::Wrap(st.error(), hubfmt::Sprintf("init sql file %s", file));
}

// Opens one source block; null when it has no dsn.
std::unique_ptr<Db> OpenSource(const std::string& prefix) {
  std::string dsn = hubconfig::GetString(BlockKey(prefix, "dsn"));
  if (dsn.empty()) return nullptr;
  std::string driver = hubconfig::GetString(BlockKey(prefix, "driver"));
  // A block with a dsn but no driver counts as mysql and so ends in the error below; SQLite
  // sources have to name their driver.
  if (driver.empty()) driver = "mysql";
  std::string lower = hubutils::strings::ToLowerAscii(driver);
  if (lower == "mysql" || lower == "pgsql") {
    throw hubmodel::Error(hubfmt::Sprintf("driver %s is not supported by this build", driver));
  }
  if (lower != "sqlite") throw hubmodel::Error("unknown driver");
  auto extensions = hubconfig::GetStringList(BlockKey(prefix, "extensions"));
  auto db = OpenSqlite(prefix, dsn, extensions);
  if (!db) throw db.error();

  std::string log_key = BlockKey(prefix, "log");
  if (hubconfig::IsSet(log_key)) {
    StatementLog log;
    // The log block is itself the prefix here, so its keys get the same two spellings as those of
    // the source block.
    log.file = hubconfig::GetString(BlockKey(log_key, "file"));
    int64_t slow = BlockInt(log_key, "slow-threshold");
    if (slow > 0) log.slow_threshold_ms = slow;
    log.all = hubconfig::GetString(BlockKey(log_key, "level")) == "info";
    (*db)->SetStatementLog(log);
  }
  std::string pool_key = BlockKey(prefix, "pool");
  if (hubconfig::IsSet(pool_key)) {
    // Each limit is set only when positive; otherwise the pool keeps its own default. The two
    // durations are read in minutes.
    if (int64_t n = BlockInt(pool_key, "max-idel-conns"); n > 0) (*db)->SetMaxIdleConns(static_cast<int>(n));
    if (int64_t n = BlockInt(pool_key, "max-open-conns"); n > 0) (*db)->SetMaxOpenConns(static_cast<int>(n));
    if (int64_t n = BlockInt(pool_key, "conn-max-lifetime"); n > 0) (*db)->SetConnMaxLifetime(std::chrono::minutes(n));
    if (int64_t n = BlockInt(pool_key, "conn-max-idle-time"); n > 0) (*db)->SetConnMaxIdleTime(std::chrono::minutes(n));
  }
  std::string init_key = BlockKey(prefix, "init-sql-file");
  if (driver == "sqlite" && hubconfig::IsSet(init_key)) RunInitSqlFile(**db, hubconfig::GetString(init_key));
  return std::move(*db);
}

}  // namespace

hubmodel::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn out;
  bool uri = text.rfind("file:", 0) == 0;
  std::string_view rest = uri ? text.substr(5) : text;
  size_t q = rest.find('?');
  std::string path(rest.substr(0, q));
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  std::vector<std::string> passed;  // parameters SQLite reads itself
  bool memory = path == ":memory:";
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the gaps left by "&&" or a trailing "&".
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key = PercentDecode(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(item.substr(eq + 1));
    if (!key.empty() && key[0] == '_') {
      if (!ApplyDriverParam(key, value, out.open)) {
        return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("dsn %s: bad driver parameter %s", std::string(text), key)));
      }
      continue;
    }
    if (key == "mode" && value == "memory") memory = true;
    // Kept as written, not decoded, because SQLite decodes the URI query itself; decoding here
    // would do it twice.
    passed.emplace_back(item);
  }
  // As the write-ahead log made at creation intends, unless the DSN says.
  out.open.wal_sync_normal = std::none_of(out.open.pragmas.begin(), out.open.pragmas.end(),
                                          [](const std::string& p) { return p.starts_with("PRAGMA synchronous="); });
  // Parameters for SQLite can only travel in a URI, so a plain path that has some becomes one. A
  // plain path without them stays a plain filename.
  if (uri || !passed.empty()) {
    out.open.uri = true;
    out.open.filename = "file:" + path;
    for (size_t i = 0; i < passed.size(); ++i) out.open.filename += (i ? "&" : "?") + passed[i];
    if (!uri) {
      // A plain path turned into a URI: characters URIs give a meaning escaped.
      std::string escaped = "file:";
      for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
          escaped += hubfmt::Sprintf("%%%02X", static_cast<unsigned char>(c));
        } else {
          escaped.push_back(c);
        }
      }
      // Swaps the raw path for the escaped one and keeps the query. For "a#b.db?cache=shared" the
      // raw "file:a#b.db" is 5 + 6 characters, so the rest is "?cache=shared" and the result
      // "file:a%23b.db?cache=shared".
      out.open.filename = escaped + out.open.filename.substr(5 + path.size());
    }
  } else {
    out.open.filename = path;
  }
  // SQLite decodes a URI path's escapes but keeps "+" as it is.
  if (!memory) out.path = uri ? hubweb::PathUnescape(path).value_or(path) : path;
  // The error_code form: a name the file system refuses (too long, say) is
  // "not there", and creating it then reports the real error.
  std::error_code ec;
  // A URI is never created here, since its own mode parameter may forbid creation; in-memory and
  // empty names have no file to create.
  out.create_first = !uri && !memory && !path.empty() && !std::filesystem::exists(path, ec);
  return out;
}

hubmodel::Result<std::unique_ptr<Db>> OpenSqlite(std::string name, std::string_view dsn,
                                                 std::vector<std::string> extensions) {
  auto parsed = ParseDsn(dsn);
  if (!parsed) return hubmodel::Fail(parsed.error());
  // The file is made before the pool exists, so its connections meet a database already in
  // write-ahead mode.
  if (parsed->create_first) {
    if (auto st = CreateDatabaseFile(parsed->path); !st) return hubmodel::Fail(st.error());
  } else if (!parsed->path.empty()) {
    (void)fileutil::CreateDirIfNotExist(parsed->path);  // a failure shows when the file is opened
  }
  parsed->open.extensions = std::move(extensions);
  return std::make_unique<Db>(std::move(name), parsed->open);
}

void Init() {
  registry.clear();
  // Cleared before default_owned is replaced, so the pointer never refers to a destroyed pool,
  // even if OpenSource throws.
  default_db = nullptr;
  default_owned = OpenSource("infra.db");
  default_db = default_owned.get();
  for (const auto& name : hubconfig::GetChildren("infra.db.sources")) {
    registry[name] = OpenSource("infra.db.sources." + name);
  }
  // The infra.db block wins. Without it a lone named source becomes the default; with two or more
  // there is none and Default returns null, which is no error.
  if (!default_db && registry.size() == 1) default_db = registry.begin()->second.get();
  if (!default_db && registry.empty()) throw hubmodel::Error("db not found");
}

Db* Get(std::string_view name) {
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second.get();
}

Db* Default() { return default_db; }

void SetForTest(const std::string& name, std::unique_ptr<Db> db) { registry[name] = std::move(db); }

// The pointer borrows from both owners, so it is reset along with them.
void ResetForTest() {
  registry.clear();
  default_db = nullptr;
  default_owned.reset();
}

}  // namespace hubdb

/*
 * Exercises the hubdb layer against real SQLite databases, from placeholder expansion and DSN
 * parsing up to transactions, mapped records, hooks and the source registry, and checks the GLOB
 * escaping of vesksql. Tests on the Hubdb fixture work in a temporary directory: they open a Db,
 * usually create the item table, and then reach it through a Client made from the Db or from a Tx.
 * Item, Renamed, Stamped and a local record type map onto that same table through their Schema(),
 * so a write through one type can be read back through another. The registry and statement log
 * tests go through process-wide state, the configuration and the opened sources, and therefore
 * call ResetForTest before Init.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

#include "hubdb/common.h"
#include "hubdb/db.h"
#include "hubdb/hubdb.h"
#include "hubdb/mapper.h"
#include "hubdb/errors.h"
#include "storage_fixture.h"
#include "vesksql/glob.h"

namespace {

using hubdb::MakeArgs;

// Maps the full item table, so it also serves to read back rows written through the narrower
// record types below. Size is optional because a NULL must stay distinct from 0, while the plain
// members have no way to show a NULL.
struct Item {
  int64_t Id = 0;
  std::string Name;
  std::optional<int64_t> Size;
  double Score = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  // The schema is a function-local static: it is built on the first call and the same object is
  // returned afterwards, so references to it stay valid.
  static const hubdb::Schema<Item>& Schema() {
    static const hubdb::Schema<Item> s("item", {hubdb::Field("id", &Item::Id), hubdb::Field("name", &Item::Name),
                                                hubdb::Field("size", &Item::Size), hubdb::Field("score", &Item::Score),
                                                hubdb::Field("created_at", &Item::CreatedAt),
                                                hubdb::Field("updated_at", &Item::UpdatedAt)});
    return s;
  }
};

// The UNIQUE on name is what the conflict, rollback and upsert tests provoke their errors with.
// AUTOINCREMENT keeps SQLite from handing the id of a deleted row to a new one.
constexpr const char* kItemTable =
    "CREATE TABLE item (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, size INTEGER, score REAL, "
    "created_at INTEGER, updated_at INTEGER)";

class Hubdb : public storagetest::TempDirTest {
 protected:
  // Ownership passes to the test, so the database lives as long as the returned pointer. On
  // failure the error text is put into the test output.
  std::unique_ptr<hubdb::Db> Open(const std::string& dsn) {
    auto db = hubdb::OpenSqlite("test", dsn, {});
    EXPECT_TRUE(db) << db.error().Text();
    return std::move(*db);
  }
};

TEST(ExpandLists, PlaceholdersAndLists) {
  struct Case {
    // sql and args go in; want is the rewritten text, and flat is the number of arguments left
    // once lists are spread into single values.
    std::string sql;
    hubdb::Args args;
    std::string want;
    size_t flat;
  };
  // A list of three turns one ? into (?,?,?) and yields three flat arguments; parentheses already
  // around the ? are reused, not doubled. An empty list becomes NULL and adds no argument, so in
  // the third case only the 5 remains and flat is 1. A ? inside a string literal or a comment is
  // plain text and takes no argument.
  const Case cases[] = {
      {"select * from t where id in ?", MakeArgs(std::vector<int64_t>{1, 2, 3}), "select * from t where id in (?,?,?)", 3},
      {"where id in (?)", MakeArgs(std::vector<int64_t>{1, 2}), "where id in (?,?)", 2},
      {"where id IN ? and x = ?", MakeArgs(std::vector<int64_t>{}, 5), "where id IN (NULL) and x = ?", 1},
      {"where id in ( ? )", MakeArgs(std::vector<int64_t>{}), "where id in ( NULL )", 0},
      {"where k in ?", MakeArgs(std::vector<std::string>{"a", "b"}), "where k in (?,?)", 2},
      {"where a = '?' and b = ?", MakeArgs(7), "where a = '?' and b = ?", 1},
      {"-- what?\nselect ? /* ? */", MakeArgs(1), "-- what?\nselect ? /* ? */", 1},
  };
  for (const auto& c : cases) {
    std::string out;
    hubdb::Args flat;
    ASSERT_TRUE(hubdb::ExpandLists(c.sql, c.args, out, flat)) << c.sql;
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(flat.size(), c.flat) << c.sql;
  }
  std::string out;
  hubdb::Args flat;
  // The counts must agree both ways: one argument for two placeholders fails, and so do two
  // arguments for one.
  EXPECT_FALSE(hubdb::ExpandLists("a = ? and b = ?", MakeArgs(1), out, flat));
  EXPECT_FALSE(hubdb::ExpandLists("a = ?", MakeArgs(1, 2), out, flat));
}

TEST(ParseDsn, DriverParametersBecomePragmas) {
  auto d = hubdb::ParseDsn("file:/x/photo.db?_journal_mode=WAL&_busy_timeout=15000");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->open.uri);
  EXPECT_EQ(d->open.filename, "file:/x/photo.db");
  EXPECT_EQ(d->open.busy_timeout_ms, 15000);
  ASSERT_EQ(d->open.pragmas.size(), 1u);
  EXPECT_EQ(d->open.pragmas[0], "PRAGMA journal_mode=WAL");
  EXPECT_FALSE(d->create_first);

  d = hubdb::ParseDsn("db/photo.db");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->open.uri);
  EXPECT_EQ(d->open.filename, "db/photo.db");
  // No _busy_timeout was given, so this is the default.
  EXPECT_EQ(d->open.busy_timeout_ms, 5000);

  // Parsing succeeds though the directory does not exist; create_first records that the file has
  // yet to be made.
  d = hubdb::ParseDsn("/tmp/no-such-dir-xyz/q.db?_journal_mode=WAL");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->open.uri);
  EXPECT_EQ(d->open.filename, "/tmp/no-such-dir-xyz/q.db");
  EXPECT_TRUE(d->create_first);

  // mode and cache carry no underscore: they are SQLite's own URI parameters and must stay in the
  // file name, while _journal_mode is cut out. An in-memory database has no file, hence the empty
  // path.
  d = hubdb::ParseDsn("file:memdb?mode=memory&cache=shared&_journal_mode=WAL");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->open.filename, "file:memdb?mode=memory&cache=shared");
  EXPECT_TRUE(d->path.empty());

  for (const char* bad : {"x.db?_journal_mode=WAL;DROP", "x.db?_busy_timeout=abc", "x.db?_unknown=1"}) {
    EXPECT_FALSE(hubdb::ParseDsn(bad)) << bad;
  }
}

// A name longer than the file system allows must give an error, not an
// exception out of the existence check.
TEST(ParseDsn, OverlongNameIsAnErrorNotAnException) {
  // The last path component is 303 characters long, above the 255 that common file systems allow.
  const std::string path = "/tmp/" + std::string(300, 'n') + ".db";
  // Starts as a failure so that the check after the call can pass only if ParseDsn really assigned
  // a result. The same goes for db below.
  hubmodel::Result<hubdb::Dsn> d = hubmodel::Fail(hubmodel::Error("not parsed"));
  ASSERT_NO_THROW(d = hubdb::ParseDsn(path));
  // The name is not judged while parsing: it counts as a file still to be created, and the error
  // comes from opening it.
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->create_first);
  hubmodel::Result<std::unique_ptr<hubdb::Db>> db = hubmodel::Fail(hubmodel::Error("not opened"));
  ASSERT_NO_THROW(db = hubdb::OpenSqlite("long", path, {}));
  EXPECT_FALSE(db);
}

TEST_F(Hubdb, PlainPathIsCreatedWithItsDirectoryAndTheWriteAheadLog) {
  // Neither a nor a/b exists yet, and the DSN names no journal mode, so both the directories and
  // WAL must come from the creation step.
  std::string path = Path("a/b/photo.db");
  auto db = Open(path + "?_busy_timeout=1000");
  EXPECT_TRUE(std::filesystem::exists(path));
  std::string mode;
  ASSERT_TRUE(hubdb::Client(*db).Query("PRAGMA journal_mode", {}, [&](const hubdb::Row& r) {
    mode = std::string(r.Text(0));
    return true;
  }));
  EXPECT_EQ(mode, "wal");
  // The switch to WAL also has to leave its trace in the info log.
  EXPECT_NE(InfoLog().find("exec wal sql: PRAGMA journal_mode=WAL"), std::string::npos);
}

// synchronous is a setting of each connection: every connection of a
// database in WAL mode runs NORMAL, unless the DSN names its own.
TEST_F(Hubdb, EveryConnectionToAWalDatabaseRunsSynchronousNormal) {
  auto synchronous = [](hubdb::Db& db) {
    // -1 is not a value SQLite reports here, so a query that yields no row cannot pass for a real
    // setting.
    int64_t v = -1;
    EXPECT_TRUE(hubdb::QueryOneWithClient(hubdb::Client(db), v, "PRAGMA synchronous"));
    return v;
  };
  struct Case {
    std::string dsn;
    int64_t want;  // 1 NORMAL, 2 FULL
  };
  const std::vector<Case> cases = {
      {Path("plain.db"), 1},                                      // made in WAL mode at creation
      {"file:" + Path("uri.db") + "?_journal_mode=WAL", 1},       // the production form
      {Path("full.db") + "?_journal_mode=WAL&_sync=FULL", 2},     // the DSN decides
      {"file:" + Path("delete.db") + "?_journal_mode=DELETE", 2}, // no log: SQLite's own default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto db = Open(c.dsn);
    ASSERT_TRUE(db);
    // Two connections at once, so the second is a new one and not the first
    // handed back.
    db->SetMaxOpenConns(2);
    EXPECT_EQ(synchronous(*db), c.want);
    auto tx = hubdb::Tx::Begin(*db);
    ASSERT_TRUE(tx);
    EXPECT_EQ(synchronous(*db), c.want);
  }
}

TEST_F(Hubdb, RowsScanIntoRecordsByColumnName) {
  auto db = Open(Path("t.db"));
  hubdb::Client c(*db);
  ASSERT_TRUE(c.ExecBatch(kItemTable));
  std::vector<Item> items(3);
  items[0].Name = "a";
  items[1].Name = "b";
  items[1].Size = 7;
  items[2].Name = "c";
  // The limit of 2 is below the three records, so the returned count and the ids written back into
  // items must hold across more than one statement.
  auto n = hubdb::InsertBatch(c, std::span<Item>(items), 2);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  EXPECT_GT(items[0].Id, 0);
  EXPECT_EQ(items[1].Id, items[0].Id + 1);
  // The bounds tell the units apart: a present-day time in seconds is about 1.7 billion, while in
  // milliseconds it would be above the upper bound.
  EXPECT_GT(items[0].CreatedAt, 1600000000);  // seconds
  EXPECT_LT(items[0].CreatedAt, 100000000000);

  std::vector<Item> rows;
  // The ids are passed in reverse, and the order by puts "b" first again. The column named unknown
  // matches no field of Item and must be skipped without an error.
  hubdb::QueryRowsWithClient(c, rows, "select id, name, size, 42 as unknown from item where id in ? order by id",
                             std::vector<int64_t>{items[2].Id, items[1].Id});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "b");
  EXPECT_EQ(rows[0].Size, 7);
  EXPECT_FALSE(rows[1].Size.has_value());
  EXPECT_EQ(rows[1].CreatedAt, 0);  // not selected: left at zero

  std::vector<int64_t> ids;
  // The empty list turns into "in (NULL)", which is valid SQL and matches no row, so callers need
  // no special case for it.
  hubdb::QueryRowsWithClient(c, ids, "select id from item where id in ?", std::vector<int64_t>{});
  EXPECT_TRUE(ids.empty());

  Item one;
  one.Name = "kept";
  // No matching row is reported by a null return, not an exception, and the record passed in keeps
  // its old contents.
  EXPECT_EQ(hubdb::QueryOneWithClient(c, one, "select * from item where name = ?", "zzz"), nullptr);
  EXPECT_EQ(one.Name, "kept");
  // The query matches three rows; the first one in id order fills the record.
  ASSERT_NE(hubdb::QueryOneWithClient(c, one, "select * from item order by id"), nullptr);
  EXPECT_EQ(one.Name, "a");

  // The WithClient helpers throw on a database error, whereas Client::Exec hands it back in its
  // result.
  EXPECT_THROW(hubdb::QueryRowsWithClient(c, rows, "select * from missing_table"), hubmodel::Error);
  // A second statement in one call is refused, not silently dropped.
  EXPECT_FALSE(c.Exec("update item set score = 9; delete from item"));
  // Rows are appended to the vector, so it has to be emptied before it is used again.
  rows.clear();
  // No score of 9 shows that the first statement did not run either. That the delete did not run
  // follows from the duplicate name further down, which still collides with the stored "a".
  hubdb::QueryRowsWithClient(c, rows, "select * from item where score = 9");
  EXPECT_TRUE(rows.empty());
  // A trailing semicolon and blanks do not count as a second statement, and an update that matches
  // no row is still a success.
  EXPECT_TRUE(c.Exec("update item set score = 1 where id = 0;  "));
  Item dup;
  dup.Name = "a";
  auto st = hubdb::Insert(c, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(hubdb::IsUniqueViolation(st.error()));
}

TEST_F(Hubdb, TransactionRollsBackWhenDroppedAndLeavesNoPartialRows) {
  auto db = Open(Path("t.db"));
  // With a single connection, the count after the block can run only if dropping the transaction
  // gave its connection back.
  db->SetMaxOpenConns(1);
  ASSERT_TRUE(hubdb::Client(*db).ExecBatch(kItemTable));
  {
    auto tx = hubdb::Tx::Begin(*db);
    hubdb::Client c(tx);
    ASSERT_TRUE(c.Exec("insert into item(name) values (?)", MakeArgs("x")));
    // The second insert breaks the unique name: the caller gives up.
    EXPECT_FALSE(c.Exec("insert into item(name) values (?)", MakeArgs("x")));
  }  // dropped without commit
  std::vector<int64_t> count;
  hubdb::QueryRowsWithClient(hubdb::Client(*db), count, "select count(*) from item");
  // In SQLite a unique violation undoes just the failing statement and leaves the transaction
  // open. The first insert is therefore gone because of the rollback on drop, not because of the
  // error.
  EXPECT_EQ(count.at(0), 0);

  auto tx = hubdb::Tx::Begin(*db);
  ASSERT_TRUE(hubdb::Client(tx).Exec("insert into item(name) values ('y')"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_FALSE(tx->Commit());  // once only
  count.clear();
  hubdb::QueryRowsWithClient(hubdb::Client(*db), count, "select count(*) from item");
  EXPECT_EQ(count.at(0), 1);
}

TEST_F(Hubdb, PlainStatementInsideOwnTransactionFailsInsteadOfWaiting) {
  auto db = Open(Path("t.db"));
  db->SetMaxOpenConns(1);
  ASSERT_TRUE(hubdb::Client(*db).ExecBatch(kItemTable));
  auto tx = hubdb::Tx::Begin(*db);
  // This thread's own transaction holds the one connection, so waiting for it would never end. An
  // immediate error is expected instead.
  auto plain = hubdb::Client(*db).Exec("insert into item(name) values ('z')");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Text().find("already holds its only connection"), std::string::npos);

  // Another thread waits for the connection and gets it after the commit.
  auto other = std::async(std::launch::async, [&] { return hubdb::Client(*db).Exec("insert into item(name) values ('w')"); });
  // The timeout shows that the other thread is really waiting; it can finish only after the commit
  // below frees the connection.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(other.get());
}

TEST_F(Hubdb, LockedPastBusyTimeoutIsAnError) {
  std::string path = Path("busy.db");
  // A short busy timeout keeps the test quick, since the blocked insert waits it out before
  // failing.
  auto db = Open(path + "?_busy_timeout=30");
  ASSERT_TRUE(hubdb::Client(*db).ExecBatch(kItemTable));
  // Another process-like connection holds the write lock.
  sqlite3* other = nullptr;
  // Opened directly through SQLite, outside the Db, so its lock is not subject to the connection
  // limit or to the own-transaction check.
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and leaving the transaction open keeps it held.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; insert into item(name) values ('held')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto r = hubdb::Client(*db).Exec("insert into item(name) values ('mine')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(hubdb::IsBusy(r.error())) << r.error().Text();
  // The lock is still held here, so a transaction cannot succeed either; the test looks for that
  // failure at Commit.
  auto tx = hubdb::Tx::Begin(*db);
  EXPECT_FALSE(tx->Commit());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Once the lock is gone the same Db works again. The name is the one that failed before and is
  // unique, so success also shows that the failed insert left no row.
  EXPECT_TRUE(hubdb::Client(*db).Exec("insert into item(name) values ('mine')"));
}

TEST_F(Hubdb, RegistryOpensSourcesFromTheConfiguration) {
  // Sources opened by an earlier test in the same process would otherwise still be registered.
  hubdb::ResetForTest();
  // No source at all.
  EXPECT_THROW(
      {
        try {
          // EXPECT_THROW checks only the type of the exception, so the inner handler compares the
          // text and throws it on for the outer check.
          hubdb::Init();
        } catch (const hubmodel::Error& e) {
          EXPECT_EQ(e.Text(), "db not found");
          throw;
        }
      },
      hubmodel::Error);

  // A block without dsn is an empty handle, not "db not found".
  hubconfig::SetForTest("infra.db.sources.empty.driver", "sqlite");
  EXPECT_NO_THROW(hubdb::Init());
  EXPECT_EQ(hubdb::Get("empty"), nullptr);
  EXPECT_EQ(hubdb::Default(), nullptr);

  // The only source becomes the default; camel-case keys are found too.
  std::string init_sql = Path("init.sql");
  // The temporary stream is closed at the end of this statement, so the script is completely on
  // disk before Init reads it.
  std::ofstream(init_sql) << "create table seeded(x); insert into seeded values (1);";
  // Clears the keys of the source "empty"; with it still configured, "one" would not be the only
  // source and the default would not be tested.
  hubconfig::ResetForTest();
  hubconfig::SetForTest("infra.db.sources.one.dsn", Path("one.db"));
  hubconfig::SetForTest("infra.db.sources.one.driver", "sqlite");
  hubconfig::SetForTest("infra.db.sources.one.initSqlFile", init_sql);
  ASSERT_NO_THROW(hubdb::Init());
  ASSERT_NE(hubdb::Get("one"), nullptr);
  EXPECT_EQ(hubdb::Default(), hubdb::Get("one"));
  std::vector<int64_t> rows;
  hubdb::QueryRowsWithClient(*hubdb::Get("one"), rows, "select x from seeded");
  EXPECT_EQ(rows.size(), 1u);
  // Not run again once the database has tables.
  hubdb::ResetForTest();
  ASSERT_NO_THROW(hubdb::Init());
  rows.clear();
  hubdb::QueryRowsWithClient(*hubdb::Get("one"), rows, "select x from seeded");
  // A second run of the script would have failed on the existing table or added a second row.
  EXPECT_EQ(rows.size(), 1u);

  // "SQLite" opens SQLite, but the init file needs the exact driver text.
  hubconfig::SetForTest("infra.db.sources.two.dsn", Path("two.db"));
  hubconfig::SetForTest("infra.db.sources.two.driver", "SQLite");
  hubconfig::SetForTest("infra.db.sources.two.init-sql-file", init_sql);
  ASSERT_NO_THROW(hubdb::Init());
  rows.clear();
  // The source itself did open; it is the table that does not exist, because the script was not
  // run.
  EXPECT_THROW(hubdb::QueryRowsWithClient(*hubdb::Get("two"), rows, "select x from seeded"), hubmodel::Error);

  // A failing init script leaves nothing behind.
  std::string bad_sql = Path("bad.sql");
  // The first statement is valid and the second is not, so a script run without being undone as a
  // whole would leave the table half in the file.
  std::ofstream(bad_sql) << "create table half(x); this is not sql;";
  hubconfig::SetForTest("infra.db.sources.three.dsn", Path("three.db"));
  hubconfig::SetForTest("infra.db.sources.three.driver", "sqlite");
  hubconfig::SetForTest("infra.db.sources.three.init-sql-file", bad_sql);
  EXPECT_THROW(hubdb::Init(), hubmodel::Error);

  hubconfig::SetForTest("infra.db.sources.three.driver", "oracle");
  EXPECT_THROW(
      {
        try {
          hubdb::Init();
        } catch (const hubmodel::Error& e) {
          EXPECT_EQ(e.Text(), "unknown driver");
          throw;
        }
      },
      hubmodel::Error);
  // Lets go of the registry before three.db is opened directly, without its init script, to look
  // at what the failed run left.
  hubdb::ResetForTest();
  auto db = Open(Path("three.db"));
  rows.clear();
  // A count returns one row even when nothing matches, so rows.at(0) is there to be read and must
  // be 0.
  hubdb::QueryRowsWithClient(*db, rows, "select count(*) from sqlite_master where name = 'half'");
  EXPECT_EQ(rows.at(0), 0);
}

TEST_F(Hubdb, StatementLogOfASourceWritesWhatItsLevelAsks) {
  hubdb::ResetForTest();
  std::string log_file = Path("sql.log");
  hubconfig::SetForTest("infra.db.sources.photo.dsn", Path("logged.db"));
  hubconfig::SetForTest("infra.db.sources.photo.driver", "sqlite");
  hubconfig::SetForTest("infra.db.sources.photo.log.file", log_file);
  hubconfig::SetForTest("infra.db.sources.photo.log.level", "info");
  // The second source sets no level, and its slow threshold is far above what these statements
  // take, so they are not logged for being slow.
  hubconfig::SetForTest("infra.db.sources.other.dsn", Path("quiet.db"));
  hubconfig::SetForTest("infra.db.sources.other.driver", "sqlite");
  hubconfig::SetForTest("infra.db.sources.other.log.file", Path("quiet.log"));
  hubconfig::SetForTest("infra.db.sources.other.log.slowThreshold", "100000");
  ASSERT_NO_THROW(hubdb::Init());
  ASSERT_TRUE(hubdb::Client(*hubdb::Get("photo")).ExecBatch(kItemTable));
  ASSERT_TRUE(hubdb::Client(*hubdb::Get("photo")).Exec("insert into item(name) values (?)", MakeArgs("n")));
  ASSERT_TRUE(hubdb::Client(*hubdb::Get("other")).ExecBatch(kItemTable));
  EXPECT_FALSE(hubdb::Client(*hubdb::Get("other")).Exec("insert into missing_table values (1)"));
  // The sources are released before their log files are read.
  hubdb::ResetForTest();
  std::string logged = Read(log_file);
  // The log is searched for the statement with its placeholder, as it was passed to Exec.
  EXPECT_NE(logged.find("insert into item(name) values (?)"), std::string::npos) << logged;
  std::string quiet = Read(Path("quiet.log"));
  EXPECT_EQ(quiet.find("CREATE TABLE"), std::string::npos) << quiet;  // errors only
  EXPECT_NE(quiet.find("no such table: missing_table"), std::string::npos) << quiet;
}

// A restore writes rows back under their old ids: a missing id is inserted,
// an existing one overwritten in every column (also back to NULL or zero).
TEST_F(Hubdb, UpsertRestoresOldIdsAndOverwritesEveryColumn) {
  auto db = Open(Path("t.db"));
  hubdb::Client c(*db);
  ASSERT_TRUE(c.ExecBatch(kItemTable));
  std::vector<Item> stored(3);
  for (int i = 0; i < 3; ++i) {
    stored[i].Name = "n" + std::to_string(i);
    stored[i].Size = 10 + i;
    stored[i].Score = 0.5;
  }
  // InsertBatch writes the new ids back into stored; these are the old ids that the restore below
  // has to reproduce.
  ASSERT_TRUE(hubdb::InsertBatch(c, std::span<Item>(stored), 10));
  ASSERT_TRUE(c.Exec("delete from item where id in ?", MakeArgs(std::vector<int64_t>{stored[0].Id, stored[2].Id})));

  // Restore 0 and 2 (gone) and overwrite 1, in statements of two rows.
  std::vector<Item> snapshot = stored;
  // Row 1 still exists. Its new values include a NULL and a 0 on purpose: an upsert that skipped
  // empty values would leave the old 11 and 0.5 in place.
  snapshot[1].Name = "renamed";
  snapshot[1].Size.reset();
  snapshot[1].Score = 0;
  snapshot[1].CreatedAt = 7;
  snapshot[1].UpdatedAt = 8;
  snapshot[2].CreatedAt = 0;  // stamped like an insert
  // Three records in statements of two rows give one of two and one of one. The count covers the
  // inserted and the overwritten rows alike.
  auto n = hubdb::Upsert(c, std::span<Item>(snapshot), 2);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);

  std::vector<Item> rows;
  hubdb::QueryRowsWithClient(c, rows, "select * from item order by id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Id, stored[0].Id);
  EXPECT_EQ(rows[0].Name, "n0");
  EXPECT_EQ(rows[0].CreatedAt, stored[0].CreatedAt);
  EXPECT_EQ(rows[1].Id, stored[1].Id);
  EXPECT_EQ(rows[1].Name, "renamed");
  EXPECT_FALSE(rows[1].Size.has_value());
  EXPECT_EQ(rows[1].Score, 0);
  // Times that are set are stored as given, even on an overwritten row; only the 0 in the third
  // record was replaced by the current time.
  EXPECT_EQ(rows[1].CreatedAt, 7);
  EXPECT_EQ(rows[1].UpdatedAt, 8);
  EXPECT_EQ(rows[2].Id, stored[2].Id);
  EXPECT_GT(rows[2].CreatedAt, 1600000000);

  // A record without id fails the whole call before anything is written; an
  // empty list writes nothing and succeeds.
  std::vector<Item> bad(2);
  // The first record is valid and its id exists, so writing it before checking the second would
  // rename row 0. The read into after below shows that it kept "n0".
  bad[0] = rows[0];
  bad[0].Name = "must not land";
  bad[1].Name = "no id";
  EXPECT_FALSE(hubdb::Upsert(c, std::span<Item>(bad), 10));
  EXPECT_EQ(hubdb::Upsert(c, std::span<Item>(), 10).value(), 0);
  // Another unique key is not overwritten: the database's error.
  std::vector<Item> clash{rows[1]};
  // The id is new but the name "renamed" is taken. Only a clash on the id leads to an overwrite,
  // so the unique name must surface as an error.
  clash[0].Id = rows[1].Id + 100;
  auto st = hubdb::Upsert(c, std::span<Item>(clash), 10);
  ASSERT_FALSE(st);
  EXPECT_TRUE(hubdb::IsUniqueViolation(st.error()));

  std::vector<Item> after;
  hubdb::QueryRowsWithClient(c, after, "select * from item order by id");
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].Name, "n0");

  // Named columns: a colliding row takes only those; an unknown name or the
  // id writes nothing.
  std::vector<Item> partial{after[0], after[1]};
  partial[0].Name = "kept?";
  partial[0].Size = 99;
  partial[1].Id = after[2].Id + 1;
  partial[1].Name = "new whole";
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"nope"}, std::vector<std::string>{"id"}}) {
    EXPECT_FALSE(hubdb::Upsert(c, std::span<Item>(partial), 10, wrong)) << wrong[0];
  }
  // The second record has a new id, so a refused call that had written anyway would show up here
  // as a count of 4.
  EXPECT_EQ(hubdb::QueryRows<int64_t>(c, "select count(*) from item").value().at(0), 3);
  ASSERT_TRUE(hubdb::Upsert(c, std::span<Item>(partial), 10, {"size"}));
  std::vector<Item> merged;
  hubdb::QueryRowsWithClient(c, merged, "select * from item order by id");
  ASSERT_EQ(merged.size(), 4u);
  // Only size was named: it became 99, and the changed name "kept?" was ignored. The new row had
  // nothing to collide with and was stored with its name as well.
  EXPECT_EQ(merged[0].Name, "n0");
  EXPECT_EQ(merged[0].Size, 99);
  EXPECT_EQ(merged[3].Name, "new whole");
}

TEST_F(Hubdb, MapperHooksRunInsideOneSavepoint) {
  struct Hooked {
    int64_t Id = 0;
    std::string Name;
    bool fail = false;
    static const hubdb::Schema<Hooked>& Schema() {
      static const hubdb::Schema<Hooked> s("item", {hubdb::Field("id", &Hooked::Id), hubdb::Field("name", &Hooked::Name)});
      return s;
    }
    // Runs after the row is inserted and its Id is filled in, since the update finds the row by
    // that Id. The statement goes through the client passed in, which takes part in the savepoint,
    // so returning a failure undoes both the insert and this update.
    hubmodel::Status AfterCreate(hubdb::Client& c) {
      auto r = c.Exec("update item set score = 1 where id = ?", MakeArgs(Id));
      if (!r) return hubmodel::Fail(r.error());
      if (fail) return hubmodel::Fail(hubmodel::Error("hook failed"));
      return {};
    }
  };
  auto db = Open(Path("t.db"));
  // With one connection, a hook that used another client than the one it is given could not get at
  // the database.
  db->SetMaxOpenConns(1);
  ASSERT_TRUE(hubdb::Client(*db).ExecBatch(kItemTable));
  Hooked ok{0, "ok"};
  ASSERT_TRUE(hubdb::Insert(hubdb::Client(*db), ok));
  Hooked bad{0, "bad", true};
  EXPECT_FALSE(hubdb::Insert(hubdb::Client(*db), bad));
  std::vector<Item> rows;
  hubdb::QueryRowsWithClient(*db, rows, "select * from item");
  // The failing hook had already run its update, yet no row "bad" remains; the score of 1 on "ok"
  // shows that its hook took effect.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "ok");
  EXPECT_EQ(rows[0].Score, 1);
}

// Leaves score out of its schema, so a change of score in the table can come only from the hook.
// fail and stored_name are not mapped either: they steer and observe the hook.
struct Renamed {
  int64_t Id = 0;
  std::string Name{};
  bool fail = false;
  std::string stored_name{};  // what the hook saw
  static const hubdb::Schema<Renamed>& Schema() {
    static const hubdb::Schema<Renamed> s("item", {hubdb::Field("id", &Renamed::Id), hubdb::Field("name", &Renamed::Name)});
    return s;
  }
  // stored is the row as it was before the update, while the object itself already carries the new
  // name. A returned failure undoes the update together with the hook's own statement.
  hubmodel::Status AfterUpdate(hubdb::Client& c, const Renamed& stored) {
    stored_name = stored.Name;
    auto r = c.Exec("update item set score = score + 1 where id = ?", MakeArgs(Id));
    if (!r) return hubmodel::Fail(r.error());
    if (fail) return hubmodel::Fail(hubmodel::Error("hook failed"));
    return {};
  }
};

TEST_F(Hubdb, MapperUpdateHookSeesTheStoredRowAndItsFailureUndoesTheUpdate) {
  auto db = Open(Path("t.db"));
  db->SetMaxOpenConns(1);
  // The first row of a fresh AUTOINCREMENT table gets id 1, which the records below rely on.
  ASSERT_TRUE(hubdb::Client(*db).ExecBatch(std::string(kItemTable) + "; insert into item(name, score) values ('a', 0)"));
  Renamed ok{1, "b"};
  ASSERT_TRUE(hubdb::Update(hubdb::Client(*db), ok));
  EXPECT_EQ(ok.stored_name, "a");
  Renamed bad{1, "c", true};
  EXPECT_FALSE(hubdb::Update(hubdb::Client(*db), bad));
  // The hook ran and saw the name left by the first update. This member lives in memory, so the
  // rollback does not reset it.
  EXPECT_EQ(bad.stored_name, "b");
  std::vector<Item> rows;
  hubdb::QueryRowsWithClient(*db, rows, "select * from item");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "b");
  // The score went from 0 to 1 with the first update; the second raised it to 2 before failing,
  // and the rollback brought it back to 1.
  EXPECT_EQ(rows[0].Score, 1);
}

// A hook of another shape would never be called: the mapper's operations
// refuse it at compile time through these concepts.
struct VoidAfterCreate {
  void AfterCreate(hubdb::Client&) {}
};
struct AfterUpdateWithoutStored {
  hubmodel::Status AfterUpdate(hubdb::Client&) { return {}; }
};
// The Names concepts ask only whether a member of that name exists, the Hook concepts whether it
// has the required shape. Name without shape is the combination to refuse; a type with neither,
// such as Item, simply has no hook.
static_assert(hubdb::NamesAfterCreate<VoidAfterCreate> && !hubdb::AfterCreateHook<VoidAfterCreate>);
static_assert(hubdb::NamesAfterUpdate<AfterUpdateWithoutStored> &&
              !hubdb::AfterUpdateHook<AfterUpdateWithoutStored>);
static_assert(hubdb::NamesAfterUpdate<Renamed> && hubdb::AfterUpdateHook<Renamed>);
static_assert(!hubdb::NamesAfterCreate<Item> && !hubdb::NamesAfterUpdate<Item>);

// The Before hooks likewise: one that takes an argument or returns a value
// the mapper would drop is refused, not skipped.
struct BeforeCreateWithArgument {
  void BeforeCreate(int) {}
};
struct BeforeUpdateReturningStatus {
  hubmodel::Status BeforeUpdate() { return {}; }
};
static_assert(hubdb::NamesBeforeCreate<BeforeCreateWithArgument> &&
              !hubdb::BeforeCreateHook<BeforeCreateWithArgument>);
static_assert(hubdb::NamesBeforeUpdate<BeforeUpdateReturningStatus> &&
              !hubdb::BeforeUpdateHook<BeforeUpdateReturningStatus>);
static_assert(!hubdb::NamesBeforeCreate<Item> && !hubdb::NamesBeforeUpdate<Item>);

// Its two hooks change the score by different amounts, so the stored value tells which of them
// ran: 1 after a create, 11 after a create and one update.
struct Stamped {
  int64_t Id = 0;
  std::string Name{};
  double Score = 0;
  static const hubdb::Schema<Stamped>& Schema() {
    static const hubdb::Schema<Stamped> s(
        "item", {hubdb::Field("id", &Stamped::Id), hubdb::Field("name", &Stamped::Name), hubdb::Field("score", &Stamped::Score)});
    return s;
  }
  void BeforeCreate() { Score = 1; }
  void BeforeUpdate() { Score += 10; }
};
static_assert(hubdb::BeforeCreateHook<Stamped> && hubdb::BeforeUpdateHook<Stamped>);

TEST_F(Hubdb, BeforeHooksRunAheadOfTheirStatements) {
  auto db = Open(Path("t.db"));
  hubdb::Client c(*db);
  ASSERT_TRUE(c.ExecBatch(kItemTable));
  Stamped one{0, "one"};
  ASSERT_TRUE(hubdb::Insert(c, one));
  std::vector<Stamped> batch{{0, "two"}, {0, "three"}};
  ASSERT_TRUE(hubdb::InsertBatch(c, std::span<Stamped>(batch), 10));
  std::vector<Stamped> skipping{{0, "four"}};
  // The insert that skips conflicts is a separate function and must run BeforeCreate as well;
  // nothing conflicts here, so the row is stored.
  ASSERT_TRUE(hubdb::InsertBatchSkippingConflicts(c, std::span<Stamped>(skipping), 10));
  ASSERT_TRUE(hubdb::Update(c, one));
  std::vector<Item> rows;
  hubdb::QueryRowsWithClient(*db, rows, "select * from item order by id");
  ASSERT_EQ(rows.size(), 4u);
  // The insert set the score to 1 and the update added 10. Both values reached the table, so each
  // hook ran before its statement was filled with the record's values.
  EXPECT_EQ(rows[0].Score, 11);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].Score, 1) << rows[i].Name;
}

TEST(EscapeForGLOB, BracketsTheFourSpecialCharacters) {
  // A character in brackets is a GLOB class of one and matches only itself. The * added at the end
  // stays active and turns the text into a prefix pattern, so an empty prefix matches everything.
  EXPECT_EQ(vesksql::EscapeForGLOB("/vol1/a[1]/"), "/vol1/a[[]1[]]/*");
  EXPECT_EQ(vesksql::EscapeForGLOB(""), "*");
  EXPECT_EQ(vesksql::EscapeForGLOB("a*b?c"), "a[*]b[?]c*");
  EXPECT_EQ(vesksql::EscapeForGLOB("/vol1/相册/"), "/vol1/相册/*");
  auto db = hubdb::OpenSqlite("glob", ":memory:", {});
  ASSERT_TRUE(db);
  std::vector<int64_t> m;
  for (const char* text : {"a*b?c/x", "aXbYc/x", "a*b?c"}) {
    // Results add up in m over the loop, one per text. The first has the literal prefix and
    // matches; the second would match only if * and ? still acted as wildcards; the third lacks
    // the final slash.
    hubdb::QueryRowsWithClient(**db, m, "select ? GLOB ?", text, vesksql::EscapeForGLOB("a*b?c/"));
  }
  EXPECT_EQ(m, (std::vector<int64_t>{1, 0, 0}));
}

}  // namespace

// The private vector server, run for real: each test makes its own cluster
// under its temporary directory, the service runs the PostgreSQL programs as
// postgres, and the server is stopped on every way out.
#include "pgvector-host/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pqxx/pqxx>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/vectordb/tool.h"
#include "hubtime/period.h"
#include "hubutils/process/child.h"
#include "storage/storage_fixture.h"
#include "support/child_process.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "246810";
constexpr const char* kPgCtl = "/usr/lib/postgresql/15/bin/pg_ctl";

class VectorServer : public storagetest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // postgres must traverse every directory down to the cluster.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // pg_ctl detaches the server: it outlives this process unless stopped.
    (void)hubutils::process::Run({"sudo", "-u", "postgres", kPgCtl, "-D", Base() + "/db", "-m", "immediate", "stop"});
    TempDirTest::TearDown();
  }
  std::string Base() const { return (dir_ / "data" / "pgvector").string(); }
  std::string Status() const {
    auto run = hubutils::process::Run({"sudo", "-u", "postgres", kPgCtl, "-D", Base() + "/db", "status"});
    return run ? run->out : run.error().Text();
  }
  // Not "single-user server is running": initdb's bootstrap backend.
  bool Running() const { return Status().find("pg_ctl: server is running") != std::string::npos; }
  std::string Conninfo(const std::string& password) const {
    return "host=" + Base() + "/sock user=postgres password=" + password + " dbname=postgres sslmode=disable";
  }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (InfoLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static std::string Text(const fs::path& p) { return Read(p); }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  struct Owner {
    uid_t uid;
    gid_t gid;
    unsigned mode;
    bool operator==(const Owner&) const = default;
  };
  static Owner OwnerOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_uid, st.st_gid, st.st_mode & 07777u};
  }
  static hubutils::process::Account Account(const std::string& name) {
    auto a = hubutils::process::LookUpAccount(name);
    EXPECT_TRUE(a) << a.error().Text();
    return a.value_or(hubutils::process::Account{});
  }
  // Runs argv as the account `name`; whether it succeeded.
  static bool RunAs(const std::string& name, const std::vector<std::string>& argv, std::string* out = nullptr) {
    auto run = hubutils::process::Run(argv, hubutils::process::RunOptions{.account = Account(name)});
    if (out) *out = run ? run->out : run.error().Text();
    return run && hubutils::process::Succeeded(run->status);
  }
  // What root keeps and what the database account gets, and that the
  // account can change nothing root acts on.
  void ExpectOwnership() const {
    const auto pg = Account("postgres");
    const std::string base = Base();
    EXPECT_EQ(OwnerOf(base), (Owner{0, 0, 0755}));
    for (const char* d : {"db", "sock", "logs"}) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(base + "/" + d))) << d;
      EXPECT_EQ(OwnerOf(base + "/" + d), (Owner{pg.uid, pg.gid, 0700})) << d;
    }
    for (const auto& e : fs::directory_iterator(base)) {
      const std::string name = e.path().filename().string();
      if (name != "db" && name != "sock" && name != "logs") ADD_FAILURE() << "unexpected entry " << name;
    }
    for (const char* planted : {"start.sh", "stop.sh", "db.new", "sock/../x"}) {
      EXPECT_FALSE(RunAs("postgres", {"touch", base + "/" + planted})) << planted;
      EXPECT_FALSE(RunAs("postgres", {"mkfifo", base + "/" + planted})) << planted;
    }
    for (const char* entry : {"db", "sock", "logs"}) {
      EXPECT_FALSE(RunAs("postgres", {"mv", base + "/" + entry, base + "/" + entry + ".old"})) << entry;
    }
  }
  static int64_t Count(pgvector_host::DB& db, const std::string& sql) {
    auto n = db.QueryInt(sql);
    EXPECT_TRUE(n) << n.error().Text();
    return n.value_or(-1);
  }
};

// The socket inodes of `pid`'s open descriptors.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// The inodes of listening TCP sockets (state 0A) in /proc/net/tcp and tcp6.
std::set<std::string> TcpListenInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A") out.insert(inode);
    }
  }
  return out;
}

pid_t PostmasterPid(const std::string& base) {
  std::ifstream in(base + "/db/postmaster.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Every process of the server: the postmaster and its children.
std::vector<pid_t> ServerPids(pid_t postmaster) {
  std::vector<pid_t> out{postmaster};
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == postmaster) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(VectorServer, FirstUseMakesTheClusterWithAbsolutePathsAndNoScripts) {
  // The profiles name a relative data directory.
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto db = pgvector_host::GetInstance("data/pgvector", kPassword);
  fs::current_path(cwd);
  ASSERT_TRUE(db) << db.error().Text();
  const std::string base = Base();
  EXPECT_TRUE(fs::exists(base + "/logs/postgresql.log"));
  EXPECT_FALSE(fs::exists(base + "/pwfile.txt"));
  EXPECT_TRUE(pgvector_host::DBIsExist(base));
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM pg_extension WHERE extname = 'vector'"), 1);
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM pg_settings WHERE name = 'unix_socket_directories' AND setting = '" +
                            base + "/sock'"),
            1);
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM pg_settings WHERE name = 'log_directory' AND setting = '" + base +
                            "/logs'"),
            1);
  ExpectOwnership();

  // Nothing of the server listens on TCP, and all of it runs as postgres.
  pid_t postmaster = PostmasterPid(base);
  ASSERT_GT(postmaster, 0);
  std::set<std::string> listening = TcpListenInodes();
  for (pid_t pid : ServerPids(postmaster)) {
    for (const auto& inode : SocketInodes(pid)) EXPECT_EQ(listening.count(inode), 0u) << "pid " << pid;
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, Account("postgres").uid) << "pid " << pid;
  }
  // The cluster answers only to its own password, and only root and
  // postgres reach its socket.
  EXPECT_THROW(pqxx::connection(Conninfo("135790")), pqxx::broken_connection);
  EXPECT_NO_THROW(pqxx::connection(Conninfo(kPassword)));
  std::string refused;
  EXPECT_FALSE(RunAs("nobody", {"/usr/lib/postgresql/15/bin/psql", Conninfo(kPassword), "-c", "SELECT 1"}, &refused));
  EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;

  // A live handle comes back as it is.
  auto again = pgvector_host::GetInstance(base, kPassword);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->get(), db->get());

  // Stop: the handle is closed before the server goes.
  ASSERT_TRUE(pgvector_host::Stop(base));
  EXPECT_FALSE(Running());
  EXPECT_FALSE((*db)->Ping());
  EXPECT_TRUE(pgvector_host::Stop(base)) << "stopping a stopped server does nothing";

  auto restarted = pgvector_host::GetInstance(base, kPassword);
  ASSERT_TRUE(restarted) << restarted.error().Text();
  EXPECT_NE(restarted->get(), db->get());
  EXPECT_EQ(Count(**restarted, "SELECT 1"), 1);
  ExpectOwnership();
  EXPECT_FALSE(fs::exists(base + "/start.sh"));
  EXPECT_FALSE(fs::exists(base + "/stop.sh"));
}

// Earlier versions handed the whole base to postgres and had root run the
// scripts in it. The next start takes the base back without losing a row,
// and never follows a link postgres left there.
TEST_F(VectorServer, TakesBackABaseThatPostgresOwned) {
  {
    auto db = pgvector_host::GetInstance(Base(), kPassword);
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->Exec("CREATE TABLE kept (v text); INSERT INTO kept VALUES ('stored')"));
    ASSERT_TRUE(pgvector_host::Stop(Base()));
  }
  const std::string base = Base();
  const std::string marker = (dir_ / "ran-as-root").string();
  for (const char* script : {"start.sh", "stop.sh"}) {
    testproc::WriteFile(base + "/" + script, "touch " + marker + "\n");
    ASSERT_EQ(::chmod((base + "/" + script).c_str(), 0755), 0);
  }
  auto chown = hubutils::process::Run({"chown", "-R", "postgres:postgres", base});
  ASSERT_TRUE(chown && hubutils::process::Succeeded(chown->status));
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  // The log folder swapped for a link to a folder of root's.
  const fs::path roots = dir_ / "roots";
  fs::create_directories(roots);
  fs::rename(base + "/logs", base + "/logs.old");
  ASSERT_TRUE(RunAs("postgres", {"ln", "-s", roots.string(), base + "/logs"}));
  ASSERT_EQ(::chmod((base + "/sock").c_str(), 0755), 0);

  auto db = pgvector_host::GetInstance(base, kPassword);
  ASSERT_TRUE(db) << db.error().Text();
  auto kept = (*db)->QueryInt("SELECT COUNT(*) FROM kept WHERE v = 'stored'");
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(*kept, 1);
  EXPECT_EQ(OwnerOf(roots).uid, 0u) << "chowned through the link";
  EXPECT_TRUE(fs::is_empty(roots));
  fs::remove_all(base + "/logs.old");
  ExpectOwnership();
  ASSERT_TRUE(pgvector_host::Stop(base));
  EXPECT_FALSE(Running());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(VectorServer, FindsAKilledServerAndStartsOverStaleFilesAndAFailedStart) {
  auto db = pgvector_host::GetInstance(Base(), kPassword);
  ASSERT_TRUE(db) << db.error().Text();

  // Every server process killed: the next call finds it not active.
  const std::vector<pid_t> killed = ServerPids(PostmasterPid(Base()));
  for (pid_t pid : killed) ::kill(pid, SIGKILL);
  // The test program adopts the orphaned server as its subreaper: its
  // zombie would pass for a live server until reaped.
  for (int i = 0; i < 500 && Running(); ++i) {
    for (pid_t pid : killed) ::waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(Running());
  auto revived = pgvector_host::GetInstance(Base(), kPassword);
  ASSERT_TRUE(revived) << revived.error().Text();
  EXPECT_EQ(Count(**revived, "SELECT 1"), 1);
  EXPECT_NE(InfoLog().find("PostgresSQL not active (active=false, err=<nil>), reinitializing"), std::string::npos);

  // A lock file left in the socket directory by a server that is gone.
  ASSERT_TRUE(pgvector_host::Stop(Base()));
  pid_t gone = 4194000;
  while (::kill(gone, 0) == 0 || errno != ESRCH) ++gone;
  testproc::WriteFile(Base() + "/sock/.s.PGSQL.5432.lock", std::to_string(gone) + "\n" + Base() + "/db\n");
  auto over_stale = pgvector_host::GetInstance(Base(), kPassword);
  ASSERT_TRUE(over_stale) << over_stale.error().Text();
  EXPECT_EQ(Count(**over_stale, "SELECT 1"), 1);

  // A start script that fails, twice: an error, no hang, and the next call
  // tries again.
  ASSERT_TRUE(pgvector_host::Stop(Base()));
  const std::string conf = Base() + "/db/postgresql.conf";
  const std::string good = Text(conf);
  testproc::WriteFile(conf, good + "\nno_such_setting_here = 1\n");
  auto failed = pgvector_host::GetInstance(Base(), kPassword);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("start failed: exit status 1"), std::string::npos) << failed.error().Text();
  EXPECT_FALSE(Running());
  testproc::WriteFile(conf, good);
  auto fixed = pgvector_host::GetInstance(Base(), kPassword);
  ASSERT_TRUE(fixed) << fixed.error().Text();
  EXPECT_EQ(Count(**fixed, "SELECT 1"), 1);
}

TEST_F(VectorServer, IdleStopWaitsForAClientQueryThenStops) {
  auto db = pgvector_host::GetInstance(Base(), kPassword);
  ASSERT_TRUE(db) << db.error().Text();
  // The client query waits for a lock the test holds, so it is active for
  // exactly as long as the test wants.
  std::optional<pqxx::connection> holder(Conninfo(kPassword));
  pqxx::nontransaction(*holder).exec("SELECT pg_advisory_lock(7)");
  auto query = std::async(std::launch::async, [&] { return (*db)->Exec("SELECT pg_advisory_lock(7)"); });
  while (Count(**db, "SELECT COUNT(*) FROM pg_stat_activity WHERE query = 'SELECT pg_advisory_lock(7)' "
                     "AND state = 'active'") == 0) {
    std::this_thread::sleep_for(5ms);
  }
  // Only now is the idle period short: the timer fires while the query runs.
  testproc::ScopedEnv periods("VESK_PHOTOS_PERIODS", "vectordb-idle-stop=200ms", hubtime::ReloadForTest);
  ASSERT_TRUE(pgvector_host::GetInstance(Base(), kPassword));

  ASSERT_TRUE(WaitForLog("GracefulStop isPgStatActivity: true"));
  EXPECT_TRUE(Running());
  holder.reset();  // the lock goes with its session
  auto finished = query.get();
  EXPECT_TRUE(finished) << "the query ran to its end: " << finished.error().Text();
  // Re-armed: the next expiry without a query stops the server.
  ASSERT_TRUE(WaitForLog("GracefulStop succeeded"));
  EXPECT_FALSE(Running());
  EXPECT_FALSE((*db)->Ping());

  auto again = pgvector_host::GetInstance(Base(), kPassword);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(Running());
  EXPECT_EQ(Count(**again, "SELECT 1"), 1);
  // The restart armed the timer: idle again, it is stopped again with no
  // further call.
  auto stops = [&] {
    const std::string log = InfoLog();
    int n = 0;
    for (auto at = log.find("GracefulStop succeeded"); at != std::string::npos;
         at = log.find("GracefulStop succeeded", at + 1)) {
      ++n;
    }
    return n;
  };
  for (auto end = std::chrono::steady_clock::now() + 30s; stops() < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(stops(), 2);
  EXPECT_FALSE(Running());
}

TEST_F(VectorServer, RefusesBadInputWithAnErrorAndNoServer) {
  struct Case {
    const char* name;
    std::string base;
    const char* password;
    const char* error;
  };
  const Case cases[] = {
      {"space in the path", (dir_ / "a b").string(), kPassword, "characters outside [A-Za-z0-9/._-]"},
      {"quote in the path", (dir_ / "it's").string(), kPassword, "characters outside [A-Za-z0-9/._-]"},
      {"semicolon in the path", (dir_ / "x;y").string(), kPassword, "characters outside [A-Za-z0-9/._-]"},
      {"short password", Base(), "12345", "six decimal digits"},
      {"letters in the password", Base(), "12a456", "six decimal digits"},
      {"no password", Base(), "", "six decimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = pgvector_host::GetInstance(c.base, c.password);
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().Text().find(c.error), std::string::npos) << db.error().Text();
    EXPECT_FALSE(fs::exists(c.base));
  }
  EXPECT_FALSE(pgvector_host::Stop(dir_.string() + "/a b"));

  // A damaged cluster (an empty db directory): an error each time.
  ASSERT_TRUE(fs::create_directories(Base() + "/db"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto db = pgvector_host::GetInstance(Base(), kPassword);
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().Text().find("start failed"), std::string::npos) << db.error().Text();
  }
  // A base postgres cannot reach: the initialisation fails, leaves no
  // password file and no cluster folder, and the next call tries again.
  const fs::path closed = dir_ / "closed";
  fs::create_directories(closed);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  const std::string unreachable = (closed / "pgvector").string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto db = pgvector_host::GetInstance(unreachable, kPassword);
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().Text().find("initdb failed: exit status 1"), std::string::npos) << db.error().Text();
    EXPECT_FALSE(fs::exists(unreachable + "/pwfile.txt"));
    EXPECT_FALSE(fs::exists(unreachable + "/db"));
  }
  EXPECT_EQ(InfoLog().find(kPassword), std::string::npos);
  EXPECT_EQ(ErrorLog().find(kPassword), std::string::npos);
}

TEST_F(VectorServer, GetDBNamesThePasswordKeyNeverItsValue) {
  hubconfig::SetForTest("app.storage.data", (dir_ / "data").string());
  for (const char* value : {"", "12345", "1234567", "12x456"}) {
    SCOPED_TRACE(value);
    hubconfig::SetForTest("app.vectordb.password", value);
    try {
      (void)vectordb::GetDB();
      ADD_FAILURE() << "GetDB must fail";
    } catch (const hubmodel::Error& e) {
      EXPECT_NE(e.Text().find("app.vectordb.password"), std::string::npos) << e.Text();
      if (*value) {
        EXPECT_EQ(e.Text().find(value), std::string::npos) << e.Text();
      }
    }
    EXPECT_FALSE(fs::exists(Base()));
  }
  EXPECT_EQ(vectordb::BaseDir(), Base());
  EXPECT_FALSE(vectordb::DBIsExist());
}

TEST(PgvectorPoolLimit, HalfTheProcessorsAtLeastTwo) {
  const std::pair<int, int> cases[] = {{12, 6}, {1, 2}, {2, 2}, {3, 2}, {5, 2}, {8, 4}};
  for (auto [cpus, limit] : cases) EXPECT_EQ(pgvector_host::PoolLimit(cpus), limit) << cpus << " processors";
}

}  // namespace

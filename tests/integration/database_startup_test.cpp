// The real process and its databases: created where the profile says, the
// schema scripts run once, the data steps in the background, and the
// start-up failures of a broken script or a missing SpatiaLite.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "integration/db_file.h"
#include "support/temp_dir.h"
#include "integration/service_process.h"

namespace itest {
namespace {

namespace fs = std::filesystem;

// Checks the service's databases from outside: each test starts a process, waits for its sockets,
// a log line or its exit, and then queries the files in its working directory. Stop sends SIGTERM
// and demands a normal exit with status 0; its ASSERT returns from Stop alone, so the calling test
// goes on after a failure. The first test hands its databases on to a second process, which must
// find no upgrade work left.
void Stop(ServiceProcess& p) {
  p.Signal(SIGTERM);
  auto st = p.WaitExit();
  ASSERT_TRUE(st && st->exited && st->code == 0);
}

// Overlapping matches count, since the search resumes one character further on: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DatabaseStartup, CreatesTheDatabasesAndRunsEachScriptOnce) {
  ServiceProcess p;
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  std::string dir = p.WorkDir();
  for (const char* f : {"db/photo.db", "db/system.db", "db/queue.db"}) {
    EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
  }
  // The data steps run in the background, so open sockets do not mean they are done; data_version
  // may be read only after this line appears.
  ASSERT_TRUE(p.WaitForLog("Upgrade data to version 6 Done"));
  std::string photo = dir + "/db/photo.db";
  std::string latest = QueryText(photo, "select max(version_code) from db_version");
  // An unreadable database gives "" for both queries, and the comparison below would then pass on
  // two empty strings.
  EXPECT_NE(latest, "");
  // If the highest version is 12 there must be 12 rows, so a script recorded twice or a single gap
  // shows as a mismatch.
  EXPECT_EQ(QueryText(photo, "select count(*) from db_version"), latest);
  EXPECT_EQ(QueryText(photo, "select group_concat(version_code) from (select version_code from data_version "
                             "order by id)"),
            "3,4,6");
  EXPECT_EQ(QueryText(dir + "/db/system.db",
                      "select value from key_language where module='iso3166' and language='zh-CN' and key='CN'"),
            "中国");
  EXPECT_EQ(QueryText(dir + "/db/queue.db", "select count(*) from messages"), "0");
  std::string log = p.ReadWorkFile("log/info.log");
  EXPECT_NE(log.find("Current db version: 0"), std::string::npos);
  EXPECT_NE(log.find("init queue :" + dir + "/db/queue.db?_journal_mode=WAL"), std::string::npos);
  // The first process must be gone before its file is altered and copied, or it could still be
  // writing to it.
  Stop(p);

  // A database from before the backup folder column gets it back at start.
  ASSERT_TRUE(ExecSql(photo, "alter table device drop column backup_path"));
  // The same databases in the next process's working directory.
  ServiceProcess again;
  // Copied before Start, so that the service opens these files instead of creating new ones.
  fs::copy(dir + "/db", again.WorkDir() + "/db", fs::copy_options::recursive);
  again.Start();
  ASSERT_TRUE(again.WaitForSockets()) << again.Stderr();
  log = again.ReadWorkFile("log/info.log");
  EXPECT_NE(log.find("Current db version: " + latest), std::string::npos);
  EXPECT_EQ(Count(log, "Successfully applied upgrade sql"), 0u);
  std::string photo2 = again.WorkDir() + "/db/photo.db";
  EXPECT_EQ(QueryText(photo2, "select count(*) from pragma_table_info('device') where name='backup_path'"), "1");
  EXPECT_EQ(QueryText(photo2, "select count(*) from data_version"), "3");  // nothing left to run
  Stop(again);
}

TEST(DatabaseStartup, FailingScriptEndsStartUpAndLeavesItUnapplied) {
  testproc::TempDir tmp("vesk-sql-");
  const std::string& sql_dir = tmp.path();
  // The real scripts go in as well, so that the test can tell the broken script's effects from
  // those of the good ones.
  for (const auto& e : fs::directory_iterator(testproc::BuildDir() + "/sql/photo")) {
    fs::copy(e.path(), sql_dir / e.path().filename());
  }
  // The bad statement comes last. The table and the version row before it are valid SQL, so their
  // absence afterwards shows that the script was undone as a whole.
  std::ofstream(sql_dir + "/900.broken.sql")
      << "CREATE TABLE half_done (x);\nINSERT INTO db_version(version_code) VALUES (900);\nNOT SQL AT ALL;\n";
  ServiceProcess p(ServiceProcess::Env{{"APP_UPGRADE_SQL__DIR", sql_dir}});
  p.Start();
  auto st = p.WaitExit();
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 2);
  EXPECT_NE(p.Stderr().find("900.broken.sql"), std::string::npos) << p.Stderr();
  std::string photo = p.WorkDir() + "/db/photo.db";
  EXPECT_EQ(QueryText(photo, "select count(*) from sqlite_master where name='half_done'"), "0");
  EXPECT_EQ(QueryText(photo, "select count(*) from db_version where version_code=900"), "0");
  EXPECT_NE(QueryText(photo, "select count(*) from db_version"), "0");  // the good scripts stay applied
}

TEST(DatabaseStartup, MissingSpatialiteEndsStartUp) {
  ServiceProcess p(ServiceProcess::Env{{"INFRA_DB_SOURCES_PHOTO_EXTENSIONS", "no_such_spatial_module"}});
  p.Start();
  auto st = p.WaitExit();
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 2);
  // The cause is looked for in the error log here, not in stderr as for the broken script.
  EXPECT_NE(p.ReadWorkFile("log/error.log").find("Load extension failed"), std::string::npos);
}

}  // namespace
}  // namespace itest

// The housekeeping stores against a photo.db made by the real schema scripts
// and a small system.db with localised texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/dao/address_task.h"
#include "core/storage/dao/apple_library.h"
#include "core/storage/dao/device.h"
#include "core/storage/dao/file_task.h"
#include "core/storage/dao/key_language.h"
#include "core/storage/dao/sys_config.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_config.h"
#include "core/storage/dao/clock.h"
#include "core/storage/dao/context.h"
#include "hubdb/common.h"
#include "hubdb/errors.h"
#include "hubdb/hubdb.h"
#include "hubdb/mapper.h"
#include "storage_fixture.h"

namespace {

namespace fs = std::filesystem;
using hubdb::MakeArgs;

// Whole seconds, read before and after a store call to bracket the stamp it writes. A stamp in
// milliseconds would break the upper bound.
int64_t NowSeconds() { return hubdb::NowSeconds(); }

class Housekeeping : public storagetest::LibraryTest {
 protected:
  // The base SetUp has to run first, since the insert needs system_ to be open. CN appears twice
  // for zh-CN in one module, once in en-US and once in another module, so a lookup that forgets a
  // condition returns too much.
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(hubdb::Client(*system_).ExecBatch(
        "INSERT INTO key_language (id, key, value, language, module) VALUES "
        "(1, 'CN', '中国', 'zh-CN', 'iso3166'), (2, 'US', '美国', 'zh-CN', 'iso3166'), "
        "(3, 'CN', 'China', 'en-US', 'iso3166'), (4, 'CN', 'second', 'zh-CN', 'iso3166'), "
        "(5, 'CN', 'other module', 'zh-CN', 'other');"));
  }

  hubdb::Client Photo() { return hubdb::Client(*photo_); }
  // Returns -1 when no row comes back, so a failed query cannot pass for a count of 0.
  int64_t Count(const std::string& sql) {
    std::vector<int64_t> n;
    hubdb::QueryRowsWithClient(Photo(), n, sql);
    return n.empty() ? -1 : n[0];
  }
  // CreateTask fills in Id and keeps the given UpdatedAt, so a later value of 1 proves that nobody
  // has updated the row.
  entity::FileTask Task(int64_t userId, int64_t status) {
    entity::FileTask t;
    t.UserId = userId;
    t.Status = status;
    t.Action = "copy";
    t.UpdatedAt = 1;  // far in the past: an update must move it
    EXPECT_TRUE(dao::fileTask.CreateTask(t));
    return t;
  }
  // On failure the check is recorded and a blank task returned, so the calling test goes on. gtest
  // builds the message only when the check fails, so error() is not called on a loaded task.
  entity::FileTask Reload(int64_t id) {
    auto t = dao::fileTask.GetFileTaskById(id);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : entity::FileTask{};
  }

};

// ---- file tasks ----

TEST_F(Housekeeping, FileTaskCreateReadAndMissingTask) {
  int64_t before = NowSeconds();
  entity::FileTask t;
  t.UserId = 7;
  // Above 2147483647, so a column or conversion limited to signed 32 bits would lose it.
  t.FileCount = 4000000000u;  // unsigned 32-bit values survive
  t.TargetDir = "/vol1/1000/dst";
  t.CreatedAt = 99;  // the hook sets it whatever it held
  ASSERT_TRUE(dao::fileTask.CreateTask(t));
  EXPECT_GT(t.Id, 0);
  // One more task for user 8 and one for user 7, so the list for user 7 must hold exactly two.
  Task(8, 0);
  Task(7, 2);

  auto got = Reload(t.Id);
  EXPECT_EQ(got.UserId, 7);
  EXPECT_EQ(got.FileCount, 4000000000u);
  EXPECT_EQ(got.TargetDir, "/vol1/1000/dst");
  EXPECT_GE(got.CreatedAt, before);
  EXPECT_LE(got.CreatedAt, NowSeconds());

  // Asking for a single task that does not exist is an error of its own kind, while a list without
  // rows, as for user 9 below, succeeds and is empty.
  auto missing = dao::fileTask.GetFileTaskById(t.Id + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(hubdb::ErrRecordNotFound()));
  EXPECT_EQ(missing.error().Text(), "record not found");

  auto list = dao::fileTask.GetFileTaskList(7);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  auto none = dao::fileTask.GetFileTaskList(9);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The unknown id is passed over in silence, so the result may be shorter than the list of ids.
  std::vector<int64_t> ids{t.Id, t.Id + 100};
  auto byIds = dao::fileTask.ListFileTaskByIds(ids);
  ASSERT_TRUE(byIds);
  ASSERT_EQ(byIds->size(), 1u);
  EXPECT_EQ((*byIds)[0].Id, t.Id);
  auto empty = dao::fileTask.ListFileTaskByIds({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Housekeeping, CancelAllUndoneTaskCancelsCreatedAndRunningOfEveryUser) {
  // One task for each status from 0 to 3, spread over two users.
  std::vector<entity::FileTask> tasks = {Task(1, 0), Task(2, 1), Task(1, 2), Task(2, 3)};
  int64_t before = NowSeconds();
  ASSERT_TRUE(dao::fileTask.CancelAllUndoneTask());
  // 0 and 1 become 3, the cancelled state; 2 is left as it is, and the last task was 3 before.
  const int64_t want[] = {3, 3, 2, 3};
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto got = Reload(tasks[i].Id);
    EXPECT_EQ(got.Status, want[i]) << "task " << i;
  }
  // Changed rows get the update stamp in seconds; status 2 is not touched
  // (status 3 rows match "status <= 1" neither).
  EXPECT_GE(Reload(tasks[0].Id).UpdatedAt, before);
  EXPECT_LE(Reload(tasks[0].Id).UpdatedAt, NowSeconds());
  // Status alone could not show that the fourth task was left out, since it is 3 either way. The
  // old stamp does.
  EXPECT_EQ(Reload(tasks[2].Id).UpdatedAt, 1);
  EXPECT_EQ(Reload(tasks[3].Id).UpdatedAt, 1);
}

TEST_F(Housekeeping, DeleteAndCancelOnlyTouchTheOwnersTask) {
  auto mine = Task(1, 1);
  auto theirs = Task(2, 1);
  // Both calls succeed although they match no row, so the status does not tell the caller whether
  // anything changed. The reload below does.
  ASSERT_TRUE(dao::fileTask.CancelTask(1, theirs.Id));
  ASSERT_TRUE(dao::fileTask.DeleteFileTask(1, theirs.Id));
  auto still = Reload(theirs.Id);
  EXPECT_EQ(still.Status, 1);
  EXPECT_EQ(still.UpdatedAt, 1);

  ASSERT_TRUE(dao::fileTask.CancelTask(1, mine.Id));
  // The owner's call does take effect, which shows that the earlier one failed to match because of
  // the user.
  EXPECT_EQ(Reload(mine.Id).Status, 3);
  ASSERT_TRUE(dao::fileTask.DeleteFileTask(1, mine.Id));
  EXPECT_TRUE(dao::fileTask.GetFileTaskById(mine.Id).error().Is(hubdb::ErrRecordNotFound()));
}

TEST_F(Housekeeping, TaskUpdatesSetTheirColumnsAndStampSeconds) {
  auto t = Task(1, 0);
  int64_t before = NowSeconds();
  ASSERT_TRUE(dao::fileTask.UpdateFileTaskStatus(t.Id, 1));
  auto got = Reload(t.Id);
  EXPECT_EQ(got.Status, 1);
  EXPECT_GE(got.UpdatedAt, before);
  EXPECT_LE(got.UpdatedAt, NowSeconds());  // seconds, not milliseconds

  // The largest unsigned 32-bit value, 2^32 - 1.
  ASSERT_TRUE(dao::fileTask.UpdateDoneCount(t.Id, 4294967295u));
  EXPECT_EQ(Reload(t.Id).DoneCount, 4294967295u);

  // All seven columns that this test changes through the map. Numbers are given as int64_t and
  // texts as std::string, the types the update accepts for them.
  std::map<std::string, hubdb::Arg> values{{"file_count", int64_t{10}},    {"done_count", int64_t{4}},
                                           {"status", int64_t{2}},         {"err_msg", std::string("disk full")},
                                           {"time_used", int64_t{12}},     {"target_dir", std::string("/vol1/x")},
                                           {"action", std::string("move")}};
  ASSERT_TRUE(dao::fileTask.UpdateFileTask(t.Id, values));
  got = Reload(t.Id);
  EXPECT_EQ(got.FileCount, 10u);
  EXPECT_EQ(got.DoneCount, 4u);
  EXPECT_EQ(got.Status, 2);
  EXPECT_EQ(got.ErrMsg, "disk full");
  EXPECT_EQ(got.TimeUsed, 12u);
  EXPECT_EQ(got.TargetDir, "/vol1/x");
  EXPECT_EQ(got.Action, "move");
  // The owner is not part of the update and has to survive it.
  EXPECT_EQ(got.UserId, 1);
}

TEST_F(Housekeeping, UpdateFileTaskRefusesOtherColumnsAndWritesNothing) {
  auto t = Task(1, 0);
  // Covers protected columns, a column name carrying SQL, a name in the wrong case, numbers just
  // outside the unsigned 32-bit range (-1 and 2^32) and values of the wrong type. In the two mixed
  // maps the valid "status" sorts first, so all entries must be checked before anything is
  // written.
  const std::map<std::string, hubdb::Arg> refused[] = {
      {{"status", int64_t{2}}, {"user_id", int64_t{2}}},
      {{"id", int64_t{999}}},
      {{"updated_at", int64_t{5}}},
      {{"created_at", int64_t{5}}},
      {{"status", int64_t{2}}, {"status`=1 --", int64_t{1}}},
      {{"STATUS", int64_t{2}}},
      {{"done_count", int64_t{-1}}},
      {{"file_count", int64_t{4294967296}}},
      {{"status", std::string("2")}},
      {{"err_msg", int64_t{1}}},
  };
  for (const auto& values : refused) {
    auto st = dao::fileTask.UpdateFileTask(t.Id, values);
    EXPECT_FALSE(st) << values.begin()->first;
    // Reloaded after every attempt, so a partial write shows up at the case that caused it. An
    // UpdatedAt still at 1 means not even the stamp was written.
    auto got = Reload(t.Id);
    EXPECT_EQ(got.Status, 0);
    EXPECT_EQ(got.UserId, 1);
    EXPECT_EQ(got.DoneCount, 0u);
    EXPECT_EQ(got.UpdatedAt, 1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_task"), 1);
  // An empty map is accepted but changes nothing, the stamp included.
  ASSERT_TRUE(dao::fileTask.UpdateFileTask(t.Id, {}));
  EXPECT_EQ(Reload(t.Id).UpdatedAt, 1);
}

TEST_F(Housekeeping, ErrorItemsByTask) {
  auto a = Task(1, 2);
  auto b = Task(1, 2);
  auto c = Task(1, 2);
  int64_t before = NowSeconds();
  // The items of task a are split by one of task b, so the map has to group them by task and not
  // by neighbouring rows.
  for (auto [task, path] : std::vector<std::pair<int64_t, std::string>>{
           {a.Id, "/vol1/a/1.jpg"}, {b.Id, "/vol1/b/1.jpg"}, {a.Id, "/vol1/a/2.jpg"}}) {
    entity::ErrItemLog item;
    item.TaskId = task;
    item.FilePath = path;
    item.ErrCode = 17;
    item.ErrMsg = "exists";
    // The item is filled in place: its id and creation time can be read right after the call.
    ASSERT_TRUE(dao::fileTask.AddErrorItem(item));
    EXPECT_GT(item.Id, 0);
    EXPECT_GE(item.CreatedAt, before);
    EXPECT_LE(item.CreatedAt, NowSeconds());
  }
  std::vector<int64_t> ids{a.Id, b.Id, c.Id};
  auto m = dao::fileTask.ListErrorItemMapByTaskIds(ids);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->size(), 2u);
  // A task without errors has no entry at all, not an empty list, so callers must look it up
  // before using at().
  EXPECT_FALSE(m->contains(c.Id));
  ASSERT_EQ(m->at(a.Id).size(), 2u);
  // Within a task the items keep the order in which they were added.
  EXPECT_EQ(m->at(a.Id)[0].FilePath, "/vol1/a/1.jpg");
  EXPECT_EQ(m->at(a.Id)[1].FilePath, "/vol1/a/2.jpg");
  EXPECT_EQ(m->at(b.Id)[0].ErrCode, 17);

  std::vector<int64_t> onlyC{c.Id};
  auto empty = dao::fileTask.ListErrorItemMapByTaskIds(onlyC);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(dao::fileTask.DeleteErrorItemByTaskId(a.Id));
  m = dao::fileTask.ListErrorItemMapByTaskIds(ids);
  ASSERT_TRUE(m);
  // Only task b is left, since the deletion took both items of task a.
  EXPECT_EQ(m->size(), 1u);
  EXPECT_TRUE(m->contains(b.Id));
}

// ---- devices ----

entity::Device MakeDevice(int64_t userId, const std::string& deviceId, const std::string& name,
                          const std::string& backup) {
  // Insert returns no status and throws on a database error; it writes the new Id into d, which
  // the caller receives with the copy.
  entity::Device d;
  d.UserId = userId;
  d.DeviceId = deviceId;
  d.DeviceName = name;
  d.DeviceUniqName = name;
  d.BackupPath = backup;
  // An old stamp, so that a later update can be told from the insert.
  d.UpdatedAt = 1;
  dao::DeviceDao.Insert(d);
  return d;
}

TEST_F(Housekeeping, DeviceLookups) {
  // The id "dev-a" exists for users 1 and 2, and the name "Phone" for all three devices. A lookup
  // therefore has to use the user as well.
  auto phone = MakeDevice(1, "dev-a", "Phone", "/vol1/1000/Backup/Phone");
  MakeDevice(1, "dev-b", "Phone", "/vol1/1000/Backup/Phone2");
  MakeDevice(2, "dev-a", "Phone", "/vol1/1001/Backup/Phone");
  EXPECT_GT(phone.Id, 0);

  auto got = dao::DeviceDao.SelectByUserIdDeviceId(1, "dev-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Id, phone.Id);
  EXPECT_EQ(got->BackupPath, "/vol1/1000/Backup/Phone");
  EXPECT_FALSE(dao::DeviceDao.SelectByUserIdDeviceId(1, "dev-c"));
  EXPECT_FALSE(dao::DeviceDao.SelectByUserIdDeviceId(3, "dev-a"));

  auto named = dao::DeviceDao.ListByUserIdDeviceName(1, "Phone");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_GT(named[0].Id, 0);
  EXPECT_TRUE(named[0].DeviceId.empty());  // only the id is read

  // Spans all users and reads only the user, device id and backup path, which is why Id stays 0
  // below.
  auto all = dao::DeviceDao.ListAllBackupFolder();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].UserId, 2);
  EXPECT_EQ(all[2].DeviceId, "dev-a");
  EXPECT_EQ(all[2].BackupPath, "/vol1/1001/Backup/Phone");
  EXPECT_EQ(all[2].Id, 0);

  int64_t before = NowSeconds();
  dao::DeviceDao.UpdateDeviceBackupPath(1, "dev-a", "/vol2/Phone");
  got = dao::DeviceDao.SelectByUserIdDeviceId(1, "dev-a");
  EXPECT_EQ(got->BackupPath, "/vol2/Phone");
  EXPECT_GE(got->UpdatedAt, before);
  EXPECT_LE(got->UpdatedAt, NowSeconds());
  // User 2's device has the same device id and must keep its path.
  EXPECT_EQ(dao::DeviceDao.SelectByUserIdDeviceId(2, "dev-a")->BackupPath, "/vol1/1001/Backup/Phone");
}

TEST_F(Housekeeping, ListByPathPrefixMatchesTheFolderAndBelowLiterally) {
  // Read as a GLOB pattern, "/vol1/b[1]*" would match "/vol1/b1x/x" and miss the folder that
  // really has that name. "/vol1/ab" tests the other trap, a longer name with the same beginning.
  for (const char* p : {"/vol1/a", "/vol1/a/x", "/vol1/a/x/y", "/vol1/ab", "/vol1/ab/x", "/vol1/", "/vol1/b[1]*",
                        "/vol1/b[1]*/x", "/vol1/b1x/x", "/vol1/b[1]X/x"}) {
    // The path also serves as device id and name, which keeps every device distinct.
    MakeDevice(1, p, p, p);
  }
  // Sorted so that row order does not matter.
  auto paths = [](const std::vector<entity::Device>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.BackupPath);
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    std::string folder;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/vol1/a", {"/vol1/a", "/vol1/a/x", "/vol1/a/x/y"}},
      {"/vol1/a/x", {"/vol1/a/x", "/vol1/a/x/y"}},
      {"/vol1/a/", {"/vol1/a", "/vol1/a/x", "/vol1/a/x/y"}},  // the trailing "/" is the folder's
      {"/vol1/b[1]*", {"/vol1/b[1]*", "/vol1/b[1]*/x"}},
      {"/vol1/c", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths(dao::DeviceDao.ListByPathPrefix(c.folder)), c.want) << c.folder;
}

TEST_F(Housekeeping, BatchUpdateBackupPathMovesExactMatchesOnly) {
  MakeDevice(1, "a", "a", "/vol1/old");
  MakeDevice(2, "b", "b", "/vol1/old");
  MakeDevice(3, "c", "c", "/vol1/old/sub");
  MakeDevice(4, "d", "d", "/vol1/older");
  // Two users share the exact path, so both rows move. The subfolder and "/vol1/older" stay, which
  // means devices below a moved folder need calls of their own.
  EXPECT_EQ(dao::DeviceDao.BatchUpdateBackupPath("/vol1/old", "/vol2/new"), 2);
  EXPECT_EQ(dao::DeviceDao.SelectByUserIdDeviceId(2, "b")->BackupPath, "/vol2/new");
  EXPECT_EQ(dao::DeviceDao.SelectByUserIdDeviceId(3, "c")->BackupPath, "/vol1/old/sub");
  EXPECT_EQ(dao::DeviceDao.SelectByUserIdDeviceId(4, "d")->BackupPath, "/vol1/older");
  EXPECT_GT(dao::DeviceDao.SelectByUserIdDeviceId(2, "b")->UpdatedAt, 1);
  // No match is a plain 0, not an exception.
  EXPECT_EQ(dao::DeviceDao.BatchUpdateBackupPath("/vol1/none", "/vol2/x"), 0);
  // Relies on the first update having stored "/vol2/new". The slash is dropped from the new path
  // as well, so what is stored is "/vol2/newer".
  EXPECT_EQ(dao::DeviceDao.BatchUpdateBackupPath("/vol2/new/", "/vol2/newer/"), 2);  // one trailing "/" dropped
  EXPECT_EQ(dao::DeviceDao.SelectByUserIdDeviceId(1, "a")->BackupPath, "/vol2/newer");
}

// Stores that raise throw the database error; those that return give it back.
TEST_F(Housekeeping, DatabaseErrorsRaiseOrReturnAsDocumented) {
  // With the tables gone, each statement below fails inside SQLite, which separates real database
  // errors from rows that are merely missing.
  ASSERT_TRUE(Photo().ExecBatch(
      "DROP TABLE device; DROP TABLE address_task; DROP TABLE user; DROP TABLE user_config; DROP TABLE file_task; "
      "DROP TABLE err_item_log; DROP TABLE sys_config;"));
  entity::Device d;
  EXPECT_THROW(dao::DeviceDao.Insert(d), hubmodel::Error);
  EXPECT_THROW(dao::DeviceDao.SelectByUserIdDeviceId(1, "x"), hubmodel::Error);
  EXPECT_THROW(dao::DeviceDao.ListByPathPrefix("/vol1"), hubmodel::Error);
  EXPECT_THROW(dao::DeviceDao.BatchUpdateBackupPath("/a", "/b"), hubmodel::Error);
  EXPECT_THROW(dao::AddressTaskDao.List(10), hubmodel::Error);
  EXPECT_THROW(dao::AddressTaskDao.BatchDeleteByIds(std::vector<int64_t>{1, 2}), hubmodel::Error);
  EXPECT_THROW(dao::UserDao.SelectById(1), hubmodel::Error);
  EXPECT_THROW(dao::UserDao.ListAll(), hubmodel::Error);
  EXPECT_THROW(dao::UserConfigDao.UpdateValueByUserIdKey(1, "k", "v"), hubmodel::Error);
  entity::UserConfig uc;
  EXPECT_THROW(dao::UserConfigDao.Create(uc), hubmodel::Error);

  entity::FileTask t;
  // From here on the stores hand the error back, so a caller has to look at the result; nothing
  // will be thrown to alert it.
  EXPECT_FALSE(dao::fileTask.CreateTask(t));
  auto byId = dao::fileTask.GetFileTaskById(1);
  ASSERT_FALSE(byId);
  // A failed query must not look like a missing record, or a caller could take a broken database
  // for a task that was deleted.
  EXPECT_FALSE(byId.error().Is(hubdb::ErrRecordNotFound()));
  EXPECT_FALSE(dao::fileTask.CancelAllUndoneTask());
  EXPECT_FALSE(dao::fileTask.ListErrorItemMapByTaskIds(std::vector<int64_t>{1}));
  EXPECT_FALSE(dao::sysConfig.List());
  EXPECT_FALSE(dao::sysConfig.Set("k", "v"));
  auto byKey = dao::sysConfig.GetByKey("k");
  ASSERT_FALSE(byKey);
  EXPECT_FALSE(byKey.error().Is(hubdb::ErrRecordNotFound()));
  entity::User u;
  // UserDao is split: the reads above throw, while Create returns its status.
  EXPECT_FALSE(dao::UserDao.Create({}, u));
}

// ---- address tasks ----

TEST_F(Housekeeping, AddressTasksListAndDeleteInFragments) {
  entity::AddressTask one;
  one.PhotoId = 5;
  // Coordinates are kept as text, so they come back digit for digit without rounding.
  one.Latitude = "31.2304";
  one.Longitude = "121.4737";
  dao::AddressTaskDao.Insert(one);
  EXPECT_GT(one.Id, 0);
  auto listed = dao::AddressTaskDao.List(1000);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Latitude, "31.2304");
  EXPECT_EQ(listed[0].PhotoId, 5);

  std::vector<entity::AddressTask> many(3200);
  for (size_t i = 0; i < many.size(); ++i) many[i].PhotoId = static_cast<int64_t>(i);
  // Written in groups of 500. The insert puts the new ids into the elements of many, and the
  // deletion below depends on them.
  ASSERT_TRUE(hubdb::InsertBatch(Photo(), std::span<entity::AddressTask>(many), 500));
  // The table holds 3,201 rows now; the argument is a limit, not a page size to loop over.
  EXPECT_EQ(dao::AddressTaskDao.List(1000).size(), 1000u);

  // 3001 ids: three fragments; the rest stays.
  std::vector<int64_t> ids;
  for (size_t i = 0; i < 3001; ++i) ids.push_back(many[i].Id);
  dao::AddressTaskDao.BatchDeleteByIds(ids);
  // 3,201 rows less 3,001 leaves 200: the 199 remaining from the batch and the first task.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM address_task"), 200);
  dao::AddressTaskDao.BatchDeleteByIds(std::vector<int64_t>{one.Id});
  // An empty list must delete nothing, so only the single id before it brings the count down to
  // 199.
  dao::AddressTaskDao.BatchDeleteByIds(std::vector<int64_t>{});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM address_task"), 199);
}

// ---- service settings ----

TEST_F(Housekeeping, SysConfigSetInsertsThenUpdatesTheSameRow) {
  ASSERT_TRUE(Photo().Exec("DELETE FROM sys_config"));  // the schema seeds a row
  auto missing = dao::sysConfig.GetByKey("share_permission");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(hubdb::ErrRecordNotFound()));

  ASSERT_TRUE(dao::sysConfig.Set("share_permission", "all"));
  auto list = dao::sysConfig.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Kept in order to show that the second Set changes this row instead of replacing it with a new
  // one.
  int64_t id = (*list)[0].Id;
  EXPECT_EQ(*dao::sysConfig.GetByKey("share_permission"), "all");

  ASSERT_TRUE(dao::sysConfig.Set("share_permission", "admin"));
  list = dao::sysConfig.List();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Id, id);
  EXPECT_EQ((*list)[0].Value, "admin");

  // Two rows of one key (an older database): reads and writes take the
  // smallest id.
  ASSERT_TRUE(Photo().Exec("INSERT INTO sys_config (\"key\", \"value\") VALUES ('share_permission', 'later')"));
  // With two rows for the key, only the one with the smaller id is written; the value 'later' in
  // the other is still there at the end.
  ASSERT_TRUE(dao::sysConfig.Set("share_permission", "none"));
  EXPECT_EQ(*dao::sysConfig.GetByKey("share_permission"), "none");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_config WHERE \"value\" = 'later'"), 1);
}

TEST_F(Housekeeping, SysConfigConcurrentFirstWritesLeaveOneRow) {
  // Several connections, so the writers really overlap.
  photo_->SetMaxOpenConns(4);
  // The idle limit is raised together with the open limit, so the connections stay in the pool
  // between writes.
  photo_->SetMaxIdleConns(4);
  ASSERT_TRUE(Photo().Exec("DELETE FROM sys_config"));  // the schema seeds a row
  // 4 threads times 25 keys make 100 Set calls, which must end in 25 rows.
  constexpr int kThreads = 4;
  constexpr int kKeys = 25;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the threads run. Everything else is
    // shared by reference and outlives the threads, as they are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // All four threads wait here before every key, so each key has its own race for the first
        // insert, not just the first one.
        start.arrive_and_wait();
        // A failed Set is only counted, so the thread keeps arriving at the barrier; leaving early
        // would block the others for good.
        if (!dao::sysConfig.Set("key" + std::to_string(k), "v" + std::to_string(t))) ++failures;
      }
    });
  }
  // Joined before the counts are read, so no write is still under way.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sys_config"), kKeys);
  // Together with the row count this shows one row for every key: 25 rows with 25 different keys
  // leave no room for a duplicate.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT \"key\") FROM sys_config"), kKeys);
}

// ---- local users and their settings ----

TEST_F(Housekeeping, UsersCreateInsideTheCallersTransaction) {
  entity::User alice;
  alice.NasUid = 1000;
  // An empty context runs the insert on its own, outside any transaction.
  ASSERT_TRUE(dao::UserDao.Create({}, alice));
  EXPECT_GT(alice.Id, 0);

  {
    dao::Context tx = dao::BeginTx();
    entity::User bob;
    bob.NasUid = 1001;
    // Create joins the transaction of the context it is given. If it used its own, bob would
    // survive the rollback and be found below.
    ASSERT_TRUE(dao::UserDao.Create(tx, bob));
    ASSERT_TRUE(dao::Rollback(tx));
  }
  EXPECT_FALSE(dao::UserDao.SelectByNasUid(1001));
  entity::User carol;
  // Too large for a signed 32-bit integer, so the lookup by uid further down also proves that the
  // value is stored whole.
  carol.NasUid = 4000000000u;
  {
    dao::Context tx = dao::BeginTx();
    ASSERT_TRUE(dao::UserDao.Create(tx, carol));
    // The counterpart to the rollback: after the commit carol can be found without tx.
    ASSERT_TRUE(dao::CommitTx(tx));
  }

  auto byId = dao::UserDao.SelectById(alice.Id);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->NasUid, 1000u);
  EXPECT_EQ(byId->CreatedAt, 0);  // only id and nas_uid are read
  EXPECT_FALSE(dao::UserDao.SelectById(alice.Id + 100));

  auto byUid = dao::UserDao.SelectByNasUid(4000000000u);
  ASSERT_TRUE(byUid);
  EXPECT_EQ(byUid->Id, carol.Id);
  EXPECT_GT(byUid->CreatedAt, 0);

  // Alice and carol; bob went with the rollback.
  EXPECT_EQ(dao::UserDao.ListAll().size(), 2u);
  std::vector<int64_t> ids{carol.Id, 12345};
  // The unknown id is skipped and raises no error.
  auto some = dao::UserDao.ListByIds(ids);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].NasUid, 4000000000u);
  EXPECT_TRUE(dao::UserDao.ListByIds({}).empty());
}

TEST_F(Housekeeping, UserConfigWritesMillisecondsAndCountsChanges) {
  // The update does not create a missing setting: it reports 0 changed rows and leaves nothing
  // behind. A caller that needs the setting has to go on to Create.
  EXPECT_EQ(dao::UserConfigDao.UpdateValueByUserIdKey(1, "ai_face_eps", "0.4"), 0);
  EXPECT_FALSE(dao::UserConfigDao.SelectByUserIdKey(1, "ai_face_eps"));

  int64_t before = dao::currentTime();
  entity::UserConfig c;
  c.Userid = 1;
  c.K = "ai_face_eps";
  c.V = "0.4";
  dao::UserConfigDao.Create(c);
  EXPECT_GT(c.Id, 0);
  EXPECT_GE(c.CreatedAt, before);  // milliseconds
  // Both stamps hold the same value on creation, not two readings of the clock.
  EXPECT_EQ(c.UpdatedAt, c.CreatedAt);
  // Tells the units apart: at 1,700,000,000 seconds the bound is 170,000,000,000, which a stamp in
  // milliseconds exceeds tenfold and one in seconds never reaches.
  EXPECT_GT(c.CreatedAt, NowSeconds() * 100);

  // The same key for another user, to show that the update below stays with user 1.
  entity::UserConfig other;
  other.Userid = 2;
  other.K = "ai_face_eps";
  other.V = "0.5";
  dao::UserConfigDao.Create(other);

  EXPECT_EQ(dao::UserConfigDao.UpdateValueByUserIdKey(1, "ai_face_eps", "0.3"), 1);
  auto got = dao::UserConfigDao.SelectByUserIdKey(1, "ai_face_eps");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Id, c.Id);
  EXPECT_EQ(got->V, "0.3");
  EXPECT_TRUE(got->K.empty());  // only id and v are read
  EXPECT_EQ(dao::UserConfigDao.SelectByUserIdKey(2, "ai_face_eps")->V, "0.5");
  std::vector<int64_t> stamp;
  // The stamp is read with plain SQL because SelectByUserIdKey does not fetch it.
  hubdb::QueryRowsWithClient(Photo(), stamp, "SELECT updated_at FROM user_config WHERE id = ?", c.Id);
  ASSERT_EQ(stamp.size(), 1u);
  EXPECT_GE(stamp[0], before);
  EXPECT_LE(stamp[0], dao::currentTime());

  auto list = dao::UserConfigDao.ListByUserId(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].K, "ai_face_eps");
  EXPECT_EQ(list[0].V, "0.3");
  EXPECT_EQ(list[0].Userid, 0);  // not selected
}

// ---- localised texts ----

TEST_F(Housekeeping, KeyLanguageLookups) {
  // CN has several rows, US has one and FR none.
  std::vector<std::string> keys{"CN", "US", "FR"};
  auto rows = dao::KeyLanguageDao.ListByModuleLanguageKeys("iso3166", "zh-CN", keys);
  std::map<std::string, std::vector<std::string>> byKey;
  // Grouped by key, since the query returns every matching row and one key can have several.
  for (const auto& r : rows) byKey[r.Key].push_back(r.Value);
  EXPECT_EQ(byKey["US"], std::vector<std::string>{"美国"});
  // Rows 1 and 4. Row 3 is in another language and row 5 in another module, so neither counts.
  EXPECT_EQ(byKey["CN"].size(), 2u);
  EXPECT_FALSE(byKey.contains("FR"));
  EXPECT_TRUE(dao::KeyLanguageDao.ListByModuleLanguageKeys("iso3166", "zh-CN", {}).empty());

  // The lookup for one key has to choose: of rows 1 and 4 it takes row 1.
  auto one = dao::KeyLanguageDao.ListByModuleLanguageKey("iso3166", "zh-CN", "CN");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->Value, "中国");  // the smallest id
  EXPECT_EQ(one->Key, "CN");
  EXPECT_EQ(dao::KeyLanguageDao.ListByModuleLanguageKey("iso3166", "en-US", "CN")->Value, "China");
  // US has a text in zh-CN only. There is no fallback to another language; the caller gets the
  // missing-record error.
  auto missing = dao::KeyLanguageDao.ListByModuleLanguageKey("iso3166", "en-US", "US");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(hubdb::ErrRecordNotFound()));

  ASSERT_TRUE(hubdb::Client(*system_).ExecBatch("DROP TABLE key_language"));
  // With the table gone, the lookup for one key returns its error, which must differ from a
  // missing text, while the lookup for a list of keys throws.
  auto broken = dao::KeyLanguageDao.ListByModuleLanguageKey("iso3166", "zh-CN", "CN");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Is(hubdb::ErrRecordNotFound()));
  EXPECT_THROW(dao::KeyLanguageDao.ListByModuleLanguageKeys("iso3166", "zh-CN", keys), hubmodel::Error);
}

// ---- imported Apple Photos libraries ----

class AppleLibrary : public storagetest::TempDirTest {
 protected:
  // A small library file: three assets, two of them favourites.
  void MakeLibrary(const std::string& path) {
    // An ASSERT in this helper ends only the helper, not the test that called it; the failure is
    // still recorded.
    hubdb::OpenOptions o;
    o.filename = path;
    auto conn = hubdb::Conn::Open(o);
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE((*conn)->ExecBatch(
        "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZFAVORITE INTEGER, ZDIRECTORY VARCHAR, "
        "ZFILENAME VARCHAR, ZUUID VARCHAR);"
        "INSERT INTO ZASSET VALUES (1, 3, 1, '0', 'IMG_0001.HEIC', 'u1'), (2, 3, 0, '1', 'IMG_0002.JPG', 'u2'), "
        "(3, 3, 1, 'A', 'IMG_0003.MOV', 'u3');"));
  }
  // Puts id, directory and file name into one text, so a single comparison covers the values and
  // the order of the rows.
  std::vector<std::string> Keys(const std::vector<entity::ZASSEST>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(std::to_string(r.Z_PK) + ":" + r.ZDIRECTORY + "/" + r.ZFILENAME);
    return out;
  }
};

TEST_F(AppleLibrary, ReadsTheFavouritesAndLeavesTheFileAsItWas) {
  std::string lib = Path("Photos.sqlite");
  MakeLibrary(lib);
  // Taken before the store opens the file, to be compared byte for byte afterwards.
  std::string bytes = Read(lib);
  auto rows = dao::GetAllAppleFavoritePhotos(lib);
  ASSERT_TRUE(rows) << rows.error().Text();
  // Asset 2 is not a favourite and is left out; the other two come in key order.
  EXPECT_EQ(Keys(*rows), (std::vector<std::string>{"1:0/IMG_0001.HEIC", "3:A/IMG_0003.MOV"}));
  EXPECT_EQ((*rows)[0].ZFAVORITE, 1);
  EXPECT_EQ(Read(lib), bytes);
  // A journal or WAL file beside the library would mean that it had been opened for writing.
  EXPECT_FALSE(fs::exists(lib + "-journal"));
  EXPECT_FALSE(fs::exists(lib + "-wal"));
}

TEST_F(AppleLibrary, FailuresAreLoggedAndReturned) {
  std::string text = Path("notes.txt");
  { std::ofstream(text) << "this is not a database, just some text that is long enough to have a header\n"; }
  // A valid database that lacks the ZASSET table, in contrast to the text file, which is no
  // database at all.
  std::string other = Path("other.db");
  hubdb::OpenOptions o;
  o.filename = other;
  ASSERT_TRUE(hubdb::Conn::Open(o).value()->ExecBatch("CREATE TABLE t (x)"));
  // SQLite does not read a file's header until it is first used, so both files open and fail only
  // at the query. That is why the log lines below say "query failed" and not "open db".
  for (const std::string& path : {text, other}) {
    auto rows = dao::GetAllAppleFavoritePhotos(path);
    EXPECT_FALSE(rows) << path;
  }
  std::string log = ErrorLog();
  EXPECT_NE(log.find("query failed: file is not a database"), std::string::npos) << log;
  EXPECT_NE(log.find("query failed: no such table: ZASSET"), std::string::npos) << log;

  // A missing file fails earlier, on opening, and the log names the path.
  std::string missing = Path("missing.sqlite");
  EXPECT_FALSE(dao::GetAllAppleFavoritePhotos(missing));
  EXPECT_NE(ErrorLog().find("open db :" + missing + " failed: "), std::string::npos) << ErrorLog();
  EXPECT_FALSE(fs::exists(missing));  // read-only: never created
}

// The name is a path, nothing else: no URI, no driver parameters.
TEST_F(AppleLibrary, NamesAreNotInterpretedAsUris) {
  std::string lib = Path("lib.db");
  MakeLibrary(lib);
  // The working directory belongs to the whole process. The destructor puts it back even when an
  // ASSERT leaves the test early, so later tests are not affected.
  struct Cwd {
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } cwd;
  // Relative names such as "file:lib.db" now resolve inside the test's own directory, where lib.db
  // lies.
  fs::current_path(dir_);

  // These would open lib.db (or an empty memory database) if read as URIs.
  for (const std::string& name :
       std::vector<std::string>{"file:lib.db", "file:" + lib, lib + "?mode=memory", "lib.db?vfs=unix"}) {
    // No file has any of these names yet, so each must fail to open, and the log must show the
    // name exactly as it was given.
    EXPECT_FALSE(dao::GetAllAppleFavoritePhotos(name)) << name;
    EXPECT_NE(ErrorLog().find("open db :" + name + " failed: "), std::string::npos) << name;
  }
  // Files really called so are read.
  MakeLibrary(Path("file:lib.db"));
  // The question mark is part of the file name here. If it were taken as the start of parameters,
  // the library would end up in a file called "we".
  MakeLibrary(Path("we?ird.db"));
  // Tried with both relative and absolute paths, as the name must be taken literally either way.
  for (const std::string& name : {std::string("file:lib.db"), Path("we?ird.db"), std::string("we?ird.db")}) {
    auto rows = dao::GetAllAppleFavoritePhotos(name);
    ASSERT_TRUE(rows) << name << ": " << rows.error().Text();
    EXPECT_EQ(rows->size(), 2u) << name;
  }
}

}  // namespace

/*
 * Checks a table of locks addressed by text keys, where the builder functions only differ in the
 * prefix they put before an id, path or hash. Making a handle takes a reference on its key, and
 * unlocking gives it back, so a key disappears from the table once nobody uses it. The tests
 * follow these counts through waiting, failed attempts and explicit release.
 */
#include "core/locks/locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "keyedmutex/keyed_mutex.h"

namespace locks {
namespace {

TEST(LocksTest, BuildersFormatTheirKeys) {
  struct Case {
    Lock lock;
    const char* key;
  };
  // 4294967295 is the largest 32-bit unsigned value, and 9007199254740993 is 2^53 + 1, which a
  // trip through a double would round.
  Case cases[] = {
      {UserCreateLock(4294967295u), "create_user:4294967295"},
      {FileNameLock("/vol1/1000/Photos/a b.jpg"), "file:/vol1/1000/Photos/a b.jpg"},
      {PhotoLock(9007199254740993), "photo:9007199254740993"},
      {UserFolderLock(3), "user_folder:3"},
      {LivePhotoLock("A1B2-C3"), "contentIdentifier:A1B2-C3"},
      {FileHashLock("d41d8cd98f00b204e9800998ecf8427e"), "file_hash:d41d8cd98f00b204e9800998ecf8427e"},
      {UserAlbumLock(5), "album:5"},
      {UserAlbumConditionLock(5), "album_condition:5"},
      {UserAlbumNameLock(1000), "album_name:1000"},
      {FileDirLock("/vol1/1000/Photos/"), "file_dir:/vol1/1000/Photos/"},
      {ConfigSettingLock(1000), "config_setting:1000"},
      {UserFileOperateLock(1000), "user_file_operate:1000"},
      {FaceDetTaskLock(-1), "face_det_lock:-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lock.Key(), c.key);
    EXPECT_EQ(RefCountForTest(c.key), 1) << c.key;
  }
}

TEST(LocksTest, BuilderHandlesShareTheKeysLock) {
  auto first = PhotoLock(42);
  first.Lock();
  auto second = GetLock("photo:42");
  EXPECT_FALSE(second.TryLock());
  auto waiter = std::async(std::launch::async, [] { Guard g(PhotoLock(42)); });
  first.UnLock();
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Zero is reached only if the failed TryLock gave back its reference too, since `second` is
  // still in scope.
  EXPECT_EQ(RefCountForTest("photo:42"), 0);
}

TEST(LocksTest, TableIsSeparateFromKeyedMutex) {
  Guard held(GetLock("shared-text"));
  auto other = keyedmutex::Of("shared-text");
  EXPECT_TRUE(other.TryLock());
  other.UnLock();
  EXPECT_EQ(RefCountForTest("shared-text"), 1);
  EXPECT_EQ(keyedmutex::RefCountForTest("shared-text"), 0);
}

TEST(LocksTest, ReleaseLockDropsOneReferenceAndIgnoresUnknownKeys) {
  const size_t before = TableSizeForTest();
  // Releasing a key nobody holds must neither fail nor create an entry.
  ReleaseLock("file:/not/held");
  EXPECT_EQ(TableSizeForTest(), before);

  auto a = FileDirLock("/d");
  auto b = FileDirLock("/d");
  ASSERT_EQ(RefCountForTest("file_dir:/d"), 2);
  a.Lock();
  a.UnLock();
  EXPECT_EQ(RefCountForTest("file_dir:/d"), 1);
  b.Lock();
  b.UnLock();
  EXPECT_EQ(RefCountForTest("file_dir:/d"), 0);
  EXPECT_EQ(TableSizeForTest(), before);
}

}  // namespace
}  // namespace locks

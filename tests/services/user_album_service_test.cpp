// The album service's part for the rest of the library: folder-condition
// moves on a real photo.db, and the buffer of new user photos with its flush
// worker (periods shortened through hubtime, never slept through).
#include "core/service/user_album_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hubdb/common.h"
#include "hublog/file_logger.h"
#include "hubtime/period.h"
#include "storage/storage_fixture.h"
#include "support/scoped_env.h"

namespace user_album_service_test {
namespace {

using service::UserAlbumService;
using Ids = std::vector<int64_t>;

// Conditions are seeded and read back with plain SQL, so an expectation here depends on the album
// service only for the move itself. The service under test is the process-wide
// service::userAlbumService, not one built by the fixture.
class AlbumFolderConditions : public storagetest::LibraryTest {
 protected:
  // The path is pasted into the SQL text, so it must hold no single quote. A failed ASSERT only
  // leaves this helper: the test runs on, and the lost row shows as a shorter list from Paths().
  void Condition(int64_t albumId, const std::string& path) {
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("INSERT INTO album_condition (album_id, add_user_id, "
                                                 "related_folder_path) VALUES (" +
                                                 std::to_string(albumId) + ", 1, '" + path + "')"));
  }
  // Ordering by id gives the rows in the order of the Condition calls, so index 0 is the first
  // path a test added, wherever the move has put it since.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    hubdb::QueryRowsWithClient(hubdb::Client(*photo_), out,
                               "SELECT related_folder_path FROM album_condition ORDER BY id");
    return out;
  }
};

TEST_F(AlbumFolderConditions, OnlyTheLeadingOldPathOnWholeComponentsMoves) {
  Condition(1, "/vol1/a/");
  Condition(1, "/vol1/a/b/");
  Condition(2, "/vol1/ab/");
  Condition(2, "/vol1/x/vol1/a/");
  Condition(3, "/vol1/a/vol1/a/c/");
  Condition(3, "/vol1/a_/");
  // Only a leading "/vol1/a/" counts, and its 8 characters are exchanged once. "/vol1/a/b/"
  // becomes "/vol2/z/b/" and the fifth row keeps its inner "vol1/a/c/". "/vol1/ab/" and
  // "/vol1/a_/" share the text "/vol1/a" but not the component, and in the fourth row the old path
  // stands in the middle, so these three stay.
  ASSERT_TRUE(service::userAlbumService.batchUpdateFolderPath("/vol1/a/", "/vol2/z/"));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/vol2/z/", "/vol2/z/b/", "/vol1/ab/", "/vol1/x/vol1/a/",
                                               "/vol2/z/vol1/a/c/", "/vol1/a_/"}));
  // Paths without their trailing "/" mean the same folders.
  ASSERT_TRUE(service::userAlbumService.batchUpdateFolderPath("/vol2/z", "/vol1/a"));
  // The move back shows on the two rows most easily damaged: the folder itself, which has nothing
  // after the old path, and the one that holds the other path's components further in.
  EXPECT_EQ(Paths()[0], "/vol1/a/");
  EXPECT_EQ(Paths()[4], "/vol1/a/vol1/a/c/");
}

// The two empty arguments are not treated alike. With no old path there is nothing to move, which
// is a success; with no new path the call is an error. Neither may touch the row.
TEST_F(AlbumFolderConditions, EmptyPathsChangeNothing) {
  Condition(1, "/vol1/a/");
  EXPECT_TRUE(service::userAlbumService.batchUpdateFolderPath("", "/vol2/z/"));
  EXPECT_FALSE(service::userAlbumService.batchUpdateFolderPath("/vol1/a/", ""));
  EXPECT_EQ(Paths(), std::vector<std::string>{"/vol1/a/"});
}

TEST_F(AlbumFolderConditions, ADatabaseErrorIsReturned) {
  Condition(1, "/vol1/a/");
  // The trigger makes SQLite refuse each row update of this table with the given text, while
  // inserts and reads go on working. The error therefore comes from the service's own UPDATE, and
  // Paths() can still show afterwards that nothing moved.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(
      "CREATE TRIGGER no_moves BEFORE UPDATE ON album_condition BEGIN SELECT RAISE(ABORT, 'moves refused'); END"));
  auto st = service::userAlbumService.batchUpdateFolderPath("/vol1/a/", "/vol2/z/");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("moves refused"), std::string::npos) << st.error().Text();
  EXPECT_EQ(Paths(), std::vector<std::string>{"/vol1/a/"});
}

// What the matcher was handed, flush by flush.
class Recorder {
 public:
  // The lambda keeps a pointer to this recorder, so the recorder has to outlive the service that
  // holds the matcher. It is called on the flush worker's thread while the test thread reads,
  // hence the lock around both fields.
  UserAlbumService::Matcher Matcher() {
    return [this](int64_t userId, const Ids& ids) -> hubmodel::Status {
      std::lock_guard lock(mu_);
      // One entry stands for one matcher call, that is one user in one flush. total_ adds up ids
      // over all calls, repeats included, and is what WaitForIds compares.
      calls_.emplace_back(userId, ids);
      total_ += ids.size();
      changed_.notify_all();
      return {};
    };
  }
  // Waits (at most a generous minute, never asserted on time) until `n` ids
  // were handed over.
  bool WaitForIds(std::size_t n) {
    // The count is never reset, so `n` is a total since the start: after WaitForIds(4),
    // WaitForIds(5) waits for one id more. Ids that arrived before the call satisfy it at once;
    // false means the minute ran out.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return total_ >= n; });
  }
  // Returns a copy taken under the lock, so the test can compare and reorder it while the worker
  // may still be adding calls.
  std::vector<std::pair<int64_t, Ids>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<int64_t, Ids>> calls_;
  std::size_t total_ = 0;
};

// A buffer with its worker running under the flush period `period`.
class FlushWorker : public storagetest::TempDirTest {
 protected:
  // The period is put into the environment before the service is built, so neither its constructor
  // nor its worker can meet another value. The setting stays until TearDown drops env_.
  void Make(const std::string& period) {
    env_ = std::make_unique<testproc::ScopedEnv>("VESK_PHOTOS_PERIODS", "album-flush=" + period,
                                                 hubtime::ReloadForTest);
    album_ = std::make_unique<UserAlbumService>(rec_.Matcher());
  }
  // Kept apart from Make so that a test can fill the buffer before any worker exists. The thread
  // stays in runFlushWorker until stopFlushWorker is called.
  void Run() {
    worker_ = std::thread([this] { album_->runFlushWorker(); });
  }
  void TearDown() override {
    // Tests that build their own service leave album_ null and the thread unstarted, so the check
    // also guards the pointer. The stop must precede the join, which would otherwise wait for a
    // worker nobody ends. The environment is restored only once the worker is gone.
    if (worker_.joinable()) {
      album_->stopFlushWorker();
      worker_.join();
    }
    env_.reset();
    TempDirTest::TearDown();
  }
  // Both ends are included: Append(8, 61, 99) adds 39 ids. As in other helpers, a failed ASSERT
  // leaves only the loop here, not the test.
  void Append(int64_t userId, int64_t from, int64_t to) {
    for (int64_t id = from; id <= to; ++id) ASSERT_TRUE(album_->appendUserPhotoEventQueue(userId, id));
  }
  static Ids Range(int64_t from, int64_t to) {
    Ids out;
    for (int64_t id = from; id <= to; ++id) out.push_back(id);
    return out;
  }

  // Members are destroyed from the last to the first, so the recorder outlives album_, whose
  // matcher points to it.
  Recorder rec_;
  std::unique_ptr<testproc::ScopedEnv> env_;
  std::unique_ptr<UserAlbumService> album_;
  std::thread worker_;
};

TEST_F(FlushWorker, TheHundredthIdFlushesAtOnceWithTheNinetyNineBeforeIt) {
  // With an hour as the period the timer cannot fire within the test, so a flush can come only
  // from the number of buffered ids.
  Make("1h");
  Run();
  Append(7, 1, 60);
  Append(8, 61, 99);
  // The limit counts the ids of all users together: 60 + 39 + 1 = 100, although user 7 has only 61
  // and user 8 only 39.
  Append(7, 100, 100);
  ASSERT_TRUE(rec_.WaitForIds(100));
  auto calls = rec_.Calls();
  // One flush of everything: an earlier one would have split the ids.
  ASSERT_EQ(calls.size(), 2u);
  // The order of users within a flush is not promised, so the pair is brought into a fixed order
  // first. The order of ids within a user is: user 7 must get 1 to 60 and then 100.
  if (calls[0].first != 7) std::swap(calls[0], calls[1]);
  Ids seven = Range(1, 60);
  seven.push_back(100);
  EXPECT_EQ(calls[0], (std::pair<int64_t, Ids>{7, seven}));
  EXPECT_EQ(calls[1], (std::pair<int64_t, Ids>{8, Range(61, 99)}));
  EXPECT_EQ(album_->totalBuffered(), 0u);
}

TEST_F(FlushWorker, FewIdsWaitForTheTimerAndALaterIdStartsANewOne) {
  Make("20ms");
  // Buffered before the worker runs, so one timer covers them all.
  Append(7, 1, 3);
  Append(7, 3, 3);  // repeats are kept: the album additions skip them
  Run();
  // Four ids, because the repeated 3 counts as well. Waiting for them before appending id 5 makes
  // sure that the first flush is over with its ids and that user 9 can only be served by a second
  // timer.
  ASSERT_TRUE(rec_.WaitForIds(4));
  Append(9, 5, 5);
  ASSERT_TRUE(rec_.WaitForIds(5));
  EXPECT_EQ(rec_.Calls(), (std::vector<std::pair<int64_t, Ids>>{{7, {1, 2, 3, 3}}, {9, {5}}}));
}

TEST_F(FlushWorker, AFailingUserIsLoggedAndTheOthersAreMatched) {
  std::vector<int64_t> matched;
  // DoFlush is called directly on the test's thread, without a worker, so `matched` needs no lock.
  // The lambda refers to it, which is why it is declared before the service.
  UserAlbumService album([&](int64_t userId, const Ids&) -> hubmodel::Status {
    matched.push_back(userId);
    if (userId == 1) return hubmodel::Fail(hubmodel::Error("no conditions"));
    return {};
  });
  ASSERT_TRUE(album.appendUserPhotoEventQueue(1, 10));
  ASSERT_TRUE(album.appendUserPhotoEventQueue(1, 11));
  ASSERT_TRUE(album.appendUserPhotoEventQueue(2, 12));
  album.DoFlush();
  std::sort(matched.begin(), matched.end());
  EXPECT_EQ(matched, (Ids{1, 2}));
  // The ids of the failed user are not put back for another try: the buffer is empty after the
  // flush, for user 1 as for user 2.
  EXPECT_EQ(album.totalBuffered(), 0u);
  // The log is read only after the logger has gone idle, otherwise the line might not be in the
  // file yet.
  hublog::WaitIdleForTest();
  EXPECT_NE(ErrorLog().find("Flush userId=1 userPhotoIds=[10 11] error=no conditions"), std::string::npos)
      << ErrorLog();
}

TEST_F(FlushWorker, AFailureRaisedInAFlushIsLoggedAndReleasesTheBuffer) {
  // The exception must end inside DoFlush; one that got out would fail this test at the call
  // below.
  UserAlbumService album([](int64_t, const Ids&) -> hubmodel::Status { throw std::runtime_error("matcher broke"); });
  ASSERT_TRUE(album.appendUserPhotoEventQueue(1, 10));
  album.DoFlush();
  // The buffer's lock is free again: appends and flushes go on.
  ASSERT_TRUE(album.appendUserPhotoEventQueue(1, 11));
  // One and not two: id 10 left the buffer with the flush that failed.
  EXPECT_EQ(album.totalBuffered(), 1u);
  album.DoFlush();
  hublog::WaitIdleForTest();
  // The message is quoted with its line breaks escaped; the stack follows.
  EXPECT_NE(ErrorLog().find(R"(panic during flush: matcher broke\nservice::UserAlbumService::DoFlush)"),
            std::string::npos)
      << ErrorLog();
}

}  // namespace

namespace {

class AlbumAdditions : public storagetest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Users 1 (uid 1000) and 2 (uid 1001); user photos 5, 7, 9 of user 1 and
    // 8 of user 2; album 1 of user 1, album 2 of user 2 with an "add" grant
    // for uid 1000, album 3 of user 2 with a "read" grant.
    Exec("INSERT INTO user (id, nas_uid) VALUES (1, 1000), (2, 1001);"
         "INSERT INTO user_photo (id, user_id, photo_id) VALUES (5, 1, 50), (7, 1, 70), (9, 1, 90), (8, 2, 80);"
         "INSERT INTO user_album (id, name, user_id, source) VALUES (1, 'Mine', 1, 'user'), (2, 'Shared', 2, 'user'),"
         " (3, 'Read', 2, 'user');"
         "INSERT INTO user_album_grant (album_id, type, permission, target_id) VALUES (2, 'user', 'add', 1000),"
         " (3, 'all', 'read', 0);");
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)); }
  // Gives -1 when there is no row, which keeps a missing row apart from a count or column of 0.
  int64_t Int(const std::string& sql) {
    std::vector<int64_t> out;
    hubdb::QueryRowsWithClient(hubdb::Client(*photo_), out, sql);
    return out.empty() ? -1 : out[0];
  }
  // Each member reads "id:source", for example "7:share", in the order in which the rows were
  // added.
  std::vector<std::string> Members(int64_t albumId) {
    std::vector<std::string> out;
    hubdb::QueryRowsWithClient(hubdb::Client(*photo_), out,
                               "SELECT user_photo_id || ':' || source FROM album_user_photo WHERE album_id = ? "
                               "ORDER BY id",
                               albumId);
    return out;
  }
  const UserAlbumService& albums_ = service::userAlbumService;
};

TEST_F(AlbumAdditions, CountsNewMembersOnceAndRepeatsAfterwards) {
  // Id 5 is given twice but may get only one row, so the three ids make two members.
  auto first = albums_.addUserPhotos(1, 1, Ids{5, 5, 7});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, (bo::AddAlbumUserPhotosResult{2, 2, 1, "Mine"}));
  auto second = albums_.addUserPhotos(1, 1, Ids{5, 9, 404});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SuccessCount, 1);
  // Only 9 is new among 5, 9 and 404. The other two make up the repeat count, so an id that
  // belongs to no photo is counted there too instead of failing the call.
  EXPECT_EQ(second->RepeatCount, 2);
  EXPECT_EQ(Members(1), (std::vector<std::string>{"5:self", "7:self", "9:self"}));
  // The fixture inserts the album without a mod_time, so a value above 0 comes from the additions.
  EXPECT_GT(Int("SELECT mod_time FROM user_album WHERE id = 1"), 0);
}

TEST_F(AlbumAdditions, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    int64_t album;
    Ids ids;
    hubmodel::bizerror::BizError want;
  } cases[] = {
      {"missing album", 99, {5}, hubmodel::bizerror::NotFound("album not found")},
      {"only a read grant", 3, {5}, hubmodel::bizerror::ErrForbidden},
      {"no such photos", 1, {404, 405}, hubmodel::bizerror::ErrNotFound},
      {"another user's photo among them", 1, {5, 8}, hubmodel::bizerror::ErrForbidden},
  };
  // User 1 is the caller throughout. In the last case photo 5 is the caller's own and 8 is not,
  // and the whole call is refused instead of adding 5 alone. Ids that are all unknown are an
  // error, unlike the single 404 among known ones in the test above.
  for (const Case& c : cases) {
    auto result = albums_.addUserPhotos(1, c.album, c.ids);
    ASSERT_FALSE(result) << c.what;
    ASSERT_NE(result.error().Biz(), nullptr) << c.what;
    EXPECT_EQ(*result.error().Biz(), c.want) << c.what;
  }
  EXPECT_EQ(Int("SELECT count(*) FROM album_user_photo"), 0);
}

TEST_F(AlbumAdditions, AnAddGrantAddsAsShare) {
  // The grant on album 2 names target 1000, the caller's nas_uid, while the call passes the
  // library id 1. The service has to translate one into the other to find it.
  auto added = albums_.addUserPhotos(1, 2, Ids{7});
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->AlbumName, "Shared");
  EXPECT_EQ(Members(2), std::vector<std::string>{"7:share"});
}

TEST_F(AlbumAdditions, ByNameCreatesAndByDeviceNameReuses) {
  // The last argument decides what happens when the name is taken: false refuses with
  // ErrAlbumNameExists, true appends a number, so "Mine" becomes "Mine1".
  auto made = albums_.AddUserPhotosWithAlbumName(1, "Mine", Ids{5}, false);
  ASSERT_FALSE(made);
  EXPECT_EQ(*made.error().Biz(), hubmodel::bizerror::ErrAlbumNameExists);
  auto renamed = albums_.AddUserPhotosWithAlbumName(1, "Mine", Ids{5}, true);
  ASSERT_TRUE(renamed) << renamed.error().Text();
  EXPECT_EQ(renamed->AlbumName, "Mine1");
  auto untitled = albums_.AddUserPhotosWithAlbumName(1, "", Ids{5}, false);
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->AlbumName, "未命名相册");

  const std::vector<std::string> names{"Mine", "Camera", "Camera"};
  // "Mine" is found and reused, the first "Camera" is created and the second finds that same
  // album. The result describes the last name only, hence no success and one repeat although photo
  // 7 was added twice before.
  auto device = albums_.AddUserPhotosWithDeviceAlbumNames(1, names, Ids{7});
  ASSERT_TRUE(device) << device.error().Text();
  EXPECT_EQ(device->AlbumName, "Camera");
  EXPECT_EQ(device->SuccessCount, 0);  // the second "Camera" found it a member
  EXPECT_EQ(device->RepeatCount, 1);
  EXPECT_EQ(Int("SELECT count(*) FROM user_album WHERE user_id = 1 AND name = 'Camera'"), 1);
  // Only photo 7 is in the old "Mine": the calls above with photo 5 were refused or went into new
  // albums.
  EXPECT_EQ(Members(1), std::vector<std::string>{"7:self"});
  auto none = albums_.AddUserPhotosWithDeviceAlbumNames(1, {}, Ids{7});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, bo::AddAlbumUserPhotosResult{});
}

}  // namespace
}  // namespace user_album_service_test

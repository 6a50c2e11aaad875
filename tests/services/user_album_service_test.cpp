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

namespace {

using service::UserAlbumService;
using Ids = std::vector<int64_t>;

class AlbumFolderConditions : public storagetest::LibraryTest {
 protected:
  void Condition(int64_t albumId, const std::string& path) {
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("INSERT INTO album_condition (album_id, add_user_id, "
                                                 "related_folder_path) VALUES (" +
                                                 std::to_string(albumId) + ", 1, '" + path + "')"));
  }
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
  ASSERT_TRUE(service::userAlbumService.batchUpdateFolderPath("/vol1/a/", "/vol2/z/"));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/vol2/z/", "/vol2/z/b/", "/vol1/ab/", "/vol1/x/vol1/a/",
                                               "/vol2/z/vol1/a/c/", "/vol1/a_/"}));
  // Paths without their trailing "/" mean the same folders.
  ASSERT_TRUE(service::userAlbumService.batchUpdateFolderPath("/vol2/z", "/vol1/a"));
  EXPECT_EQ(Paths()[0], "/vol1/a/");
  EXPECT_EQ(Paths()[4], "/vol1/a/vol1/a/c/");
}

TEST_F(AlbumFolderConditions, EmptyPathsChangeNothing) {
  Condition(1, "/vol1/a/");
  EXPECT_TRUE(service::userAlbumService.batchUpdateFolderPath("", "/vol2/z/"));
  EXPECT_FALSE(service::userAlbumService.batchUpdateFolderPath("/vol1/a/", ""));
  EXPECT_EQ(Paths(), std::vector<std::string>{"/vol1/a/"});
}

TEST_F(AlbumFolderConditions, ADatabaseErrorIsReturned) {
  Condition(1, "/vol1/a/");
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
  UserAlbumService::Matcher Matcher() {
    return [this](int64_t userId, const Ids& ids) -> hubmodel::Status {
      std::lock_guard lock(mu_);
      calls_.emplace_back(userId, ids);
      total_ += ids.size();
      changed_.notify_all();
      return {};
    };
  }
  // Waits (at most a generous minute, never asserted on time) until `n` ids
  // were handed over.
  bool WaitForIds(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return total_ >= n; });
  }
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
  void Make(const std::string& period) {
    env_ = std::make_unique<testproc::ScopedEnv>("VESK_PHOTOS_PERIODS", "album-flush=" + period,
                                                 hubtime::ReloadForTest);
    album_ = std::make_unique<UserAlbumService>(rec_.Matcher());
  }
  void Run() {
    worker_ = std::thread([this] { album_->runFlushWorker(); });
  }
  void TearDown() override {
    if (worker_.joinable()) {
      album_->stopFlushWorker();
      worker_.join();
    }
    env_.reset();
    TempDirTest::TearDown();
  }
  void Append(int64_t userId, int64_t from, int64_t to) {
    for (int64_t id = from; id <= to; ++id) ASSERT_TRUE(album_->appendUserPhotoEventQueue(userId, id));
  }
  static Ids Range(int64_t from, int64_t to) {
    Ids out;
    for (int64_t id = from; id <= to; ++id) out.push_back(id);
    return out;
  }

  Recorder rec_;
  std::unique_ptr<testproc::ScopedEnv> env_;
  std::unique_ptr<UserAlbumService> album_;
  std::thread worker_;
};

TEST_F(FlushWorker, TheHundredthIdFlushesAtOnceWithTheNinetyNineBeforeIt) {
  Make("1h");
  Run();
  Append(7, 1, 60);
  Append(8, 61, 99);
  Append(7, 100, 100);
  ASSERT_TRUE(rec_.WaitForIds(100));
  auto calls = rec_.Calls();
  // One flush of everything: an earlier one would have split the ids.
  ASSERT_EQ(calls.size(), 2u);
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
  ASSERT_TRUE(rec_.WaitForIds(4));
  Append(9, 5, 5);
  ASSERT_TRUE(rec_.WaitForIds(5));
  EXPECT_EQ(rec_.Calls(), (std::vector<std::pair<int64_t, Ids>>{{7, {1, 2, 3, 3}}, {9, {5}}}));
}

TEST_F(FlushWorker, AFailingUserIsLoggedAndTheOthersAreMatched) {
  std::vector<int64_t> matched;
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
  EXPECT_EQ(album.totalBuffered(), 0u);
  hublog::WaitIdleForTest();
  EXPECT_NE(ErrorLog().find("Flush userId=1 userPhotoIds=[10 11] error=no conditions"), std::string::npos)
      << ErrorLog();
}

TEST_F(FlushWorker, AFailureRaisedInAFlushIsLoggedAndReleasesTheBuffer) {
  UserAlbumService album([](int64_t, const Ids&) -> hubmodel::Status { throw std::runtime_error("matcher broke"); });
  ASSERT_TRUE(album.appendUserPhotoEventQueue(1, 10));
  album.DoFlush();
  // The buffer's lock is free again: appends and flushes go on.
  ASSERT_TRUE(album.appendUserPhotoEventQueue(1, 11));
  EXPECT_EQ(album.totalBuffered(), 1u);
  album.DoFlush();
  hublog::WaitIdleForTest();
  // The message is quoted with its line breaks escaped; the stack follows.
  EXPECT_NE(ErrorLog().find(R"(panic during flush: matcher broke\nservice::UserAlbumService::DoFlush)"),
            std::string::npos)
      << ErrorLog();
}

}  // namespace

// The change-stream messages sent in the background: they pass a backlog of
// slow work (place lookups hold the shared background workers for seconds),
// and those still queued at shutdown reach the stream's readers before it
// closes.
#include "core/service/background_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/mq/producer/producer.h"
#include "core/service/user_album_service.h"
#include "hubdb/common.h"
#include "storage/storage_fixture.h"
#include "support/change_stream_recorder.h"

namespace background_pool_test {
namespace {

using namespace std::chrono_literals;

// Holds every task that passes until it is opened (or destroyed).
class Gate {
 public:
  ~Gate() { Open(); }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class BackgroundMessages : public storagetest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(
        "INSERT INTO user (id, nas_uid) VALUES (1, 1000);"
        "INSERT INTO user_photo (id, user_id, photo_id) VALUES (5, 1, 50);"
        "INSERT INTO user_album (id, name, user_id, source) VALUES (1, 'Mine', 1, 'user');"));
  }
  void TearDown() override {
    slow_.Open();
    service::BackgroundPool().WaitIdle();
    service::MessagePool().WaitIdle();
    LibraryTest::TearDown();
  }
  // Every worker of the slow pool busy, and more work queued behind them.
  void BacklogOfSlowWork() {
    for (int i = 0; i < 8; ++i) service::BackgroundPool().Submit([this] { slow_.Pass(); });
  }

  Gate slow_;
};

TEST_F(BackgroundMessages, AnAlbumAdditionIsAnnouncedWhileSlowWorkHoldsTheBackgroundWorkers) {
  streamtest::RecordingStream rec;
  BacklogOfSlowWork();
  auto added = service::userAlbumService.addUserPhotos(1, 1, std::vector<int64_t>{5});
  ASSERT_TRUE(added) << added.error().Text();
  std::vector<events::PhotoChangeMsg> seen = rec.WaitFor(1, events::kPhotoConsumer, 10s);
  ASSERT_EQ(seen.size(), 1u) << "the message waited behind the slow work";
  EXPECT_EQ(seen[0].EventType, events::PhotoChangeEventType::kUserPhotoUpdated);
  EXPECT_EQ(seen[0].UserId, 1);
  EXPECT_EQ(seen[0].UserPhotoId, 5);
}

TEST_F(BackgroundMessages, MessagesQueuedAtShutdownReachTheReadersBeforeTheStreamCloses) {
  streamtest::RecordingStream rec;
  BacklogOfSlowWork();
  Gate first;
  for (int i = 0; i < 4; ++i) service::MessagePool().Submit([&] { first.Pass(); });
  constexpr int kQueued = 50;
  for (int i = 1; i <= kQueued; ++i) {
    service::MessagePool().Submit([i] { producer::SendUserPhotoDeletedMsg(1, 0, i); });
  }
  // The close begins while every message still waits behind the held tasks.
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    first.Open();
  });
  service::CloseChangeStream();
  opener.join();
  std::vector<int64_t> ids;
  for (const events::PhotoChangeMsg& m : rec.Messages(events::kPhotoConsumer)) ids.push_back(m.UserPhotoId);
  std::sort(ids.begin(), ids.end());
  std::vector<int64_t> want;
  for (int i = 1; i <= kQueued; ++i) want.push_back(i);
  EXPECT_EQ(ids, want);
  // A send after the close is refused.
  EXPECT_FALSE(rec.Stream().Send(events::PhotoChangeMsg{}));
}

}  // namespace
}  // namespace background_pool_test

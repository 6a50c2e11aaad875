/*
 * Checks the path a photo change takes: producer functions send into a bounded main queue, a
 * distributor copies each message to one queue per reader, and reader threads handle them. The
 * producer tests read results through a recording stream and the error log, while the stream tests
 * build their own stream and start readers by queue index. Together they pin down what is dropped,
 * the order readers see, how a full queue holds back the senders, and what closing still delivers.
 * The last test repeats the shutdown case in a child process stopped by SIGTERM.
 */
#include "core/mq/events/photo_change.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/mq/producer/producer.h"
#include "storage/storage_fixture.h"
#include "support/change_stream_recorder.h"
#include "support/child_process.h"

namespace {

using events::PhotoChangeEventType;
using events::PhotoChangeMsg;
using events::PhotoChangeStream;
using Msgs = std::vector<PhotoChangeMsg>;

constexpr auto kCreated = PhotoChangeEventType::kUserPhotoCreated;
constexpr auto kDeleted = PhotoChangeEventType::kUserPhotoDeleted;
constexpr auto kUpdated = PhotoChangeEventType::kUserPhotoUpdated;
constexpr auto kRecovered = PhotoChangeEventType::kUserPhotoRecovered;

// Producers report a dropped message only through the error log, so this fixture reads that log
// from the test's temporary directory.
class ProducerTest : public storagetest::TempDirTest {
 protected:
  std::string ErrorLog() {
    // Log writing must have finished before the file is read, or the newest lines could be
    // missing.
    hublog::WaitIdleForTest();
    return Read(dir_ / "log" / "error.log");
  }
};

TEST_F(ProducerTest, SingleSendsCarryTheirTypeAndNeedAUserOrAUserPhoto) {
  streamtest::RecordingStream rec;
  producer::SendPhotoCreatedMsg(1, 2, 3);
  producer::SendPhotoUpdatedMsg(0, 4, 5);             // no user: sent
  producer::SendPhotoUpdatedMsgWithSource(7, 0, 0, 10);  // no user photo: sent
  producer::SendPhotoRecoverMsg(1, 2, 3);
  // A photo id alone is not enough: 9 is set here, yet the message is dropped because both the
  // user and the user photo are 0.
  producer::SendUserPhotoDeletedMsg(0, 9, 0);  // neither: dropped
  producer::SendPhotoCreatedMsg(0, 0, 0);      // neither: dropped
  // The fields are type, user, photo, user photo and source. Four of the six sends arrive, in the
  // order they were made.
  EXPECT_EQ(rec.Settled(), (Msgs{{kCreated, 1, 2, 3, 0}, {kUpdated, 0, 4, 5, 0}, {kUpdated, 7, 0, 0, 10}, {kRecovered, 1, 2, 3, 0}}));
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("send photo deleted msg err: userId and userPhotoId can not be empty at the same time, user id: 0, "
                     "photo id: 9, user photo id: 0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("send photo created msg err: userId and userPhotoId can not be empty at the same time, user id: 0, "
                     "photo id: 0, user photo id: 0"),
            std::string::npos)
      << log;
}

TEST_F(ProducerTest, BatchesDeduplicateUpdatesAndKeepEveryDeletion) {
  streamtest::RecordingStream rec;
  // Repeats are removed and the first occurrences keep their order, so 5, 7, 5, 9, 7 goes out as
  // 5, 7, 9.
  const std::vector<int64_t> ids{5, 7, 5, 9, 7};
  producer::BatchSendPhotoUpdatedMsg(3, ids);
  // Duplicates are dropped within one call, so 2, 2 becomes a single message, and the source given
  // reaches it as 10.
  producer::BatchSendPhotoUpdatedMsgWithSource(3, std::vector<int64_t>{2, 2}, events::kSourceTags);
  // Deletions are not deduplicated: 5, 5 must arrive as two messages.
  producer::BatchSendUserPhotoDeletedMsg(3, std::vector<int64_t>{5, 5});
  // An empty batch sends nothing and is no error, for updates and deletions alike.
  producer::BatchSendPhotoUpdatedMsg(3, {});
  producer::BatchSendUserPhotoDeletedMsg(3, {});
  // Batch ids land in the user photo field and the photo id stays 0.
  EXPECT_EQ(rec.Settled(), (Msgs{{kUpdated, 3, 0, 5, 0},
                                 {kUpdated, 3, 0, 7, 0},
                                 {kUpdated, 3, 0, 9, 0},
                                 {kUpdated, 3, 0, 2, 10},
                                 {kDeleted, 3, 0, 5, 0},
                                 {kDeleted, 3, 0, 5, 0}}));
}

TEST_F(ProducerTest, ASendAfterTheStreamClosedReturnsAtOnceAndLogsIt) {
  streamtest::RecordingStream rec;
  producer::SendPhotoCreatedMsg(1, 2, 3);
  // Closing the stream under the producers makes the next two sends fail. They must come back at
  // once instead of waiting for room in a queue.
  rec.Stream().Close();
  producer::SendPhotoCreatedMsg(1, 2, 4);
  producer::SendUserPhotoDeletedMsg(1, 2, 5);
  // Only the message sent before the close was delivered. The two later ones show up in the log
  // alone, each with its own ids.
  EXPECT_EQ(rec.Messages(), (Msgs{{kCreated, 1, 2, 3, 0}}));
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("send photo created msg err: photo change stream closed, user id: 1, photo id: 2, user photo id: 4"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("send photo deleted msg err: photo change stream closed, user id: 1, photo id: 2, user photo id: 5"),
            std::string::npos)
      << log;
}

TEST(PhotoChangeStreamTest, EveryReaderSeesOneSequenceKeepingEachProducersOrder) {
  streamtest::RecordingStream rec(64);  // small queues: producers and the distributor really wait
  constexpr int kProducers = 8, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 1; p <= kProducers; ++p) {
    // The user id names the producer and the user photo id counts its messages from 1, so the
    // order can be checked from the messages themselves.
    producers.emplace_back([p] {
      for (int i = 1; i <= kEach; ++i) producer::SendPhotoUpdatedMsg(p, 0, i);
    });
  }
  // All producers must be done before the messages are counted, otherwise the total of 8 * 2000 =
  // 16000 would not be fixed.
  for (auto& t : producers) t.join();
  const Msgs first = rec.Settled(0);
  ASSERT_EQ(first.size(), static_cast<size_t>(kProducers * kEach));
  for (size_t reader = 1; reader < events::kPhotoMsgConsumerCount; ++reader) {
    // Producers may interleave in any way, but that interleaving must be the same for every
    // reader, so whole sequences are compared with reader 0's.
    EXPECT_EQ(rec.Messages(reader), first) << "reader " << reader;
  }
  // A missing key reads as 0, so the first message expected from each producer is number 1.
  std::map<int64_t, int64_t> last;
  for (const auto& m : first) {
    // Each number must be exactly one above the previous one of the same producer, which rules out
    // gaps, repeats and swaps in one check.
    EXPECT_EQ(m.UserPhotoId, last[m.UserId] + 1) << "producer " << m.UserId;
    last[m.UserId] = m.UserPhotoId;
  }
}

// A reader that takes one message and then waits until it is released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once set, so after the release every later Wait returns at once.
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups and also an Open that came before this Wait.
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    // The flag changes under the mutex, so a waiter cannot test it as false and then miss the
    // notification.
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(PhotoChangeStreamTest, AStalledReaderHoldsBackTheOthersThenTheProducersUntilReleased) {
  // Kept tiny so that a few messages fill every queue. With 4, the stream can hold 1 + 4 + 1 + 4 =
  // 10 messages while the last reader stalls.
  constexpr size_t kCapacity = 4;
  PhotoChangeStream stream(kCapacity);
  Gate gate;
  std::atomic<size_t> handled[events::kPhotoMsgConsumerCount] = {};
  for (size_t i = 0; i < events::kPhotoMsgConsumerCount; ++i) {
    stream.StartReader(i, "test reader", [&, i](const PhotoChangeMsg&) {
      // Only the last reader waits at the gate. The others run freely, so any stop in their
      // progress comes from the distributor.
      if (i == events::kPhotoConsumer) gate.Wait();
      // Counted after the gate, so the stalled reader's count stays 0 until the release.
      ++handled[i];
    });
  }
  // Reader 3 holds one message and its queue fills with kCapacity more; the
  // distributor then waits with one in hand (already given to readers 0 to
  // 2), and the main queue fills.
  constexpr size_t kHeld = 1 + kCapacity + 1 + kCapacity;
  // Raised only after Send returns, so a send that is still waiting is not counted: with 10 held,
  // the 11th call blocks and this reads 10.
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    // Five messages more than the stream can hold, so the sender is certain to block before its
    // loop ends.
    for (size_t i = 1; i <= kHeld + 5; ++i) {
      stream.Send({kUpdated, 1, 0, static_cast<int64_t>(i), 0});
      ++sent;
    }
  });
  // Bounds the polling, so a stream that never fills up fails the checks below instead of hanging
  // the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The steady state needs both parts: 2 + 4 = 6 messages at each free reader and 10 finished
  // sends. The comparisons accept larger values too, so an overrun also ends the polling and is
  // then caught by the exact checks.
  auto held = [&] {
    for (size_t i = 0; i < events::kPhotoConsumer; ++i) {
      if (handled[i].load() < 2 + kCapacity) return false;
    }
    return sent.load() >= kHeld;
  };
  while (!held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give a wrong stream time to run ahead
  EXPECT_EQ(sent.load(), kHeld) << "the producer is held once the main queue is full";
  EXPECT_EQ(stream.MainLen(), kCapacity);
  EXPECT_EQ(stream.ConsumerLen(events::kPhotoConsumer), kCapacity);
  for (size_t i = 0; i < events::kPhotoConsumer; ++i) {
    // The six are the one the stalled reader holds, the four in its queue and the one in the
    // distributor's hand.
    EXPECT_EQ(handled[i].load(), 2 + kCapacity) << "reader " << i << " gets nothing past the stalled one";
  }
  // Must come before the join: the sender is blocked behind the stalled reader and could not
  // finish otherwise.
  gate.Open();
  sender.join();
  // The readers have to end here, because they use the gate and the counters, which are destroyed
  // before the stream.
  stream.Close();
  // After the release nothing is lost: each reader, the stalled one included, has handled all 15.
  for (size_t i = 0; i < events::kPhotoMsgConsumerCount; ++i) EXPECT_EQ(handled[i].load(), kHeld + 5) << "reader " << i;
}

TEST(PhotoChangeStreamTest, CloseDeliversEverythingAcceptedAndReadersOutliveFailingMessages) {
  // Far larger than the 5000 messages sent, so no Send waits and a backlog can build up before the
  // close.
  PhotoChangeStream stream(100000);
  // A plain vector is enough: one reader thread appends to it, and the test looks at it only after
  // Close has returned.
  std::vector<int64_t> slow;
  std::atomic<size_t> fast{0};
  for (size_t i = 0; i < events::kPhotoConsumer; ++i) {
    stream.StartReader(i, "test reader", [&](const PhotoChangeMsg& m) {
      // Counted before the throw, so a failing message is included. A reader thread that died on
      // its first exception would stop at 100.
      ++fast;
      if (m.UserPhotoId % 100 == 0) throw std::runtime_error("bad message");
    });
  }
  stream.StartReader(events::kPhotoConsumer, "slow reader", [&](const PhotoChangeMsg& m) {
    // Ten pauses of 5 ms keep this reader behind the sends, so Close has something left to
    // deliver.
    if (m.UserPhotoId % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    slow.push_back(m.UserPhotoId);
  });
  constexpr int64_t kCount = 5000;
  for (int64_t i = 1; i <= kCount; ++i) ASSERT_TRUE(stream.Send({kUpdated, 1, 0, i, 0}));
  stream.Close();
  EXPECT_FALSE(stream.Send({kUpdated, 1, 0, 1, 0}));
  // Three readers times 5000 messages is 15000, although each of them threw 50 times.
  EXPECT_EQ(fast.load(), 3u * kCount);
  ASSERT_EQ(slow.size(), static_cast<size_t>(kCount));
  // With the size already checked, the last value shows that the tail of the backlog was delivered
  // too.
  EXPECT_EQ(slow.back(), kCount);
  stream.Close();  // a second close is harmless
}

TEST(PhotoChangeStreamTest, CloseDoesNotWaitForAQueueNobodyReads) {
  PhotoChangeStream stream(2);
  std::atomic<size_t> handled{0};
  // Only queue 0 gets a reader. The other three fill up and are never emptied.
  stream.StartReader(0, "test reader", [&](const PhotoChangeMsg&) { ++handled; });
  // One message more than an unread queue of capacity 2 can take, so the distributor is left
  // waiting on the third when Close is called.
  for (int64_t i = 1; i <= 3; ++i) stream.Send({kUpdated, 1, 0, i, 0});
  stream.Close();  // queues 1 to 3 are full and unread
  EXPECT_EQ(handled.load(), 3u) << "the read queue still gets everything";
}

TEST(PhotoChangeStreamTest, AReaderPerQueueAndNoQueueBeyondTheFour) {
  PhotoChangeStream stream(2);
  stream.StartReader(0, "test reader", [](const PhotoChangeMsg&) {});
  // Each queue belongs to one reader, because two readers would split its messages between them. A
  // second StartReader on the same index throws.
  EXPECT_THROW(stream.StartReader(0, "second", [](const PhotoChangeMsg&) {}), std::logic_error);
  // Valid indexes run from 0 to the count minus one, so the count itself is the first one refused.
  EXPECT_THROW(stream.StartReader(events::kPhotoMsgConsumerCount, "fifth", [](const PhotoChangeMsg&) {}),
               std::logic_error);
}

TEST(PhotoChangeStreamTest, OnlyTheExactWordDebugStartsTheMonitor) {
  // Other letter case, a trailing space, an empty text and a null pointer all leave the monitor
  // off.
  const std::pair<const char*, bool> cases[] = {
      {"debug", true}, {"DEBUG", false}, {"Debug", false}, {"debug ", false}, {"", false}, {nullptr, false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(events::ChanMonitorEnabled(value), want) << (value ? value : "unset");
}

}  // namespace

namespace {

// Runs the drain in a separate process, because the signal is meant to end the whole program and
// its exit code and final output are part of the check.
TEST(PhotoChangeStreamShutdown, SigtermDeliversEveryAcceptedMessageBehindASlowReader) {
  testproc::ChildProcess probe(testproc::BuildDir() + "/tests/stream_drain_probe", {"5000"}, {});
  probe.Start();
  // The signal must wait until all 5000 sends are reported, otherwise the number of accepted
  // messages would not be known.
  ASSERT_TRUE(probe.WaitForStdout("sent 5000\n", std::chrono::seconds(30))) << probe.Stderr();
  probe.Signal(SIGTERM);
  auto st = probe.WaitExit(std::chrono::seconds(60));
  ASSERT_TRUE(st.has_value());
  // The process has to end by itself with code 0. Being killed by the signal would not count as a
  // clean shutdown.
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  // Both lines in one search string fix their order: all 5000 are handled before the program
  // announces its exit.
  EXPECT_NE(probe.Stdout().find("handled 5000\nExiting program.\n"), std::string::npos) << probe.Stdout();
  // A send made after the close, number 5001, is refused and logged rather than accepted and lost.
  EXPECT_NE(probe.Stderr().find("send photo updated msg err: photo change stream closed, user id: 1, photo id: 0, "
                                "user photo id: 5001"),
            std::string::npos)
      << probe.Stderr();
}

}  // namespace

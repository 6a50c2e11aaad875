#pragma once
// A small durable message queue in its own SQLite database. Producers push
// text payloads; one consumer receives them from the delivery channel and
// acknowledges each after handling it. Messages delivered but never
// acknowledged are delivered again, first, the next time a queue is opened
// on the same database.
//
// Thread-safe: Push from any thread; one consumer receives.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hubdb/db.h"
#include "hubutils/chan/bounded_channel.h"
#include "hubmodel/error.h"

namespace ruvo_queue {

enum class StatusType : int { Pending = 0, Delivered = 1 };

struct Message {
  int64_t ID = 0;
  std::string Payload;
  StatusType Status = StatusType::Pending;
  int RetryCount = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// The delivery channel: a bounded channel of messages whose receives give
// null for nothing.
class Channel : public hubutils::chan::BoundedChannel<std::shared_ptr<Message>> {
 public:
  using BoundedChannel::BoundedChannel;
  // The next message; null once the channel is closed and empty.
  std::shared_ptr<Message> Receive() { return BoundedChannel::Receive().value_or(nullptr); }
  // Like Receive but gives up after `timeout` (null then, also when closed).
  std::shared_ptr<Message> ReceiveFor(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    return BoundedChannel::ReceiveFor(timeout, closed).value_or(nullptr);
  }
};

class SqliteQueue {
 public:
  // Opens the database of `dsn` (an empty DSN: a shared in-memory database).
  // Buffer size 0 means 100. Nothing is created or read yet.
  static hubmodel::Result<std::unique_ptr<SqliteQueue>> NewQueue(const std::string& dsn, unsigned buffer_size);
  ~SqliteQueue();

  // Prepares the table and starts the redelivery of delivered rows.
  hubmodel::Status Initialize();
  // Inserts the payload and starts a delivery pass. After Close the row is
  // kept for the next open and no pass runs.
  hubmodel::Status Push(const std::string& payload);
  Channel& GetQueue() { return *channel_; }
  // Deletes the message's row; an unknown id deletes nothing.
  hubmodel::Status Acknowledge(int64_t id);
  // Marks the queue closed and closes the channel; background passes end.
  hubmodel::Status Close();

 private:
  SqliteQueue(std::unique_ptr<hubdb::Db> db, size_t capacity);
  void popToBuffer();
  void PassLoop();

  std::unique_ptr<hubdb::Db> db_;
  std::unique_ptr<Channel> channel_;
  std::mutex pop_lock_;  // one delivery pass at a time
  // Delivery passes asked for and not yet run: one per push, run in order by
  // one worker thread.
  std::mutex passes_mu_;
  std::condition_variable passes_cv_;
  int passes_wanted_ = 0;
  bool stop_ = false;
  std::thread pass_worker_;
  std::thread redelivery_;
  std::atomic<bool> closed_{false};
};

}  // namespace ruvo_queue

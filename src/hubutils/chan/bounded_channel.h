#pragma once
// A bounded FIFO between threads. Send waits while it is full; Receive waits
// while it is empty. After Close, Send refuses and Receive drains what is
// left, then returns nothing.
//
// Thread-safe: any number of senders and receivers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace hubutils::chan {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // False when the channel is closed (the item was not taken).
  bool Send(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Send without waiting: false when full or closed.
  bool TrySend(const T& item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(item);
    not_empty_.notify_one();
    return true;
  }

  // The next item; nothing once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  // Like Receive but gives up after `timeout`. `closed`, when given, tells
  // whether the channel is closed and drained.
  std::optional<T> ReceiveFor(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    if (closed) *closed = closed_ && items_.empty();
    return popLocked();
  }

  // Waits until the channel is closed or `timeout` passed, whatever it
  // holds; true when it is closed.
  bool WaitClosedFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return closed_wait_.wait_for(lock, timeout, [&] { return closed_; });
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    closed_wait_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable closed_wait_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace hubutils::chan

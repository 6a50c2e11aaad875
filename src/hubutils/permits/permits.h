#pragma once
// A counting semaphore for bounding concurrent work (image-service calls,
// raw decoders, child processes), whose capacity may be set after it is made:
// until Open, every Acquire waits. Waits have no time-out.
//
// Thread-safe. A Permit must not outlive the Permits it came from.

#include <condition_variable>
#include <mutex>

namespace hubutils::permits {

class Permits {
 public:
  // Closed: Acquire waits until Open.
  Permits() = default;
  // Open with `capacity` permits (1 when below 1).
  explicit Permits(int capacity);
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // Sets the capacity (1 when below 1) and wakes the waiters. A smaller
  // capacity than the permits held lets no one in until enough come back.
  void Open(int capacity);

  // One permit, given back when it goes.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    friend class Permits;
    explicit Permit(Permits* owner) : owner_(owner) {}
    Permits* owner_;
  };

  // Waits until the pool is open and a permit is free.
  Permit Acquire();
  // The capacity; 0 while closed.
  int Capacity() const;

 private:
  void Release();

  mutable std::mutex mu_;
  std::condition_variable freed_;
  int capacity_ = 0;
  int held_ = 0;
};

// The processors this process may run on (its CPU affinity), at least 1.
int AvailableProcessors();

}  // namespace hubutils::permits

#pragma once
// A table of named locks that exist only while somebody holds a handle to
// them. The service has two independent tables built on this type: the one
// of keyedmutex (callers build the key text) and the one of core/locks (keys
// made by one builder per kind of thing).
//
// Key locks are not reentrant: a thread that locks one key through two
// handles waits for itself. A handle may be unlocked on another thread than
// the one that locked it (work handed to a worker keeps the lock).
//
// Thread-safe: the table may be used from any thread. One handle is used by
// one thread at a time (it may be moved to, or handed over to, another).

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace keyedmutex {

// The lock of one key: a binary flag any thread may clear, so that a lock
// taken on one thread can be released on another.
class KeyLock {
 public:
  void Acquire();
  // True when the lock was free and is now held.
  bool TryAcquire();
  // False (and nothing changes) when the lock is not held.
  bool Release();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
};

class LockTable;

// One reference to a key of a table, made by the table's getter. It is not
// locked yet. Each handle is locked once and unlocked once (or ends with a
// failed TryLock). Destroying a handle releases what it still holds: the
// key's lock when it is locked, and its reference.
class Handle {
 public:
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  // Blocks until the key's lock is held by this handle. Misuse (locking a
  // handle twice, or after it was released) is logged and changes nothing.
  void Lock();
  // Releases the key's lock, then the handle's reference. Unlocking a handle
  // that is not locked is logged and changes nothing.
  void UnLock();
  // Takes the key's lock only if it is free now. True: locked, the caller
  // later calls UnLock. False: the handle's reference is already released and
  // the caller must not call UnLock.
  bool TryLock();

  const std::string& Key() const { return key_; }

 private:
  friend class LockTable;
  enum class State { kIdle, kLocked, kDone };
  Handle(LockTable* table, std::string key, std::shared_ptr<KeyLock> lock);
  void Finish();

  LockTable* table_;
  std::string key_;
  std::shared_ptr<KeyLock> lock_;
  State state_ = State::kIdle;
};

// Locks a handle for the guard's lifetime: locked in the constructor,
// unlocked in the destructor, whichever way the scope is left.
class [[nodiscard]] Guard {
 public:
  explicit Guard(Handle handle);
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept = default;
  ~Guard() = default;  // the handle unlocks itself

  const std::string& Key() const { return handle_.Key(); }

 private:
  Handle handle_;
};

class LockTable {
 public:
  // Logs the debug line written when a key's count drops but stays above 0.
  using SubCounterLog = void (*)(int new_count, const std::string& key);

  explicit LockTable(SubCounterLog sub_counter_log) : sub_counter_log_(sub_counter_log) {}
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;

  // A new, unlocked handle for `key`. All handles of a key made while the key
  // is in the table share one lock.
  Handle Get(const std::string& key);
  // Drops one reference of `key`; the key leaves the table with its last
  // reference. A key not in the table is ignored.
  void Release(const std::string& key);

  // Number of keys in the table.
  size_t Size() const;
  // References of `key` not yet released; 0 when it is not in the table.
  int RefCount(const std::string& key) const;

 private:
  struct Entry {
    std::shared_ptr<KeyLock> lock;
    int count = 0;
  };

  const SubCounterLog sub_counter_log_;
  mutable std::mutex guard_;  // held only while the map changes or is read
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace keyedmutex

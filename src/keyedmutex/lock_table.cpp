/*
 * Hands out named locks and counts the references to each key, so an entry appears with the first
 * Get and is erased with the last Release. A Handle goes from idle to locked to done, or straight
 * from idle to done, and gives its reference back on reaching done. The table's mutex covers the
 * map and the counts, while each KeyLock guards its own flag, so waiting for one key does not
 * block work on others. Exceptions in the handle's locking methods are logged, not passed on.
 */
#include "keyedmutex/lock_table.h"

#include <exception>
#include <utility>

#include "hublog/log.h"

namespace keyedmutex {

namespace {

// Must be called from a catch block: the bare throw rethrows the exception being handled, and with
// none it would end the process.
std::string CurrentFailure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

void KeyLock::Acquire() {
  std::unique_lock<std::mutex> l(mu_);
  // The flag is checked again on each wake-up, since another thread may take the lock between the
  // notification and this thread's return.
  freed_.wait(l, [this] { return !held_; });
  held_ = true;
}

bool KeyLock::TryAcquire() {
  std::lock_guard<std::mutex> l(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool KeyLock::Release() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!held_) return false;
    held_ = false;
  }
  // One waiter is enough, as one thread at most can take the flag. Notifying after the mutex is
  // free spares it from blocking on mu_ at once.
  freed_.notify_one();
  return true;
}

Handle::Handle(LockTable* table, std::string key, std::shared_ptr<KeyLock> lock)
    : table_(table), key_(std::move(key)), lock_(std::move(lock)) {}

// The source is left done, so its destructor does not drop the same reference a second time.
Handle::Handle(Handle&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      key_(std::move(other.key_)),
      lock_(std::move(other.lock_)),
      state_(std::exchange(other.state_, State::kDone)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    // Gives up this handle's own lock and reference before its members are overwritten, or that
    // key's count would never fall.
    Finish();
    table_ = std::exchange(other.table_, nullptr);
    key_ = std::move(other.key_);
    lock_ = std::move(other.lock_);
    state_ = std::exchange(other.state_, State::kDone);
  }
  return *this;
}

Handle::~Handle() { Finish(); }

// An idle handle owes the table its reference, a locked one its lock as well, and a done one
// nothing. Nothing may escape, since the destructor and the move assignment call this.
void Handle::Finish() {
  try {
    if (state_ == State::kLocked) {
      UnLock();
    } else if (state_ == State::kIdle) {
      state_ = State::kDone;
      lock_.reset();
      table_->Release(key_);
    }
  } catch (...) {
    hublog::Errorf("unlock err: %s, key: %s", CurrentFailure(), key_);
  }
}

void Handle::Lock() {
  try {
    if (state_ == State::kLocked) {
      hublog::Errorf("lock err: %s, key: %s", "handle already locked", key_);
      return;
    }
    if (state_ == State::kDone) {
      hublog::Errorf("lock err: %s, key: %s", "handle already released", key_);
      return;
    }
    lock_->Acquire();
    state_ = State::kLocked;
  } catch (...) {
    hublog::Errorf("lock err: %s, key: %s", CurrentFailure(), key_);
  }
}

void Handle::UnLock() {
  try {
    if (state_ != State::kLocked) {
      hublog::Errorf("unlock err: %s, key: %s",
                     state_ == State::kIdle ? "handle not locked" : "handle already released", key_);
      return;
    }
    // The lock is freed before the reference is dropped. In the other order the entry could be
    // erased while the lock is still held, and a new Get would make a second, free lock for the
    // same key.
    if (!lock_->Release()) hublog::Errorf("unlock err: %s, key: %s", "key lock not held", key_);
    state_ = State::kDone;
    lock_.reset();
    table_->Release(key_);
  } catch (...) {
    hublog::Errorf("unlock err: %s, key: %s", CurrentFailure(), key_);
  }
}

bool Handle::TryLock() {
  try {
    if (state_ != State::kIdle) {
      hublog::Errorf("try lock err: %s, key: %s",
                     state_ == State::kLocked ? "handle already locked" : "handle already released", key_);
      return false;
    }
    if (lock_->TryAcquire()) {
      state_ = State::kLocked;
      return true;
    }
    // A failed attempt uses the handle up, so trying again takes a new one from Get.
    state_ = State::kDone;
    lock_.reset();
    table_->Release(key_);
  } catch (...) {
    hublog::Errorf("try lock err: %s, key: %s", CurrentFailure(), key_);
  }
  return false;
}

Guard::Guard(Handle handle) : handle_(std::move(handle)) { handle_.Lock(); }

Handle LockTable::Get(const std::string& key) {
  std::string handle_key = key;  // copied before counting, so a failed copy leaves no stray reference
  std::lock_guard<std::mutex> l(guard_);
  auto it = entries_.find(key);
  // A new entry starts at 0 and the increment below makes it 1; a second Get for the key finds it
  // and makes it 2.
  if (it == entries_.end()) it = entries_.emplace(key, Entry{std::make_shared<KeyLock>(), 0}).first;
  ++it->second.count;
  return Handle(this, std::move(handle_key), it->second.lock);
}

void LockTable::Release(const std::string& key) {
  int left = 0;
  {
    std::lock_guard<std::mutex> l(guard_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    // With two references the first call leaves 1 and keeps the entry, the second leaves 0 and
    // erases it. The result is copied out so that logging runs without the table's mutex.
    left = --it->second.count;
    if (left <= 0) entries_.erase(it);
  }
  if (left <= 0) {
    hublog::Debugf("release lock: %s", key);
  } else {
    sub_counter_log_(left, key);
  }
}

size_t LockTable::Size() const {
  std::lock_guard<std::mutex> l(guard_);
  return entries_.size();
}

int LockTable::RefCount(const std::string& key) const {
  std::lock_guard<std::mutex> l(guard_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.count;
}

}  // namespace keyedmutex

#pragma once
// Merges concurrent calls for one key: while a call for a key runs, later
// callers with that key wait for it and share its result instead of making
// the same slow request again. Nothing is kept once the call has ended, so
// the next caller after it runs the function again.

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace hubutils::singleflight {

// Thread-safe. V must be copyable: every caller gets its own copy.
template <class V>
class Group {
 public:
  // Runs `fn` unless a call for `key` is in progress, in which case waits for
  // that call and answers its value. What `fn` throws is thrown to every
  // caller that shared the call. `fn` runs on the first caller's thread,
  // outside the group's lock.
  V Do(std::string_view key, const std::function<V()>& fn) {
    std::promise<V> promise;
    std::shared_future<V> result;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it == calls_.end()) {
        it = calls_.emplace(std::string(key), Call{promise.get_future().share(), 0}).first;
        first = true;
      }
      ++it->second.callers;
      result = it->second.result;
    }
    if (first) {
      try {
        promise.set_value(fn());
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
      std::lock_guard lock(mu_);
      calls_.erase(calls_.find(key));
    }
    return result.get();
  }

  // Callers that have joined the call in progress for `key` (its first caller
  // included); 0 when none runs.
  std::size_t Callers(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second.callers;
  }

 private:
  struct Call {
    std::shared_future<V> result;
    std::size_t callers;
  };

  mutable std::mutex mu_;
  std::map<std::string, Call, std::less<>> calls_;
};

}  // namespace hubutils::singleflight

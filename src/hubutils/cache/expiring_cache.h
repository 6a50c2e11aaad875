#pragma once
// An in-memory cache whose entries expire: lookups served again and again
// (user names, local users, settings, localised texts, the person list) keep
// their answers for a while without ever serving a stale one past its time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "hubtime/clock.h"
#include "hubtime/period.h"
#include "hubutils/strings/text_map.h"

namespace hubutils::cache {

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Runs `sweep` on its own thread every `interval` (at least 1 ms) until
// destroyed; the destructor wakes the thread and joins it at once instead of
// waiting for the interval to end. Throws std::system_error when the thread
// cannot be started.
class Sweeper {
 public:
  Sweeper(Duration interval, std::function<void()> sweep);
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

 private:
  void Run();

  const Duration interval_;
  const std::function<void()> sweep_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Values of type V under text keys, each with its own expiry time on
// hubtime::SteadyNow (tests freeze and advance it). An expired entry is never
// returned; a background sweep removes expired entries every sweep interval,
// so memory does not hold what nobody asks for again.
//
// Thread-safe: every operation may be called from any thread. Two Set calls
// for one key: the later one wins. Values are copied in and out.
template <class V>
class ExpiringCache {
 public:
  // `default_lifetime` (positive, else std::invalid_argument) applies to
  // entries stored with a lifetime of 0. The sweep interval is
  // hubtime::Period(sweep_period, sweep_interval), so tests shorten it by
  // name.
  ExpiringCache(Duration default_lifetime, std::string_view sweep_period, Duration sweep_interval)
      : default_lifetime_(Checked(default_lifetime)),
        sweeper_(hubtime::Period(sweep_period, sweep_interval), [this] { Sweep(); }) {}

  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // Stores `value` under `key` for `lifetime` (0 or less: the default
  // lifetime), replacing any entry of that key.
  void Set(std::string key, V value, Duration lifetime = Duration(0)) {
    const TimePoint expires = hubtime::SteadyNow() + (lifetime > Duration(0) ? lifetime : default_lifetime_);
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::move(key), Entry{std::move(value), expires});
  }

  // The value stored under `key`; std::nullopt when there is none or it has
  // expired.
  std::optional<V> Get(std::string_view key) const {
    const TimePoint now = hubtime::SteadyNow();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // Removes the entry of `key` and returns its value, in one step: of
  // several callers taking one key at once, exactly one gets the value.
  // std::nullopt when there is none or it has expired (an expired entry is
  // removed all the same).
  std::optional<V> Take(std::string_view key) {
    const TimePoint now = hubtime::SteadyNow();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> value;
    if (!Expired(it->second, now)) value = std::move(it->second.value);
    entries_.erase(it);
    return value;
  }

  // Removes the entry of `key`, if any.
  void Delete(std::string_view key) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  }

  // Removes every entry.
  void Flush() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  // Entries held, expired ones not yet swept included.
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    TimePoint expires;
  };

  static Duration Checked(Duration lifetime) {
    if (lifetime <= Duration(0)) throw std::invalid_argument("expiring cache: default lifetime must be positive");
    return lifetime;
  }
  static bool Expired(const Entry& e, TimePoint now) { return now >= e.expires; }

  void Sweep() {
    const TimePoint now = hubtime::SteadyNow();
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [now](const auto& kv) { return Expired(kv.second, now); });
  }

  const Duration default_lifetime_;
  mutable std::mutex mu_;
  hubutils::strings::TextMap<Entry> entries_;
  // Last, so its thread is stopped before anything it sweeps is destroyed.
  Sweeper sweeper_;
};

}  // namespace hubutils::cache

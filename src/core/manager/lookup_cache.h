#pragma once
// The expiring caches of the managers: expired entries are never returned and
// are swept every 10 minutes (period "lookup-cache-sweep").

#include <chrono>
#include <memory>
#include <string_view>

#include "hubutils/cache/expiring_cache.h"

namespace manager {

inline constexpr std::string_view kLookupSweepPeriod = "lookup-cache-sweep";
inline constexpr std::chrono::milliseconds kLookupSweepInterval = std::chrono::minutes(10);

using ClockPtr = std::shared_ptr<const hubutils::cache::Clock>;

template <class V>
class LookupCache : public hubutils::cache::ExpiringCache<V> {
 public:
  // `clock` null: steady_clock.
  LookupCache(std::chrono::milliseconds default_lifetime, ClockPtr clock)
      : hubutils::cache::ExpiringCache<V>(default_lifetime, kLookupSweepPeriod, kLookupSweepInterval,
                                          std::move(clock)) {}
};

}  // namespace manager

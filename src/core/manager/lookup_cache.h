#pragma once
// The expiring caches of the managers: expired entries are never returned and
// are swept every 10 minutes (period "lookup-cache-sweep").

#include <chrono>
#include <string_view>

#include "hubutils/cache/expiring_cache.h"

namespace manager {

inline constexpr std::string_view kLookupSweepPeriod = "lookup-cache-sweep";
inline constexpr std::chrono::milliseconds kLookupSweepInterval = std::chrono::minutes(10);

template <class V>
class LookupCache : public hubutils::cache::ExpiringCache<V> {
 public:
  explicit LookupCache(std::chrono::milliseconds default_lifetime)
      : hubutils::cache::ExpiringCache<V>(default_lifetime, kLookupSweepPeriod, kLookupSweepInterval) {}
};

}  // namespace manager

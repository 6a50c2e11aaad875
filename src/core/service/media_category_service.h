#pragma once
// The media-category statistics of each user's library (counts and covers
// of photos, videos, live photos, GIFs and raw files) as cached answers: one
// process-wide expiring cache under "media_category_%d" (the user id), which
// every photo change message for a user empties for that user.
//
// Thread-safe: the cache may be used from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/model/bo/stat.h"
#include "hubutils/cache/expiring_cache.h"

namespace service {

using MediaCategoryList = std::vector<bo::MediaCategoryStatisticItem>;

// How long the statistics keep a computed answer in the cache.
inline constexpr std::chrono::hours kMediaCategoryLifetime{1};

// "media_category_%d" of the user id.
std::string MediaCategoryCacheKey(int64_t userId);

// The cache of the answers (default lifetime 30 minutes; expired entries
// swept every 30 minutes, period "media-category-sweep"). Made on first use,
// lives until exit.
hubutils::cache::ExpiringCache<MediaCategoryList>& MediaCategoryCache();

// Drops the cached answer of the user; 0 empties the whole cache. A failure
// inside is caught and logged, never passed to the caller.
void flushMediaCategoryCache(int64_t userId);

}  // namespace service

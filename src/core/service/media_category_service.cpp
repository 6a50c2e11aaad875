/*
 * Keeps media-category answers per user in one shared cache and empties them on demand; reads and
 * flushes meet only if both build their keys with MediaCategoryCacheKey.
 */
#include "core/service/media_category_service.h"

#include <exception>

#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hublog/stack_trace.h"

namespace service {

std::string MediaCategoryCacheKey(int64_t userId) { return hubfmt::Sprintf("media_category_%d", userId); }

hubutils::cache::ExpiringCache<MediaCategoryList>& MediaCategoryCache() {
  // Never destroyed: flushes may come from threads still running at exit.
  static auto* cache = new hubutils::cache::ExpiringCache<MediaCategoryList>(
      std::chrono::minutes(30), "media-category-sweep", std::chrono::minutes(30));
  return *cache;
}

void flushMediaCategoryCache(int64_t userId) {
  try {
    // User id 0 means everyone. Any other id drops one key, for example "media_category_42" for
    // user 42.
    if (userId == 0) {
      MediaCategoryCache().Flush();
    } else {
      MediaCategoryCache().Delete(MediaCategoryCacheKey(userId));
    }
  } catch (const std::exception& e) {
    hublog::Errorf("handle flushMediaCategoryCache error : %v\nStack trace:\n%s", e.what(),
                   hublog::CurrentStackTrace().substr(0, 1024));
  }
}

}  // namespace service

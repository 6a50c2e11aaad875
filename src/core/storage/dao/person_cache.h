#pragma once
// The person store's cache of person lists.

#include <vector>

#include "core/storage/entity/person.h"
#include "hubutils/cache/expiring_cache.h"

namespace dao {

// Entries live 30 minutes unless stored with another lifetime and are swept
// every 30 minutes (period "person-list-cache-sweep"). The cache is
// thread-safe (see ExpiringCache).
using PersonListCache = hubutils::cache::ExpiringCache<std::vector<entity::Person>>;

// The cache made by Init, owned by the layer until the process exits; null
// before Init.
PersonListCache* PersonCache();

namespace internal {
// Makes the cache unless it exists (Init; start-up, one thread).
void MakePersonCache();
}  // namespace internal

}  // namespace dao

#pragma once
// The person store's cache of person lists.

#include <memory>
#include <vector>

#include "core/model/bo/person.h"
#include "hubutils/cache/expiring_cache.h"

namespace dao {

// A user's person list with its counts, as built by the person store. Shared
// and immutable: a reader holds the list it got for as long as it likes,
// whatever replaces the entry meanwhile.
using PersonList = std::shared_ptr<const std::vector<bo::Person>>;

// Entries live 30 minutes unless stored with another lifetime and are swept
// every 30 minutes (period "person-list-cache-sweep"). Expiry reads
// hubtime::SteadyNow, so tests move the clock instead of waiting. The cache
// is thread-safe (see ExpiringCache).
using PersonListCache = hubutils::cache::ExpiringCache<PersonList>;

// The cache made by Init, owned by the layer until the process exits; null
// before Init.
PersonListCache* PersonCache();

namespace internal {
// Makes the cache unless it exists (Init, and tests that use the person
// store without Init; one thread).
void MakePersonCache();
}  // namespace internal

}  // namespace dao

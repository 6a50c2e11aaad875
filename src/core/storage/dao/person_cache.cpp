/*
 * Holds the process-wide person list cache behind a file-local pointer, which stays null until the
 * first MakePersonCache call fills it.
 */
#include "core/storage/dao/person_cache.h"

#include <chrono>
#include <memory>

namespace dao {

namespace {
std::unique_ptr<PersonListCache> person_cache;
}  // namespace

PersonListCache* PersonCache() { return person_cache.get(); }

void internal::MakePersonCache() {
  using std::chrono::minutes;
  if (!person_cache) person_cache = std::make_unique<PersonListCache>(minutes(30), "person-list-cache-sweep", minutes(30));
}

}  // namespace dao

/*
 * Hands out lock handles from a single LockTable for the whole process, created on first use,
 * whose callback logs the count and key it receives at debug level.
 */
#include "keyedmutex/keyed_mutex.h"

#include "hublog/log.h"

namespace keyedmutex {

namespace {

LockTable& Table() {
  static LockTable* table = new LockTable([](int new_count, const std::string& key) {
    hublog::Debugf("sub lock counter: %d, key: %s", new_count, key);
  });  // never destroyed: handles may outlive static destruction
  return *table;
}

}  // namespace

Lock Of(const std::string& key) { return Table().Get(key); }

size_t TableSizeForTest() { return Table().Size(); }

int RefCountForTest(const std::string& key) { return Table().RefCount(key); }

}  // namespace keyedmutex

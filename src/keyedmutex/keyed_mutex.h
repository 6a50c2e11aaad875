#pragma once
// Process-wide per-key locks whose keys the callers build themselves
// ("smart_rec_run_%d", ...). Operations on one key run one at a time;
// operations on different keys run in parallel. A key exists only while
// handles of it are alive.
//
//   auto lock = keyedmutex::Of(key);
//   if (!lock.TryLock()) return;   // busy: the handle is already released
//   ...                            // lock.UnLock(), or let the handle go
//
// Thread-safe. The table is separate from the one of core/locks: the same
// key text there names another lock.

#include <cstddef>
#include <string>

#include "keyedmutex/lock_table.h"

namespace keyedmutex {

// A handle: Lock(), UnLock(), TryLock() (see lock_table.h).
using Lock = Handle;

// A new, unlocked handle for `key`; it shares the key's lock with every other
// live handle of the key.
[[nodiscard]] Lock Of(const std::string& key);

// Number of keys in the table, and the live handles of one key (0 when the
// key is absent). For tests.
size_t TableSizeForTest();
int RefCountForTest(const std::string& key);

}  // namespace keyedmutex

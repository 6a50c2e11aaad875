#pragma once
// The time stamp of the data-access writes.

#include <cstdint>

namespace dao {

// hubtime::SystemNow in Unix milliseconds. Safe from any thread.
int64_t currentTime();

}  // namespace dao

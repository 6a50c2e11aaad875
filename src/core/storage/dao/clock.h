#pragma once
// The time stamp of the data-access writes.

#include <cstdint>

namespace dao {

// Now in Unix milliseconds, from the system clock. Safe from any thread.
int64_t currentTime();

}  // namespace dao

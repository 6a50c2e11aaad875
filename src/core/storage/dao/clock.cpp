/*
 * Converts one hubtime clock reading to an integer, keeping no state.
 */
#include "core/storage/dao/clock.h"

#include <chrono>

#include "hubtime/clock.h"

namespace dao {

int64_t currentTime() {
  // The cast truncates: 1.9996 s since the epoch gives 1999.
  return std::chrono::duration_cast<std::chrono::milliseconds>(hubtime::SystemNow().time_since_epoch()).count();
}

}  // namespace dao

#include "core/storage/dao/clock.h"

#include <chrono>

namespace dao {

int64_t currentTime() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace dao

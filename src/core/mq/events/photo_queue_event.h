#pragma once
// The one item of the persistent queue: a photo whose place name is to be
// looked up again. Its payload is the compact JSON object {"photoId":N}.

#include <cstdint>

namespace events {

struct PhotoQueueEvent {
  int64_t PhotoId = 0;  // "photoId"
};

}  // namespace events

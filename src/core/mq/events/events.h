#pragma once
// The process's persistent queue (queue.db), opened at start-up.

#include "ruvo-queue/queue.h"

namespace events {

// Opens the queue of infra.queue.dsn (logged "init queue :%s") with the
// default buffer and initialises it; a failure throws (start-up ends).
void Init();

// The queue opened by Init; null before.
ruvo_queue::SqliteQueue* Queue();

}  // namespace events

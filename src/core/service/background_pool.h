#pragma once
// The shared pool of the services' short background sends (place lookups of
// new photos and the like): a few workers, and a queue without limit so a
// submitter never waits.

#include "hubutils/pool/worker_pool.h"

namespace service {

// The process-wide pool. Never destroyed: its tasks may run until the process
// ends, and a task still queued then is lost. Thread-safe.
hubutils::pool::WorkerPool& BackgroundPool();

}  // namespace service

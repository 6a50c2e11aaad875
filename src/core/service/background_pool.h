#pragma once
// The services' shared background pools, each a few workers with a queue
// without limit, so a submitter never waits:
// - BackgroundPool: slow work (place lookups of new photos, which may wait
//   seconds on the geocoder, and clean-ups);
// - MessagePool: the change-stream messages sent in the background, which
//   must not wait behind a backlog of lookups and are handed to the stream
//   before it closes at shutdown (CloseChangeStream).

#include "hubutils/pool/worker_pool.h"

namespace service {

// The process-wide pool of slow work. Never destroyed: its tasks may run
// until the process ends, and a task still queued then is lost. Thread-safe.
hubutils::pool::WorkerPool& BackgroundPool();

// The process-wide pool of change-stream messages. Never destroyed.
// Thread-safe.
hubutils::pool::WorkerPool& MessagePool();

// Shutdown: once every message task submitted so far (and any it
// submitted) has run, closes the process's change stream and waits until its
// readers handled everything (events::ClosePhotoChangeStream). A message task
// submitted later still runs, but its send meets the closed stream and is
// refused. Never from a task of MessagePool or a stream reader.
void CloseChangeStream();

}  // namespace service

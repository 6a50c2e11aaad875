#pragma once
// Reading the items of the persistent queue. Stateless; safe from any thread.

#include "core/mq/events/photo_queue_event.h"
#include "hubmodel/error.h"
#include "ruvo-queue/queue.h"

namespace consumer {

// The event in the payload of `msg`. A missing or null "photoId" gives 0 and
// other keys are ignored; a payload that is not JSON, not an object, or whose
// "photoId" is not a signed 64-bit integer (a text, a fraction, out of range)
// gives the error and no event.
hubmodel::Result<events::PhotoQueueEvent> DecodePhotoEvent(const ruvo_queue::Message& msg);

}  // namespace consumer

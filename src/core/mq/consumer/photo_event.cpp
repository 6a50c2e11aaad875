/*
 * Parses a queue message's JSON payload into a photo event, turning parse and field failures into
 * error results.
 */
#include "core/mq/consumer/photo_event.h"

#include "hubutils/jsondecode/decode.h"

namespace consumer {

namespace jd = hubutils::jsondecode;

hubmodel::Result<events::PhotoQueueEvent> DecodePhotoEvent(const ruvo_queue::Message& msg) {
  // With exceptions off, malformed text yields a discarded value, so the catch below serves only
  // DecodeError.
  jd::Json j = jd::Json::parse(msg.Payload, nullptr, false);
  if (j.is_discarded()) return hubmodel::Fail(hubmodel::Error("photo queue event: payload is not JSON"));
  events::PhotoQueueEvent ev;
  try {
    if (jd::IsRecord(j)) jd::Field(j, "photoId", ev.PhotoId);
  } catch (const jd::DecodeError& e) {
    std::string where = e.Key().empty() ? "" : e.Key() + ": ";
    return hubmodel::Fail(hubmodel::Error("photo queue event: " + where + e.what()));
  }
  return ev;
}

}  // namespace consumer

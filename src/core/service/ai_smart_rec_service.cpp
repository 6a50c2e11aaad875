/*
 * Supplies the shared service object and a reader whose empty handler captures nothing, so it
 * needs no service state.
 */
#include "core/service/ai_smart_rec_service.h"

namespace service {

AISmartRecService& AISmartRecService::Instance() {
  static AISmartRecService service;
  return service;
}

void StartSmartRecListener(events::PhotoChangeStream& stream) {
  stream.StartReader(events::kSmartRecConsumer, "smart recognition listener", [](const events::PhotoChangeMsg&) {});
}

}  // namespace service

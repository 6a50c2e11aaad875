// The persistent queue's photo event: any payload decodes to an event or an
// error, never a crash; an event is exactly what the payload's "photoId" says.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/mq/consumer/photo_event.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  ruvo_queue::Message msg;
  msg.Payload = std::string(fuzz::Bytes(data, size));
  auto ev = consumer::DecodePhotoEvent(msg);

  nlohmann::json j = nlohmann::json::parse(msg.Payload, nullptr, false);
  if (j.is_discarded() || !(j.is_null() || j.is_object())) {
    FUZZ_CHECK(!ev && !ev.error().Text().empty());
    return 0;
  }
  const nlohmann::json* id = nullptr;
  if (j.is_object()) {
    auto it = j.find("photoId");
    if (it != j.end() && !it->is_null()) id = &*it;
  }
  if (id == nullptr) {
    FUZZ_CHECK(ev && ev->PhotoId == 0);
    return 0;
  }
  bool fits = id->is_number_integer() &&
              (!id->is_number_unsigned() ||
               id->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  FUZZ_CHECK(ev.has_value() == fits);
  if (!ev) return 0;
  FUZZ_CHECK(ev->PhotoId == id->get<int64_t>());
  // The event pushed again reads back the same.
  ruvo_queue::Message again;
  again.Payload = nlohmann::json{{"photoId", ev->PhotoId}}.dump();
  auto back = consumer::DecodePhotoEvent(again);
  FUZZ_CHECK(back && back->PhotoId == ev->PhotoId);
  return 0;
}

/*
 * Packs one monitor command into a finished FlatBuffer and returns a copy of its bytes, because
 * the builder that owns the buffer ends with the call.
 */
#include "fswatch-client/message/message.h"

#include "fswatch-client/message/fmonitor_generated.h"

namespace fswatch::message {

std::string PackCommandData(int16_t id, uint32_t mask, uint32_t options, uint32_t level, std::string_view path) {
  flatbuffers::FlatBufferBuilder builder(64 + path.size());
  auto text = builder.CreateString(path.data(), path.size());
  builder.Finish(CreateCommand(builder, id, 0, mask, options, level, text));
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

}  // namespace fswatch::message

/*
 * Guards for decoding records: null means no record, an object passes, and any other type throws
 * DecodeError.
 */
#include "veskrpc/decode.h"

namespace veskrpc::decode {

void Mismatch(const Json& j, const char* want) {
  throw DecodeError(std::string("expected ") + want + ", got " + j.type_name());
}

bool IsRecord(const Json& j) {
  if (j.is_null()) return false;
  if (!j.is_object()) Mismatch(j, "an object");
  return true;
}

}  // namespace veskrpc::decode

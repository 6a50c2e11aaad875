#include "hubutils/jsondecode/decode.h"

namespace hubutils::jsondecode {

namespace {

const char* Describe(Want want) {
  switch (want) {
    case Want::kText: return "a text";
    case Want::kBool: return "a boolean";
    case Want::kInteger: return "an integer";
    case Want::kUnsigned: return "an unsigned integer";
    case Want::kSmallerInteger: return "a smaller integer";
    case Want::kNumber: return "a number";
    case Want::kList: return "a list";
    case Want::kObject: return "an object";
  }
  return "a value";
}

}  // namespace

DecodeError::DecodeError(Want want, Want item, const char* got, std::string key)
    : std::runtime_error(std::string("expected ") + Describe(want) + ", got " + got),
      want_(want),
      item_(item),
      got_(got),
      key_(std::move(key)) {}

void Mismatch(const Json& got, Want want, Want item, std::string key) {
  throw DecodeError(want, item, got.type_name(), std::move(key));
}

bool IsRecord(const Json& j) {
  if (j.is_null()) return false;
  ExpectObject(j);
  return true;
}

void ExpectObject(const Json& j) {
  if (!j.is_object()) Mismatch(j, Want::kObject);
}

}  // namespace hubutils::jsondecode

#pragma once
// The services' replies decoded into typed records by the kit's strict
// decoder (hubutils/jsondecode/decode.h): null items of lists and maps are
// zero values.

#include <string>

#include "hubmodel/error.h"
#include "hubutils/jsondecode/decode.h"

namespace veskrpc::decode {

using Json = hubutils::jsondecode::Json;
using hubutils::jsondecode::DecodeError;
using hubutils::jsondecode::Value;

// The member "data" of the reply object text, decoded into T; zero values
// when there is no "data".
template <class T>
hubmodel::Result<T> parseData(const std::string& replyObject) {
  Json j = Json::parse(replyObject, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return hubmodel::Fail(hubmodel::Error("decode reply: not a JSON object"));
  T out{};
  try {
    hubutils::jsondecode::Field(j, "data", out);
  } catch (const DecodeError& e) {
    return hubmodel::Fail(hubmodel::Error(std::string("decode reply data: ") + e.what()));
  }
  return out;
}

// The payload text (the first object or list after "data") decoded into T;
// zero values when the reply has no payload.
template <class T>
hubmodel::Result<T> parsePayload(const std::string& payload) {
  T out{};
  if (payload.empty()) return out;
  Json j = Json::parse(payload, nullptr, false);
  if (j.is_discarded()) return hubmodel::Fail(hubmodel::Error("decode reply payload: not JSON"));
  try {
    if (!j.is_null()) Value(j, out);
  } catch (const DecodeError& e) {
    return hubmodel::Fail(hubmodel::Error(std::string("decode reply payload: ") + e.what()));
  }
  return out;
}

}  // namespace veskrpc::decode
